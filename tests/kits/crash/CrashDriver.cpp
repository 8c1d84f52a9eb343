// A program that crashes on purpose, one mode per kind of crash, for the tests that check what
// the crash kit leaves on disk and how the process ends.
//
//   crash_driver <mode> <report directory> [--no-kit] [--idle-threads N] [--busy-threads N]
//                [--previous-handler] [--deaf-thread] [--hanging-delegate] [--second-fault]
//                [--stall-server] [--deliver-as-signal SIGSEGV] [--unmarked] [--result <file>]
//
// With the kit the crash context is started against the report directory (the kit's own
// start-up call), and the crash delegate writes "allocations <n>" to the result file: the heap
// calls the crashing thread made while the crash was recorded, counted by the allocation
// tripwire from just before the fault. --no-kit crashes the same way without the kit, so a test
// learns the termination signal the kit must preserve. Idle threads (named "idle-<i>") give the
// threads section something to hold; busy threads spin, as a loaded application's would.
// --previous-handler installs a SIGSEGV handler before the kit that writes "previous handler"
// and "reply-timeouts <n>" (how many faulting threads gave up waiting for the exception server)
// to the result file and exits with status 42, the way another library's handler might.
// --deaf-thread starts a thread ("deaf") that blocks every signal, so it cannot be stopped;
// --hanging-delegate makes the crash delegate never return.
// With the kit's exception server on, the delegate runs on the server thread: the driver arms
// the tripwire there too (through a signal sent to that thread once the kit has started), and
// the delegate reports that thread's count. --second-fault starts a thread ("second") that
// faults once the delegate has been called, i.e. while the first crash is still being handled.
// --stall-server leaves the server thread stuck in a signal handler before the fault, so the
// faulting thread waits for a reply that never comes; the server-fault mode makes the server
// thread itself fault while it waits for exceptions. --deliver-as-signal SIGSEGV leaves the
// kind of exception of SIGSEGV to the signal handlers, as a delegate that demands its delivery
// as a signal does. --unmarked starts the kit without its last start-up step, marking the
// context initialised: the crash then falls between the handlers' installation and that step.
// The overflow modes recurse without end on the main thread, a thread of the kits' runtime, a
// std::thread, a thread made with pthread_create here, and one a shared library makes
// (LibraryThread.cpp, loaded with dlopen). short-threads does not crash: it runs 10,000 short
// threads one after the other, each checking that it has an alternate signal stack, and writes
// "threads <n> without-stack <n> alternate-stacks <in use> mapping-growth <n>" to the result
// file.
// The exception modes throw out of main; keys-logs records a user key and a log line first.
// unloaded-library calls into the images test library, unloads it and calls the same function
// again, with the image table as the last poll left it (still listing the library).
// Just before the fault the result file gets "fault <CLOCK_MONOTONIC nanoseconds>", for the
// benchmark. Exit status 99: the crash did not happen.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kits/crash/CRKBinaryImageTracker.h"
#include "kits/crash/CRKContextInitialize.h"
#include "kits/crash/CRKLog.h"
#include "kits/crash/CRKUserLogging.h"
#include "kits/crash/capture/CRKMachException.h"
#include "platform/crash/AlternateStack.h"
#include "platform/crash/CrashWriter.h"
#include "platform/crash/ExceptionPorts.h"
#include "platform/runtime/DispatchQueue.h"
#include "tests/support/AllocationTripwire.h"

namespace {

int gResultFd = -1;
// The section of the thread that is about to crash, read by the crash delegate on that thread.
thread_local testsupport::NoAllocationSection* tlsSection = nullptr;

bool gHangingDelegate = false;

// The exception server's thread (0 when the kit runs without it) and the tripwire section armed
// on it.
pid_t gServerThread = 0;
std::atomic<testsupport::NoAllocationSection*> gServerSection{nullptr};
alignas(testsupport::NoAllocationSection) unsigned char gServerSectionStorage[sizeof(
    testsupport::NoAllocationSection)];
bool gSecondFault = false;
bool gUnmarked = false;
std::uint32_t gExcludedExceptions = 0;
std::atomic<bool> gSecondFaultGo{false};
volatile char* volatile gNull = nullptr;

pid_t currentTid() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

class ResultDelegate final : public CRKCrashDelegate {
public:
    void deliverCrashDelegateCallback() noexcept override {
        // A delegate that deadlocks: only the kit's alarm can end the process now.
        while (gHangingDelegate) ::pause();
        report();
        if (gSecondFault) {
            // The second thread faults now, while the first crash is still being handled; the
            // process ends by one fault or the other, bounded by the kit's alarm.
            gSecondFaultGo.store(true);
            for (int i = 0; i < 2000; ++i) ::usleep(1000);
        }
    }

private:
    void report() noexcept {
        if (gResultFd < 0) return;
        char buffer[96];
        platform::crash::CrashWriter line(buffer, sizeof buffer);
        testsupport::NoAllocationSection* server = gServerSection.load();
        if (!testsupport::NoAllocationSection::armed()) {
            line.text("allocations unknown\n");
        } else if (gServerThread != 0 && currentTid() == gServerThread) {
            if (server) {
                line.text("allocations ").unsignedDecimal(server->allocations()).text("\n");
            } else {
                line.text("allocations no-section\n");
            }
        } else if (!tlsSection) {
            line.text("allocations no-section\n");
        } else {
            line.text("allocations ").unsignedDecimal(tlsSection->allocations()).text("\n");
        }
        [[maybe_unused]] const ssize_t written = ::write(gResultFd, line.data(), line.size());
    }
};

// Arms the tripwire on the calling thread for the rest of its life: the crash happens inside.
void armTripwire() {
    static thread_local std::unique_ptr<testsupport::NoAllocationSection> section;
    section = std::make_unique<testsupport::NoAllocationSection>();
    tlsSection = section.get();
}

volatile int gZero = 0;
volatile char gSink = 0;

void nullRead() {
    armTripwire();
    volatile char* pointer = nullptr;
    gSink = *pointer;
}

// Deep enough to pass any stack limit; the array keeps every frame large and live. The depth
// test never ends the recursion in practice, but tells the compiler it can.
volatile int gDepthLimit = 1 << 30;

__attribute__((noinline)) int recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth >= gDepthLimit) return frame[0];
    return recurse(depth + 1) + frame[0];
}

void overflowThread() {
    armTripwire();
    gSink = static_cast<char>(recurse(0));
}

void* overflowPthread(void*) {
    overflowThread();
    return nullptr;
}

// The process's mappings, as /proc/self/maps lists them (one line each).
long mappingCount() {
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (!maps) return -1;
    long lines = 0;
    for (int ch; (ch = std::fgetc(maps)) != EOF;) {
        if (ch == '\n') ++lines;
    }
    std::fclose(maps);
    return lines;
}

void* exitingThread(void* argument) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
    (*body)();
    body.reset();
    pthread_exit(nullptr);
}

int shortThreads() {
    constexpr int kThreads = 10'000;
    std::atomic<int> withoutStack{0};
    const auto check = [&withoutStack] {
        stack_t stack{};
        if (::sigaltstack(nullptr, &stack) != 0 || (stack.ss_flags & SS_DISABLE) ||
            stack.ss_size < 64 * 1024) {
            withoutStack.fetch_add(1);
        }
    };
    // In waves of a few at a time (a busy machine schedules them together); half end by
    // returning, half by pthread_exit, which unwinds instead.
    constexpr int kWave = 16;
    const auto wave = [&check] {
        std::vector<std::thread> returning;
        std::vector<pthread_t> exiting;
        for (int i = 0; i < kWave / 2; ++i) {
            returning.emplace_back(check);
            pthread_t thread;
            auto* body = new std::function<void()>(check);
            if (pthread_create(&thread, nullptr, exitingThread, body) == 0) {
                exiting.push_back(thread);
            } else {
                delete body;
            }
        }
        for (auto& thread : returning) thread.join();
        for (pthread_t thread : exiting) pthread_join(thread, nullptr);
        return static_cast<int>(returning.size() + exiting.size());
    };
    // One wave first, so that the C library's cache of thread stacks is warm before counting.
    int started = wave();
    const long before = mappingCount();
    while (started < kThreads) started += wave();
    const long growth = mappingCount() - before;
    char buffer[160];
    platform::crash::CrashWriter line(buffer, sizeof buffer);
    line.text("threads ")
        .unsignedDecimal(static_cast<std::uint64_t>(started))
        .text(" without-stack ")
        .unsignedDecimal(static_cast<std::uint64_t>(withoutStack.load()))
        .text(" alternate-stacks ")
        .unsignedDecimal(static_cast<std::uint64_t>(platform::crash::alternateStacksInUse()))
        .text(" mapping-growth ")
        .unsignedDecimal(static_cast<std::uint64_t>(growth < 0 ? 0 : growth))
        .text("\n");
    [[maybe_unused]] const ssize_t written = ::write(gResultFd, line.data(), line.size());
    return 0;
}

// Throws out of the driver with nothing to catch it: the terminate handler's stack runs from
// libstdc++ (built without frame pointers) back to this function, which the capture test looks
// for by name.
__attribute__((noinline)) void driverThrowRuntimeError() {
    armTripwire();
    throw std::runtime_error("driver runtime error");
}

void previousHandler(int, siginfo_t*, void*) {
    if (gResultFd >= 0) {
        char buffer[64];
        platform::crash::CrashWriter line(buffer, sizeof buffer);
        line.text("previous handler\nreply-timeouts ")
            .unsignedDecimal(platform::crash::exceptionReplyTimeouts())
            .text("\n");
        [[maybe_unused]] const ssize_t written = ::write(gResultFd, line.data(), line.size());
    }
    ::_exit(42);
}

void stampFault() {
    if (gResultFd < 0) return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    char buffer[64];
    platform::crash::CrashWriter line(buffer, sizeof buffer);
    line.text("fault ")
        .unsignedDecimal(static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
                         static_cast<std::uint64_t>(now.tv_nsec))
        .text("\n");
    [[maybe_unused]] const ssize_t written = ::write(gResultFd, line.data(), line.size());
}

std::mutex gNamedMutex;
std::condition_variable gNamedChanged;
int gNamed = 0;

// Each started thread says it has named itself. It notifies while holding the lock: once main
// has seen the count it may return and destroy the condition variable, which a notify after the
// unlock could still be using.
void announceNamed() {
    std::lock_guard<std::mutex> lock(gNamedMutex);
    ++gNamed;
    gNamedChanged.notify_all();
}

bool awaitNamed(int count) {
    std::unique_lock<std::mutex> lock(gNamedMutex);
    return gNamedChanged.wait_for(lock, std::chrono::seconds(10),
                                  [count] { return gNamed >= count; });
}

void blockForever() {
    for (;;) ::pause();
}

// The server thread by its name, as Linux keeps it (the first 15 characters).
pid_t findServerThread() {
    const char prefix[] = "com.kitvendor.c";
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return 0;
    pid_t found = 0;
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string comm = std::string("/proc/self/task/") + entry->d_name + "/comm";
        std::FILE* file = std::fopen(comm.c_str(), "r");
        if (!file) continue;
        char name[32] = {};
        if (std::fgets(name, sizeof name, file) &&
            std::strncmp(name, prefix, sizeof prefix - 1) == 0) {
            found = static_cast<pid_t>(std::atoi(entry->d_name));
        }
        std::fclose(file);
    }
    ::closedir(tasks);
    return found;
}

// Runs on the server thread: its heap use from now on is counted.
void armServerSection(int) {
    auto* section = new (gServerSectionStorage) testsupport::NoAllocationSection();
    gServerSection.store(section);
}

// Runs on the server thread: it never reads another exception.
void stallServer(int) {
    for (;;) ::pause();
}

// Runs on the server thread: a fault of the server itself.
void faultServer(int) {
    gSink = *gNull;
}

bool signalServer(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    return ::syscall(SYS_tgkill, ::getpid(), gServerThread, signal) == 0;
}

// Finds the server thread and arms the tripwire on it; false when the kit runs without one.
bool prepareServerThread() {
    for (int i = 0; i < 1000 && gServerThread == 0; ++i) {
        gServerThread = findServerThread();
        if (gServerThread == 0) ::usleep(1000);
    }
    if (gServerThread == 0) return false;
    if (!signalServer(SIGUSR1, armServerSection)) return false;
    for (int i = 0; i < 5000 && !gServerSection.load(); ++i) ::usleep(1000);
    return gServerSection.load() != nullptr;
}

bool startKit(const std::string& report) {
    static ResultDelegate delegate;
    CRKContextInitData data{};
    data.apiKey = "0123456789abcdef0123456789abcdef01234567";
    data.reportPath = report.c_str();
    data.reportIdentifier = "5f1c0e7a9b8d4c3e2a1f0e9d8c7b6a59";
    data.installIdentifier = "A1B2C3D4-0000-1111-2222-333344445555";
    data.crashDelegate = &delegate;
    data.maxCustomExceptions = 16;
    data.logBufferSize = 65536;
    data.maxCustomKeys = 16;
    data.machExceptionMask = gExcludedExceptions;
    return gUnmarked ? CRKContextInstall(&data) : CRKContextInitialize(&data);
}

int crash(const std::string& mode, const std::string& report) {
    stampFault();
    if (mode == "null-read" || mode == "early") {
        nullRead();
    } else if (mode == "write-readonly") {
        void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        armTripwire();
        *static_cast<volatile char*>(page) = 1;
    } else if (mode == "bus-truncated") {
        // A mapping longer than its file: touching the page past the end raises SIGBUS.
        const std::string path = report + "/truncated.bin";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
        armTripwire();
        gSink = *static_cast<volatile char*>(page);
    } else if (mode == "divide-zero") {
        armTripwire();
        volatile int numerator = 7;
        gSink = static_cast<char>(numerator / gZero);
    } else if (mode == "ud2") {
        armTripwire();
        asm volatile("ud2");
    } else if (mode == "int3") {
        armTripwire();
        asm volatile("int3");
    } else if (mode == "abort") {
        armTripwire();
        std::abort();
    } else if (mode == "kill-self") {
        // Every other thread blocks it, so this thread is the one that receives it.
        armTripwire();
        ::kill(::getpid(), SIGSEGV);
    } else if (mode == "overflow-main") {
        armTripwire();
        gSink = static_cast<char>(recurse(0));
    } else if (mode == "overflow-worker") {
        // A thread of the kits' runtime, which gets its alternate stack from the kit.
        auto queue = platform::DispatchQueue::serial("driver.overflow");
        queue->async([] {
            armTripwire();
            gSink = static_cast<char>(recurse(0));
        });
        blockForever();
    } else if (mode == "overflow-std-thread") {
        std::thread(overflowThread).detach();
        blockForever();
    } else if (mode == "overflow-pthread") {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, overflowPthread, nullptr) != 0) return 7;
        blockForever();
    } else if (mode == "overflow-library-thread") {
        void* library = ::dlopen(ORVANE_CRASH_THREAD_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!library) return 7;
        auto start = reinterpret_cast<int (*)(void (*)())>(
            ::dlsym(library, "orvaneLibraryStartThread"));
        if (!start || start(overflowThread) != 0) return 7;
        blockForever();
    } else if (mode == "short-threads") {
        return shortThreads();
    } else if (mode == "two-threads") {
        static std::atomic<int> ready{0};
        auto racer = [] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            nullRead();
        };
        std::thread(racer).detach();
        racer();
    } else if (mode == "runtime-error") {
        // Uncaught: terminate runs the kit's terminate handler on this thread.
        driverThrowRuntimeError();
    } else if (mode == "c-string") {
        armTripwire();
        throw "driver C string";
    } else if (mode == "keys-logs") {
        CRKUserLoggingRecordUserKeyValue("driver-key", "driver-value");
        CRKLog("driver log line %d", 7);
        // Both are written on the logging queue: wait for it before faulting.
        if (auto queue = CRKContextLoggingQueue()) queue->sync([] {});
        nullRead();
    } else if (mode == "unloaded-library") {
        // The periodic poll is stopped so that it cannot run between the unload and the call:
        // the crash meets the table exactly as a poll just before the unload left it.
        CRKBinaryImageStopPolling();
        void* library = ::dlopen(ORVANE_IMAGES_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!library) return 7;
        auto* answer =
            reinterpret_cast<int (*)()>(::dlsym(library, "orvaneImagesTestLibraryAnswer"));
        if (!answer || answer() != 42) return 7;
        CRKBinaryImagePoll();
        if (::dlclose(library) != 0 ||
            ::dlopen(ORVANE_IMAGES_TEST_LIBRARY, RTLD_NOW | RTLD_NOLOAD) != nullptr) {
            return 8;
        }
        armTripwire();
        gSink = static_cast<char>(answer());
    } else if (mode == "server-fault") {
        if (gServerThread == 0 || !signalServer(SIGUSR2, faultServer)) return 5;
        blockForever();
    } else if (mode == "forked-child") {
        // The child inherits the kit's handlers; its crash must not land in our report.
        const pid_t child = ::fork();
        if (child == 0) nullRead();
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child) return 97;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV ? 0 : 98;
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    return 99;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <mode> <report directory> [options]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const std::string report = argv[2];
    bool withKit = true;
    int idleThreads = 0;
    int busyThreads = 0;
    bool previous = false;
    bool deaf = false;
    bool stall = false;
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--no-kit") {
            withKit = false;
        } else if (option == "--idle-threads" && i + 1 < argc) {
            idleThreads = std::atoi(argv[++i]);
        } else if (option == "--busy-threads" && i + 1 < argc) {
            busyThreads = std::atoi(argv[++i]);
        } else if (option == "--deaf-thread") {
            deaf = true;
        } else if (option == "--hanging-delegate") {
            gHangingDelegate = true;
        } else if (option == "--second-fault") {
            gSecondFault = true;
        } else if (option == "--deliver-as-signal" && i + 1 < argc &&
                   std::strcmp(argv[i + 1], "SIGSEGV") == 0) {
            ++i;
            gExcludedExceptions |= CRKMachExceptionMaskForSignal(SIGSEGV);
        } else if (option == "--unmarked") {
            gUnmarked = true;
        } else if (option == "--stall-server") {
            stall = true;
        } else if (option == "--previous-handler") {
            previous = true;
        } else if (option == "--result" && i + 1 < argc) {
            gResultFd = ::open(argv[++i], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        } else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (mode == "kill-self") {
        // Threads started from here on inherit the mask; main unblocks below.
        sigset_t segv;
        sigemptyset(&segv);
        sigaddset(&segv, SIGSEGV);
        pthread_sigmask(SIG_BLOCK, &segv, nullptr);
    }
    if (previous) {
        struct sigaction action {};
        action.sa_sigaction = previousHandler;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, nullptr);
    }
    // The early mode crashes before anything else would run.
    if (deaf) {
        std::thread([] {
            pthread_setname_np(pthread_self(), "deaf");
            announceNamed();
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            blockForever();
        }).detach();
    }
    if (mode != "early") {
        for (int i = 0; i < busyThreads; ++i) {
            std::thread([i] {
                const std::string name = "busy-" + std::to_string(i);
                pthread_setname_np(pthread_self(), name.c_str());
                announceNamed();
                for (;;) gSink = static_cast<char>(gSink + 1);
            }).detach();
        }
        for (int i = 0; i < idleThreads; ++i) {
            std::thread([i] {
                const std::string name = "idle-" + std::to_string(i);
                pthread_setname_np(pthread_self(), name.c_str());
                announceNamed();
                blockForever();
            }).detach();
        }
    }
    // The record names the threads as they are at the crash: wait (bounded) until each has
    // named itself, or a loaded machine would crash before some got that far.
    if (!awaitNamed((deaf ? 1 : 0) + (mode != "early" ? busyThreads + idleThreads : 0))) {
        std::fprintf(stderr, "the driver's threads did not start in time\n");
        return 4;
    }
    if (gSecondFault) {
        std::thread([] {
            pthread_setname_np(pthread_self(), "second");
            while (!gSecondFaultGo.load()) ::usleep(1000);
            gSink = *gNull;
        }).detach();
    }
    if (withKit && !startKit(report)) {
        std::fprintf(stderr, "the crash kit did not start\n");
        return 3;
    }
    // The kit's own setting says whether it starts an exception server.
    const char* server = std::getenv("ORVANE_CRASH_EXCEPTION_SERVER");
    const bool serverExpected = !server || std::strcmp(server, "0") != 0;
    if (withKit && serverExpected && prepareServerThread()) {
        if (stall && !signalServer(SIGUSR2, stallServer)) return 6;
    } else if (stall) {
        std::fprintf(stderr, "no exception server to stall\n");
        return 6;
    }
    if (mode == "kill-self") {
        sigset_t segv;
        sigemptyset(&segv);
        sigaddset(&segv, SIGSEGV);
        pthread_sigmask(SIG_UNBLOCK, &segv, nullptr);
    }
    return crash(mode, report);
}
