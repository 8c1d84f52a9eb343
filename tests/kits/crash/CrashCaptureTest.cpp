// Real crashes of the crash driver, one child process per kind of crash, each run twice: without
// the kit, to learn how the process dies on its own, and with it. The kit must leave a complete
// record (every line parses; the signal or the exception; every thread with registers, exactly
// one crashed whose first frame is its instruction pointer; names; statistics), must not touch
// the heap on the thread that records, and must let the process die by the same signal.
//
// Every case runs with the exception server off (faults reach the signal handlers) and on: then
// a hardware fault is recorded by the server thread as "mach_exception", and only what kill,
// raise and abort send still reaches the signal handlers.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "kits/crash/report/CRKRecordReader.h"
#include "tests/kits/crash/CrashDriverRun.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/SkipPolicy.h"

namespace {

using nlohmann::json;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

const json* section(const std::vector<json>& sections, const char* name) {
    for (const json& s : sections) {
        if (s.contains(name)) return &s.at(name);
    }
    return nullptr;
}

// The kit's two ways of meeting a fault.
enum class Dispatch { Signals, ExceptionServer };

std::string dispatchName(Dispatch dispatch) {
    return dispatch == Dispatch::Signals ? "Signals" : "ExceptionServer";
}

std::vector<std::string> environmentFor(Dispatch dispatch) {
    return {std::string("ORVANE_CRASH_EXCEPTION_SERVER=") +
            (dispatch == Dispatch::Signals ? "0" : "1")};
}

struct DriverRun {
    testsupport::ScratchDirectory scratch;
    std::string report;
    std::string result;
    crashdriver::DriverEnd end;
};

void runMode(DriverRun& run, const std::string& mode, std::vector<std::string> options,
             Dispatch dispatch = Dispatch::ExceptionServer,
             std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    run.report = run.scratch.sub("report");
    std::filesystem::create_directories(run.report);
    run.result = run.scratch.path() + "/result";
    std::vector<std::string> argv{ORVANE_CRASH_DRIVER, mode, run.report, "--result", run.result};
    argv.insert(argv.end(), options.begin(), options.end());
    run.end = crashdriver::runDriver(argv, run.scratch.path() + "/output", deadline,
                                     environmentFor(dispatch));
    ASSERT_TRUE(run.end.started);
    ASSERT_FALSE(run.end.timedOut) << mode << ": " << readAll(run.scratch.path() + "/output");
}

// What a hardware fault becomes with the exception server on; exception 0 for a crash that is
// no hardware fault (it reaches the signal handlers either way).
struct Exception {
    int exception = 0;
    std::int64_t code = -1;  // the first code, -1 where it varies
    const char* name = nullptr;
    const char* codeName = nullptr;
};

struct Case {
    const char* mode;
    int signal;          // the signal the process dies by
    bool faultAddress;   // "address" is a real, non-zero address
    std::uint64_t code;  // checked when checkCode
    bool checkCode;
    int idleThreads;
    // An uncaught exception: the record is "exception.crkrecord" and the throw itself allocates
    // its exception object before anything of the kit runs.
    bool exception = false;
    const char* reason = nullptr;  // the exception's reason, as the record hex-encodes it
    Exception server = {};
};

constexpr std::uint64_t kSiTkill = static_cast<std::uint64_t>(std::int64_t{-6});

const Exception kInvalidAddress{1, 1, "EXC_BAD_ACCESS", "KERN_INVALID_ADDRESS"};
const Exception kStackOverflow{1, -1, "EXC_BAD_ACCESS", nullptr};

const Case kCases[] = {
    {"null-read", SIGSEGV, false, 1 /* SEGV_MAPERR */, true, 2, false, nullptr, kInvalidAddress},
    {"write-readonly",
     SIGSEGV,
     true,
     2 /* SEGV_ACCERR */,
     true,
     2,
     false,
     nullptr,
     {1, 2, "EXC_BAD_ACCESS", "KERN_PROTECTION_FAILURE"}},
    // A mapping's object that cannot be read: a memory error, which has no name of its own.
    {"bus-truncated",
     SIGBUS,
     true,
     2 /* BUS_ADRERR */,
     true,
     2,
     false,
     nullptr,
     {1, 10, "EXC_BAD_ACCESS", nullptr}},
    {"divide-zero",
     SIGFPE,
     true,
     1 /* FPE_INTDIV */,
     true,
     2,
     false,
     nullptr,
     {3, 1, "EXC_ARITHMETIC", "EXC_I386_DIV"}},
    {"ud2",
     SIGILL,
     true,
     2 /* ILL_ILLOPN */,
     true,
     2,
     false,
     nullptr,
     {2, 1, "EXC_BAD_INSTRUCTION", "EXC_I386_INVOP"}},
    {"int3",
     SIGTRAP,
     false,
     0x80 /* SI_KERNEL */,
     true,
     2,
     false,
     nullptr,
     {6, 3, "EXC_BREAKPOINT", "EXC_I386_BPTFLT"}},
    {"abort", SIGABRT, false, kSiTkill, true, 2},
    {"kill-self", SIGSEGV, false, 0 /* SI_USER */, true, 2},
    {"overflow-main", SIGSEGV, true, 0, false, 2, false, nullptr, kStackOverflow},
    {"overflow-worker", SIGSEGV, true, 0, false, 2, false, nullptr, kStackOverflow},
    // Threads the kit did not make: std::thread, pthread_create, and a shared library's own.
    {"overflow-std-thread", SIGSEGV, true, 0, false, 2, false, nullptr, kStackOverflow},
    {"overflow-pthread", SIGSEGV, true, 0, false, 2, false, nullptr, kStackOverflow},
    {"overflow-library-thread", SIGSEGV, true, 0, false, 2, false, nullptr, kStackOverflow},
    {"two-threads", SIGSEGV, false, 1, true, 2, false, nullptr, kInvalidAddress},
    {"early", SIGSEGV, false, 1, true, 0, false, nullptr, kInvalidAddress},
    {"keys-logs", SIGSEGV, false, 1, true, 2, false, nullptr, kInvalidAddress},
    {"runtime-error", SIGABRT, false, 0, false, 2, true, "driver runtime error"},
    {"c-string", SIGABRT, false, 0, false, 2, true, "driver C string"},
};

std::string hex(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : text) {
        out += digits[ch >> 4];
        out += digits[ch & 15];
    }
    return out;
}

// The driver's crash delegate reports the crashing thread's heap use while the crash was
// recorded: none, or "unknown" where a sanitizer owns malloc and the tripwire cannot count.
void expectRecordedWithoutHeapUse(const std::string& result) {
    if (result.find("allocations unknown\n") != std::string::npos) return;
    EXPECT_NE(result.find("allocations 0\n"), std::string::npos)
        << "the crashing thread used the heap while the crash was recorded: " << result;
}

// What the sanitizer builds cannot host. A sanitizer defines pthread_create itself, so threads
// the kit did not start miss the kit's alternate stack: the address sanitizer gives them a
// smaller one of its own, the thread sanitizer none. The thread sanitizer also holds a signal
// sent to a thread until that thread calls into its runtime, which the exception server, waiting
// in a raw system call, never does.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr const char* kForeignThreadsLackTheKitsStack =
    "a sanitizer starts every thread itself: threads the kit did not start lack the kit's "
    "alternate stack";
#else
constexpr const char* kForeignThreadsLackTheKitsStack = nullptr;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr const char* kNoStackForForeignThreads =
    "under the thread sanitizer, threads the kit did not start have no alternate stack";
constexpr const char* kNoSignalToTheServer =
    "the thread sanitizer holds a signal to the exception server until it calls the sanitizer";
#else
constexpr const char* kNoStackForForeignThreads = nullptr;
constexpr const char* kNoSignalToTheServer = nullptr;
#endif

bool overflowsAForeignThread(const std::string& mode) {
    return mode == "overflow-std-thread" || mode == "overflow-pthread" ||
           mode == "overflow-library-thread";
}

class CrashCaptureTest : public testing::TestWithParam<std::tuple<Case, Dispatch>> {};

TEST_P(CrashCaptureTest, LeavesACompleteRecordAndDiesByTheSameSignal) {
    const Case& c = std::get<0>(GetParam());
    if (kNoStackForForeignThreads && overflowsAForeignThread(c.mode)) {
        GTEST_SKIP() << kNoStackForForeignThreads;
    }
    const Dispatch dispatch = std::get<1>(GetParam());
    const bool asException = dispatch == Dispatch::ExceptionServer && c.server.exception != 0;
    const std::vector<std::string> idle{"--idle-threads", std::to_string(c.idleThreads)};

    DriverRun without;
    std::vector<std::string> noKit = idle;
    noKit.push_back("--no-kit");
    runMode(without, c.mode, noKit);
    ASSERT_NE(without.end.signal, 0) << "the mode did not crash on its own";
    EXPECT_FALSE(std::ifstream(without.report + "/signal.crkrecord").good());

    DriverRun with;
    runMode(with, c.mode, idle, dispatch);
    EXPECT_EQ(with.end.signal, without.end.signal) << readAll(with.report + "/sdk.log");

    const char* recordName = c.exception   ? "/exception.crkrecord"
                             : asException ? "/mach_exception.crkrecord"
                                           : "/signal.crkrecord";
    const std::string text = readAll(with.report + recordName);
    ASSERT_FALSE(text.empty()) << readAll(with.report + "/sdk.log");
    const std::vector<std::string> raw = lines(text);
    const std::vector<json> sections = CRKParseSections(text);
    ASSERT_EQ(sections.size(), raw.size()) << "a line does not parse:\n" << text;

    if (c.exception) {
        ASSERT_EQ(raw[0].rfind("{\"exception\":{", 0), 0u) << raw[0];
        const json& exception = *section(sections, "exception");
        EXPECT_EQ(exception.at("type"), "c++");
        EXPECT_EQ(exception.at("reason"), hex(c.reason));
        // The abort that follows is recorded too, beside the exception, in the same report.
        const std::string abortText = readAll(with.report + "/signal.crkrecord");
        const std::vector<json> abortSections = CRKParseSections(abortText);
        ASSERT_EQ(abortSections.size(), lines(abortText).size()) << abortText;
        ASSERT_FALSE(abortSections.empty()) << readAll(with.report + "/sdk.log");
        EXPECT_EQ(abortSections[0].at("signal").at("name"), "SIGABRT") << abortText;
        EXPECT_NE(section(abortSections, "threads"), nullptr) << abortText;
        EXPECT_NE(section(abortSections, "storage"), nullptr) << abortText;
        // One crash, one delegate call.
        const std::string delegateCalls = readAll(with.result);
        std::size_t calls = 0;
        for (std::size_t at = delegateCalls.find("allocations"); at != std::string::npos;
             at = delegateCalls.find("allocations", at + 1)) {
            ++calls;
        }
        EXPECT_EQ(calls, 1u) << delegateCalls;
    } else if (asException) {
        ASSERT_EQ(raw[0].rfind("{\"mach_exception\":{", 0), 0u) << raw[0];
        const json& exception = *section(sections, "mach_exception");
        EXPECT_EQ(exception.at("exception"), c.server.exception);
        EXPECT_EQ(exception.at("name"), c.server.name);
        const json& codes = exception.at("codes");
        ASSERT_EQ(codes.size(), 2u) << exception;
        if (c.server.code >= 0) {
            EXPECT_EQ(codes[0].get<std::uint64_t>(), static_cast<std::uint64_t>(c.server.code));
            if (c.server.codeName) {
                EXPECT_EQ(exception.at("code_name"), c.server.codeName);
            } else {
                EXPECT_TRUE(exception.at("code_name").is_null()) << exception;
            }
        }
        // A bad access carries its address, as the signal does; the other kinds carry none.
        if (c.server.exception == 1 && c.faultAddress) {
            EXPECT_NE(codes[1].get<std::uint64_t>(), 0u);
        } else if (c.server.exception != 1 || c.checkCode) {
            EXPECT_EQ(codes[1].get<std::uint64_t>(), 0u);
        }
        EXPECT_EQ(exception.at("original_ports"), 0);
        EXPECT_GT(exception.at("time").get<std::uint64_t>(), 1'600'000'000u);
        // Recorded once, by the server: the signal that follows finds the handlers restored.
        EXPECT_FALSE(std::ifstream(with.report + "/signal.crkrecord").good());
    } else {
        ASSERT_EQ(raw[0].rfind("{\"signal\":{", 0), 0u) << raw[0];
        const json& signal = *section(sections, "signal");
        EXPECT_EQ(signal.at("number"), c.signal);
        const std::map<int, std::string> names{{SIGILL, "SIGILL"},   {SIGTRAP, "SIGTRAP"},
                                               {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},
                                               {SIGFPE, "SIGFPE"},   {SIGSEGV, "SIGSEGV"}};
        EXPECT_EQ(signal.at("name"), names.at(c.signal));
        if (c.signal == SIGABRT) {
            EXPECT_EQ(signal.at("code_name"), "ABORT");
        } else {
            EXPECT_TRUE(signal.at("code_name").is_null());
        }
        if (c.checkCode) {
            EXPECT_EQ(signal.at("code").get<std::uint64_t>(), c.code);
        }
        if (c.faultAddress) {
            EXPECT_NE(signal.at("address").get<std::uint64_t>(), 0u);
        } else {
            EXPECT_EQ(signal.at("address").get<std::uint64_t>(), 0u);
        }
        EXPECT_GT(signal.at("time").get<std::uint64_t>(), 1'600'000'000u);
    }

    const json* threads = section(sections, "threads");
    ASSERT_NE(threads, nullptr) << text;
    ASSERT_GE(threads->size(), static_cast<std::size_t>(c.idleThreads + 1));
    int crashed = 0;
    int answered = 0;
    for (const json& thread : *threads) {
        // Every thread here can answer the stop signal, on a busy machine too (the recorder
        // waits for a thread that only waits for a processor).
        ASSERT_TRUE(thread.contains("registers")) << "a thread did not answer: " << thread;
        if (!thread.value("crashed", false)) ++answered;
        const json& registers = thread.at("registers");
        ASSERT_EQ(registers.size(), 21u);
        ASSERT_GE(thread.at("stacktrace").size(), 1u);
        EXPECT_EQ(thread.at("stacktrace")[0], registers.at("rip"));
        EXPECT_NE(registers.at("rsp").get<std::uint64_t>(), 0u);
        if (!thread.value("crashed", false)) continue;
        ++crashed;
        if (c.exception && thread.at("stacktrace").size() >= 2) {
            // The recorder's stand-in registers are its caller's as they stand after the call
            // returns: the caller's frame comes once, not twice.
            EXPECT_NE(thread.at("stacktrace")[0], thread.at("stacktrace")[1]) << thread;
        }
        if (std::string(c.mode).rfind("overflow-", 0) == 0) {
            // The recursion is counted, not written out frame by frame.
            EXPECT_GT(thread.value("repeat_count", 0u), 100u) << thread;
            EXPECT_LE(thread.at("stacktrace").size(), 512u);
            EXPECT_NE(std::find(thread.at("stacktrace").begin(), thread.at("stacktrace").end(),
                                thread.value("repeated_pc", json())),
                      thread.at("stacktrace").end());
        }
    }
    EXPECT_EQ(crashed, 1) << *threads;
    EXPECT_GT(answered, 0) << "no other thread was stopped: " << *threads;

    const json* threadNames = section(sections, "thread_names");
    ASSERT_NE(threadNames, nullptr);
    ASSERT_EQ(threadNames->size(), threads->size());
    for (int i = 0; i < c.idleThreads; ++i) {
        const std::string name = "idle-" + std::to_string(i);
        EXPECT_NE(std::find(threadNames->begin(), threadNames->end(), name), threadNames->end())
            << name << " in " << *threadNames;
    }
    const json* queues = section(sections, "dispatch_queue_names");
    ASSERT_NE(queues, nullptr);
    EXPECT_EQ(queues->size(), threads->size());
    const json* stats = section(sections, "process_stats");
    ASSERT_NE(stats, nullptr) << text;
    EXPECT_EQ(stats->at("freeMem"), stats->at("free_mem"));
    EXPECT_GT(stats->at("resident").get<std::uint64_t>(), 0u);
    EXPECT_NE(section(sections, "runtime"), nullptr);
    EXPECT_NE(section(sections, "storage"), nullptr);

    if (!c.exception) expectRecordedWithoutHeapUse(readAll(with.result));
    if (std::string(c.mode) == "keys-logs") {
        // What the application handed over before the fault is in the report beside the record.
        const std::string keys = readAll(with.report + "/user_incremental_kv.crkrecord");
        EXPECT_EQ(CRKParseSections(keys).size(), lines(keys).size()) << keys;
        EXPECT_NE(keys.find(hex("driver-key")), std::string::npos) << keys;
        EXPECT_NE(keys.find(hex("driver-value")), std::string::npos) << keys;
        const std::string logs = readAll(with.report + "/log_a.crkrecord");
        EXPECT_EQ(CRKParseSections(logs).size(), lines(logs).size()) << logs;
        EXPECT_NE(logs.find(hex("driver log line 7")), std::string::npos) << logs;
    }
    const std::string log = readAll(with.report + "/sdk.log");
    const std::string installed =
        dispatch == Dispatch::Signals
            ? "Crash handlers installed: signals, terminate\n"
            : "Crash handlers installed: signals, exception server, terminate\n";
    EXPECT_NE(log.find(installed), std::string::npos) << log;
    const bool signalLine =
        log.find("Signal: " + std::to_string(c.signal) + "\n") != std::string::npos;
    if (asException) {
        EXPECT_NE(log.find("Accepted mach exception message\n"), std::string::npos) << log;
        // Of two racing threads, the one that loses may meet the signal handler.
        if (std::string(c.mode) != "two-threads") {
            EXPECT_FALSE(signalLine) << log;
        }
    } else if (!c.exception) {
        EXPECT_TRUE(signalLine) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashCaptureTest,
                         testing::Combine(testing::ValuesIn(kCases),
                                          testing::Values(Dispatch::Signals,
                                                          Dispatch::ExceptionServer)),
                         [](const testing::TestParamInfo<std::tuple<Case, Dispatch>>& param) {
                             std::string name = std::get<0>(param.param).mode;
                             for (char& ch : name) {
                                 if (ch == '-') ch = '_';
                             }
                             return name + "_" + dispatchName(std::get<1>(param.param));
                         });

struct Image {
    std::string path;
    std::uint64_t base, size;
};

// Function names of addresses in one object, by llvm-symbolizer (outermost function only).
std::vector<std::string> symbolize(const std::string& object,
                                   const std::vector<std::uint64_t>& addresses,
                                   const std::string& scratch) {
    std::string command =
        "llvm-symbolizer-14 --no-inlines --functions=linkage --demangle --obj='" + object + "'";
    for (std::uint64_t a : addresses) {
        std::ostringstream hexAddress;
        hexAddress << " 0x" << std::hex << a;
        command += hexAddress.str();
    }
    const std::string output = scratch + "/symbolized";
    command += " > '" + output + "' 2>&1";
    if (std::system(command.c_str()) != 0) return {};
    // One block a address: the function, its location, an empty line.
    std::vector<std::string> names;
    const std::vector<std::string> text = lines(readAll(output));
    for (std::size_t i = 0; i < text.size(); i += 3) names.push_back(text[i]);
    return names;
}

TEST(CrashCaptureStackTest, AnUncaughtExceptionsStackRunsThroughLibstdcxxToTheThrowingFunction) {
    if (std::system("command -v llvm-symbolizer-14 > /dev/null") != 0) {
        ORVANE_SKIP_UNLESS_PROVIDED()
            << "llvm-symbolizer-14 is not installed (scripts/install-deps.sh installs it)";
    }
    DriverRun run;
    runMode(run, "runtime-error", {});
    ASSERT_EQ(run.end.signal, SIGABRT);
    const std::vector<json> sections =
        CRKParseSections(readAll(run.report + "/exception.crkrecord"));
    const json* threads = section(sections, "threads");
    ASSERT_NE(threads, nullptr);
    std::vector<std::uint64_t> stack;
    for (const json& thread : *threads) {
        if (thread.value("crashed", false))
            stack = thread.at("stacktrace").get<std::vector<std::uint64_t>>();
    }
    ASSERT_GE(stack.size(), 4u);

    std::vector<Image> images;
    for (const json& line : CRKParseSections(readAll(run.report + "/binary_images.crkrecord"))) {
        if (!line.contains("load")) continue;
        const json& load = line.at("load");
        if (!load.at("path").is_string()) continue;
        images.push_back({load.at("path").get<std::string>(), load.at("base").get<std::uint64_t>(),
                          load.at("size").get<std::uint64_t>()});
    }
    // Frame by frame, the function each return address lies in (looked up inside the call).
    std::vector<std::string> names;
    for (std::size_t i = 1; i < stack.size(); ++i) {
        const std::uint64_t pc = stack[i] - 1;
        std::string name = "?";
        for (const Image& image : images) {
            if (pc < image.base || pc - image.base >= image.size) continue;
            const auto found = symbolize(image.path, {pc - image.base}, run.scratch.path());
            if (!found.empty()) name = found[0];
            break;
        }
        names.push_back(name);
    }
    std::string listing;
    for (const std::string& name : names) listing += "  " + name + "\n";
    std::size_t thrower = 0;
    while (thrower < names.size() && names[thrower].find("__cxa_throw") == std::string::npos) {
        ++thrower;
    }
    ASSERT_LT(thrower + 1, names.size()) << "no __cxa_throw frame in\n" << listing;
    EXPECT_NE(names[thrower + 1].find("driverThrowRuntimeError"), std::string::npos)
        << "the frame after __cxa_throw is not the throwing function:\n"
        << listing;
    // And on to main, through the frames that called it.
    EXPECT_NE(listing.find("  main\n"), std::string::npos) << listing;
}

// The record a null read leaves: the server's with the exception server on.
std::string nullReadRecord(const DriverRun& run, Dispatch dispatch) {
    return readAll(run.report + (dispatch == Dispatch::Signals ? "/signal.crkrecord"
                                                               : "/mach_exception.crkrecord"));
}

// A record is valid when every line parses and it runs to its last section.
void expectCompleteRecord(const std::string& text) {
    const std::vector<json> sections = CRKParseSections(text);
    ASSERT_EQ(sections.size(), lines(text).size()) << "a line does not parse:\n" << text;
    EXPECT_NE(section(sections, "threads"), nullptr) << text;
    EXPECT_NE(section(sections, "process_stats"), nullptr) << text;
    EXPECT_NE(section(sections, "storage"), nullptr) << text;
}

class CrashCaptureEndTest : public testing::TestWithParam<Dispatch> {};

TEST_P(CrashCaptureEndTest, ThePreviousHandlerRunsAfterTheRecord) {
    DriverRun run;
    runMode(run, "null-read", {"--previous-handler"}, GetParam());
    EXPECT_TRUE(run.end.exited);
    EXPECT_EQ(run.end.exitCode, 42);
    EXPECT_NE(readAll(run.result).find("previous handler\n"), std::string::npos);
    const std::vector<json> sections = CRKParseSections(nullReadRecord(run, GetParam()));
    EXPECT_NE(section(sections, "threads"), nullptr);
    EXPECT_NE(section(sections, "process_stats"), nullptr);
}

TEST_P(CrashCaptureEndTest, AForkedChildDoesNotWriteIntoTheParentsReport) {
    DriverRun run;
    runMode(run, "forked-child", {}, GetParam());
    EXPECT_TRUE(run.end.exited);
    EXPECT_EQ(run.end.exitCode, 0) << "the child did not die by SIGSEGV";
    EXPECT_FALSE(std::ifstream(run.report + "/signal.crkrecord").good());
    EXPECT_FALSE(std::ifstream(run.report + "/mach_exception.crkrecord").good());
    EXPECT_NE(readAll(run.report + "/sdk.log").find("forked child"), std::string::npos);
}

TEST_P(CrashCaptureEndTest, AThreadThatCannotBeStoppedKeepsAnEmptyPlace) {
    DriverRun run;
    runMode(run, "null-read", {"--deaf-thread", "--idle-threads", "1"}, GetParam());
    EXPECT_EQ(run.end.signal, SIGSEGV);
    const std::string text = nullReadRecord(run, GetParam());
    const std::vector<json> sections = CRKParseSections(text);
    ASSERT_EQ(sections.size(), lines(text).size()) << "a line does not parse:\n" << text;
    const json* threads = section(sections, "threads");
    const json* names = section(sections, "thread_names");
    ASSERT_NE(threads, nullptr) << text;
    ASSERT_NE(names, nullptr) << text;
    ASSERT_EQ(names->size(), threads->size());
    int deaf = 0;
    for (std::size_t i = 0; i < threads->size(); ++i) {
        // Only the deaf thread stays silent, on a busy machine too.
        if ((*threads)[i].contains("registers")) continue;
        EXPECT_TRUE((*threads)[i].value("state_unavailable", false)) << (*threads)[i];
        EXPECT_FALSE((*threads)[i].value("crashed", false)) << (*threads)[i];
        if ((*names)[i] == "deaf") ++deaf;
    }
    EXPECT_EQ(deaf, 1) << *threads;
}

TEST_P(CrashCaptureEndTest, ADelegateThatNeverReturnsIsCutOffByTheAlarm) {
    DriverRun run;
    runMode(run, "null-read", {"--hanging-delegate"}, GetParam());
    EXPECT_EQ(run.end.signal, SIGSEGV);
    const std::vector<json> sections = CRKParseSections(nullReadRecord(run, GetParam()));
    EXPECT_NE(section(sections, "storage"), nullptr) << "the record was not complete";
    EXPECT_NE(readAll(run.report + "/sdk.log").find("did not return in time"), std::string::npos);
}

// Another thread faults while the first fault is still being handled (the delegate's call, the
// last step before the reply): it waits for the recording, and the process ends by a fault with
// the one record of the first.
TEST_P(CrashCaptureEndTest, ASecondFaultWhileRecordingLeavesOneValidRecord) {
    DriverRun run;
    runMode(run, "null-read", {"--second-fault", "--idle-threads", "1"}, GetParam());
    EXPECT_EQ(run.end.signal, SIGSEGV);
    expectCompleteRecord(nullReadRecord(run, GetParam()));
    const char* other =
        GetParam() == Dispatch::Signals ? "/signal.crkrecord" : "/mach_exception.crkrecord";
    const char* absent =
        GetParam() == Dispatch::Signals ? "/mach_exception.crkrecord" : "/signal.crkrecord";
    EXPECT_TRUE(std::ifstream(run.report + other).good());
    EXPECT_FALSE(std::ifstream(run.report + absent).good());
    const std::string log = readAll(run.report + "/sdk.log");
    EXPECT_NE(log.find("another thread is recording a crash - waiting for it"), std::string::npos)
        << log;
}

// Start-up installs the handlers a moment before it marks the context initialised. A crash in
// between is recorded as any other, at once: nothing waits for a recorder that does not exist.
TEST_P(CrashCaptureEndTest, ACrashBeforeStartUpEndsIsRecordedAtOnce) {
    DriverRun run;
    runMode(run, "null-read", {"--unmarked", "--idle-threads", "1"}, GetParam());
    EXPECT_EQ(run.end.signal, SIGSEGV);
    expectCompleteRecord(nullReadRecord(run, GetParam()));
    EXPECT_FALSE(CRKParseSections(readAll(run.report + "/metadata.crkrecord")).empty());
    // Neither bounded wait ran: not the one for another recorder, not the one for the server.
    const std::string log = readAll(run.report + "/sdk.log");
    for (const char* wait : {"waiting for it", "did not finish in time", "did not reply in time"}) {
        EXPECT_EQ(log.find(wait), std::string::npos) << wait << "\n" << log;
    }
}

TEST_P(CrashCaptureEndTest, ACallIntoALibraryUnloadedBeforeTheNextPollIsRecordedWhole) {
    // The image table still lists the library, so the unwinder looks for the faulting PC's
    // unwind tables where the library was.
    DriverRun run;
    runMode(run, "unloaded-library", {}, GetParam());
    ASSERT_EQ(run.end.signal, SIGSEGV) << readAll(run.scratch.path() + "/output");
    const std::string text = nullReadRecord(run, GetParam());
    const std::vector<json> sections = CRKParseSections(text);
    ASSERT_EQ(sections.size(), lines(text).size()) << "a line does not parse:\n" << text;
    for (const char* name : {"threads", "thread_names", "dispatch_queue_names", "process_stats",
                             "runtime", "storage"}) {
        EXPECT_NE(section(sections, name), nullptr) << name << " is missing:\n" << text;
    }
    const json* threads = section(sections, "threads");
    ASSERT_NE(threads, nullptr);
    const json* crashed = nullptr;
    for (const json& thread : *threads) {
        if (thread.value("crashed", false)) crashed = &thread;
    }
    ASSERT_NE(crashed, nullptr) << *threads;
    // The stack starts at the fault, the call into the unloaded code, and goes on past it.
    const std::uint64_t pc = crashed->at("registers").at("rip").get<std::uint64_t>();
    const json* signal = section(sections, "signal");
    const json* exception = section(sections, "mach_exception");
    const std::uint64_t faultAddress = signal      ? signal->at("address").get<std::uint64_t>()
                                       : exception ? exception->at("codes")[1].get<std::uint64_t>()
                                                   : 0;
    EXPECT_EQ(pc, faultAddress) << text;
    const json& stack = crashed->at("stacktrace");
    ASSERT_GE(stack.size(), 2u) << *crashed;
    EXPECT_EQ(stack[0].get<std::uint64_t>(), pc);
}

INSTANTIATE_TEST_SUITE_P(Dispatches, CrashCaptureEndTest,
                         testing::Values(Dispatch::Signals, Dispatch::ExceptionServer),
                         [](const testing::TestParamInfo<Dispatch>& param) {
                             return dispatchName(param.param);
                         });

// Every thread gets an alternate stack as it starts and gives it back as it ends: 10,000 short
// threads leave neither a thread without one nor a stack behind.
TEST(AlternateStackTest, ShortThreadsEachHaveOneAndLeaveNoneBehind) {
    if (kForeignThreadsLackTheKitsStack) GTEST_SKIP() << kForeignThreadsLackTheKitsStack;
    DriverRun run;
    // 10,000 thread starts take a few seconds on a busy machine.
    runMode(run, "short-threads", {"--idle-threads", "1"}, Dispatch::ExceptionServer,
            std::chrono::seconds(90));
    ASSERT_TRUE(run.end.exited) << readAll(run.scratch.path() + "/output");
    ASSERT_EQ(run.end.exitCode, 0) << readAll(run.scratch.path() + "/output");
    std::istringstream result(readAll(run.result));
    std::map<std::string, long> figures;
    for (std::string word; result >> word;) {
        long value = 0;
        if (result >> value) figures[word] = value;
    }
    EXPECT_EQ(figures["threads"], 10'000) << readAll(run.result);
    EXPECT_EQ(figures["without-stack"], 0) << readAll(run.result);
    // The idle thread's, the exception server's and the kit's runtime threads' may stay.
    EXPECT_LT(figures["alternate-stacks"], 16) << readAll(run.result);
    // Each leaked stack would be two mappings (the guard page and the stack), 20,000 in all;
    // the C library's allocator arenas and stack cache add a few.
    EXPECT_LT(figures["mapping-growth"], 200) << readAll(run.result);
}

// The name of the crashed thread of a record, as thread_names holds it.
std::string crashedThreadName(const std::vector<json>& sections) {
    const json* threads = section(sections, "threads");
    const json* names = section(sections, "thread_names");
    if (!threads || !names || names->size() != threads->size()) return "";
    for (std::size_t i = 0; i < threads->size(); ++i) {
        if ((*threads)[i].value("crashed", false)) return (*names)[i].get<std::string>();
    }
    return "";
}

// The server thread's own fault never waits for itself: it takes the signal handlers at once,
// which record it with the server as the crashed thread.
TEST(ExceptionServerTest, AFaultOfTheServerThreadTakesTheSignalHandlers) {
    if (kNoSignalToTheServer) GTEST_SKIP() << kNoSignalToTheServer;
    DriverRun run;
    runMode(run, "server-fault", {"--idle-threads", "1"});
    EXPECT_EQ(run.end.signal, SIGSEGV) << readAll(run.scratch.path() + "/output");
    const std::string text = readAll(run.report + "/signal.crkrecord");
    expectCompleteRecord(text);
    const std::vector<json> sections = CRKParseSections(text);
    EXPECT_EQ(crashedThreadName(sections).rfind("com.kitvendor.c", 0), 0u) << text;
    EXPECT_FALSE(std::ifstream(run.report + "/mach_exception.crkrecord").good());
    const std::string log = readAll(run.report + "/sdk.log");
    EXPECT_EQ(log.find("Accepted mach exception message"), std::string::npos) << log;
    EXPECT_EQ(log.find("did not reply in time"), std::string::npos) << log;
}

// A server that never reads its port: the faulting thread gives up after its bounded wait and
// the signal handler records the crash instead, once; the fault that runs again finds the
// ports given back and goes straight to the previous handler, which counts the waits.
TEST(ExceptionServerTest, AServerThatDoesNotReplyLeavesTheCrashToTheSignalHandler) {
    DriverRun run;
    runMode(run, "null-read", {"--stall-server", "--previous-handler", "--idle-threads", "1"});
    ASSERT_TRUE(run.end.exited) << readAll(run.scratch.path() + "/output");
    EXPECT_EQ(run.end.exitCode, 42) << readAll(run.scratch.path() + "/output");
    const std::string text = readAll(run.report + "/signal.crkrecord");
    expectCompleteRecord(text);
    const std::vector<json> sections = CRKParseSections(text);
    EXPECT_EQ(crashedThreadName(sections).rfind("orvane_crash_d", 0), 0u) << text;
    EXPECT_FALSE(std::ifstream(run.report + "/mach_exception.crkrecord").good());
    const std::string log = readAll(run.report + "/sdk.log");
    EXPECT_NE(log.find("The exception server did not reply in time\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Signal: 11\n"), log.rfind("Signal: 11\n")) << log;
    expectRecordedWithoutHeapUse(readAll(run.result));
    // One bounded wait, not two.
    EXPECT_NE(readAll(run.result).find("previous handler\nreply-timeouts 1\n"), std::string::npos)
        << "the fault that ran again waited for the server a second time:\n"
        << readAll(run.result);
}

// The kinds left to the signal path reach the signal handlers as signals: a bad access with
// its kind excluded is a "signal" record, an arithmetic fault is still the server's.
TEST(ExceptionServerTest, ExcludedKindsReachTheSignalHandlers) {
    DriverRun segv;
    runMode(segv, "null-read", {"--deliver-as-signal", "SIGSEGV"});
    EXPECT_EQ(segv.end.signal, SIGSEGV);
    expectCompleteRecord(readAll(segv.report + "/signal.crkrecord"));
    EXPECT_FALSE(std::ifstream(segv.report + "/mach_exception.crkrecord").good());

    DriverRun fpe;
    runMode(fpe, "divide-zero", {"--deliver-as-signal", "SIGSEGV"});
    EXPECT_EQ(fpe.end.signal, SIGFPE);
    expectCompleteRecord(readAll(fpe.report + "/mach_exception.crkrecord"));
    EXPECT_FALSE(std::ifstream(fpe.report + "/signal.crkrecord").good());
}

// Each thread of a record by name, and whether it was written whole (with its registers).
std::vector<std::pair<std::string, bool>> threadsOf(const std::string& text) {
    const std::vector<json> sections = CRKParseSections(text);
    const json* threads = section(sections, "threads");
    const json* names = section(sections, "thread_names");
    std::vector<std::pair<std::string, bool>> out;
    if (!threads || !names || names->size() != threads->size()) return out;
    for (std::size_t i = 0; i < threads->size(); ++i) {
        out.emplace_back((*names)[i].get<std::string>(), (*threads)[i].contains("registers"));
    }
    return out;
}

// An uncaught exception is recorded, and moments later the abort it ends in: the threads the
// first record parked are let go just before the second parks them again, some not yet back
// from the first. Every thread answers both records, run after run, on a busy machine where
// priorities cannot be raised too.
TEST(CrashCaptureThreadsTest, EveryThreadOfTheExceptionsRecordAnswersTheAbortsToo) {
    constexpr int kIdleThreads = 6;
    constexpr int kBusyThreads = 2;
    constexpr int kLeastRuns = 10;
    constexpr int kMostRuns = 200;
    const auto budget = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    int runs = 0;
    for (; runs < kMostRuns && (runs < kLeastRuns || std::chrono::steady_clock::now() < budget);
         ++runs) {
        SCOPED_TRACE("run " + std::to_string(runs));
        DriverRun run;
        runMode(run, "runtime-error",
                {"--idle-threads", std::to_string(kIdleThreads), "--busy-threads",
                 std::to_string(kBusyThreads)});
        ASSERT_EQ(run.end.signal, SIGABRT) << readAll(run.report + "/sdk.log");
        const std::string exceptionText = readAll(run.report + "/exception.crkrecord");
        const std::string abortText = readAll(run.report + "/signal.crkrecord");
        const auto first = threadsOf(exceptionText);
        const auto second = threadsOf(abortText);
        ASSERT_GE(first.size(), static_cast<std::size_t>(kIdleThreads + kBusyThreads + 1))
            << exceptionText;
        // The same threads in the same order, and any the kit started in between after them.
        ASSERT_GE(second.size(), first.size()) << abortText;
        for (const auto& [record, text, threads] : {std::tuple{"exception", &exceptionText, &first},
                                                    std::tuple{"abort", &abortText, &second}}) {
            for (const auto& [name, whole] : *threads) {
                ASSERT_TRUE(whole) << name << " did not answer for the " << record << ":\n"
                                   << *text;
            }
        }
    }
    RecordProperty("runs", runs);
}

}  // namespace
