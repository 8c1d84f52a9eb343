// The analytics kit's cost:
// - what a caller pays to build and log one custom event, one at a time and in bursts;
// and, each beside a baseline measured in the same run with the two cases alternated (the order
// flips at every round, so neither always runs first):
// - one event handed over while the kit's queue is idle, as an application logs, beside a plain
//   hand-over of the same event to a waiting thread under a mutex and a condition variable;
// - events per second the whole pipeline puts on disk (written, rotated at the payload limit,
//   compressed and packaged; uploads wait, as before settings arrive), beside one plain write()
//   per line into one open file on the same disk, the baseline making each line from its event in
//   the timed loop as the pipeline does; with the processor time all threads spent on a batch, to
//   tell work from waiting. After each batch, outside the timing, the pipeline's packages are
//   unpacked and its events counted: a batch that lost one fails the benchmark.
// Each batch starts in a fresh, empty directory, but caches are warm: the files of earlier rounds
// stay in the page cache and the processor's caches hold the code and the allocator's free lists,
// and nothing here waits for the disk itself (neither side flushes). The ratios are the figures;
// the absolute times move with the machine's load. Run by hand:
//   build-rel/bench/orvane_insights_pipeline_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kits/analytics/INSCustomEvent.h"
#include "kits/analytics/INSInsightsController.h"
#include "kits/analytics/INSMetadata.h"
#include "kits/analytics/INSWriteEventOperation.h"
#include "kits/analytics/upload/INSNetworkRetryHandler.h"
#include "platform/os/AtomicFile.h"
#include "platform/os/Files.h"
#include "platform/os/GzipFile.h"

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

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double spread(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() * 9 / 10] - values[values.size() / 10];
}

// The baseline's receiving side: a thread that waits on a condition variable for events handed
// over under a mutex, takes them and lets them go, as the kit's queue takes its inbox.
class PlainHandOver {
public:
    PlainHandOver() : thread_([this] { serve(); }) {}
    ~PlainHandOver() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    void handOver(std::shared_ptr<const INSEvent> event) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            inbox_.push_back(std::move(event));
        }
        wake_.notify_one();
    }
    void waitUntilIdle() {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return inbox_.empty() && !busy_; });
    }
    size_t taken() const { return taken_.load(); }

private:
    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || !inbox_.empty(); });
            if (stop_) return;
            std::vector<std::shared_ptr<const INSEvent>> events;
            events.swap(inbox_);
            busy_ = true;
            lock.unlock();
            taken_ += events.size();
            events.clear();
            lock.lock();
            busy_ = false;
            idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::vector<std::shared_ptr<const INSEvent>> inbox_;
    bool busy_ = false;
    bool stop_ = false;
    std::atomic<size_t> taken_{0};
    std::thread thread_;
};

// One event logged while the kit's queue is idle (the caller's call alone: the event is made
// before it), beside the same event handed to a waiting thread under a mutex and a condition
// variable. Each round times one call of each, in alternating order, and then lets both receivers
// finish outside the timing, so every call finds its receiver asleep. The benchmark's time is the
// kit's mean call; the counters give both medians and the ratio of the medians, the figure.
void BM_LogOneEventIdleVsPlainHandOver(benchmark::State& state) {
    const std::string root = makeScratch();
    auto controller = makeController(root);
    controller->eventQueue()->waitUntilAllOperationsAreFinished();
    PlainHandOver plain;
    std::vector<double> ours;
    std::vector<double> theirs;
    int i = 0;
    for (auto _ : state) {
        auto forKit = makeEvent(i);
        auto forPlain = makeEvent(i);
        auto timeKit = [&] {
            const auto begin = std::chrono::steady_clock::now();
            controller->logEvent(std::move(forKit));
            ours.push_back(std::chrono::duration<double, std::nano>(
                               std::chrono::steady_clock::now() - begin)
                               .count());
        };
        auto timePlain = [&] {
            const auto begin = std::chrono::steady_clock::now();
            plain.handOver(std::move(forPlain));
            theirs.push_back(std::chrono::duration<double, std::nano>(
                                 std::chrono::steady_clock::now() - begin)
                                 .count());
        };
        if (i % 2 == 0) {
            timeKit();
            timePlain();
        } else {
            timePlain();
            timeKit();
        }
        state.SetIterationTime(ours.back() * 1e-9);
        controller->eventQueue()->waitUntilAllOperationsAreFinished();
        plain.waitUntilIdle();
        ++i;
    }
    if (plain.taken() != static_cast<size_t>(i)) state.SkipWithError("the plain receiver lost events");
    const double kitMedian = median(ours);
    const double plainMedian = median(theirs);
    state.counters["kit_median_ns"] = kitMedian;
    state.counters["plain_median_ns"] = plainMedian;
    state.counters["ratio"] = plainMedian > 0 ? kitMedian / plainMedian : 0;
    controller.reset();
    std::filesystem::remove_all(root);
}

// The custom events' lines in what a round left in dir (packages and the log still open), read
// outside the timing (scratch: a file name outside dir to unpack into): the pipeline's rate counts
// only if every event got there.
size_t customLinesOnDisk(const std::string& dir, const std::string& scratch) {
    auto count = [](const std::string& text) {
        size_t lines = 0;
        for (size_t at = text.find("\tcustom\t"); at != std::string::npos;
             at = text.find("\tcustom\t", at + 1)) {
            ++lines;
        }
        return lines;
    };
    size_t lines = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string path = entry.path().string();
        const std::string bytes = platform::readFile(path).value_or("");
        if (entry.path().extension() == ".log") {
            lines += count(bytes);
            continue;
        }
        if (entry.path().extension() != ".multipartmime") continue;
        // The package's one part is the compressed log, between its headers and the closing
        // boundary.
        const size_t begin = bytes.find("\r\n\r\n");
        const size_t end = bytes.rfind("\r\n--");
        if (begin == std::string::npos || end == std::string::npos || end < begin) continue;
        std::string content;
        if (platform::writeFileAtomically(scratch, bytes.substr(begin + 4, end - begin - 4),
                                          0600, nullptr, platform::Durability::Cached) &&
            platform::readGzipFile(scratch, &content)) {
            lines += count(content);
        }
    }
    return lines;
}

// One batch through the whole pipeline to disk, from the first logEvent until the queue is idle;
// returns the wall seconds, adds the processor time of all threads to *cpu and the events that
// reached the disk to *delivered.
double pipelineRound(int round, double* cpu, size_t* delivered) {
    const std::string root = makeScratch();
    auto controller = makeController(root);
    controller->eventQueue()->waitUntilAllOperationsAreFinished();
    std::vector<std::shared_ptr<INSCustomEvent>> events;
    for (int i = 0; i < kBatch; ++i) events.push_back(makeEvent(round * kBatch + i));
    const double cpuBefore = processCpuSeconds();
    const auto begin = std::chrono::steady_clock::now();
    for (auto& event : events) controller->logEvent(std::move(event));
    controller->eventQueue()->waitUntilAllOperationsAreFinished();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    *cpu += processCpuSeconds() - cpuBefore;
    controller.reset();
    *delivered += customLinesOnDisk(INSInsightsController::eventDirectoryForRootDirectory(root),
                                    root + "/part.gz");
    std::filesystem::remove_all(root);
    return took.count();
}

// The baseline: the same events, each made into its line in the timed loop and written with one
// write() into one file kept open (opened before the timing).
double plainRound(int round, size_t* bytes, double* cpu) {
    const std::string root = makeScratch();
    std::vector<std::shared_ptr<INSCustomEvent>> events;
    for (int i = 0; i < kBatch; ++i) events.push_back(makeEvent(round * kBatch + i));
    const int fd = ::open((root + "/plain.log").c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    const double cpuBefore = processCpuSeconds();
    const auto begin = std::chrono::steady_clock::now();
    for (const auto& event : events) {
        std::string line = *INSWriteEventOperation::generateFormattedLogLineWithEvent(*event);
        line += '\n';
        const ssize_t n = ::write(fd, line.data(), line.size());
        if (n > 0) *bytes += static_cast<size_t>(n);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    *cpu += processCpuSeconds() - cpuBefore;
    ::close(fd);
    std::filesystem::remove_all(root);
    return took.count();
}

// Events per second through the pipeline to disk beside the plain writes, one batch of each per
// round in alternating order. The benchmark's time is the pipeline's mean batch; the counters
// give both medians, the spread of each (between the 10th and the 90th percentile), the ratio of
// the medians (the figure) and the processor time of all threads per batch of each, and their ratio
// (near the wall times when the threads worked throughout rather than waited; on a loaded machine
// the wall times also hold the waits for a processor, and the pipeline's hand-overs between
// threads wait more often than the one thread of the plain writes).
void BM_PipelineToDiskVsPlainWrites(benchmark::State& state) {
    std::vector<double> ours;
    std::vector<double> theirs;
    double cpu = 0;
    double plainCpu = 0;
    size_t plainBytes = 0;
    size_t delivered = 0;
    int round = 0;
    for (auto _ : state) {
        if (round % 2 == 0) {
            ours.push_back(pipelineRound(round, &cpu, &delivered));
            theirs.push_back(plainRound(round, &plainBytes, &plainCpu));
        } else {
            theirs.push_back(plainRound(round, &plainBytes, &plainCpu));
            ours.push_back(pipelineRound(round, &cpu, &delivered));
        }
        state.SetIterationTime(ours.back());
        ++round;
    }
    if (plainBytes == 0) state.SkipWithError("the plain writes wrote nothing");
    if (delivered != static_cast<size_t>(round) * kBatch) {
        state.SkipWithError("the pipeline lost events");
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    const double pipelineMedian = median(ours);
    const double plainMedian = median(theirs);
    state.counters["pipeline_ms"] = pipelineMedian * 1e3;
    state.counters["pipeline_spread_ms"] = spread(ours) * 1e3;
    state.counters["plain_ms"] = plainMedian * 1e3;
    state.counters["plain_spread_ms"] = spread(theirs) * 1e3;
    state.counters["ratio"] = plainMedian > 0 ? pipelineMedian / plainMedian : 0;
    state.counters["events_per_s"] = pipelineMedian > 0 ? kBatch / pipelineMedian : 0;
    state.counters["process_cpu_ms"] = cpu * 1e3 / static_cast<double>(state.iterations());
    state.counters["plain_cpu_ms"] = plainCpu * 1e3 / static_cast<double>(state.iterations());
    state.counters["cpu_ratio"] = plainCpu > 0 ? cpu / plainCpu : 0;
}

}  // namespace

// A fixed count: the caller-side loop also writes, rotates, compresses and packages outside the
// timing, which the library's own choice of count would repeat for minutes.
BENCHMARK(BM_LogCustomEventCallerSide)
    ->Arg(1)
    ->Arg(kBatch)
    ->Iterations(10 * kBatch)
    ->UseManualTime();
BENCHMARK(BM_LogOneEventIdleVsPlainHandOver)->Iterations(4000)->UseManualTime();
BENCHMARK(BM_PipelineToDiskVsPlainWrites)
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_MAIN();
