// What recording a crash costs the dying process: the crash driver faults (a null read on the
// main thread) with 8 other threads running (busy, spinning), and the time from the fault to the
// process being dead with every record on disk is measured, as the median and spread over
// repeated child runs. The baseline, in the same run and interleaved with it, is the same child
// without the kit: the time the kernel alone takes to end it. Goal: under 50 ms with the kit.
// The kit runs both ways, interleaved as well: with its exception server (the fault is recorded
// by the server thread) and with the server turned off (by the signal handler).
//
//     build/bench/orvane_crash_capture_bench [runs, default 21] [busy threads, default 8]
//
// The fault time is the driver's CLOCK_MONOTONIC stamp just before the fault; the end is when
// the parent's pidfd reports the child gone (same clock, same machine).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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

void report(const char* name, std::vector<double> figures) {
    if (figures.empty()) {
        std::printf("%-26s no figures\n", name);
        return;
    }
    std::sort(figures.begin(), figures.end());
    const auto at = [&](double q) {
        return figures[static_cast<std::size_t>(q * static_cast<double>(figures.size() - 1))];
    };
    std::printf("%-26s median %7.2f ms  p10 %7.2f  p90 %7.2f  min %7.2f  max %7.2f  (%zu runs)\n",
                name, at(0.5), at(0.1), at(0.9), figures.front(), figures.back(), figures.size());
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 21;
    const int busy = argc > 2 ? std::atoi(argv[2]) : 8;
    const std::string scratch = makeScratch();
    if (scratch.empty()) return 1;
    std::vector<double> server, signals, bare;
    for (int i = 0; i < runs; ++i) {
        // Interleaved, so that a change in the machine's load falls on all three.
        const double b = oneRun(Variant::Bare, busy, scratch, 3 * i);
        const double s = oneRun(Variant::Signals, busy, scratch, 3 * i + 1);
        const double k = oneRun(Variant::Server, busy, scratch, 3 * i + 2);
        if (b >= 0) bare.push_back(b);
        if (s >= 0) signals.push_back(s);
        if (k >= 0) server.push_back(k);
    }
    std::printf("crash capture, fault to dead process, %d busy threads\n", busy);
    report("kit", server);
    report("kit, signal handler only", signals);
    report("no kit", bare);
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return server.empty() || signals.empty() ? 1 : 0;
}
