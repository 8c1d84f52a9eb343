// The crash-time stack walk: frames per second of the unwinder over call chains of a given
// depth, against libunwind's unw_backtrace() over the same chains in the same run, and the
// ratio of the two. Two kinds of chain: the benchmark's own functions (frame pointers and CFI),
// and chains whose every level passes through glibc's qsort (built without frame pointers, so
// only its call-frame information leads through it). Our unwinder reads every stack word
// through the safe memory read, as it must at crash time; libunwind reads the stack directly.
// glibc's backtrace() is kept as a second reference. The crash-time log is set to errors only
// so that its per-instruction traces do not stand in for the walk. Also measured: the
// crash-time image lookup the stack scan makes per word. Run by hand:
//   build/bench/orvane_unwind_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only
#define UNW_LOCAL_ONLY
#include <benchmark/benchmark.h>
#include <execinfo.h>
#include <libunwind.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kits/crash/CRKBinaryImageTracker.h"
#include "kits/crash/CRKContextInitialize.h"
#include "kits/crash/capture/CRKBinaryImage.h"
#include "kits/crash/capture/CRKContext.h"
#include "kits/crash/capture/CRKSDKFileLog.h"
#include "kits/crash/capture/CRKUnwind.h"

namespace {

using Walker = int (*)();
constexpr int kMaxFrames = 4096;

int walkWithUnwinder() {
    CRKUnwindCursor cursor;
    CRKUnwindInitFromCaller(&cursor);
    int frames = 0;
    while (CRKUnwindNextFrame(&cursor)) ++frames;
    return frames;
}

int walkWithLibunwind() {
    static void* frames[kMaxFrames];
    return unw_backtrace(frames, kMaxFrames);
}

int walkWithBacktrace() {
    static void* frames[kMaxFrames];
    return backtrace(frames, kMaxFrames);
}

__attribute__((noinline)) int descend(int depth, Walker walker) {
    if (depth == 0) return walker();
    const int frames = descend(depth - 1, walker);
    benchmark::DoNotOptimize(frames);
    return frames;
}

// Each level calls qsort, whose comparison goes one level deeper.
struct LibcLevel {
    int depth;
    Walker walker;
    int frames;
};
thread_local LibcLevel* tCurrent = nullptr;

__attribute__((noinline)) int descendThroughLibc(int depth, Walker walker);

int compareAndDescend(const void*, const void*) {
    LibcLevel* level = tCurrent;
    if (level->frames < 0) level->frames = descendThroughLibc(level->depth - 1, level->walker);
    return 0;
}

__attribute__((noinline)) int descendThroughLibc(int depth, Walker walker) {
    if (depth == 0) return walker();
    LibcLevel level{depth, walker, -1};
    LibcLevel* outer = tCurrent;
    tCurrent = &level;
    int pair[2] = {1, 2};
    qsort(pair, 2, sizeof pair[0], compareAndDescend);
    tCurrent = outer;
    benchmark::DoNotOptimize(level.frames);
    return level.frames;
}

void startCrashContext() {
    static bool started = [] {
        std::string directory = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX");
        if (!::mkdtemp(directory.data())) return false;
        static std::string path = directory;
        CRKContextInitData data{};
        data.reportPath = path.c_str();
        data.logBufferSize = 65536;
        const bool ok = CRKContextInitialize(&data);
        CRKBinaryImageStopPolling();
        if (CRKContextWritable* writable = CRKContextGetWritable()) {
            writable->logLevel = CRKLogLevelError;
        }
        return ok;
    }();
    (void)started;
}

template <int (*Descend)(int, Walker), Walker W>
void walk(benchmark::State& state) {
    startCrashContext();
    int frames = 0;
    for (auto _ : state) {
        frames = Descend(static_cast<int>(state.range(0)), W);
        benchmark::DoNotOptimize(frames);
    }
    // Items are the frames actually walked, so items_per_second is frames per second.
    state.SetItemsProcessed(state.iterations() * frames);
    state.counters["frames"] = frames;
}

BENCHMARK(walk<descend, walkWithUnwinder>)->Name("Own/Unwinder")->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(walk<descend, walkWithLibunwind>)->Name("Own/Libunwind")->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(walk<descend, walkWithBacktrace>)->Name("Own/GlibcBacktrace")->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(walk<descendThroughLibc, walkWithUnwinder>)
    ->Name("ThroughLibc/Unwinder")
    ->Arg(8)
    ->Arg(32)
    ->Arg(64);
BENCHMARK(walk<descendThroughLibc, walkWithLibunwind>)
    ->Name("ThroughLibc/Libunwind")
    ->Arg(8)
    ->Arg(32)
    ->Arg(64);
BENCHMARK(walk<descendThroughLibc, walkWithBacktrace>)
    ->Name("ThroughLibc/GlibcBacktrace")
    ->Arg(8)
    ->Arg(32)
    ->Arg(64);

void BM_ImageLookup(benchmark::State& state) {
    startCrashContext();
    const auto inExecutable = reinterpret_cast<std::uintptr_t>(&descend);
    const auto inNoImage = reinterpret_cast<std::uintptr_t>(&state);
    CRKBinaryImageRuntimeNode node;
    for (auto _ : state) {
        benchmark::DoNotOptimize(CRKBinaryImageSafeFindImageForAddress(inExecutable, &node));
        benchmark::DoNotOptimize(CRKBinaryImageSafeFindImageForAddress(inNoImage, &node));
    }
}
BENCHMARK(BM_ImageLookup);

// Prints what the console reporter prints, then frames per second of the unwinder and of
// libunwind side by side for each chain, with their ratio (medians when repeated).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const std::string name = run.benchmark_name();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            const auto rate = run.counters.find("items_per_second");
            if (rate == run.counters.end()) continue;
            std::string key = name;
            const auto median = key.find("_median");
            if (median != std::string::npos) key.erase(median);
            rates_[key] = rate->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-24s %16s %20s %12s %14s\n", "chain/depth", "ours frames/s",
                    "libunwind frames/s", "ours/theirs", "theirs/ours");
        for (const auto& [key, ours] : rates_) {
            const auto slash = key.find("/Unwinder/");
            if (slash == std::string::npos) continue;
            std::string other = key;
            other.replace(slash, 10, "/Libunwind/");
            const auto baseline = rates_.find(other);
            if (baseline == rates_.end() || baseline->second <= 0) continue;
            std::string chain = key;
            chain.replace(slash, 10, "/");
            std::printf("%-24s %16.0f %20.0f %12.6f %14.1f\n", chain.c_str(), ours,
                        baseline->second, ours / baseline->second, baseline->second / ours);
        }
    }

private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
