// What the ear waves cost while they run: the process's CPU time over the wall time, as a
// percentage of one core, with the waves animating in a shown window on the application's Qt
// scheduler for a fixed time (--waves_seconds, 20 by default). The cases run in rounds
// (--rounds, 3 by default), each round the baseline, the waves, the baseline again and the
// decoding view, so the baseline runs first and between the others and a drift of the machine
// over the run touches every case alike; the summary at the end gives each case's median and
// spread over its runs.
//
// Next to it, in the same run and the same window:
//   - BM_IdleWindowBaseline: the window with a 20 ms timer that does nothing, what any shown
//     window with a running timer costs;
//   - BM_DecodeEveryFrame: a view that asks MRImageNamed for each frame on every tick, which
//     decodes the PNG again whenever Qt's pixmap cache has dropped it (how the waves drew
//     before they kept their frames).
//
// Run under the offscreen platform (set here when the environment names none):
//     QT_QPA_PLATFORM=offscreen build-rel/bench/orvane_waves_cpu_bench --waves_seconds=20
#include <benchmark/benchmark.h>
#include <time.h>

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/MRQtScheduler.h"
#include "signals/MRImages.h"
#include "signals/MRLeftRightWaves.h"

namespace {

double gSeconds = 20.0;
int gRounds = 3;
// Each case's shares, in the order measured.
std::map<std::string, std::vector<double>> gShares;

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs the event loop for gSeconds and answers the process's CPU share over that time, in
// percent of one core.
double coreShareWhileRunning() {
    using Clock = std::chrono::steady_clock;
    const auto wallStart = Clock::now();
    const double cpuStart = processCpuSeconds();
    // The event loop sleeps between timer events, as the application's does.
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(gSeconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    const double cpu = processCpuSeconds() - cpuStart;
    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    return 100.0 * cpu / wall;
}

// The same top-level window for every case: the size the ear controls give the waves.
std::unique_ptr<QWidget> makeWindow() {
    auto window = std::make_unique<QWidget>();
    window->resize(344, 300);
    window->show();
    // Let the first show and paint settle outside the measured time.
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    return window;
}

void report(benchmark::State& state, const char* name, double share) {
    state.SetIterationTime(gSeconds);
    state.counters["core_pct"] = benchmark::Counter(share);
    gShares[name].push_back(share);
}

void BM_Waves(benchmark::State& state) {
    for (auto _ : state) {
        auto window = makeWindow();
        auto* waves = new MRLeftRightWaves(window.get(), &MRQtScheduler::shared());
        waves->resize(window->size());
        // Alternate the sides so the runs cover both directions of the cycle.
        static bool left = true;
        waves->startWavesWithActivateLeft(left);
        left = !left;
        report(state, "BM_Waves", coreShareWhileRunning());
        waves->stopWaves();
    }
}

void BM_IdleWindowBaseline(benchmark::State& state) {
    for (auto _ : state) {
        auto window = makeWindow();
        auto* view = new QLabel(window.get());
        view->setGeometry(-8, 300 - 22 - 256, 256, 256);
        view->setPixmap(MRImageNamed(QStringLiteral("pulse-0")));
        view->show();
        auto timer = MRQtScheduler::shared().every(std::chrono::milliseconds(20), [] {});
        report(state, "BM_IdleWindowBaseline", coreShareWhileRunning());
    }
}

void BM_DecodeEveryFrame(benchmark::State& state) {
    for (auto _ : state) {
        auto window = makeWindow();
        auto* view = new QLabel(window.get());
        view->setGeometry(-8, 300 - 22 - 256, 256, 256);
        view->show();
        int n = 0;
        auto timer = MRQtScheduler::shared().every(std::chrono::milliseconds(20), [&] {
            view->setPixmap(MRImageNamed(QStringLiteral("pulse-%1").arg(n)));
            n = (n + 1) % MRLeftRightWaves::kFrameCount;
        });
        report(state, "BM_DecodeEveryFrame", coreShareWhileRunning());
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void registerRounds() {
    using Case = void (*)(benchmark::State&);
    const std::pair<const char*, Case> order[] = {
        {"BM_IdleWindowBaseline", BM_IdleWindowBaseline},
        {"BM_Waves", BM_Waves},
        {"BM_IdleWindowBaseline", BM_IdleWindowBaseline},
        {"BM_DecodeEveryFrame", BM_DecodeEveryFrame},
    };
    for (int round = 1; round <= gRounds; ++round) {
        for (const auto& [name, run] : order) {
            benchmark::RegisterBenchmark((std::string(name) + "/round:" + std::to_string(round)).c_str(),
                                         run)
                ->UseManualTime()
                ->Unit(benchmark::kSecond)
                ->Iterations(1);
        }
    }
}

void printSummary() {
    std::printf("\n%-24s %5s %10s %8s %8s\n", "case", "runs", "median_pct", "min_pct", "max_pct");
    for (const auto& [name, shares] : gShares) {
        std::printf("%-24s %5zu %10.2f %8.2f %8.2f\n", name.c_str(), shares.size(), median(shares),
                    *std::min_element(shares.begin(), shares.end()),
                    *std::max_element(shares.begin(), shares.end()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Our own flag first; Google Benchmark rejects flags it does not know.
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        constexpr const char* kFlag = "--waves_seconds=";
        constexpr const char* kRoundsFlag = "--rounds=";
        if (std::strncmp(argv[i], kFlag, std::strlen(kFlag)) == 0) {
            gSeconds = std::atof(argv[i] + std::strlen(kFlag));
            if (gSeconds <= 0) gSeconds = 20.0;
        } else if (std::strncmp(argv[i], kRoundsFlag, std::strlen(kRoundsFlag)) == 0) {
            gRounds = std::max(1, std::atoi(argv[i] + std::strlen(kRoundsFlag)));
        } else {
            rest.push_back(argv[i]);
        }
    }
    int restCount = static_cast<int>(rest.size());
    rest.push_back(nullptr);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(restCount, rest.data());
    benchmark::Initialize(&restCount, rest.data());
    if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 1;
    registerRounds();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary();
    return 0;
}
