// The stack unwinder against call chains whose frames are known: real ones stopped by a fault
// (walked from the signal context, and from inside the handler through the signal frame), and
// made-up stacks for the broken chains, the scan and the limits.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ucontext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kits/crash/capture/CRKContext.h"
#include "kits/crash/capture/CRKFile.h"
#include "kits/crash/capture/CRKMemoryCache.h"
#include "kits/crash/capture/CRKSDKFileLog.h"
#include "kits/crash/capture/CRKUnwind.h"
#include "kits/crash/capture/CRKUnwindCache.h"
#include "kits/crash/report/CRKRecordReader.h"
#include "platform/crash/GuardedCopy.h"
#include "tests/kits/crash/images/CrashTimeContext.h"
#include "tests/platform/crash/WithoutHeap.h"
#include "tests/support/ScratchDirectory.h"

// The known chain: orvaneUnwindOuter -> orvaneUnwindMiddle -> orvaneUnwindInner, which stops at
// a ud2 whose address it exports. Inner is written in assembly so that it stays a leaf without a
// frame whatever the compiler's flags: the walk must find Middle by the stack scan. Exported (the
// test links with -rdynamic) so that dladdr names the frames.
extern "C" {
extern const char orvaneUnwindFault[];
void orvaneUnwindInner();
asm(".text\n"
    ".globl orvaneUnwindInner\n"
    ".type orvaneUnwindInner, @function\n"
    "orvaneUnwindInner:\n"
    ".globl orvaneUnwindFault\n"
    "orvaneUnwindFault: ud2\n"
    "    ret\n"
    ".size orvaneUnwindInner, . - orvaneUnwindInner\n");
// Code without call-frame information (no .cfi directives): the made-up stacks below use
// addresses in it, so that the walk follows their frame pointers rather than the tables of a
// real function.
extern const char orvaneUnwindNoTables[];
asm(".text\n"
    ".globl orvaneUnwindNoTables\n"
    "orvaneUnwindNoTables:\n"
    "    .fill 32, 1, 0x90\n"
    "    ret\n");
__attribute__((noinline, visibility("default"))) void orvaneUnwindMiddle() {
    orvaneUnwindInner();
    asm volatile("");  // keeps the call from becoming a tail jump
}
__attribute__((noinline, visibility("default"))) void orvaneUnwindOuter() {
    orvaneUnwindMiddle();
    asm volatile("");
}
}

namespace {

constexpr std::size_t kMaxFrames = 64;

// What the SIGILL handler saw; plain storage, written inside the handler.
struct Walk {
    std::uint64_t frames[kMaxFrames];
    std::size_t count;
};
Walk gFromContext;
Walk gFromHandler;
std::uint64_t gContextPC;

void walk(CRKUnwindCursor* cursor, Walk* out) {
    out->count = 0;
    while (out->count < kMaxFrames && CRKUnwindNextFrame(cursor)) {
        out->frames[out->count++] = CRKUnwindGetPC(cursor);
    }
}

void onIllegalInstruction(int, siginfo_t*, void* context) {
    CRKUnwindCursor cursor;
    CRKUnwindInitFromUContext(&cursor, context);
    gContextPC = cursor.registers.rip;
    walk(&cursor, &gFromContext);
    CRKUnwindInitFromCaller(&cursor);
    walk(&cursor, &gFromHandler);
    // Go on after the ud2.
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP] += 2;
}

std::string symbolOf(std::uint64_t pc) {
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<const void*>(pc), &info) || !info.dli_sname) return "?";
    return info.dli_sname;
}

// The names of the functions frames[from...] lie in, return addresses looked up inside the call.
std::vector<std::string> names(const Walk& w, std::size_t from, std::size_t count) {
    std::vector<std::string> result;
    for (std::size_t i = from; i < w.count && result.size() < count; ++i) {
        result.push_back(symbolOf(w.frames[i] - 1));
    }
    return result;
}

TEST(CRKUnwindTest, WalksAKnownCallChainFromTheFaultAndThroughTheSignalFrame) {
    imagestest::reportDirectory();  // the image table the stack scan consults
    struct sigaction action {
    }, previous{};
    action.sa_sigaction = onIllegalInstruction;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGILL, &action, &previous), 0);
    crashtest::expectNoHeapUse([] { orvaneUnwindOuter(); }, "walks inside the handler");
    ::sigaction(SIGILL, &previous, nullptr);

    const auto fault = reinterpret_cast<std::uint64_t>(orvaneUnwindFault);
    // From the signal context: frame 0 is the faulting instruction itself, not moved back by a
    // byte; then the callers, in order.
    ASSERT_GE(gFromContext.count, 4u);
    EXPECT_EQ(gContextPC, fault);
    EXPECT_EQ(gFromContext.frames[0], fault);
    EXPECT_EQ(names(gFromContext, 1, 2),
              (std::vector<std::string>{"orvaneUnwindMiddle", "orvaneUnwindOuter"}));

    // From inside the handler: through the kernel's signal frame the walk reaches the faulting
    // instruction exactly (a signal frame is not a return address), then the same callers.
    std::size_t at = 0;
    while (at < gFromHandler.count && gFromHandler.frames[at] != fault) ++at;
    ASSERT_LT(at, gFromHandler.count) << "the walk from the handler never reached the fault";
    EXPECT_GE(at, 1u);
    EXPECT_EQ(names(gFromHandler, at + 1, 2),
              (std::vector<std::string>{"orvaneUnwindMiddle", "orvaneUnwindOuter"}));
}

// A stack made up in memory the test owns: frames are (saved frame pointer, return address)
// pairs, so each case builds exactly the chain it needs.
class FakeStack {
public:
    FakeStack() {
        page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        // Two readable pages, then one that cannot be touched.
        memory_ = static_cast<std::uint64_t*>(
            ::mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ::mprotect(reinterpret_cast<char*>(memory_) + 2 * page_, page_, PROT_NONE);
    }
    ~FakeStack() { ::munmap(memory_, 3 * page_); }
    std::uint64_t* word(std::size_t index) { return memory_ + index; }
    std::uint64_t address(std::size_t index) {
        return reinterpret_cast<std::uint64_t>(word(index));
    }
    std::uint64_t unreadable() { return address(2 * page_ / 8); }
    std::size_t words() const { return 2 * page_ / 8; }

private:
    std::uint64_t* memory_;
    std::size_t page_;
};

std::uint64_t inImage(int n) {
    // Addresses inside this executable that no unwind table covers, distinct per n.
    return reinterpret_cast<std::uint64_t>(orvaneUnwindNoTables) + 1 + static_cast<unsigned>(n);
}

CRKThreadState stateAt(std::uint64_t pc, std::uint64_t sp, std::uint64_t fp) {
    CRKThreadState state{};
    state.rip = pc;
    state.rsp = sp;
    state.rbp = fp;
    return state;
}

TEST(CRKUnwindTest, BrokenFrameChainsEndTheWalkWithoutFaulting) {
    imagestest::reportDirectory();
    struct Case {
        const char* what;
        // Builds the stack; answers the starting frame pointer.
        std::uint64_t (*build)(FakeStack&);
        std::size_t frames;  // expected, frame 0 included
    };
    const Case cases[] = {
        {"a chain ending in a null frame pointer",
         [](FakeStack& s) {
             *s.word(10) = s.address(20), *s.word(11) = inImage(1);
             *s.word(20) = 0, *s.word(21) = inImage(2);
             return s.address(10);
         },
         3},
        {"a saved frame pointer into an unreadable page",
         [](FakeStack& s) {
             *s.word(10) = s.unreadable(), *s.word(11) = inImage(1);
             return s.address(10);
         },
         2},
        {"a frame pointer that is itself unreadable", [](FakeStack& s) { return s.unreadable(); },
         1},
        {"a frame pointing at itself",
         [](FakeStack& s) {
             *s.word(10) = s.address(10), *s.word(11) = inImage(1);
             return s.address(10);
         },
         2},
        {"a chain that goes down the stack",
         [](FakeStack& s) {
             *s.word(30) = s.address(10), *s.word(31) = inImage(1);
             *s.word(10) = 0, *s.word(11) = inImage(2);
             return s.address(30);
         },
         2},
        {"a return address in the first page",
         [](FakeStack& s) {
             *s.word(10) = s.address(20), *s.word(11) = 12;
             return s.address(10);
         },
         1},
    };
    for (const Case& c : cases) {
        FakeStack stack;
        const std::uint64_t fp = c.build(stack);
        // The stack pointer sits at the frame pointer: the first-step scan finds no image word
        // before the frame and leaves the walk to the frame pointers.
        const CRKThreadState state =
            stateAt(inImage(0), fp == stack.unreadable() ? stack.address(0) : fp, fp);
        CRKUnwindCursor cursor;
        Walk seen{};
        crashtest::expectNoHeapUse(
            [&] {
                CRKUnwindInit(&cursor, &state);
                walk(&cursor, &seen);
            },
            c.what);
        EXPECT_EQ(seen.count, c.frames) << c.what;
        EXPECT_EQ(seen.frames[0], inImage(0)) << c.what;
    }
}

TEST(CRKUnwindTest, TheFirstStepScanFindsACallerWithinItsCapOnly) {
    imagestest::reportDirectory();
    FakeStack stack;
    const std::size_t limit = CRKUnwindStackScanLimit;
    ASSERT_LT(limit + 20, stack.words());
    struct Case {
        const char* what;
        std::size_t start, end, imageWordAt;
        bool found;
    };
    const Case cases[] = {
        {"the first word", 0, 40, 0, true},
        {"the last word before the frame", 0, 40, 39, true},
        {"a word at the frame pointer is the frame's own", 0, 40, 40, false},
        {"the word at start even when start is not below end", 40, 40, 40, true},
        {"the last word within the cap", 0, limit + 20, limit - 1, true},
        {"a word past the cap", 0, limit + 20, limit, false},
        {"a scan running into an unreadable page stops there", stack.words() - 4,
         stack.words() + 64, stack.words() + 1, false},
        {"words before the unreadable page are still read", stack.words() - 4, stack.words() + 64,
         stack.words() - 1, true},
    };
    for (const Case& c : cases) {
        std::memset(stack.word(0), 0, stack.words() * 8);
        if (c.imageWordAt < stack.words()) *stack.word(c.imageWordAt) = inImage(7);
        std::uint64_t found = 0;
        bool answered = false;
        crashtest::expectNoHeapUse(
            [&] {
                answered = CRKUnwindFirstExecutableAddress(stack.address(c.start),
                                                           stack.address(c.end), &found);
            },
            c.what);
        EXPECT_EQ(answered, c.found) << c.what;
        EXPECT_EQ(found, c.found ? inImage(7) : 0) << c.what;
    }
}

TEST(CRKUnwindTest, TheScanOnlyReplacesTheCallerOfAFramelessFirstFrame) {
    imagestest::reportDirectory();
    // Frame 0 stopped in a function that pushed nothing: its return address is at the stack
    // pointer, and the frame pointer is still its caller's.
    FakeStack stack;
    *stack.word(0) = inImage(1);                                        // return into the caller
    *stack.word(10) = stack.address(20), *stack.word(11) = inImage(2);  // caller's frame
    *stack.word(20) = 0, *stack.word(21) = inImage(3);
    const CRKThreadState state = stateAt(inImage(0), stack.address(0), stack.address(10));
    CRKUnwindCursor cursor;
    Walk seen{};
    crashtest::expectNoHeapUse([&] {
        CRKUnwindInit(&cursor, &state);
        walk(&cursor, &seen);
    });
    ASSERT_EQ(seen.count, 4u);
    EXPECT_EQ(seen.frames[0], inImage(0));
    EXPECT_EQ(seen.frames[1], inImage(1));
    EXPECT_EQ(seen.frames[2], inImage(2));
    EXPECT_EQ(seen.frames[3], inImage(3));
}

TEST(CRKUnwindTest, InvalidRegistersAndTheFrameLimitEndTheWalk) {
    imagestest::reportDirectory();
    FakeStack stack;
    struct Case {
        const char* what;
        CRKThreadState state;
        std::uint32_t frameCount;
        bool produces;
    };
    const Case cases[] = {
        {"a PC in the first page", stateAt(4095, stack.address(8), stack.address(8)), 0, false},
        {"an SP in the first page", stateAt(inImage(0), 4095, stack.address(8)), 0, false},
        {"a valid cursor", stateAt(inImage(0), stack.address(8), stack.address(8)), 0, true},
        {"a cursor at the frame limit", stateAt(inImage(0), stack.address(8), stack.address(8)),
         CRKUnwindMaximumFrames, false},
    };
    for (const Case& c : cases) {
        CRKUnwindCursor cursor;
        bool produced = true;
        crashtest::expectNoHeapUse(
            [&] {
                CRKUnwindInit(&cursor, &c.state);
                cursor.frameCount = c.frameCount;
                produced = CRKUnwindNextFrame(&cursor);
            },
            c.what);
        EXPECT_EQ(produced, c.produces) << c.what;
        if (c.produces) {
            EXPECT_EQ(CRKUnwindGetPC(&cursor), inImage(0)) << c.what;
            EXPECT_EQ(cursor.frameCount, 1u) << c.what;
        }
    }
    EXPECT_FALSE(CRKUnwindNextFrame(nullptr));
    EXPECT_FALSE(CRKUnwindInit(nullptr, &cases[0].state));
}

TEST(CRKUnwindTest, ARecursingStackIsWrittenTenTimesThenCounted) {
    imagestest::reportDirectory();
    // Frame 0, then fifteen returns to the same address, then one other caller.
    FakeStack stack;
    constexpr std::size_t kRecursion = 15;
    for (std::size_t i = 0; i < kRecursion; ++i) {
        *stack.word(10 + 2 * i) = stack.address(12 + 2 * i);
        *stack.word(11 + 2 * i) = inImage(1);
    }
    *stack.word(10 + 2 * kRecursion) = 0;
    *stack.word(11 + 2 * kRecursion) = inImage(2);
    const CRKThreadState state = stateAt(inImage(0), stack.address(10), stack.address(10));

    testsupport::ScratchDirectory scratch;
    const std::string path = scratch.sub("thread.crkrecord");
    CRKFile file;
    ASSERT_TRUE(CRKFileInitWithPath(&file, path.c_str(), false));
    std::uint64_t repeatedPC = 0;
    std::uint32_t repeatCount = 0;
    crashtest::expectNoHeapUse([&] {
        CRKUnwindCursor cursor;
        CRKUnwindInit(&cursor, &state);
        CRKFileWriteSectionStart(&file, "thread");
        CRKFileWriteHashStart(&file);
        CRKUnwindRecordStacktrace(&file, &cursor, &repeatedPC, &repeatCount);
        CRKFileWriteHashEnd(&file);
        CRKFileWriteSectionEnd(&file);
    });
    ASSERT_TRUE(CRKFileClose(&file));
    const auto sections = CRKFileReadSections(path, false);
    ASSERT_TRUE(sections && sections->size() == 1u);
    std::vector<std::uint64_t> expected{inImage(0)};
    expected.insert(expected.end(), CRKUnwindRecursionThreshold, inImage(1));
    expected.push_back(inImage(2));
    EXPECT_EQ((*sections)[0]["thread"]["stacktrace"].get<std::vector<std::uint64_t>>(), expected);
    EXPECT_EQ(repeatedPC, inImage(1));
    EXPECT_EQ(repeatCount, kRecursion - 1);
}

// Walks from the caller's registers: called from one call site, every walk sees the same frames.
// With keep, the cache is taken as the walk before left it (a later thread of the same crash).
__attribute__((noinline)) void walkFromCaller(CRKUnwindCache* cache, bool keep, Walk* out) {
    CRKUnwindCursor cursor;
    CRKUnwindInitFromCaller(&cursor);
    if (keep) {
        CRKUnwindContinueWithCache(&cursor, cache);
    } else {
        CRKUnwindUseCache(&cursor, cache);
    }
    walk(&cursor, out);
}

std::string logFrom(const std::string& path, std::size_t offset) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t logSize(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<std::size_t>(in.tellg()) : 0;
}

TEST(CRKUnwindTest, TheWalksCacheAndBatchedLogChangeNeitherTheFramesNorTheLines) {
    const std::string log = imagestest::reportDirectory() + "/sdk.log";
    CRKContextWritable* writable = CRKContextGetWritable();
    ASSERT_NE(writable, nullptr);
    const int savedLevel = writable->logLevel;
    static CRKUnwindCache cache;
    enum class Cache { None, Emptied, KeptFromTheWalkBefore };
    struct Mode {
        Cache cache;
        int level;
    };
    // The crash-time level (every call-frame instruction a line) and a quiet one, each without
    // a cache, with one emptied, and with the one the walk before filled: every frame's row is
    // then kept, with its lines, and nothing is looked up again.
    const Mode modes[] = {{Cache::None, CRKLogLevelDebug},
                          {Cache::Emptied, CRKLogLevelDebug},
                          {Cache::KeptFromTheWalkBefore, CRKLogLevelDebug},
                          {Cache::None, CRKLogLevelError},
                          {Cache::Emptied, CRKLogLevelError},
                          {Cache::KeptFromTheWalkBefore, CRKLogLevelError}};
    constexpr std::size_t kModes = sizeof modes / sizeof modes[0];
    Walk walks[kModes];
    std::string lines[kModes];
    for (std::size_t i = 0; i < kModes; ++i) {
        const std::size_t before = logSize(log);
        writable->logLevel = modes[i].level;
        crashtest::expectNoHeapUse([&] {
            walkFromCaller(modes[i].cache == Cache::None ? nullptr : &cache,
                           modes[i].cache == Cache::KeptFromTheWalkBefore, &walks[i]);
        });
        writable->logLevel = savedLevel;
        lines[i] = logFrom(log, before);
    }
    // Through this test's callers, gtest, main and libc's start: frame pointers and tables.
    ASSERT_GE(walks[0].count, 6u);
    for (std::size_t i = 1; i < kModes; ++i) {
        EXPECT_EQ(std::vector<std::uint64_t>(walks[i].frames, walks[i].frames + walks[i].count),
                  std::vector<std::uint64_t>(walks[0].frames, walks[0].frames + walks[0].count))
            << "walk " << i;
    }
    EXPECT_NE(lines[0].find("DW_CFA_"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], lines[0]) << "the cached walk's lines differ";
    EXPECT_EQ(lines[2], lines[0]) << "the lines of the kept rows differ";
    std::istringstream each(lines[2]);
    for (std::string line; std::getline(each, line);) {
        EXPECT_TRUE(line.rfind("DEBUG [", 0) == 0 || line.rfind("INFO  [", 0) == 0 ||
                    line.rfind("WARN  [", 0) == 0 || line.rfind("ERROR [", 0) == 0)
            << "not a whole line: " << line;
    }
    for (std::size_t i = 3; i < kModes; ++i) EXPECT_EQ(lines[i], "") << "walk " << i;
}

TEST(CRKUnwindTest, TheMemoryCacheReadsWhatIsReadableAndNothingElse) {
    // Two readable pages, each filled with its own number, then one that cannot be read, over
    // and over: more separate readable ranges and unreadable pages than the cache keeps.
    constexpr std::size_t kGroups = CRKMemoryCacheRangeCount + CRKMemoryCacheUnreadableCount;
    constexpr std::size_t kPages = 3 * kGroups, kPage = 4096;
    auto* memory = static_cast<std::uint8_t*>(::mmap(
        nullptr, kPages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(memory, MAP_FAILED);
    for (std::size_t p = 0; p < kPages; ++p) std::memset(memory + p * kPage, int(p), kPage);
    for (std::size_t g = 0; g < kGroups; ++g) {
        ::mprotect(memory + (3 * g + 2) * kPage, kPage, PROT_NONE);
    }
    const auto at = [&](std::size_t offset) {
        return reinterpret_cast<std::uint64_t>(memory) + offset;
    };
    static CRKMemoryCache cache;
    CRKMemoryCacheReset(&cache);
    imagestest::reportDirectory();  // the crash context, with its handlers
    // The same answers whether reads are checked with the kernel first or copied with plain loads
    // whose faults the crash handler recovers (as a crash's walks do where it is in force).
    platform::crash::GuardedCopies span;
    const bool guardedCopies = platform::crash::beginGuardedCopies(&span);
    EXPECT_TRUE(guardedCopies) << "the crash context's handlers recover faulting copies";
    for (const bool guarded : {false, true}) {
        if (guarded && !guardedCopies) break;
        SCOPED_TRACE(guarded ? "plain copies" : "checked reads");
        CRKMemoryCacheReset(&cache);
        cache.guarded = guarded;
        struct Case {
            const char* what;
            std::uint64_t address;
            std::size_t length;
            bool readable;
        };
        const Case cases[] = {
            {"inside a page", at(100), 16, true},
            {"across two readable pages", at(kPage - 8), 16, true},
            {"into the unreadable page", at(2 * kPage - 8), 16, false},
            {"inside the unreadable page", at(2 * kPage + 8), 8, false},
            {"out of the unreadable page", at(3 * kPage - 8), 16, false},
            {"below 4096", 64, 8, false},
            {"wrapping round the address space", ~std::uint64_t{0} - 4, 16, false},
        };
        for (const Case& c : cases) {
            std::uint8_t bytes[16] = {};
            EXPECT_EQ(CRKMemoryCacheRead(&cache, c.address, bytes, c.length), c.readable) << c.what;
            if (c.readable) {
                EXPECT_EQ(std::memcmp(bytes, reinterpret_cast<const void*>(c.address), c.length), 0)
                    << c.what;
            }
        }
        // Every page twice over, so that ranges and unreadable pages are replaced: each read gives
        // its page's bytes or fails, as the page is.
        for (int pass = 0; pass < 2; ++pass) {
            for (std::size_t p = 0; p < kPages; ++p) {
                std::uint8_t byte = 0xff;
                const bool readable = p % 3 != 2;
                ASSERT_EQ(CRKMemoryCacheRead(&cache, at(p * kPage + 7), &byte, 1), readable) << p;
                if (readable) {
                    EXPECT_EQ(byte, std::uint8_t(p)) << "page " << p << " pass " << pass;
                }
            }
        }
        if (guarded) {
            // An unreadable page costs one fault: after it, the page is known.
            const std::uint32_t checks = cache.checks;
            std::uint8_t byte = 0;
            ASSERT_FALSE(CRKMemoryCacheRead(&cache, at((kPages - 1) * kPage + 16), &byte, 1));
            EXPECT_EQ(cache.checks, checks);
        }
    }
    platform::crash::endGuardedCopies(&span);
    // An extent is checked whole at its first miss; one that holds an unreadable page below
    // the miss (an image unmapped since it was listed) still gives the readable pages.
    struct ExtentCase {
        const char* what;
        std::size_t extentStart, extentEnd, readAt;
        bool readable;
        std::uint32_t checksAfterEveryPage;
    };
    const ExtentCase extents[] = {
        {"a readable extent", 3 * kPage, 5 * kPage, 4 * kPage + 8, true, 1},
        {"an extent over an unreadable page", 0, 5 * kPage, 3 * kPage + 8, true, 0},
        {"a long extent over unreadable pages", 0, 40 * kPage, 4 * kPage + 8, true, 0},
        {"a read in the extent's unreadable page", 0, 3 * kPage, 2 * kPage, false, 0},
    };
    for (const ExtentCase& c : extents) {
        CRKMemoryCacheReset(&cache);
        CRKMemoryCacheScope active(&cache);
        CRKMemoryCacheExtentScope extent(at(c.extentStart), at(c.extentEnd));
        std::uint8_t byte = 0xff;
        ASSERT_EQ(CRKReadMemoryCached(at(c.readAt), &byte, 1), c.readable) << c.what;
        if (c.readable) {
            EXPECT_EQ(byte, std::uint8_t(c.readAt / kPage)) << c.what;
        }
        if (c.checksAfterEveryPage == 0) continue;
        for (std::size_t offset = c.extentStart; offset < c.extentEnd; offset += kPage) {
            ASSERT_TRUE(CRKReadMemoryCached(at(offset), &byte, 1)) << c.what;
        }
        EXPECT_EQ(cache.checks, c.checksAfterEveryPage) << c.what;
    }
    // Memory is read where it lies: what changed shows in the next read.
    memory[0] = 0xab;
    std::uint8_t byte = 0;
    CRKMemoryCacheReset(&cache);
    ASSERT_TRUE(CRKMemoryCacheRead(&cache, at(0), &byte, 1));
    EXPECT_EQ(byte, 0xab);
    ::munmap(memory, kPages * kPage);
}

// The walks of one crash share what the first found readable; the next crash trusts none of it.
// A frame chain runs from one page into another; between two crashes the second page goes away.
// The second crash's walk ends at the frame that pointed there instead of faulting (run in a
// child, which such a fault would end).
TEST(CRKUnwindTest, MemoryFoundReadableInOneCrashIsCheckedAgainInTheNext) {
    imagestest::reportDirectory();
    constexpr std::size_t kPage = 4096;
    auto* memory = static_cast<std::uint64_t*>(::mmap(
        nullptr, 4 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(memory, MAP_FAILED);
    std::uint64_t* first = memory;
    std::uint64_t* second = memory + 2 * kPage / 8;
    first[10] = reinterpret_cast<std::uint64_t>(&second[10]), first[11] = inImage(1);
    second[10] = 0, second[11] = inImage(2);
    const std::uint64_t fp = reinterpret_cast<std::uint64_t>(&first[10]);
    const CRKThreadState state = stateAt(inImage(0), fp, fp);
    // One crash: the walks of its threads share the cache, whatever they found is kept.
    const auto crash = [&](int walks) {
        Walk seen{};
        CRKUnwindCache* cache = CRKUnwindCacheClaimForCrash();
        if (!cache) return Walk{};
        for (int i = 0; i < walks; ++i) {
            CRKUnwindCursor cursor;
            CRKUnwindInit(&cursor, &state);
            CRKUnwindContinueWithCache(&cursor, cache);
            walk(&cursor, &seen);
        }
        CRKUnwindCacheReleaseShared(cache);
        return seen;
    };
    Walk before{};
    crashtest::expectNoHeapUse([&] { before = crash(2); });
    ASSERT_EQ(before.count, 3u);
    EXPECT_EQ(before.frames[2], inImage(2));

    ::munmap(second, kPage);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(static_cast<int>(crash(1).count));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the walk faulted: signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 2) << "frames before the unmapped one";
    ::munmap(memory, 2 * kPage);
    ::munmap(memory + 3 * kPage / 8, kPage);
}

}  // namespace
