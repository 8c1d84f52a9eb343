// Tone start latency: from playIndex9Sound returning to the first non-silent frame the mixer
// hands to the audio device, for a band not yet loaded and for one already loaded (stopped,
// then played again). Also reports how long the call itself took (the load of a new band).
//
// Runs on the default audio device; without one, set SDL_AUDIODRIVER=disk and
// SDL_DISKAUDIOFILE=/dev/null (the disk driver paces buffers like a device).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/AudioEngine.h"
#include "platform/app/ResourceBundle.h"
#include "signals/MRSoundPlayer.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Rig {
    std::unique_ptr<platform::AudioEngine> engine;
    std::unique_ptr<MRSoundPlayer> player;
    std::atomic<bool> armed{false};
    std::atomic<Clock::rep> firstSound{0};

    static Rig& get() {
        static Rig* rig = new Rig;
        return *rig;
    }

    Rig() {
        std::string error;
        engine = platform::openSdlMixerAudioEngine(error);
        if (!engine) return;
        engine->setOutputTap([this](const float* samples, int frames) {
            if (!armed.load()) return;
            for (int i = 0; i < 2 * frames; ++i) {
                if (samples[i] != 0.0f) {
                    firstSound.store(Clock::now().time_since_epoch().count());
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

    // Plays band and answers the seconds from the call's return to the first sound, or a
    // negative value when nothing sounded within a second.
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
        return std::chrono::duration<double>(Clock::time_point(Clock::duration(sounded)) - returned)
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
    std::minstd_rand random(12345);
    std::uniform_int_distribution<int> jitter(0, 25000);
    double callTotal = 0;
    for (auto _ : state) {
        rig.player->stopIfPlaying();
        // Let the stop reach the device so the next sound is the new start; the random part
        // spreads the starts over the device's buffer period.
        std::this_thread::sleep_for(std::chrono::microseconds(60000 + jitter(random)));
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
    state.counters["call_ms"] =
        benchmark::Counter(1000 * callTotal / static_cast<double>(state.iterations()));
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
    ->Repetitions(40)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("max", maxOf);
BENCHMARK(BM_ToneStartLoadedBand)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(40)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("max", maxOf);

}  // namespace

BENCHMARK_MAIN();
