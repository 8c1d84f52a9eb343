// The tones on a loaded desktop: dropouts first, then how soon a tone starts. Both outputs of
// the application play in the same run, alternating in rounds: the sound server's stream
// (written a second ahead, overwritten where a change lands) and an SDL device on SDL's
// pulseaudio driver with ORVANE_AUDIO_BUFFER_FRAMES (512 by default, the device path the
// application used before), against a private PulseAudio server with a null sink.
//
// Throughout the run every core runs a busy loop and another application's stream plays (pacat,
// a quiet sine on the right channel only). What the sink plays is recorded from its monitor in
// this process (libpulse-simple, 256-frame fragments, each stamped when it arrives), so the
// left channel holds the tone alone:
//   - dropouts: in --seconds of one tone per output (band 5, left ear), runs of exact silence
//     on the left channel longer than 1 ms;
//   - start latency: from the play call to the tone's first frame reaching the monitor (its
//     fragment's arrival less the frames after it in the fragment), --starts per output and
//     case, each at a random pause (a fresh phase against the device's and the sink's cycles):
//     "loaded" plays the band already loaded again, "new" another band (decoded in the call),
//     "cold" the loaded band with the output closed first, as after a rest.
// Medians, 10th and 90th percentiles and maxima in milliseconds. The monitor's own latency
// (a fragment, about 6 ms) is in every figure alike.
//
//     build-rel/bench/orvane_tone_start_bench [--seconds=60] [--starts=120] [--rounds=4]
// 120 starts a case by default: the medians of two outputs 40 starts each differ by half a
// millisecond either way from run to run, as much as the two outputs' starts on a closed output
// differ at all.
// Needs pulseaudio and pulseaudio-utils; the user's own sound server is not touched.
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/audio/AudioEngine.h"
#include "platform/app/audio/RenderedAudioEngine.h"
#include "signals/MRSoundPlayer.h"
#include "tests/support/PrivatePulseServer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 44100;
constexpr int kFragment = 256;

// The sink's monitor, read on a thread of its own: left-channel samples and, for each
// fragment, the frame after it and when it arrived.
class MonitorRecorder {
public:
    explicit MonitorRecorder(const std::string& server) {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 2};
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.fragsize = kFragment * 4;
        int error = 0;
        const std::string device = std::string(testsupport::PrivatePulseServer::kSink) + ".monitor";
        stream_ = pa_simple_new(server.c_str(), "orvane-bench", PA_STREAM_RECORD, device.c_str(),
                                "monitor", &spec, nullptr, &attr, &error);
        if (stream_ != nullptr) thread_ = std::thread([this] { run(); });
    }
    ~MonitorRecorder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (stream_ != nullptr) pa_simple_free(stream_);
    }
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

    bool ok() const { return stream_ != nullptr; }
    size_t frames() {
        std::lock_guard lock(mutex_);
        return left_.size();
    }
    // The first frame from `from` on with sound on the left channel; nothing while there is
    // none yet.
    std::optional<size_t> onsetFrameAfter(size_t from) {
        std::lock_guard lock(mutex_);
        for (size_t i = from; i < left_.size(); ++i) {
            if (std::abs(left_[i]) > 64) return i;
        }
        return std::nullopt;
    }
    // When that frame reached the monitor.
    std::optional<Clock::time_point> onsetAfter(size_t from) {
        std::lock_guard lock(mutex_);
        for (size_t i = from; i < left_.size(); ++i) {
            if (std::abs(left_[i]) <= 64) continue;
            const auto arrival = std::lower_bound(
                arrivals_.begin(), arrivals_.end(), i + 1,
                [](const Arrival& a, size_t frame) { return a.endFrame < frame; });
            if (arrival == arrivals_.end()) return std::nullopt;
            return arrival->when - std::chrono::microseconds(
                                       static_cast<long>((arrival->endFrame - i) * 1000000 / kRate));
        }
        return std::nullopt;
    }
    // Runs of exact silence on the left channel longer than 1 ms between two frames.
    size_t dropouts(size_t begin, size_t end) {
        std::lock_guard lock(mutex_);
        size_t count = 0;
        size_t run = 0;
        for (size_t i = begin; i < std::min(end, left_.size()); ++i) {
            if (left_[i] != 0) {
                run = 0;
            } else if (++run == 45) {
                ++count;
            }
        }
        return count;
    }

private:
    struct Arrival {
        size_t endFrame;
        Clock::time_point when;
    };

    void run() {
        int16_t buffer[kFragment * 2];
        int error = 0;
        while (!stop_) {
            if (pa_simple_read(stream_, buffer, sizeof buffer, &error) < 0) return;
            const auto now = Clock::now();
            std::lock_guard lock(mutex_);
            for (int i = 0; i < kFragment; ++i) left_.push_back(buffer[2 * i]);
            arrivals_.push_back({left_.size(), now});
        }
    }

    pa_simple* stream_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<int16_t> left_;
    std::vector<Arrival> arrivals_;
};

std::optional<std::string> tone(const std::string& name) {
    return MRSoundPlayer::bundleTone(name);
}

struct Output {
    const char* name;
    std::function<std::unique_ptr<platform::AudioEngine>(std::string&)> open;
    std::vector<double> latencies[3];  // loaded, new, cold; milliseconds
    size_t dropouts = 0;
    double seconds = 0;
    long missed = 0;  // starts that never sounded within a second
};

constexpr const char* kCases[] = {"loaded", "new", "cold"};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return testsupport::pollUntil(condition, timeout);
}

void round(Output& output, MonitorRecorder& monitor, double seconds, int starts,
           std::mt19937& random) {
    std::string error;
    auto engine = output.open(error);
    if (!engine) {
        std::fprintf(stderr, "%s: %s\n", output.name, error.c_str());
        return;
    }
    auto* rendered = dynamic_cast<platform::RenderedAudioEngine*>(engine.get());
    MRSoundPlayer player(*engine, tone);
    std::uniform_int_distribution<int> pause(250, 450);
    static int band = 1;

    // Starts: each case in turn, so that a drift of the machine touches all alike.
    for (int i = 0; i < starts; ++i) {
        for (int c = 0; c < 3; ++c) {
            player.stopIfPlaying();
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
            if (c == 2 && rendered != nullptr) rendered->closeOutputIfIdle();
            int which = 5;
            if (c == 1) {
                band = band % 9 + 1;
                if (band == 5) band = 6;
                which = band;
            } else if (player.oldIndex9Num() != 5) {
                // Load band 5 outside the timed call, silently.
                player.playIndex9Sound(5, -200, MRSoundPlayerPan::Left);
                player.stopIfPlaying();
                // Closed before the timed start: the stop's fall lies a lead ahead on the stream
                // the load opened, and an output still open there is no cold start.
                if (c == 2 && rendered != nullptr &&
                    !waitFor([&] { return rendered->closeOutputIfIdle(); },
                             std::chrono::milliseconds(2000))) {
                    ++output.missed;
                    continue;
                }
            }
            const size_t from = monitor.frames();
            const auto before = Clock::now();
            player.playIndex9Sound(which, 84, MRSoundPlayerPan::Left);
            std::optional<Clock::time_point> heard;
            waitFor([&] { return (heard = monitor.onsetAfter(from)).has_value(); },
                    std::chrono::milliseconds(1000));
            if (!heard) {
                ++output.missed;
                continue;
            }
            output.latencies[c].push_back(
                std::chrono::duration<double, std::milli>(*heard - before).count());
        }
    }

    // One tone for the session's share of this round, from its first sound on.
    player.stopIfPlaying();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t from = monitor.frames();
    player.playIndex9Sound(5, 70, MRSoundPlayerPan::Left);
    std::optional<size_t> onset;
    waitFor([&] { return (onset = monitor.onsetFrameAfter(from)).has_value(); },
            std::chrono::milliseconds(2000));
    if (!onset) {
        ++output.missed;
        return;
    }
    const size_t end = *onset + static_cast<size_t>(seconds * kRate);
    waitFor([&] { return monitor.frames() >= end; },
            std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 20000));
    output.dropouts += monitor.dropouts(*onset, end);
    output.seconds += static_cast<double>(std::min(end, monitor.frames()) - *onset) / kRate;
    player.stopIfPlaying();
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 60;
    int starts = 120;
    int rounds = 4;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::atof(argv[i] + 10);
        if (std::strncmp(argv[i], "--starts=", 9) == 0) starts = std::atoi(argv[i] + 9);
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::atoi(argv[i] + 9);
    }
    if (!tone("index5")) {
        std::fprintf(stderr, "the tone files were not generated\n");
        return 1;
    }
    testsupport::PrivatePulseServer server;
    if (const std::string failure = server.start(); !failure.empty()) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return 1;
    }
    testsupport::ScopedEnv pulse("PULSE_SERVER", server.address());
    MonitorRecorder monitor(server.address());
    if (!monitor.ok()) {
        std::fprintf(stderr, "the sink's monitor cannot be recorded\n");
        return 1;
    }
    std::optional<testsupport::ChildProcess> second;
    testsupport::playSecondStream(second, server, static_cast<int>(seconds * 2 + starts * 6 + 120));
    testsupport::BusyCores load;

    Output outputs[] = {
        {"sdl", [](std::string& error) {
             testsupport::ScopedEnv driver("SDL_AUDIODRIVER", "pulseaudio");
             return platform::openSdlAudioEngine(error);
         }, {}, 0, 0, 0},
        {"server", [](std::string& error) {
             return platform::openPulseAudioEngine(std::chrono::milliseconds(2000), error);
         }, {}, 0, 0, 0},
    };
    std::mt19937 random(20240611u);
    for (int r = 0; r < rounds; ++r) {
        for (Output& output : outputs) {
            round(output, monitor, seconds / rounds, std::max(1, starts / rounds), random);
        }
    }
    if (!second->running()) std::fprintf(stderr, "the other stream stopped early\n");

    std::printf("output  buffer   dropouts  seconds  case     starts  median_ms  p10_ms  p90_ms  max_ms  missed\n");
    for (const Output& output : outputs) {
        const std::string buffer = std::strcmp(output.name, "sdl") == 0
                                       ? std::to_string(platform::audioBufferFrames()) + "fr"
                                       : "1000ms";
        for (int c = 0; c < 3; ++c) {
            const auto& v = output.latencies[c];
            std::printf("%-7s %-8s %8zu %8.0f  %-7s %7zu %10.1f %7.1f %7.1f %7.1f %7ld\n",
                        output.name, buffer.c_str(), output.dropouts, output.seconds, kCases[c],
                        v.size(), percentile(v, 0.5), percentile(v, 0.1), percentile(v, 0.9),
                        v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()), output.missed);
        }
    }
    return 0;
}
