// The crash-time stack walk beside libunwind's unw_backtrace() in the same run: time per frame
// of each over the same call chains, and their ratio.
//
// Three chains, each built once (outside every timed loop) and walked many times from its
// bottom: 200 levels of a function compiled without frame pointers (only its call-frame
// information leads through it), 200 levels of the benchmark's own code (frame pointers and
// call-frame information), and 50 levels that each pass through glibc's qsort (built without
// frame pointers: about five frames a level). At the bottom of a chain every walker is first
// run once from one call site and its program counters compared with libunwind's: a
// difference fails the run (exit status 1) before anything is timed. Then rounds alternate the
// walkers, the order reversed every other round, each timing a block of walks long enough to
// cover the clock's resolution; the figure is the median over rounds of the time per frame,
// with the 10th and 90th percentiles as the spread.
//
// Our walker is timed as the thread recorder runs it at crash time: a cursor from the
// registers, the static crash-time cache claimed for the crash, every stack and table read a
// plain copy whose fault the crash handler (in force here, as in a crash) would recover; where
// it is not in force the reads are checked with the kernel first, as the "checks" column shows.
// A crash walks every thread with one cache, so two cases:
//   - first walk: the cache claimed for a new crash, as for the first thread of a crash: its
//     set-up (the three system calls that make sure the handlers recover faulting copies, and
//     the release) is timed with the walk;
//   - later walk: the walk of another thread of the same crash: no set-up, the cache holding
//     what the walk of another thread left (that thread's stack through the C++ runtime's and
//     the C library's thread start; recorded once, before the chains are built, and put back
//     before each walk), its rows emptied (they are another thread's code).
// Each with the crash log quiet (errors only) and at the crash-time log level (debug: every
// call-frame instruction a line of sdk.log, written to a temporary report directory, emptied
// between rounds outside the timing). glibc's backtrace() is a second reference. A last case
// walks with the cache as the walk before left it, stack and rows included (see walkOursWarm):
// the walk's own work without checking anything. The "checks" column counts the kernel's
// answers (one system call each, two where a range is not all readable) the walk needed. Run by
// hand:
//   build-rel/bench/orvane_unwind_bench [rounds]
#define UNW_LOCAL_ONLY
#include <execinfo.h>
#include <libunwind.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/UnwindBenchChain.h"
#include "kits/crash/CRKBinaryImageTracker.h"
#include "kits/crash/CRKContextInitialize.h"
#include "kits/crash/capture/CRKContext.h"
#include "kits/crash/capture/CRKSDKFileLog.h"
#include "kits/crash/capture/CRKUnwind.h"
#include "kits/crash/capture/CRKUnwindCache.h"
#include "platform/crash/GuardedCopy.h"

namespace {

constexpr int kMaxFrames = 4096;
using Walker = int (*)(void** pcs, int capacity);

std::string gLogPath;

void setLogLevel(int level) {
    if (CRKContextWritable* writable = CRKContextGetWritable()) writable->logLevel = level;
}

// The walk of one thread of a crash from the cache as it is (emptied or put back by the caller).
// Inlined, so that the walk starts in the walker that called it, as the others do.
__attribute__((always_inline)) inline int walkWith(CRKUnwindCache* cache, void** pcs,
                                                   int capacity) {
    CRKUnwindCursor cursor;
    CRKUnwindInitFromCaller(&cursor);
    CRKUnwindContinueWithCache(&cursor, cache);
    int count = 0;
    {
        CRKSDKLogBatch batch(cache->logLines, CRKUnwindCacheLogSize);
        while (count < capacity && CRKUnwindNextFrame(&cursor)) {
            pcs[count++] = reinterpret_cast<void*>(CRKUnwindGetPC(&cursor));
        }
    }
    return count;
}

std::uint32_t gLastChecks = 0;

__attribute__((noinline)) int walkOurs(void** pcs, int capacity) {
    CRKUnwindCache* cache = CRKUnwindCacheClaimForCrash();
    const int count = walkWith(cache, pcs, capacity);
    gLastChecks = cache->memory.checks;
    CRKUnwindCacheReleaseShared(cache);
    return count;
}

// What the walk of another thread left in the cache (see the top of this file).
CRKMemoryCache gAfterAnotherThread;
// The set-up a crash made for all its walks, kept for the later walks of the whole run.
platform::crash::GuardedCopies gCrashSpan;

__attribute__((noinline)) int walkOursLater(void** pcs, int capacity) {
    CRKUnwindCache* cache = CRKUnwindCacheClaimShared();
    CRKUnwindCacheReset(cache);
    cache->memory = gAfterAnotherThread;
    cache->memory.guarded = gCrashSpan.active;
    cache->memory.checks = 0;
    const int count = walkWith(cache, pcs, capacity);
    gLastChecks = cache->memory.checks;
    CRKUnwindCacheReleaseShared(cache);
    return count;
}

void recordAnotherThreadsWalk() {
    std::thread([] {
        static void* pcs[kMaxFrames];
        walkOurs(pcs, kMaxFrames);
        CRKUnwindCache* cache = CRKUnwindCacheClaimShared();
        gAfterAnotherThread = cache->memory;
        CRKUnwindCacheReleaseShared(cache);
    }).join();
}

// The same walk with a cache of its own that is never emptied: after its first walk every page
// it reads is known readable and every row is known, so this is the walk's own work without
// the checks. Not a crash-time figure (a crash walks each thread once); it shows what the
// checks cost. Emptied when a chain's measurement begins.
CRKUnwindCache gWarmCache;

__attribute__((noinline)) int walkOursWarm(void** pcs, int capacity) {
    CRKUnwindCursor cursor;
    CRKUnwindInitFromCaller(&cursor);
    cursor.cache = &gWarmCache;
    int count = 0;
    while (count < capacity && CRKUnwindNextFrame(&cursor)) {
        pcs[count++] = reinterpret_cast<void*>(CRKUnwindGetPC(&cursor));
    }
    gLastChecks = gWarmCache.memory.checks;
    return count;
}

__attribute__((noinline)) int walkOursLogging(void** pcs, int capacity) {
    setLogLevel(CRKLogLevelDebug);
    const int count = walkOurs(pcs, capacity);
    setLogLevel(CRKLogLevelError);
    return count;
}

__attribute__((noinline)) int walkOursLaterLogging(void** pcs, int capacity) {
    setLogLevel(CRKLogLevelDebug);
    const int count = walkOursLater(pcs, capacity);
    setLogLevel(CRKLogLevelError);
    return count;
}

// Not tail calls: each walker keeps its frame, as ours does.
__attribute__((noinline)) int walkLibunwind(void** pcs, int capacity) {
    int count = unw_backtrace(pcs, capacity);
    asm volatile("" : "+r"(count));
    return count;
}

__attribute__((noinline)) int walkBacktrace(void** pcs, int capacity) {
    int count = backtrace(pcs, capacity);
    asm volatile("" : "+r"(count));
    return count;
}

struct WalkerCase {
    const char* name;
    Walker walker;
    std::vector<double> nanosecondsPerFrame;  // one a round
    int frames = 0;
    std::uint32_t checks = 0;  // of the compared walk; ours only
    bool logs = false;         // at the crash-time log level: its log is emptied between rounds
};

struct Chain {
    const char* name;
    int depth;
    std::vector<WalkerCase> walkers;
    int rounds;
    bool matched = true;
    std::string mismatch;
};

std::uint64_t now() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(t.tv_nsec);
}

// Each list starts inside its own walker (ours twice over with logging on: that walker calls
// the other). From the return address into the benchmark's bottom function on, which every
// walker is called from, to the end of the stack, ours must hold libunwind's frames exactly.
constexpr std::size_t kWalkerFrames = 2;

bool sameFrames(const std::vector<void*>& ours, const std::vector<void*>& theirs,
                std::string* why) {
    std::size_t skip = 1;
    while (skip <= kWalkerFrames && skip < ours.size() && theirs.size() > 1 &&
           ours[skip] != theirs[1]) {
        ++skip;
    }
    const std::size_t compared = theirs.size() > 1 ? theirs.size() - 1 : 0;
    if (compared == 0 || ours.size() != compared + skip ||
        !std::equal(theirs.begin() + 1, theirs.end(), ours.begin() + static_cast<long>(skip))) {
        char line[160];
        std::snprintf(line, sizeof line, "%zu frames against libunwind's %zu", ours.size(),
                      theirs.size());
        *why = line;
        for (std::size_t i = 0; i < std::max(ours.size(), theirs.size()); ++i) {
            const void* a = i < ours.size() ? ours[i] : nullptr;
            const void* b = i < theirs.size() ? theirs[i] : nullptr;
            std::snprintf(line, sizeof line, "\n  %3zu %18p %18p%s", i, a, b, a == b ? "" : "  <");
            *why += line;
        }
        return false;
    }
    return true;
}

// Runs at the bottom of a chain: compares, then times.
__attribute__((noinline)) int measureAtBottom(void* argument) {
    auto* chain = static_cast<Chain*>(argument);
    static void* pcs[kMaxFrames];
    std::vector<std::vector<void*>> walked;
    // Pages of another chain's stack must not serve this one.
    CRKUnwindCacheReset(&gWarmCache);
    // One call site for every walker, so that the return addresses above it are the same.
    for (WalkerCase& w : chain->walkers) {
        gLastChecks = 0;
        const int count = w.walker(pcs, kMaxFrames);
        w.frames = count;
        w.checks = gLastChecks;
        walked.emplace_back(pcs, pcs + count);
    }
    const std::vector<void*>& libunwind = walked[1];
    for (std::size_t i = 0; i < chain->walkers.size(); ++i) {
        if (i == 1) continue;
        std::string why;
        if (!sameFrames(walked[i], libunwind, &why)) {
            chain->matched = false;
            chain->mismatch += std::string(chain->walkers[i].name) + ": " + why + "\n";
        }
    }
    if (!chain->matched) return 0;
    // Walks per timed block: enough for about 200 microseconds each.
    std::vector<int> perBlock;
    for (WalkerCase& w : chain->walkers) {
        const std::uint64_t start = now();
        w.walker(pcs, kMaxFrames);
        const std::uint64_t once = std::max<std::uint64_t>(now() - start, 1);
        perBlock.push_back(static_cast<int>(std::clamp<std::uint64_t>(200'000 / once, 1, 5000)));
    }
    for (int round = 0; round < chain->rounds; ++round) {
        for (std::size_t k = 0; k < chain->walkers.size(); ++k) {
            const std::size_t i = round % 2 == 0 ? k : chain->walkers.size() - 1 - k;
            WalkerCase& w = chain->walkers[i];
            if (w.logs) {
                if (::truncate(gLogPath.c_str(), 0) != 0) {
                    // The log need not exist yet.
                }
            }
            const std::uint64_t start = now();
            for (int n = 0; n < perBlock[i]; ++n) w.walker(pcs, kMaxFrames);
            const std::uint64_t elapsed = now() - start;
            w.nanosecondsPerFrame.push_back(static_cast<double>(elapsed) / perBlock[i] /
                                            std::max(w.frames, 1));
        }
    }
    return 0;
}

__attribute__((noinline)) int descendWithFramePointers(int depth, void* argument) {
    if (depth == 0) return measureAtBottom(argument);
    int result = descendWithFramePointers(depth - 1, argument);
    asm volatile("" : "+r"(result));
    return result;
}

// Each level calls qsort, whose comparison goes one level deeper.
struct LibcLevel {
    int depth;
    void* argument;
    bool descended;
};
thread_local LibcLevel* tCurrent = nullptr;

__attribute__((noinline)) int descendThroughLibc(int depth, void* argument);

int compareAndDescend(const void*, const void*) {
    LibcLevel* level = tCurrent;
    if (!level->descended) {
        level->descended = true;
        descendThroughLibc(level->depth - 1, level->argument);
    }
    return 0;
}

__attribute__((noinline)) int descendThroughLibc(int depth, void* argument) {
    if (depth == 0) return measureAtBottom(argument);
    LibcLevel level{depth, argument, false};
    LibcLevel* outer = tCurrent;
    tCurrent = &level;
    int pair[2] = {1, 2};
    qsort(pair, 2, sizeof pair[0], compareAndDescend);
    tCurrent = outer;
    asm volatile("" ::: "memory");
    return 0;
}

bool startCrashContext() {
    std::string directory = (std::filesystem::temp_directory_path() / "orvane-unwind-bench-XXXXXX");
    if (!::mkdtemp(directory.data())) return false;
    static std::string path = directory;
    gLogPath = path + "/sdk.log";
    CRKContextInitData data{};
    data.reportPath = path.c_str();
    data.logBufferSize = 65536;
    const bool ok = CRKContextInitialize(&data);
    CRKBinaryImageStopPolling();
    setLogLevel(CRKLogLevelError);
    return ok;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t at =
        static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
    if (!startCrashContext()) {
        std::fprintf(stderr, "the crash context did not start\n");
        return 2;
    }
    auto walkers = [] {
        // libunwind second: the others are compared with it.
        return std::vector<WalkerCase>{
            {"ours, first walk, log quiet", walkOurs, {}, 0, 0, false},
            {"libunwind unw_backtrace", walkLibunwind, {}, 0, 0, false},
            {"ours, later walk, log quiet", walkOursLater, {}, 0, 0, false},
            {"ours, first walk, crash log", walkOursLogging, {}, 0, 0, true},
            {"ours, later walk, crash log", walkOursLaterLogging, {}, 0, 0, true},
            {"glibc backtrace", walkBacktrace, {}, 0, 0, false},
            {"ours, cache warm (see above)", walkOursWarm, {}, 0, 0, false}};
    };
    recordAnotherThreadsWalk();
    // The chains are built and walked on this thread.
    platform::crash::beginGuardedCopies(&gCrashSpan);
    std::vector<Chain> chains{{"no frame pointers, 200 deep", 200, walkers(), rounds},
                              {"frame pointers, 200 deep", 200, walkers(), rounds},
                              {"through glibc qsort, 50 levels", 50, walkers(), rounds}};
    orvaneUnwindBenchDescendWithoutFramePointers(chains[0].depth, measureAtBottom, &chains[0]);
    descendWithFramePointers(chains[1].depth, &chains[1]);
    descendThroughLibc(chains[2].depth, &chains[2]);

    bool allMatched = true;
    std::printf("%-32s %-30s %7s %7s %10s %10s %10s %12s\n", "chain", "walker", "frames",
                "checks", "ns/frame", "p10", "p90", "x libunwind");
    for (const Chain& chain : chains) {
        if (!chain.matched) {
            allMatched = false;
            std::printf("%-32s FRAMES DIFFER FROM LIBUNWIND'S:\n%s", chain.name,
                        chain.mismatch.c_str());
            continue;
        }
        const double baseline = percentile(chain.walkers[1].nanosecondsPerFrame, 0.5);
        for (const WalkerCase& w : chain.walkers) {
            const double median = percentile(w.nanosecondsPerFrame, 0.5);
            std::printf("%-32s %-30s %7d %7u %10.1f %10.1f %10.1f %12.2f\n", chain.name, w.name,
                        w.frames, w.checks, median, percentile(w.nanosecondsPerFrame, 0.1),
                        percentile(w.nanosecondsPerFrame, 0.9),
                        baseline > 0 ? median / baseline : 0.0);
        }
    }
    const bool plainCopies = gCrashSpan.active;
    platform::crash::endGuardedCopies(&gCrashSpan);
    std::printf("(%d rounds; medians, 10th and 90th percentiles of the time per frame; reads %s)\n",
                rounds, plainCopies ? "copied plainly, faults recovered" : "checked first");
    return allMatched ? 0 : 1;
}
