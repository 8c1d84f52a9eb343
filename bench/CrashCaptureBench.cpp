// What recording a crash costs the dying process: the crash driver faults (a null read on the
// main thread) with 8 other threads running (busy, spinning), and the time from the fault to the
// process being dead with every record on disk is measured, as the median and spread over
// repeated child runs. The baseline, in the same run and interleaved with it, is the same child
// without the kit: the time the kernel alone takes to end it. Goal: under 50 ms with the kit on a
// quiet machine, and on a loaded one under 3 times what the kit-less child takes there.
// The kit runs both ways, interleaved as well: with its exception server (the fault is recorded
// by the server thread) and with the server turned off (by the signal handler).
//
// Two phases, each printed with its ratios: quiet, then loaded, with one spinning thread per
// processor started by this program for the phase's duration (the children's threads then wait
// for a processor behind them, as on a busy machine).
//
//     build/bench/orvane_crash_capture_bench [runs, default 21] [busy threads, default 8]
//
// The fault time is the driver's CLOCK_MONOTONIC stamp just before the fault; the end is when
// the parent's pidfd reports the child gone (same clock, same machine).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/kits/crash/CrashDriverRun.h"

namespace {

std::string makeScratch() {
    std::string templ = "/tmp/orvane-crash-bench-XXXXXX";
    const char* made = ::mkdtemp(templ.data());
    return made ? made : "";
}

enum class Variant { Bare, Signals, Server };

// Milliseconds from the fault to death; negative when the run gave no figure.
double oneRun(Variant variant, int busy, const std::string& scratch, int index) {
    const std::string report = scratch + "/report-" + std::to_string(index);
    const std::string result = scratch + "/result-" + std::to_string(index);
    ::mkdir(report.c_str(), 0700);
    std::vector<std::string> argv{ORVANE_CRASH_DRIVER, "null-read", report,
                                  "--result",          result,      "--busy-threads",
                                  std::to_string(busy)};
    if (variant == Variant::Bare) argv.push_back("--no-kit");
    const std::string server = variant == Variant::Signals ? "0" : "1";
    const crashdriver::DriverEnd end = crashdriver::runDriver(
        argv, scratch + "/output-" + std::to_string(index), std::chrono::seconds(20),
        {"ORVANE_CRASH_EXCEPTION_SERVER=" + server});
    if (!end.started || end.timedOut || end.signal == 0) return -1;
    std::ifstream in(result);
    std::string word;
    std::uint64_t fault = 0;
    while (in >> word) {
        if (word == "fault") in >> fault;
    }
    if (fault == 0 || end.deadAtNanoseconds < fault) return -1;
    return static_cast<double>(end.deadAtNanoseconds - fault) / 1e6;
}

double median(std::vector<double> figures) {
    std::sort(figures.begin(), figures.end());
    return figures.empty() ? 0 : figures[(figures.size() - 1) / 2];
}

void report(const char* name, std::vector<double> figures) {
    if (figures.empty()) {
        std::printf("  %-26s no figures\n", name);
        return;
    }
    std::sort(figures.begin(), figures.end());
    const auto at = [&](double q) {
        return figures[static_cast<std::size_t>(q * static_cast<double>(figures.size() - 1))];
    };
    std::printf("  %-26s median %7.2f ms  p10 %7.2f  p90 %7.2f  min %7.2f  max %7.2f  (%zu runs)\n",
                name, at(0.5), at(0.1), at(0.9), figures.front(), figures.back(), figures.size());
}

// One spinning thread per processor while it lives.
class Load {
public:
    Load() {
        const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < processors; ++i) {
            spinners_.emplace_back([this] {
                volatile std::uint64_t sink = 0;
                while (!stop_.load(std::memory_order_relaxed)) sink = sink + 1;
            });
        }
    }
    ~Load() {
        stop_.store(true);
        for (auto& spinner : spinners_) spinner.join();
    }
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> spinners_;
};

struct Phase {
    std::vector<double> server, signals, bare;
};

Phase runPhase(int runs, int busy, const std::string& scratch, int* index) {
    Phase phase;
    for (int i = 0; i < runs; ++i) {
        // Interleaved, so that a change in the machine's load falls on all three.
        const double b = oneRun(Variant::Bare, busy, scratch, (*index)++);
        const double s = oneRun(Variant::Signals, busy, scratch, (*index)++);
        const double k = oneRun(Variant::Server, busy, scratch, (*index)++);
        if (b >= 0) phase.bare.push_back(b);
        if (s >= 0) phase.signals.push_back(s);
        if (k >= 0) phase.server.push_back(k);
    }
    return phase;
}

void print(const char* title, const Phase& phase) {
    std::printf("%s\n", title);
    report("kit", phase.server);
    report("kit, signal handler only", phase.signals);
    report("no kit", phase.bare);
    const double bare = median(phase.bare);
    if (bare > 0) {
        std::printf("  median ratio to no kit: kit %.2fx, signal handler only %.2fx\n",
                    median(phase.server) / bare, median(phase.signals) / bare);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 21;
    const int busy = argc > 2 ? std::atoi(argv[2]) : 8;
    const std::string scratch = makeScratch();
    if (scratch.empty()) return 1;
    int index = 0;
    const Phase quiet = runPhase(runs, busy, scratch, &index);
    Phase loaded;
    {
        Load load;
        loaded = runPhase(runs, busy, scratch, &index);
    }
    std::printf("crash capture, fault to dead process, %d busy threads in the child\n", busy);
    print("quiet machine:", quiet);
    const std::string title = "loaded machine (" +
                              std::to_string(std::max(1u, std::thread::hardware_concurrency())) +
                              " spinning threads beside the child):";
    print(title.c_str(), loaded);
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    const bool empty = quiet.server.empty() || quiet.signals.empty() ||
                       loaded.server.empty() || loaded.signals.empty();
    return empty ? 1 : 0;
}
