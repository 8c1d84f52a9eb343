#include "platform/runtime/ThreadStartHook.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <new>

namespace platform {
namespace {

std::atomic<ThreadStartHook> gHook{nullptr};
std::atomic<ThreadEndHook> gEndHook{nullptr};
thread_local ThreadStartHook tlsRan = nullptr;

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// The C library's pthread_create (or the next interposer's), looked up once.
CreateFunction nextCreate() {
    static const CreateFunction next =
        reinterpret_cast<CreateFunction>(::dlsym(RTLD_NEXT, "pthread_create"));
    return next;
}

struct StartRoutine {
    void* (*routine)(void*);
    void* argument;
};

// Runs the end hook however the thread's routine ends: by returning, by pthread_exit or by
// cancellation (both unwind through this frame).
struct EndOfThread {
    EndOfThread() = default;
    EndOfThread(const EndOfThread&) = delete;
    EndOfThread& operator=(const EndOfThread&) = delete;
    ~EndOfThread() {
        if (const ThreadEndHook end = gEndHook.load(std::memory_order_acquire)) end();
    }
};

[[maybe_unused]] void* startWithHooks(void* argument) {
    const StartRoutine start = *static_cast<StartRoutine*>(argument);
    delete static_cast<StartRoutine*>(argument);
    runThreadStartHook();
    EndOfThread end;
    return start.routine(start.argument);
}

}  // namespace

void setThreadStartHook(ThreadStartHook hook, ThreadEndHook end) {
    nextCreate();  // looked up now, not in the first thread creation after the hook
    gEndHook.store(hook ? end : nullptr, std::memory_order_release);
    gHook.store(hook, std::memory_order_release);
}

void runThreadStartHook() {
    const ThreadStartHook hook = gHook.load(std::memory_order_acquire);
    if (hook == tlsRan) return;
    tlsRan = hook;
    if (hook) hook();
}

}  // namespace platform

// Sanitizers that track threads define pthread_create in the executable themselves; a second
// definition would take their place and hide every thread from them. Their builds leave thread
// creation to the sanitizer.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer) || __has_feature(leak_sanitizer)
#define ORVANE_SANITIZER_OWNS_PTHREAD_CREATE 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVANE_SANITIZER_OWNS_PTHREAD_CREATE 1
#endif

#ifndef ORVANE_SANITIZER_OWNS_PTHREAD_CREATE
// Every pthread_create of the process, exported from the executable (see the library's link
// options), so that shared libraries bind to it before the C library's.
extern "C" __attribute__((visibility("default"))) int pthread_create(
    pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
    void* argument) {
    const platform::CreateFunction next = platform::nextCreate();
    if (!next) return EAGAIN;
    if (!platform::gHook.load(std::memory_order_acquire)) {
        return next(thread, attributes, routine, argument);
    }
    auto* start = new (std::nothrow) platform::StartRoutine{routine, argument};
    if (!start) return EAGAIN;
    const int result = next(thread, attributes, platform::startWithHooks, start);
    if (result != 0) delete start;
    return result;
}
#endif
