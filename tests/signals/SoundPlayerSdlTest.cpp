// Plays the generated tone files through the real SDL output, with SDL's disk audio driver
// writing what the device would get into a file, and reads the samples back.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/app/audio/AudioEngine.h"
#include "platform/app/audio/AudioRenderer.h"
#include "signals/MRSoundPlayer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FloatSamplesFile.h"
#include "tests/support/PollUntil.h"
#include "tests/support/ScratchDirectory.h"
#include "tools/tonegen/ToneSeries.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRate = 44100;
constexpr size_t kWindow = 8192;

struct Stereo {
    std::vector<float> left;
    std::vector<float> right;
};

std::optional<std::string> tone(const std::string& name) {
    return MRSoundPlayer::bundleTone(name);
}

// Interleaved stereo samples of a whole recording, and where its sound begins.
struct Take {
    std::vector<float> samples;
    size_t frames() const { return samples.size() / 2; }
    size_t onset() const {
        size_t i = 0;
        while (i < frames() && samples[2 * i] == 0.0f && samples[2 * i + 1] == 0.0f) ++i;
        return i;
    }
};

// Opens a fresh output writing into a file, lets play() start a tone, waits until the device
// has taken `frames` after the call, stops the tone and lets the device take `tail` more.
template <typename Play>
Take recordTake(const std::string& label, Play play, size_t frames, size_t tail = 0) {
    const auto file = std::filesystem::temp_directory_path() /
                      ("orvane-sdl-" + std::to_string(::getpid()) + "-" + label + ".raw");
    ::setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    // Waits until the file has grown by `more` frames; the disk driver paces its buffers like a
    // sound card. Bounded, in case the machine stalls.
    auto waitFor = [&file](size_t more) {
        std::error_code ec;
        const std::uintmax_t before = std::filesystem::file_size(file, ec);
        const std::uintmax_t wanted = (ec ? 0 : before) + more * 2 * sizeof(float);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::filesystem::file_size(file, ec) < wanted &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    {
        std::string error;
        auto engine = platform::openSdlAudioEngine(error);
        EXPECT_TRUE(engine) << error;
        if (!engine) return {};
        MRSoundPlayer player(*engine, tone);
        play(player);
        waitFor(frames);
        player.stopIfPlaying();
        if (tail > 0) waitFor(tail);
    }
    Take take;
    std::ifstream in(file, std::ios::binary);
    float s[2];
    while (in.read(reinterpret_cast<char*>(s), sizeof s)) {
        take.samples.push_back(s[0]);
        take.samples.push_back(s[1]);
    }
    std::filesystem::remove(file);
    return take;
}

// A window of what the device received, starting offset frames after the tone began.
template <typename Play>
Stereo record(const std::string& label, Play play, size_t offset = 2048, size_t window = kWindow) {
    const Take take = recordTake(label, play, offset + window + 16384);
    Stereo out;
    const size_t begin = take.onset() + offset;
    EXPECT_GE(take.frames(), begin + window) << label << ": too little sound was written";
    if (take.frames() < begin + window) return out;
    for (size_t i = begin; i < begin + window; ++i) {
        out.left.push_back(take.samples[2 * i]);
        out.right.push_back(take.samples[2 * i + 1]);
    }
    return out;
}

double rms(const std::vector<float>& v) {
    double sum = 0;
    for (float x : v) sum += static_cast<double>(x) * x;
    return v.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(v.size()));
}

// Frequency of the strongest DFT bin (Hann window), refined by parabolic interpolation.
double dominantFrequency(const std::vector<float>& v) {
    const size_t n = v.size();
    std::vector<double> w(n);
    for (size_t i = 0; i < n; ++i) {
        w[i] = v[i] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                            static_cast<double>(n)));
    }
    std::vector<double> mag(n / 2);
    for (size_t k = 1; k < n / 2; ++k) {
        // Goertzel for bin k.
        const double c =
            2 * std::cos(2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n));
        double s1 = 0, s2 = 0;
        for (double x : w) {
            const double s0 = x + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        mag[k] = std::sqrt(s1 * s1 + s2 * s2 - c * s1 * s2);
    }
    size_t best = 1;
    for (size_t k = 2; k + 1 < n / 2; ++k) {
        if (mag[k] > mag[best]) best = k;
    }
    double delta = 0;
    if (best > 1 && best + 1 < n / 2) {
        const double a = std::log(mag[best - 1]), b = std::log(mag[best]),
                     c = std::log(mag[best + 1]);
        delta = 0.5 * (a - c) / (a - 2 * b + c);
    }
    return (static_cast<double>(best) + delta) * kRate / static_cast<double>(n);
}

class SoundPlayerSdl : public ::testing::Test {
protected:
    void SetUp() override {
        // The build generates the tones beside the tests: without them the bundle lookup is
        // what is broken.
        ASSERT_TRUE(tone("index1")) << "the bundle lookup found no tone files";
    }
};

TEST_F(SoundPlayerSdl, BandPannedLeftHasSilentRightChannel) {
    const auto out =
        record("left", [](MRSoundPlayer& p) { p.playIndex9Sound(3, 70, MRSoundPlayerPan::Left); });
    EXPECT_GT(rms(out.left), 1e-3);
    EXPECT_EQ(rms(out.right), 0.0);
}

TEST_F(SoundPlayerSdl, LevelRatioBetween40And60DbrFollowsTheLaw) {
    const auto at40 =
        record("40", [](MRSoundPlayer& p) { p.playIndex9Sound(2, 40, MRSoundPlayerPan::Right); });
    const auto at60 =
        record("60", [](MRSoundPlayer& p) { p.playIndex9Sound(2, 60, MRSoundPlayerPan::Right); });
    const double measured = 20 * std::log10(rms(at60.right) / rms(at40.right));
    const double law =
        20 * std::log10(MRSoundPlayer::index9Volume(2, 60) / MRSoundPlayer::index9Volume(2, 40));
    EXPECT_NEAR(measured, law, 0.5);
    // The quiet level is far below one step of the mixer's 0..128 volume, and still audible.
    EXPECT_GT(rms(at40.right), tones::kTargetRms * 0.0057 * 0.8);
}

TEST_F(SoundPlayerSdl, SingleFrequencyToneSoundsAtItsSeriesValue) {
    for (int n : {20, 82}) {
        const auto out =
            record("f" + std::to_string(n), [n](MRSoundPlayer& p) { p.playIndex134Sound(n, 84); });
        const double series = 440.0 * std::pow(2.0, (n - 20) / 24.0);
        EXPECT_NEAR(dominantFrequency(out.left), series, 2.0) << n;
        EXPECT_NEAR(rms(out.left), rms(out.right), 1e-6) << "centred";
    }
}

TEST_F(SoundPlayerSdl, ToneRepeatsWithoutAGapAtTheLoopPoint) {
    // The 440 Hz file holds a whole number of cycles of its loop: across the point where the
    // file starts again, the output must stay one unbroken sine. Any gap, padding or jump
    // there leaves a large residual after fitting one sine to the window.
    constexpr size_t kLoop = tones::kLoopFrames;
    constexpr size_t kHalf = 2048;
    const auto out = record(
        "loop", [](MRSoundPlayer& p) { p.playIndex134Sound(20, 84); }, kLoop - kHalf, 2 * kHalf);
    ASSERT_EQ(out.left.size(), 2 * kHalf);
    const double w = 2 * std::numbers::pi * tones::writtenFrequency(440.0) / kRate;
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (size_t i = 0; i < out.left.size(); ++i) {
        const double si = std::sin(w * static_cast<double>(i));
        const double ci = std::cos(w * static_cast<double>(i));
        ss += si * si;
        sc += si * ci;
        cc += ci * ci;
        ys += out.left[i] * si;
        yc += out.left[i] * ci;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    double residual = 0;
    for (size_t i = 0; i < out.left.size(); ++i) {
        const double fit =
            a * std::sin(w * static_cast<double>(i)) + b * std::cos(w * static_cast<double>(i));
        residual += (out.left[i] - fit) * (out.left[i] - fit);
    }
    residual = std::sqrt(residual / static_cast<double>(out.left.size()));
    EXPECT_GT(rms(out.left), 0.1);
    EXPECT_LT(residual, 0.01 * rms(out.left));
}

TEST_F(SoundPlayerSdl, ToneRisesFromSilenceAndFallsBackWithoutAClick) {
    // A single sine, whose level is the same all along: a tone that begins or ends at full
    // level in one sample is heard as a click.
    const Take take = recordTake(
        "ramp", [](MRSoundPlayer& p) { p.playIndex134Sound(20, 84); }, kRate / 2, 8192);
    const size_t onset = take.onset();
    ASSERT_LT(onset + 4096, take.frames()) << "no tone was written";
    size_t last = take.frames() - 1;
    while (last > onset && take.samples[2 * last] == 0.0f) --last;
    ASSERT_LT(last + 1000, take.frames()) << "the tone was still sounding at the end";
    float peak = 0;
    for (size_t i = onset; i <= last; ++i) peak = std::max(peak, std::abs(take.samples[2 * i]));
    ASSERT_GT(peak, 1e-3f);
    // Each edge: its first 1 ms (nearly half a period) stays far below the tone's level, and
    // the level is reached (or left) within a ramp.
    auto edgePeak = [&](size_t from, size_t to) {
        float p = 0;
        for (size_t i = from; i < to; ++i) p = std::max(p, std::abs(take.samples[2 * i]));
        return p;
    };
    EXPECT_LT(edgePeak(onset, onset + 44), 0.3f * peak) << "start";
    EXPECT_LT(edgePeak(last - 43, last + 1), 0.3f * peak) << "stop";
    constexpr size_t kRamp = platform::AudioRenderer::kRampFrames;
    EXPECT_GT(edgePeak(onset, onset + kRamp), 0.5f * peak);
    EXPECT_GT(edgePeak(last - kRamp, last), 0.5f * peak);
}

// A device whose open the engine gave up on as the output opened (its server accepted the
// connection and answered late) and that returns afterwards, in a process of its own: SDL's
// state is the process's, and how that process ends is what is checked. SDL's disk driver
// writing into a FIFO that nothing reads waits in its open, as a late server does, until the
// FIFO is opened.
TEST_F(SoundPlayerSdl, OpenGivenUpAtTheStartThatReturnsLateLeavesTheProcessAbleToPlay) {
    testsupport::ScratchDirectory dir;
    const std::string fifo = dir.sub("late.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    testsupport::ChildProcess child(
        {self, "--gtest_filter=SoundPlayerSdlLateOpen.DISABLED_InAProcessOfItsOwn",
         "--gtest_also_run_disabled_tests"},
        {{"SDL_AUDIODRIVER", "disk"},
         {"SDL_DISKAUDIOFILE", fifo},
         {"ORVANE_TEST_SDL_RECORDING", dir.sub("after.raw")}},
        {}, dir.sub("child.out"), dir.sub("child.err"));
    ASSERT_TRUE(child.started());
    const bool ended = testsupport::pollUntil([&] { return !child.running(); }, 45s);
    auto output = [&] {
        std::string all;
        for (const char* name : {"child.out", "child.err"}) {
            std::ifstream in(dir.sub(name));
            all += std::string(std::istreambuf_iterator<char>(in), {});
        }
        return all;
    };
    ASSERT_TRUE(ended) << "the process did not end\n" << output();
    ASSERT_TRUE(child.status());
    const int status = *child.status();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? std::string("ended by ") + strsignal(WTERMSIG(status))
                                : "exit status " + std::to_string(WEXITSTATUS(status)))
        << "\n"
        << output();
}

// The process of the case above; run by it alone.
TEST(SoundPlayerSdlLateOpen, DISABLED_InAProcessOfItsOwn) {
    const char* fifo = std::getenv("SDL_DISKAUDIOFILE");
    const char* recording = std::getenv("ORVANE_TEST_SDL_RECORDING");
    ASSERT_TRUE(fifo != nullptr && recording != nullptr) << "run only by the case above";
    std::string error;
    // Nothing reads the FIFO yet: the device's open waits, and the engine gives up on it.
    EXPECT_FALSE(platform::openSdlAudioEngine(error, 300ms));
    EXPECT_THAT(error, ::testing::HasSubstr("did not open within"));

    // The late answer: the open returns, and what the device it opened writes is read until it
    // is closed (the end of the FIFO).
    auto drained = std::make_shared<std::atomic<bool>>(false);
    std::thread([path = std::string(fifo), drained] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        char buffer[65536];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        ::close(fd);
        *drained = true;
    }).detach();
    ASSERT_TRUE(testsupport::pollUntil([&] { return drained->load(); }, 20s))
        << "the device opened late was never closed";

    // Refused until the late open has returned in full, then the output opens and plays.
    ::setenv("SDL_DISKAUDIOFILE", recording, 1);
    std::unique_ptr<platform::AudioEngine> engine;
    ASSERT_TRUE(testsupport::pollUntil(
        [&] {
            engine = platform::openSdlAudioEngine(error);
            return engine != nullptr;
        },
        20s))
        << error;
    MRSoundPlayer player(*engine, tone);
    player.playIndex134Sound(20, 84);
    EXPECT_TRUE(
        testsupport::pollUntil([&] { return testsupport::soundInFloatSamples(recording); }, 10s))
        << "nothing was played after the late open";
    player.stopIfPlaying();
}

}  // namespace
