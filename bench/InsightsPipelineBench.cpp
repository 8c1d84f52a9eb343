// The analytics kit's cost: what a caller pays to log one custom event (building the event and
// handing it to the kit's queue), and how many events per second the whole pipeline puts on
// disk (written, rotated at the payload limit, compressed and packaged; uploads wait, as before
// settings arrive), beside a plain write() per line of the same bytes into one open file on the
// same disk, in the same run; with the processor time all threads spent on a batch, to tell work
// from waiting. Each batch starts in a fresh directory, so caches start cold for the file
// system's part. Run by hand:
//   build/bench/orvane_insights_pipeline_bench --benchmark_repetitions=10
//     --benchmark_report_aggregates_only (one line)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "kits/analytics/INSCustomEvent.h"
#include "kits/analytics/INSInsightsController.h"
#include "kits/analytics/INSMetadata.h"
#include "kits/analytics/INSWriteEventOperation.h"
#include "kits/analytics/upload/INSNetworkRetryHandler.h"

namespace {

constexpr int kBatch = 2000;

std::string makeScratch() {
    std::string templ = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
    return ::mkdtemp(templ.data());
}

double processCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::unique_ptr<INSInsightsController> makeController(const std::string& root) {
    INSInsightsController::Environment env;
    env.kitHostSettings = [] { return std::optional<nlohmann::json>(); };
    env.isFirstInstall = [] { return false; };
    env.makeMetadata = [](const std::optional<std::string>&) {
        INSMetadata::Values values{};
        values.APIKey.emplace("bench-key");
        values.installationId.emplace("bench-install");
        return std::make_shared<INSMetadata>(values);
    };
    env.setAdvertisingToken = [](const std::optional<std::string>&) {};
    env.makeRetryHandler = [] { return std::make_shared<INSNetworkRetryHandler>(nullptr); };
    static platform::NotificationCenter center;
    env.notificationCenter = &center;
    return std::make_unique<INSInsightsController>(std::nullopt, root, env);
}

std::shared_ptr<INSCustomEvent> makeEvent(int i) {
    return std::make_shared<INSCustomEvent>(
        "level_" + std::to_string(i % 10), nlohmann::json{{"index", i}, {"ear", "left"}});
}

// Caller-side cost of one logEvent, in bursts of range(0) events with the queue drained between
// bursts outside the timing: 1 is an application's pace (the queue is idle at every call, which
// then wakes it), 2000 a burst (the queue writes the earlier events while the caller goes on, on
// another core but in the same memory). Each call is timed on its own (a clock read costs some
// 20 ns): the mean is the benchmark's time, the median call and the slow tail its counters.
void BM_LogCustomEventCallerSide(benchmark::State& state) {
    const auto burst = static_cast<int>(state.range(0));
    const std::string root = makeScratch();
    auto controller = makeController(root);
    controller->eventQueue()->waitUntilAllOperationsAreFinished();
    std::vector<double> calls;
    calls.reserve(static_cast<size_t>(state.max_iterations));
    int i = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        controller->logEvent(makeEvent(i));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
        state.SetIterationTime(took.count());
        calls.push_back(took.count() * 1e9);
        if (++i % burst == 0) controller->eventQueue()->waitUntilAllOperationsAreFinished();
    }
    std::sort(calls.begin(), calls.end());
    if (!calls.empty()) {
        state.counters["call_median_ns"] = calls[calls.size() / 2];
        state.counters["call_p90_ns"] = calls[calls.size() * 9 / 10];
        state.counters["call_p99_ns"] = calls[calls.size() * 99 / 100];
    }
    controller.reset();
    std::filesystem::remove_all(root);
}

// Events per second through the pipeline to disk, from the first logEvent until the queue is
// idle.
void BM_PipelineToDisk(benchmark::State& state) {
    double processCpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string root = makeScratch();
        auto controller = makeController(root);
        controller->eventQueue()->waitUntilAllOperationsAreFinished();
        std::vector<std::shared_ptr<INSCustomEvent>> events;
        for (int i = 0; i < kBatch; ++i) events.push_back(makeEvent(i));
        state.ResumeTiming();
        const double cpuBefore = processCpuSeconds();
        for (auto& event : events) controller->logEvent(std::move(event));
        controller->eventQueue()->waitUntilAllOperationsAreFinished();
        processCpu += processCpuSeconds() - cpuBefore;
        state.PauseTiming();
        controller.reset();
        std::filesystem::remove_all(root);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    // The work itself, on every thread (the caller's and the queue's), apart from waits.
    state.counters["process_cpu_ms"] =
        benchmark::Counter(processCpu * 1e3 / static_cast<double>(state.iterations()));
}

// The baseline: the same lines, one write() each, into one file kept open.
void BM_PlainWritePerLine(benchmark::State& state) {
    std::vector<std::string> lines;
    for (int i = 0; i < kBatch; ++i) {
        lines.push_back(*INSWriteEventOperation::generateFormattedLogLineWithEvent(*makeEvent(i)) +
                        "\n");
    }
    for (auto _ : state) {
        state.PauseTiming();
        const std::string root = makeScratch();
        const int fd = ::open((root + "/plain.log").c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        state.ResumeTiming();
        for (const std::string& line : lines) {
            benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
        }
        state.PauseTiming();
        ::close(fd);
        std::filesystem::remove_all(root);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

// A fixed count: the caller-side loop also writes, rotates, compresses and packages outside the
// timing, which the library's own choice of count would repeat for minutes.
BENCHMARK(BM_LogCustomEventCallerSide)
    ->Arg(1)
    ->Arg(kBatch)
    ->Iterations(10 * kBatch)
    ->UseManualTime();
BENCHMARK(BM_PipelineToDisk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWritePerLine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
