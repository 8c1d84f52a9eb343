#include "platform/runtime/ThreadStartHook.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<ThreadStartHook> gHook{nullptr};
thread_local ThreadStartHook tlsRan = nullptr;

}  // namespace

void setThreadStartHook(ThreadStartHook hook) {
    gHook.store(hook, std::memory_order_release);
}

void runThreadStartHook() {
    const ThreadStartHook hook = gHook.load(std::memory_order_acquire);
    if (hook == tlsRan) return;
    tlsRan = hook;
    if (hook) hook();
}

}  // namespace platform
