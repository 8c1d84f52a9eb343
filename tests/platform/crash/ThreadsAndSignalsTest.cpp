// The crash-time view of the process: its thread list and names, parking the other threads with
// their registers, the register set of a user context, process and memory figures, and which
// signals come back by themselves when a handler returns. Every call runs without the heap.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/crash/MachineContext.h"
#include "platform/crash/ProcessStatistics.h"
#include "platform/crash/SignalActions.h"
#include "platform/crash/ThreadList.h"
#include "platform/crash/ThreadParking.h"
#include "tests/platform/crash/WithoutHeap.h"

namespace {

using namespace platform::crash;

// The thread sanitizer's background thread blocks every signal: it never answers a parking.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kSanitizerDeaf = 1;
#else
constexpr std::size_t kSanitizerDeaf = 0;
#endif

// Threads that wait, named, until told to stop; each publishes its kernel id.
class NamedThreads {
public:
    explicit NamedThreads(int count) {
        ids_ = std::vector<std::atomic<pid_t>>(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, i] {
                const std::string name = "parked-" + std::to_string(i);
                pthread_setname_np(pthread_self(), name.c_str());
                ids_[static_cast<std::size_t>(i)].store(static_cast<pid_t>(::syscall(SYS_gettid)));
                while (!stop_.load()) {
                    // The parking signal lands wherever this loop happens to be.
                }
            });
        }
        for (auto& id : ids_) {
            while (id.load() == 0) std::this_thread::yield();
        }
    }
    ~NamedThreads() {
        stop_.store(true);
        for (auto& t : threads_) t.join();
    }
    pid_t id(std::size_t i) const { return ids_[i].load(); }
    std::size_t size() const { return ids_.size(); }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::atomic<pid_t>> ids_;
    std::vector<std::thread> threads_;
};

// A thread asleep with every signal blocked, as some libraries keep their own threads: the
// parking signal never reaches it.
class DeafThread {
public:
    DeafThread() {
        thread_ = std::thread([this] {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            std::unique_lock<std::mutex> lock(mutex_);
            id_ = static_cast<pid_t>(::syscall(SYS_gettid));
            changed_.notify_all();
            changed_.wait(lock, [this] { return stop_; });
        });
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return id_ != 0; });
    }
    ~DeafThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    pid_t id() const { return id_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    pid_t id_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

TEST(ThreadListTest, ListsEveryThreadWithItsName) {
    NamedThreads threads(3);
    pid_t list[kMaxThreads];
    std::size_t count = 0;
    bool truncated = true;
    bool listed = false;
    char name[kThreadNameCapacity];
    bool named = false;
    crashtest::expectNoHeapUse([&] {
        listed = listThreads(list, kMaxThreads, &count, &truncated);
        named = readThreadName(threads.id(1), name, sizeof name);
    });
    ASSERT_TRUE(listed);
    EXPECT_FALSE(truncated);
    const std::vector<pid_t> all(list, list + count);
    EXPECT_NE(std::find(all.begin(), all.end(), currentThreadId()), all.end());
    for (std::size_t i = 0; i < threads.size(); ++i) {
        EXPECT_NE(std::find(all.begin(), all.end(), threads.id(i)), all.end()) << i;
    }
    ASSERT_TRUE(named);
    EXPECT_STREQ(name, "parked-1");

    // A table too small keeps the first entries and says it left the rest out.
    pid_t two[2];
    ASSERT_TRUE(listThreads(two, 2, &count, &truncated));
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(truncated);

    // A thread that is gone has no name, and the buffer holds the empty string.
    std::strcpy(name, "stale");
    EXPECT_FALSE(readThreadName(0x7ffffff0, name, sizeof name));
    EXPECT_STREQ(name, "");
}

TEST(ThreadListTest, TellsWhetherAThreadRunsOrSleepsAndWhichSignalsItBlocks) {
    NamedThreads spinning(1);
    DeafThread deaf;
    ThreadStatus running{};
    ThreadStatus asleep{};
    bool read[2]{};
    // The deaf thread may not have reached its wait yet.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        crashtest::expectNoHeapUse([&] {
            read[0] = readThreadStatus(spinning.id(0), &running);
            read[1] = readThreadStatus(deaf.id(), &asleep);
        });
    } while (read[1] && asleep.state != 'S' && std::chrono::steady_clock::now() < until);
    ASSERT_TRUE(read[0]);
    ASSERT_TRUE(read[1]);
    EXPECT_EQ(running.state, 'R');
    EXPECT_EQ(running.blockedSignals & (1ull << (SIGRTMIN + 4 - 1)), 0u);
    EXPECT_EQ(asleep.state, 'S');
    // SIGKILL and SIGSTOP cannot be blocked; everything else the thread asked for is.
    EXPECT_NE(asleep.blockedSignals & (1ull << (SIGRTMIN + 4 - 1)), 0u);
    EXPECT_NE(asleep.blockedSignals & (1ull << (SIGTERM - 1)), 0u);
    EXPECT_EQ(asleep.blockedSignals & (1ull << (SIGKILL - 1)), 0u);
    ThreadStatus gone{};
    EXPECT_FALSE(readThreadStatus(0x7ffffff0, &gone));
}

TEST(ThreadParkingTest, ParksTheOtherThreadsWithTheirRegistersAndLetsThemGo) {
    ASSERT_TRUE(installThreadParking());
    NamedThreads threads(3);
    pid_t list[kMaxThreads];
    std::size_t count = 0;
    ASSERT_TRUE(listThreads(list, kMaxThreads, &count));
    std::size_t answered = 0;
    MachineRegisters registers[3]{};
    bool found[3]{};
    bool own = true;
    bool raised = false;
    int parkedPolicy[3]{};
    int recorderPolicy = -1;
    crashtest::expectNoHeapUse([&] {
        answered = parkOtherThreads(list, count, 2'000'000'000);
        for (std::size_t i = 0; i < 3; ++i) {
            found[i] = parkedRegisters(threads.id(i), &registers[i]);
            parkedPolicy[i] = static_cast<int>(::syscall(SYS_sched_getscheduler, threads.id(i)));
        }
        recorderPolicy = static_cast<int>(::syscall(SYS_sched_getscheduler, 0));
        raised = parkingRaisedPriority();
        MachineRegisters ignored;
        own = parkedRegisters(currentThreadId(), &ignored);
        releaseParkedThreads();
    });
    // Raised to real time while parked where the process may, and back to their own policy
    // before they run again: a spinning thread left at real time would keep its processor.
    const int whileParked = raised ? SCHED_FIFO : SCHED_OTHER;
    EXPECT_EQ(recorderPolicy, whileParked);
    EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(parkedPolicy[i], whileParked) << i;
        EXPECT_EQ(::sched_getscheduler(threads.id(i)), SCHED_OTHER) << i;
    }
    // Every thread but this one answered (gtest and the C library may own threads too).
    EXPECT_EQ(answered, count - 1 - kSanitizerDeaf);
    EXPECT_FALSE(own) << "the recorder parked itself";
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(found[i]) << i;
        EXPECT_NE(registers[i].rip, 0u);
        EXPECT_NE(registers[i].rsp, 0u);
        EXPECT_EQ(registers[i].cs, 0x33u) << "the 64-bit user code selector";
    }
    // The threads run again: the destructor's join would hang otherwise (the test's timeout).
}

// A thread asleep with the signal blocked cannot answer, and the recorder does not wait out
// its whole bound for it; the others are parked all the same.
TEST(ThreadParkingTest, AThreadThatCannotAnswerDoesNotHoldUpTheOthers) {
    ASSERT_TRUE(installThreadParking());
    NamedThreads threads(2);
    DeafThread deaf;
    pid_t list[kMaxThreads];
    std::size_t count = 0;
    ASSERT_TRUE(listThreads(list, kMaxThreads, &count));
    // A bound far longer than any test runs: reaching it is the fault.
    constexpr std::uint64_t kBound = 120'000'000'000;
    std::size_t answered = 0;
    bool found[2]{};
    bool deafFound = true;
    const auto start = std::chrono::steady_clock::now();
    crashtest::expectNoHeapUse([&] {
        answered = parkOtherThreads(list, count, kBound);
        for (std::size_t i = 0; i < 2; ++i) {
            MachineRegisters registers;
            found[i] = parkedRegisters(threads.id(i), &registers);
        }
        MachineRegisters registers;
        deafFound = parkedRegisters(deaf.id(), &registers);
        releaseParkedThreads();
    });
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::seconds(60)) << "the recorder waited for the deaf thread";
    EXPECT_EQ(answered, count - 1 - kSanitizerDeaf - 1);
    EXPECT_TRUE(found[0]);
    EXPECT_TRUE(found[1]);
    EXPECT_FALSE(deafFound);
}

// An uncaught exception is recorded, and then the abort that follows it, moments apart: a
// thread let go after the first recording may not have run yet (or still be inside the parking
// handler, the signal blocked) when the second parks it again. It must answer the second all
// the same, every time.
TEST(ThreadParkingTest, AThreadLetGoByOneParkingAnswersTheNextAtOnce) {
    ASSERT_TRUE(installThreadParking());
    constexpr std::size_t kThreads = 6;
    NamedThreads threads(kThreads);
    pid_t list[kMaxThreads];
    std::size_t count = 0;
    ASSERT_TRUE(listThreads(list, kMaxThreads, &count));
    // Back to back, as the two recordings come; the first round that misses a thread stops.
    constexpr int kRounds = 200;
    int rounds = 0;
    std::size_t answered = 0;
    bool found[kThreads]{};
    crashtest::expectNoHeapUse([&] {
        for (; rounds < kRounds; ++rounds) {
            answered = parkOtherThreads(list, count, 2'000'000'000);
            bool all = answered == count - 1 - kSanitizerDeaf;
            for (std::size_t i = 0; i < kThreads; ++i) {
                MachineRegisters registers;
                found[i] = parkedRegisters(threads.id(i), &registers);
                all = all && found[i];
            }
            releaseParkedThreads();
            if (!all) break;
        }
    });
    EXPECT_EQ(rounds, kRounds) << "round " << rounds << ": " << answered << " of " << count - 1
                               << " threads answered";
    for (std::size_t i = 0; i < kThreads; ++i) EXPECT_TRUE(found[i]) << i;
}

TEST(MachineRegistersTest, TakesTheGeneralRegistersAndUnpacksTheSelectors) {
    ucontext_t context{};
    for (int i = 0; i < NGREG; ++i) context.uc_mcontext.gregs[i] = 0x1000 + i;
    context.uc_mcontext.gregs[REG_CSGSFS] = static_cast<greg_t>(0x002b'0063'0000'0033);
    MachineRegisters registers{};
    ASSERT_TRUE(registersFromSignalContext(&context, &registers));
    const struct {
        std::uint64_t MachineRegisters::*member;
        const char* name;
        std::size_t index;
        std::uint64_t value;
    } table[] = {
        {&MachineRegisters::rax, "rax", 0, 0x1000 + REG_RAX},
        {&MachineRegisters::rbx, "rbx", 1, 0x1000 + REG_RBX},
        {&MachineRegisters::rdi, "rdi", 4, 0x1000 + REG_RDI},
        {&MachineRegisters::rsi, "rsi", 5, 0x1000 + REG_RSI},
        {&MachineRegisters::rbp, "rbp", 6, 0x1000 + REG_RBP},
        {&MachineRegisters::rsp, "rsp", 7, 0x1000 + REG_RSP},
        {&MachineRegisters::r8, "r8", 8, 0x1000 + REG_R8},
        {&MachineRegisters::r15, "r15", 15, 0x1000 + REG_R15},
        {&MachineRegisters::rip, "rip", 16, 0x1000 + REG_RIP},
        {&MachineRegisters::rflags, "rflags", 17, 0x1000 + REG_EFL},
        {&MachineRegisters::cs, "cs", 18, 0x33},
        {&MachineRegisters::fs, "fs", 19, 0x63},
        {&MachineRegisters::gs, "gs", 20, 0x0},
    };
    for (const auto& row : table) {
        EXPECT_STREQ(kMachineRegisterNames[row.index], row.name);
        EXPECT_EQ(registers.*row.member, row.value) << row.name;
    }
    EXPECT_FALSE(registersFromSignalContext(nullptr, &registers));
}

TEST(ProcessStatisticsTest, ReadsThisProcessAndTheMachine) {
    prepareProcessStatistics();
    ProcessStatistics process;
    MemoryStatistics memory;
    bool readProcess = false;
    bool readMemory = false;
    crashtest::expectNoHeapUse([&] {
        readProcess = readProcessStatistics(&process);
        readMemory = readMemoryStatistics(&memory);
    });
    ASSERT_TRUE(readProcess);
    ASSERT_TRUE(readMemory);
    EXPECT_GT(process.residentBytes, 0u);
    EXPECT_GE(process.virtualBytes, process.residentBytes);
    EXPECT_GT(memory.freeBytes, 0u);
    EXPECT_GT(memory.activeBytes, 0u);
}

TEST(SignalActionsTest, OnlyKernelFaultsComeBackByThemselves) {
    const struct {
        int signal;
        int code;
        bool refires;
    } table[] = {
        {SIGSEGV, SEGV_MAPERR, true}, {SIGSEGV, SI_KERNEL, true},
        {SIGBUS, BUS_ADRERR, true},   {SIGFPE, FPE_INTDIV, true},
        {SIGILL, ILL_ILLOPN, true},   {SIGSEGV, SI_USER, false},  // kill()
        {SIGSEGV, SI_TKILL, false},                               // raise()
        {SIGABRT, SI_TKILL, false},                               // abort()
        {SIGTRAP, SI_KERNEL, false},                              // int3 has moved past itself
        {SIGTRAP, TRAP_BRKPT, false}, {SIGSYS, 1 /* SYS_SECCOMP */, false},
    };
    for (const auto& row : table) {
        EXPECT_EQ(signalRefiresOnReturn(row.signal, row.code), row.refires)
            << row.signal << "/" << row.code;
    }
}

}  // namespace
