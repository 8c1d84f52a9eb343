// Tone start latency: from the playIndex9Sound call to the first non-silent frame the mixer
// hands to the audio device, for a band not yet loaded (the call decodes its file) and for one
// already loaded (stopped, then played again). Also reports how long the call itself took.
//
// A start waits for the next buffer the device asks for, so what it measures depends on where
// in the device period the call lands. Each start is placed at a fresh random phase (one
// generator for the whole run), so the median is the typical wait, not one phase repeated.
// The counters say what the device really did: its nominal period, the mean period seen
// between buffers, the longest gap and how many gaps were longer than the two buffers a device
// holds (an underrun on a real card).
//
// Runs on the default audio device; without one, set SDL_AUDIODRIVER=disk and
// SDL_DISKAUDIOFILE=/dev/null. The disk driver sleeps a whole number of milliseconds per buffer
// (11 ms for 512 frames instead of 11.6), so its period runs a little short; period_ms shows
// by how much. ORVANE_AUDIO_BUFFER_FRAMES sets the device buffer as in the application.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/AudioEngine.h"
#include "platform/app/ResourceBundle.h"
#include "signals/MRSoundPlayer.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the audio thread saw between two resets: buffer gaps, in clock ticks.
struct BufferGaps {
    Clock::rep last = 0;
    Clock::rep total = 0;
    Clock::rep longest = 0;
    long count = 0;
    long late = 0;
};

struct Rig {
    std::unique_ptr<platform::AudioEngine> engine;
    std::unique_ptr<MRSoundPlayer> player;
    std::atomic<bool> armed{false};
    std::atomic<Clock::rep> firstSound{0};
    const double periodSeconds =
        static_cast<double>(platform::audioBufferFrames()) / platform::kAudioFrameRate;
    // Seeded once: every start of the run gets its own phase.
    std::mt19937 random{20240611u};

    std::mutex gapsMutex;
    BufferGaps gaps;

    static Rig& get() {
        static Rig* rig = new Rig;
        return *rig;
    }

    Rig() {
        std::string error;
        engine = platform::openSdlAudioEngine(error);
        if (!engine) return;
        const auto lateTicks = std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(2 * periodSeconds))
                                   .count();
        engine->setOutputTap([this, lateTicks](const float* samples, int frames) {
            const Clock::rep now = Clock::now().time_since_epoch().count();
            {
                std::lock_guard lock(gapsMutex);
                if (gaps.last != 0) {
                    const Clock::rep gap = now - gaps.last;
                    gaps.total += gap;
                    gaps.longest = std::max(gaps.longest, gap);
                    ++gaps.count;
                    if (gap > lateTicks) ++gaps.late;
                }
                gaps.last = now;
            }
            if (!armed.load()) return;
            for (int i = 0; i < 2 * frames; ++i) {
                if (samples[i] != 0.0f) {
                    firstSound.store(now);
                    armed.store(false);
                    return;
                }
            }
        });
        player = std::make_unique<MRSoundPlayer>(*engine, [](const std::string& name) {
            std::optional<std::string> path;
            if (auto p = platform::ResourceBundle::main().pathForResource(name, "mp3", "tones")) {
                path = p->string();
            }
            return path;
        });
    }

    BufferGaps takeGaps() {
        std::lock_guard lock(gapsMutex);
        BufferGaps taken = gaps;
        gaps = BufferGaps{};
        gaps.last = taken.last;
        return taken;
    }

    // A pause that lets the last stop reach the device, then a random part of one period, so
    // the next call lands anywhere in the device's cycle.
    void pauseToRandomPhase() {
        std::uniform_real_distribution<double> phase(0.0, periodSeconds);
        std::this_thread::sleep_for(
            std::chrono::duration<double>(3 * periodSeconds + 0.005 + phase(random)));
    }

    // Plays band and answers the seconds from the call to the first sound, or a negative value
    // when nothing sounded within a second.
    double measure(int band, double& callSeconds) {
        firstSound.store(0);
        armed.store(true);
        const auto before = Clock::now();
        player->playIndex9Sound(band, 84, MRSoundPlayerPan::Left);
        const auto returned = Clock::now();
        callSeconds = std::chrono::duration<double>(returned - before).count();
        const auto deadline = returned + std::chrono::seconds(1);
        while (firstSound.load() == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        armed.store(false);
        const auto sounded = firstSound.load();
        if (sounded == 0) return -1;
        return std::chrono::duration<double>(Clock::time_point(Clock::duration(sounded)) - before)
            .count();
    }
};

void run(benchmark::State& state, bool loaded) {
    Rig& rig = Rig::get();
    if (!rig.player) {
        state.SkipWithError("no audio output opened");
        return;
    }
    static int band = 1;
    double callTotal = 0;
    rig.takeGaps();
    for (auto _ : state) {
        rig.player->stopIfPlaying();
        rig.pauseToRandomPhase();
        if (!loaded) band = band % 9 + 1;  // another band every time: a new load
        double call = 0;
        const double latency = rig.measure(band, call);
        if (latency < 0) {
            state.SkipWithError("no sound reached the device");
            return;
        }
        callTotal += call;
        state.SetIterationTime(latency);
    }
    rig.player->stopIfPlaying();
    const BufferGaps gaps = rig.takeGaps();
    const double tick = std::chrono::duration<double, std::milli>(Clock::duration(1)).count();
    state.counters["call_ms"] =
        benchmark::Counter(1000 * callTotal / static_cast<double>(state.iterations()));
    state.counters["nominal_period_ms"] = benchmark::Counter(1000 * rig.periodSeconds);
    if (gaps.count > 0) {
        state.counters["period_ms"] =
            benchmark::Counter(tick * static_cast<double>(gaps.total) / gaps.count);
    }
    state.counters["longest_gap_ms"] = benchmark::Counter(tick * static_cast<double>(gaps.longest));
    state.counters["late_buffers"] = benchmark::Counter(static_cast<double>(gaps.late));
}

void BM_ToneStartNewBand(benchmark::State& state) {
    run(state, false);
}
void BM_ToneStartLoadedBand(benchmark::State& state) {
    run(state, true);
}

// One start per repetition, so the aggregates are taken over single starts.
double maxOf(const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end());
}

BENCHMARK(BM_ToneStartNewBand)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(60)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("max", maxOf);
BENCHMARK(BM_ToneStartLoadedBand)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(60)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("max", maxOf);

}  // namespace

BENCHMARK_MAIN();
