// The crash-time stack walk: how long the unwinder takes for a call chain of a given depth,
// every frame read through the safe memory read, against glibc's backtrace() over the same
// chain (which reads the stack directly and follows the DWARF tables) as the baseline, and the
// crash-time image lookup the stack scan makes per word. Run by hand:
//   build/bench/orvane_unwind_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>
#include <execinfo.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "kits/crash/CRKBinaryImageTracker.h"
#include "kits/crash/CRKContextInitialize.h"
#include "kits/crash/capture/CRKBinaryImage.h"
#include "kits/crash/capture/CRKUnwind.h"

namespace {

using Walker = int (*)();

int walkWithUnwinder() {
    CRKUnwindCursor cursor;
    CRKUnwindInitFromCaller(&cursor);
    int frames = 0;
    while (CRKUnwindNextFrame(&cursor)) ++frames;
    return frames;
}

int walkWithBacktrace() {
    void* frames[1024];
    return backtrace(frames, 1024);
}

__attribute__((noinline)) int descend(int depth, Walker walker) {
    if (depth == 0) return walker();
    const int frames = descend(depth - 1, walker);
    benchmark::DoNotOptimize(frames);
    return frames;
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
        return ok;
    }();
    (void)started;
}

void BM_UnwinderWalk(benchmark::State& state) {
    startCrashContext();
    for (auto _ : state)
        benchmark::DoNotOptimize(descend(static_cast<int>(state.range(0)), walkWithUnwinder));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UnwinderWalk)->Arg(16)->Arg(64)->Arg(256);

void BM_GlibcBacktraceBaseline(benchmark::State& state) {
    startCrashContext();
    for (auto _ : state)
        benchmark::DoNotOptimize(descend(static_cast<int>(state.range(0)), walkWithBacktrace));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GlibcBacktraceBaseline)->Arg(16)->Arg(64)->Arg(256);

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

}  // namespace

BENCHMARK_MAIN();
