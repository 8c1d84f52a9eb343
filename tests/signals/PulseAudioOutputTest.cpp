// The system volume and the tones on a desktop with a sound server, against a real PulseAudio:
// each test starts its own server in a fresh runtime directory with one null sink as its
// default output, reads the sink back with pactl and records what the sink plays from its
// monitor with parec (tests/support/PrivatePulseServer.h). Nothing of the machine's own sound
// set-up is touched.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/app/audio/AudioEngine.h"
#include "platform/app/audio/AudioMixer.h"
#include "platform/app/audio/AudioRenderer.h"
#include "platform/app/audio/DecodedAudio.h"
#include "platform/app/audio/RenderedAudioEngine.h"
#include "platform/app/audio/SystemVolume.h"
#include "signals/MRSoundPlayer.h"
#include "tests/support/AppLogCapture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HeardSound.h"
#include "tests/support/PollUntil.h"
#include "tests/support/PrivatePulseServer.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/SkipPolicy.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::heardSamples;
using testsupport::onPath;
using testsupport::pactl;
using testsupport::pollUntil;
using testsupport::PrivatePulseServer;
using testsupport::readAll;
using testsupport::Recording;
using testsupport::ScopedEnv;
using testsupport::silencesOfTheTone;
using testsupport::sinkGaps;
using testsupport::Steps;
using testsupport::thirdDifference;

constexpr const char* kSink = PrivatePulseServer::kSink;
constexpr long kNorm = 65536;  // the server's 100 %
constexpr char kServerChoice[] = "System volume: the sound server's default output";

struct SinkReading {
    long left = -1;
    long right = -1;
    bool muted = false;
    std::string text;
};

// The sink's two channel volumes (raw, 65536 = 100 %) and mute switch as pactl reports them.
SinkReading readSink() {
    SinkReading r;
    r.text = pactl("list sinks");
    for (auto [channel, value] : {std::pair{"front-left:", &r.left}, {"front-right:", &r.right}}) {
        const size_t at = r.text.find(channel);
        if (at != std::string::npos) *value = std::atol(r.text.c_str() + at + strlen(channel));
    }
    r.muted = r.text.find("Mute: yes") != std::string::npos;
    return r;
}

class PulseAudioOutput : public ::testing::Test {
protected:
    explicit PulseAudioOutput(PrivatePulseServer::Kind kind = PrivatePulseServer::Kind::PulseAudio)
        : server_(kind) {}

    void SetUp() override {
        ORVANE_SKIP_WITHOUT_SOUND_SERVER(server_.kind());
        const std::string failure = server_.start();
        ASSERT_EQ(failure, "");
        serverEnv_.emplace("PULSE_SERVER", server_.address());
    }

    void expectNoDropoutOnALoadedMachineBesideAnotherStream();
    void expectNoChangeHeardAsAStep();
    void expectEveryStartOnAClosedOutputToRiseWhole();
    // What the sink plays beside another application's sine, and the tone output.
    struct BesideAnotherStream : testsupport::BesideAnotherStream {
        using testsupport::BesideAnotherStream::BesideAnotherStream;
        std::unique_ptr<platform::AudioEngine> engine;  // opened with the recording, or by the test
    };
    void recordBesideAnotherStream(BesideAnotherStream& sink);
    // The same, and the tone output on the server.
    void openOutputBesideAnotherStream(BesideAnotherStream& sink);
    void expectStoppedServerGivenUpAndWokenNoLouder();

    PrivatePulseServer server_;
    std::optional<ScopedEnv> serverEnv_;
};

// The same, through PipeWire's PulseAudio server, as most desktops now have it.
class PipeWireOutput : public PulseAudioOutput {
protected:
    PipeWireOutput() : PulseAudioOutput(PrivatePulseServer::Kind::PipeWire) {}
};

TEST_F(PulseAudioOutput, VolumeRequestsLandOnTheDefaultSinkAsTheSliderShowsThem) {
    // A balance off centre and a mute the user left on: the notice's 0.5 must clear the mute and
    // move the louder channel to half-way, keeping the balance.
    pactl(std::string("set-sink-volume ") + kSink + " 100% 40%");
    pactl(std::string("set-sink-mute ") + kSink + " 1");

    testsupport::AppLogCapture log;
    auto mixer = platform::makeSystemAudioMixer();
    platform::SystemVolume volume(*mixer);

    struct Step {
        float request;
        long left;  // what the slider shows, 65536 = 100 %
        long right;
        bool muted;
    };
    const Step steps[] = {
        {0.5f, kNorm / 2, kNorm / 2 * 4 / 10, false},
        // Below the threshold: muted, the volume left where it was.
        {0.004f, kNorm / 2, kNorm / 2 * 4 / 10, true},
        {1.5f, kNorm, kNorm * 4 / 10, false},
        {0.5f, kNorm / 2, kNorm / 2 * 4 / 10, false},
        {0.005f, std::lround(0.005 * kNorm), std::lround(0.005 * kNorm * 0.4), false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.request);
        EXPECT_TRUE(volume.setSystemVolume(step.request));
        const SinkReading sink = readSink();
        EXPECT_NEAR(sink.left, step.left, 1) << sink.text;
        EXPECT_NEAR(sink.right, step.right, 1) << sink.text;
        EXPECT_EQ(sink.muted, step.muted) << sink.text;
    }
    EXPECT_NEAR(volume.systemVolume(), 0.005f, 1e-4f);
    EXPECT_EQ(log.count(kServerChoice), 1u);

    // A change made on the desktop is what the next read sees.
    pactl(std::string("set-sink-volume ") + kSink + " 75%");
    EXPECT_FLOAT_EQ(volume.systemVolume(), 0.75f);
}

// The recording in 1024-frame blocks. A block where both channels hold exact zeros for 64
// frames in a row is a buffer the loaded machine failed to deliver in time (the sink fills the
// gap with silence, and under a parallel build most of a window can be such gaps): it says
// nothing about the level and is left out.
constexpr size_t kBlock = 1024;

std::vector<size_t> wholeBlocks(const Recording& r, size_t begin, size_t wanted) {
    std::vector<size_t> starts;
    for (size_t b = begin; b + kBlock <= r.frames() && starts.size() < wanted; b += kBlock) {
        size_t silentRun = 0;
        bool dropout = false;
        for (size_t i = b; i < b + kBlock && !dropout; ++i) {
            silentRun = (r.sample(i, 0) == 0 && r.sample(i, 1) == 0) ? silentRun + 1 : 0;
            dropout = silentRun >= 64;
        }
        if (!dropout) starts.push_back(b);
    }
    return starts;
}

// The level of one channel: the median of the RMS of the given blocks.
double level(const Recording& r, const std::vector<size_t>& blocks, int channel) {
    std::vector<double> rms;
    for (size_t b : blocks) {
        double sum = 0;
        for (size_t i = b; i < b + kBlock; ++i) sum += std::pow(r.sample(i, channel), 2);
        rms.push_back(std::sqrt(sum / kBlock));
    }
    if (rms.empty()) return 0;
    std::nth_element(rms.begin(), rms.begin() + static_cast<std::ptrdiff_t>(rms.size() / 2),
                     rms.end());
    return rms[rms.size() / 2];
}

std::optional<std::string> tone(const std::string& name) {
    return MRSoundPlayer::bundleTone(name);
}

TEST_F(PulseAudioOutput, RightEarBandArrivesOnTheRightChannelAtTheSystemVolume) {
    ASSERT_TRUE(tone("index3")) << "the tone files were not generated";
    constexpr size_t kWindow = 8192;  // frames, about 0.19 s
    constexpr size_t kBlocks = kWindow / kBlock;
    constexpr int kLeft = 0;
    constexpr int kRight = 1;
    testsupport::AppLogCapture log;
    auto mixer = platform::makeSystemAudioMixer();
    platform::SystemVolume volume(*mixer);
    ASSERT_TRUE(volume.setSystemVolume(1.0f));

    Recording recording(server_.dir().sub("monitor.raw"));
    std::optional<ChildProcess> parec;
    ASSERT_EQ(testsupport::recordMonitor(parec, server_, server_.dir().sub("monitor.raw")), "");

    std::string error;
    auto engine = platform::openPulseAudioEngine(2000ms, error);
    ASSERT_TRUE(engine) << error;
    MRSoundPlayer player(*engine, tone);
    player.playIndex9Sound(3, 84, MRSoundPlayerPan::Right);

    // A window at full volume, well after the tone starts...
    size_t full = 0;
    ASSERT_TRUE(pollUntil(
        [&] {
            const size_t frames = recording.update();
            const auto first = recording.onset();
            if (first) full = *first + 4096;
            return first && frames >= full &&
                   wholeBlocks(recording, full, kBlocks).size() == kBlocks;
        },
        5000ms))
        << "no tone reached the sink\n"
        << readAll(server_.dir().sub("parec.log"));
    // ...and one at the notice's volume, well after the server took it.
    const size_t half = recording.update() + 2 * kWindow;
    ASSERT_TRUE(volume.setSystemVolume(0.5f));
    ASSERT_TRUE(pollUntil(
        [&] {
            return recording.update() >= half &&
                   wholeBlocks(recording, half, kBlocks).size() == kBlocks;
        },
        10000ms))
        << "the loaded machine delivered too few whole buffers";
    player.stopIfPlaying();

    const auto fullBlocks = wholeBlocks(recording, full, kBlocks);
    const auto halfBlocks = wholeBlocks(recording, half, kBlocks);
    const double fullRight = level(recording, fullBlocks, kRight);
    const double halfRight = level(recording, halfBlocks, kRight);
    EXPECT_GT(fullRight, 1000.0) << "the right ear's band is loud on the right channel";
    EXPECT_LT(level(recording, fullBlocks, kLeft), fullRight / 1000) << "and silent on the left";
    EXPECT_LT(level(recording, halfBlocks, kLeft), fullRight / 1000);
    // Half-way on the slider plays at the server's cubic law: 0.5^3 of the amplitude, -18 dB.
    EXPECT_NEAR(20 * std::log10(halfRight / fullRight), 20 * std::log10(0.125), 1.0);
    EXPECT_EQ(log.count(kServerChoice), 1u);
}

TEST_F(PulseAudioOutput, ToneNeverDropsOutOnALoadedMachineBesideAnotherStream) {
    expectNoDropoutOnALoadedMachineBesideAnotherStream();
}

TEST_F(PipeWireOutput, ToneNeverDropsOutOnALoadedMachineBesideAnotherStream) {
    expectNoDropoutOnALoadedMachineBesideAnotherStream();
}

void PulseAudioOutput::expectNoDropoutOnALoadedMachineBesideAnotherStream() {
    ASSERT_TRUE(tone("index5")) << "the tone files were not generated";
    constexpr size_t kSeconds = 12;
    Recording recording(server_.dir().sub("monitor.raw"));
    std::optional<ChildProcess> parec;
    ASSERT_EQ(testsupport::recordMonitor(parec, server_, server_.dir().sub("monitor.raw")), "");
    // The other application's stream is the pilot: it asks for what the tone's stream asks for
    // (a second held in the server, refilled every 200 ms; every 20 ms on PipeWire), so that a
    // server too late to keep a stream fed leaves both silent, and a silence of the tone alone is
    // the tone's own.
    std::optional<ChildProcess> second;
    testsupport::playSecondStream(second, server_, kSeconds + 10, 1000,
                                  server_.kind() == PrivatePulseServer::Kind::PipeWire ? 20 : 200);
    ASSERT_TRUE(second && second->started());
    testsupport::BusyCores load;

    std::string error;
    auto engine = platform::openPulseAudioEngine(2000ms, error);
    ASSERT_TRUE(engine) << error;
    MRSoundPlayer player(*engine, tone);
    player.playIndex9Sound(5, 70, MRSoundPlayerPan::Left);

    // The tone on the left channel, from its first sound for kSeconds; the right channel is
    // the other stream's.
    size_t start = 0;
    ASSERT_TRUE(pollUntil(
        [&] {
            recording.update();
            for (size_t i = 0; i < recording.frames(); ++i) {
                if (recording.sample(i, 0) != 0) {
                    start = i;
                    return true;
                }
            }
            return false;
        },
        5000ms))
        << "no tone reached the sink\n"
        << readAll(server_.dir().sub("parec.log"));
    const size_t end = start + kSeconds * 44100;
    ASSERT_TRUE(
        pollUntil([&] { return recording.update() >= end; }, std::chrono::seconds(kSeconds + 20)))
        << "the recording stalled";
    const std::string ours = "application.name = \"Orvane\"";
    EXPECT_NE(pactl("list sink-inputs").find(ours), std::string::npos);
    player.stopIfPlaying();
    EXPECT_TRUE(second->running()) << "the other stream played throughout";
    // Our stream never runs dry; where the server itself skipped periods for every stream,
    // the pilot's channel is silent at the same moment too, and those are told apart
    // (Recording::dropoutRunsOfItsOwn()). PipeWire's
    // protocol server serves each stream's period in turn, and when it wakes late it may miss
    // ours and not the other's: it says so in its log, and a silence of ours near one of those
    // is the server's. Its times count from the node's first running, some way before the
    // tone's first sound (seen: the server late 0.10 and 0.16 s after the silence in the
    // recording's count), so they are looked for from kBefore before the silence to kAfter
    // after it.
    constexpr double kBefore = 0.2;
    constexpr double kAfter = 0.5;
    const auto missed = server_.missedPeriods("Orvane");
    size_t itsOwn = 0;
    size_t serversMisses = 0;
    std::string where;
    for (auto [from, length] : recording.dropoutRunsOfItsOwn(0, 1, start, end)) {
        const double first = static_cast<double>(from - start) / 44100;
        const double last = static_cast<double>(from + length - start) / 44100;
        const bool servers = missed && std::any_of(missed->begin(), missed->end(), [&](double m) {
                                 return m >= first - kBefore && m <= last + kAfter;
                             });
        (servers ? serversMisses : itsOwn) += 1;
        where += fmt::format(" {} frames at {:.3f} s{};", length, first,
                             servers ? " (the server late for it)" : "");
    }
    const size_t silences = recording.dropouts(0, start, end);
    std::cout << silences << " silences of the tone, " << silences - itsOwn - serversMisses
              << " with the pilot silent at the same moment, " << serversMisses
              << " the server late for, " << itsOwn << " of its own\n";
    RecordProperty("silences_the_server_was_late_for", static_cast<int>(serversMisses));
    EXPECT_EQ(itsOwn, 0u) << silences << " dropouts in all:" << where
                          << (missed ? fmt::format(" the server late {} times", missed->size())
                                     : std::string());

    // Resting: the stream goes, so no audio thread is woken for silence.
    auto* rendered = dynamic_cast<platform::RenderedAudioEngine*>(engine.get());
    ASSERT_NE(rendered, nullptr);
    EXPECT_TRUE(rendered->outputOpen());
    ASSERT_TRUE(pollUntil(
        [&] {
            rendered->closeOutputIfIdle();
            return !rendered->outputOpen();
        },
        2000ms));
    EXPECT_TRUE(pollUntil([&] { return pactl("list sink-inputs").find(ours) == std::string::npos; },
                          2000ms))
        << pactl("list sink-inputs");
}

TEST_F(PulseAudioOutput, ServerThatWentAwayIsRefusedWithTheUsualLines) {
    // A wait for the time-out would take half a minute; the refusal takes none.
    ScopedEnv timeout("ORVANE_SOUND_SERVER_TIMEOUT_MS", "30000");
    auto mixer = platform::makeSystemAudioMixer();
    platform::SystemVolume volume(*mixer);
    ASSERT_TRUE(volume.setSystemVolume(0.5f));
    server_.stop();

    testsupport::AppLogCapture log;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(volume.setSystemVolume(0.5f));
    EXPECT_EQ(volume.systemVolume(), 0.0f);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 15s) << "a refused socket is no wait";
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"Unable to get default audio device", "Device unknown",
                                        "Unable to get default audio device"}));
}

// A socket that takes connections and never answers, as a hung server would.
class SilentSocket {
public:
    explicit SilentSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 4) != 0) {
            ADD_FAILURE() << "cannot listen on " << path;
        }
    }
    ~SilentSocket() { ::close(fd_); }
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;

private:
    int fd_;
};

TEST(PulseAudioAbsent, MachineWithoutAnsweringServerFallsBackToAlsaWithinTheTimeout) {
    struct Case {
        const char* name;
        bool listening;
        const char* reason;
    };
    // A server that never answers is asked twice, as a slow one is, before ALSA's mixer is taken.
    for (const Case& c :
         {Case{"no server at all", false, "Connection refused"},
          Case{"a server that never answers", true, "no answer within 2500 ms, 2 times"}}) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchDirectory dir;
        const std::string socket = dir.sub("native");
        std::optional<SilentSocket> hung;
        if (c.listening) hung.emplace(socket);
        ScopedEnv server("PULSE_SERVER", "unix:" + socket);
        // Longer than the default, so that the wait shows the setting is the one in force.
        ScopedEnv timeout("ORVANE_SOUND_SERVER_TIMEOUT_MS", "2500");
        testsupport::AppLogCapture log;
        auto mixer = platform::makeSystemAudioMixer();
        EXPECT_TRUE(log.lines().empty()) << "nothing is asked before the first use";

        const auto before = std::chrono::steady_clock::now();
        platform::SystemVolume(*mixer).systemVolume();
        const auto waited = std::chrono::steady_clock::now() - before;
        if (c.listening) {
            EXPECT_GE(waited, 2 * 2400ms) << "gave up before the time-out";
        }
        EXPECT_LT(waited, 30s) << "the time-out did not end the wait";
        const std::string choice = std::string("System volume: no sound server (") + c.reason +
                                   "); the sound card's mixer through ALSA until one answers";
        EXPECT_TRUE(log.contains(choice)) << ::testing::PrintToString(log.lines());
    }
}

// Every audible change as the listening screen makes it: the slider dragged at several speeds,
// after a quiet spell too, wheel steps, keys (arrows, Home, End), ear changes, band changes, a
// pause and a resume. What the sink plays must hold no step: a sample-to-sample jump shows as a
// spike of the third difference, which a ramp keeps near that of the tone itself.
class PlayerScript {
public:
    explicit PlayerScript(MRSoundPlayer& player) : player_(player) {}

    void play(int band, int dBr, MRSoundPlayerPan ear) {
        band_ = band;
        dBr_ = dBr;
        ear_ = ear;
        player_.playIndex9Sound(band_, dBr_, ear_);
        ++changes_;
    }
    // One change per step from the level now to `dBr`, `every` apart.
    void drag(int dBr, std::chrono::milliseconds every, int step = 1) {
        while (dBr_ != dBr) {
            const int next = dBr_ < dBr ? std::min(dBr_ + step, dBr) : std::max(dBr_ - step, dBr);
            std::this_thread::sleep_for(every);
            play(band_, next, ear_);
        }
    }
    void level(int dBr) { play(band_, dBr, ear_); }
    void band(int band) { play(band, dBr_, ear_); }
    void ear(MRSoundPlayerPan ear) { play(band_, dBr_, ear); }
    void pause() {
        player_.stopIfPlaying();
        ++changes_;
    }
    void resume() { play(band_, dBr_, ear_); }
    int changes() const { return changes_; }

private:
    MRSoundPlayer& player_;
    int band_ = 1;
    int dBr_ = 0;
    MRSoundPlayerPan ear_ = MRSoundPlayerPan::Left;
    int changes_ = 0;
};

double maxThirdDifference(const std::vector<float>& interleaved, size_t begin, size_t end) {
    double worst = 0;
    for (size_t i = begin + 3; i < end; ++i)
        worst = std::max(worst, thirdDifference(interleaved, i));
    return worst;
}

// What ramps between silence and the gain give, rendered straight through and cut to full
// scale as the sink does (a change that lands on time): each band glides up and down many times, at
// frames spread over its loop, so the ramps meet the tone at every phase. The largest third
// difference a change may show.
double rampedOnOffThirdDifference(const std::vector<int>& bands, float gain) {
    using platform::AudioRenderer;
    double worst = 0;
    for (int band : bands) {
        std::string error;
        auto audio = platform::decodeAudioFile(*tone("index" + std::to_string(band)), error);
        if (!audio) ADD_FAILURE() << error;
        if (!audio) continue;
        AudioRenderer renderer;
        constexpr int kGlides = 128;  // over a whole loop of the band
        constexpr int kApart = 1009;  // frames, prime: a new phase each time
        const auto voice = renderer.start(audio, -1, AudioRenderer::gainsFor(gain, 0), 0);
        std::vector<float> out(2 * static_cast<size_t>(kApart));
        for (int i = 1; i <= kGlides; ++i) {
            // Each ramp starts mid-block, so that its corners are inside what is measured.
            renderer.setGains(voice, AudioRenderer::gainsFor(i % 2 == 0 ? gain : 0, 0),
                              i * kApart + kApart / 2);
            renderer.render(i * kApart, out.data(), kApart);
            worst = std::max(worst, maxThirdDifference(out, 0, kApart));
        }
    }
    return worst;
}

TEST_F(PulseAudioOutput, NoChangeOfLevelBandEarOrPauseIsHeardAsAStep) {
    expectNoChangeHeardAsAStep();
}

TEST_F(PipeWireOutput, NoChangeOfLevelBandEarOrPauseIsHeardAsAStep) {
    expectNoChangeHeardAsAStep();
}

// Whether the left channel's last fifth of a second recorded is silence: the tone before ended.
bool endsInSilence(Recording& recording) {
    const size_t frames = recording.update();
    for (size_t i = frames - std::min<size_t>(frames, 44100 / 5); i < frames; ++i) {
        if (recording.sample(i, 0) != 0) return false;
    }
    return frames >= 44100 / 5;
}

// A tone after a rest starts on a closed output, so on a new stream, which the server mixes in
// where its sink has already rendered ahead: the tone rises from silence after a lead of silence
// that covers that (read on the streams before it), never from a cut rise. From the first sample
// off silence, the first 2 ms are as far under the tone as a whole rise's first 2 ms, within what
// losing a quarter of a millisecond of it would add (seen with no lead: 1 to 3.5 ms lost, the
// first 2 ms 7 to 18 dB under the tone where a whole rise is 28 under it).
void PulseAudioOutput::expectEveryStartOnAClosedOutputToRiseWhole() {
    ASSERT_TRUE(tone("index5")) << "no tone files";
    BesideAnotherStream sink(server_);
    ASSERT_NO_FATAL_FAILURE(openOutputBesideAnotherStream(sink));
    Recording& recording = sink.recording;
    auto* rendered = dynamic_cast<platform::RenderedAudioEngine*>(sink.engine.get());
    ASSERT_NE(rendered, nullptr);
    MRSoundPlayer player(*sink.engine, tone);

    using platform::AudioRenderer;
    constexpr size_t kWindow = 44100 / 500;
    auto riseDb = [](AudioRenderer::Frame lost) {
        double sum = 0;
        for (AudioRenderer::Frame t = lost; t < lost + static_cast<AudioRenderer::Frame>(kWindow);
             ++t) {
            const double gain = AudioRenderer::ramp(t, AudioRenderer::kStartRampFrames);
            sum += gain * gain;
        }
        return 10 * std::log10(sum / kWindow);
    };
    const double whole = riseDb(0);
    const double bound = riseDb(44100 / 4000);
    constexpr int kStarts = 12;
    std::string found;
    double loudest = -99;
    for (int start = 0; start < kStarts; ++start) {
        SCOPED_TRACE(start);
        ASSERT_TRUE(pollUntil([&] { return rendered->closeOutputIfIdle(); }, 3000ms))
            << "the output never closed after the tone before";
        // And the tone before has reached the recording whole: its fall is not this start.
        ASSERT_TRUE(pollUntil([&] { return endsInSilence(recording); }, 5000ms))
            << "the tone before never fell silent";
        const size_t from = recording.update();
        player.playIndex9Sound(5, 70, MRSoundPlayerPan::Left);
        std::optional<size_t> sound;
        ASSERT_TRUE(pollUntil(
            [&] {
                recording.update();
                sound.reset();
                for (size_t i = from; i < recording.frames(); ++i) {
                    if (recording.sample(i, 0) != 0) {
                        sound = i;
                        break;
                    }
                }
                return sound && recording.frames() > *sound + 44100 * 3 / 10;
            },
            5000ms))
            << "the tone was not heard";
        player.stopIfPlaying();
        double first = 0;
        double tone = 0;
        for (size_t i = *sound; i < *sound + kWindow; ++i)
            first += std::pow(recording.sample(i, 0), 2);
        for (size_t i = *sound + 44100 / 10; i < *sound + 44100 * 3 / 10; ++i) {
            tone += std::pow(recording.sample(i, 0), 2);
        }
        const double under =
            10 * std::log10(std::max(first / kWindow, 1e-6) / (tone / (44100 / 5)));
        loudest = std::max(loudest, under);
        found += fmt::format(" {:.1f}", under);
        EXPECT_LE(under, bound) << "the tone's first 2 ms " << -under
                                << " dB under it, where a whole rise is " << -whole
                                << " dB under it: the start of its rise was cut";
    }
    EXPECT_TRUE(sink.other->running()) << "the other stream played throughout";
    std::printf("first 2 ms of each start, dB under the tone (a whole rise %.1f):%s\n", whole,
                found.c_str());
    RecordProperty("loudest_start_db_x10", static_cast<int>(std::lround(loudest * 10)));
}

TEST_F(PulseAudioOutput, EveryStartOnAClosedOutputRisesWholeFromSilence) {
    expectEveryStartOnAClosedOutputToRiseWhole();
}

TEST_F(PipeWireOutput, EveryStartOnAClosedOutputRisesWholeFromSilence) {
    expectEveryStartOnAClosedOutputToRiseWhole();
}

// A change that lands on time is heard as its ramps give it. One that lands late (the machine
// stalled between choosing where the new sound joins and the server taking it) splices the new
// sound in a little into the join's crossfade, and jumps by the ramp's share of the change
// there: a landing up to kLateMs late jumps by at most kShare of it. A jump d shows as third
// differences of d, -2d, d on top of the tone's own.
constexpr int kLateMs = 12;
constexpr double kShare = 0.1;

// The largest sample of the bands at their loudest (or at dBr): no change of level, ear, band
// or pause in the script moves a sample by more (its band changes come 14 dB lower, where two
// bands together stay under one at the loudest).
double loudestSample(const std::vector<int>& bands, int dBr = 84) {
    double loudest = 0;
    for (int band : bands) {
        std::string error;
        auto audio = platform::decodeAudioFile(*tone("index" + std::to_string(band)), error);
        if (!audio) ADD_FAILURE() << error;
        if (!audio) continue;
        float peak = 0;
        for (float s : audio->samples) peak = std::max(peak, std::abs(s));
        loudest =
            std::max(loudest, static_cast<double>(peak) * MRSoundPlayer::index9Volume(band, dBr));
    }
    return loudest;
}

void PulseAudioOutput::openOutputBesideAnotherStream(BesideAnotherStream& sink) {
    ASSERT_NO_FATAL_FAILURE(recordBesideAnotherStream(sink));
    std::string error;
    sink.engine = platform::openPulseAudioEngine(2000ms, error);
    ASSERT_TRUE(sink.engine) << error;
}

void PulseAudioOutput::recordBesideAnotherStream(BesideAnotherStream& sink) {
    ASSERT_EQ(testsupport::recordBesideAnotherStream(sink, server_), "");
}

void PulseAudioOutput::expectNoChangeHeardAsAStep() {
    ASSERT_TRUE(tone("index1") && tone("index2") && tone("index3")) << "no tone files";
    // Another application's sine on the right channel throughout tells a gap in the tone (the
    // sine goes on) from one in everything the sink plays (a loaded server missing a cycle,
    // which no client can prevent): only the first is the output's.
    BesideAnotherStream sink(server_);
    ASSERT_NO_FATAL_FAILURE(openOutputBesideAnotherStream(sink));
    Recording& recording = sink.recording;
    MRSoundPlayer player(*sink.engine, tone);
    PlayerScript script(player);
    // The tone is on the left but for two ear changes, so the left channel carries it alone.
    auto onset = [&]() -> std::optional<size_t> {
        for (size_t i = 0; i < recording.frames(); ++i) {
            if (std::abs(recording.sample(i, 0)) > 64) return i;
        }
        return std::nullopt;
    };

    script.play(2, 60, MRSoundPlayerPan::Left);
    ASSERT_TRUE(pollUntil([&] { return recording.update() > 0 && onset(); }, 5000ms))
        << "no tone reached the sink\n"
        << readAll(server_.dir().sub("parec.log"));
    script.drag(72, 50ms);                      // slowly
    script.drag(40, 8ms);                       // quickly
    script.drag(70, 16ms);                      // at the screen's rate
    script.drag(55, 120ms, 3);                  // wheel notches
    std::this_thread::sleep_for(700ms);         // a quiet spell: what was measured goes stale
    script.drag(60, 60ms);                      // arrow keys
    for (int dBr : {84, 24, 84, 60, 24, 70}) {  // End, down to near the bottom, ...
        script.level(dBr);
        std::this_thread::sleep_for(80ms);
    }
    for (auto ear : {MRSoundPlayerPan::Right, MRSoundPlayerPan::Left, MRSoundPlayerPan::Right,
                     MRSoundPlayerPan::Left}) {
        script.ear(ear);
        std::this_thread::sleep_for(250ms);
    }
    const size_t bandsFrom = recording.update();
    for (int band : {3, 1, 2, 1}) {
        script.band(band);
        std::this_thread::sleep_for(150ms);
    }
    script.pause();
    std::this_thread::sleep_for(300ms);
    script.resume();
    std::this_thread::sleep_for(200ms);
    // Everything played, and a quarter of a second of silence after the last stop. Whatever was
    // recorded when it was asked for sounded before it (not the silence of the first pause):
    // counted just before the call, since on a loaded machine this thread may stall after it
    // longer than the stop's lead and fall, and the stop be recorded before the count (seen
    // under a sanitizer at load 17: the fall ended 116 frames before it).
    const size_t lastStopAsked = recording.update();
    script.pause();
    size_t end = 0;
    ASSERT_TRUE(pollUntil(
        [&] {
            recording.update();
            size_t last = 0;
            for (size_t i = 0; i < recording.frames(); ++i) {
                if (recording.sample(i, 0) != 0) last = i;
            }
            end = last + 1;
            return end > lastStopAsked && recording.frames() > end + 44100 / 4;
        },
        10000ms));
    EXPECT_TRUE(sink.other->running()) << "the other stream played throughout";

    const std::vector<float> heard = heardSamples(recording);
    const size_t begin = *onset() - 16;
    const std::vector<bool> serverGap = sinkGaps(recording);
    size_t serverGaps = 0;
    for (size_t i = begin; i < end; ++i) serverGaps += serverGap[i] && !serverGap[i - 1];

    EXPECT_LE(platform::AudioRenderer::ramp(44100 * kLateMs / 1000), kShare);
    const double ramped = rampedOnOffThirdDifference({1, 2, 3}, MRSoundPlayer::index9Volume(1, 84));
    const double change = loudestSample({1, 2, 3}) * 32767;
    // Quantisation to 16 bits alone gives up to 8, the other stream's sine less than 1.
    const double bound = 2 * ramped + 16 + 2 * kShare * change;
    const Steps stepped = testsupport::stepsIn(heard, serverGap, begin, end, bound,
                                               platform::AudioRenderer::kRampFrames);
    const std::vector<size_t>& steps = stepped.at;
    const double largest = stepped.largest;
    const size_t largestAt = stepped.largestAt;
    const double share = std::max(0.0, largest - 2 * ramped - 16) / (2 * change);
    RecordProperty("largest_third_difference", static_cast<int>(largest));
    RecordProperty("largest_share_of_a_change", std::to_string(share));
    RecordProperty("server_gaps", static_cast<int>(serverGaps));
    // Where it was, against the script's last part (band changes, pause, resume): a change
    // late in the script shows as a frame after the bands began.
    const long long fromBands =
        static_cast<long long>(largestAt) - static_cast<long long>(bandsFrom);
    std::printf(
        "largest third difference %.0f: at most %.4f of the largest change, %lld ms from the "
        "first band change; %zu gaps of the whole sink\n",
        largest, share, fromBands * 1000 / 44100, serverGaps);
    EXPECT_TRUE(steps.empty()) << steps.size() << " steps in " << script.changes()
                               << " changes, the first at frame "
                               << (steps.empty() ? 0 : steps[0] - begin)
                               << "; largest third difference " << largest << ", bound " << bound
                               << " (a ramp on time gives " << ramped << ", the largest change "
                               << change << ")";

    // The tone sounds throughout but where it should not: on the right ear twice (the left
    // channel silent for 250 ms less a ramp each time) and in the pause (300 ms less a ramp). No
    // other silence of 10 ms on the left, at a band change, an ear change or anywhere after a
    // change.
    const auto silences = silencesOfTheTone(recording, serverGap, begin, end);
    std::string found;
    for (const testsupport::Silence& silence : silences) {
        found += " " + std::to_string(silence.own * 1000 / 44100) + " ms at frame " +
                 std::to_string(silence.at - begin) +
                 (silence.at >= bandsFrom ? " (after the bands began)" : "") + ";";
    }
    ASSERT_EQ(silences.size(), 3u) << "silences of the tone of 10 ms or more:" << found;
    // A change is heard up to the output's longest lead (half a second on a loaded machine) and
    // a ramp after it was made: the second right ear, made 500 ms before the band changes,
    // falls silent before 300 ms past them; the pause, made 600 ms after them, only later.
    const size_t earsEnd = bandsFrom + 44100 * 3 / 10;
    EXPECT_LT(silences[1].at, earsEnd) << found;
    EXPECT_GT(silences[2].at, earsEnd) << "the pause" << found;
    // The pause is heard: the resume, made 300 ms after it, is placed at least half that after
    // it (a lead that shrank by a stall since is given back at half the speed of time), less
    // the pause's own fall, and less the kLateMs by which the stop may land late, as any change
    // may above (seen: 85 to 89 ms under a sanitizer on a loaded machine).
    const size_t leastPause = 44100 * 3 / 10 / 2 - platform::AudioRenderer::kRampFrames -
                              static_cast<size_t>(44100 * kLateMs / 1000);
    EXPECT_GE(silences[2].own, leastPause) << "the pause" << found;
}

// Whether a second of the tone begun at onset (found from `from` on, on the left channel) has
// been recorded: the stream then holds its whole buffer at the tone's level.
bool secondOfToneHeard(Recording& recording, size_t from, size_t& onset) {
    recording.update();
    for (size_t i = std::max(from, onset); onset == 0 && i < recording.frames(); ++i) {
        if (std::abs(recording.sample(i, 0)) > 64) onset = i;
    }
    return onset != 0 && recording.frames() >= onset + 44100;
}

// A change made while the server stalls (SIGSTOP here; a loaded desktop's server) for longer
// than the output's lead, with a second of the tone written at its old level in the server's
// hands: once it wakes, the server plays what it holds and the change is heard as a ramp, never
// as a step, nor as a gap in the tone. A level lowered and raised is heard at its new level
// after; a stop ends in the tone's fall.
TEST_F(PulseAudioOutput, ChangeMadeWhileTheServerStallsIsHeardAsARamp) {
    ASSERT_TRUE(tone("index2")) << "the tone files were not generated";
    constexpr int kBand = 2;
    struct Case {
        const char* name;
        int dBr;
        std::optional<int> then;  // the level the slider moves to; none: the tone is stopped
        std::chrono::milliseconds changeAfter;  // into the stall
    };
    // Past the output's longest lead (half a second), and well within the second of sound the
    // stream holds (less a refill: 800 ms), so that the tone does not run dry while the server
    // sleeps. The change right after the server stopped, or late in the stall.
    constexpr auto kStall = 550ms;
    constexpr auto kLongestStall = 750ms;
    const Case cases[] = {
        {"the level lowered right after the server stopped", 70, 56, 20ms},
        {"the level raised right after the server stopped", 56, 70, 20ms},
        {"the tone stopped right after the server stopped", 70, std::nullopt, 20ms},
        {"the level lowered late in the stall", 70, 56, 400ms},
        {"the tone stopped late in the stall", 70, std::nullopt, 400ms},
    };
    BesideAnotherStream sink(server_);
    ASSERT_NO_FATAL_FAILURE(recordBesideAnotherStream(sink));
    Recording& recording = sink.recording;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int attempt = 1;; ++attempt) {
            std::string error;
            auto engine = platform::openPulseAudioEngine(2000ms, error);
            ASSERT_TRUE(engine) << error;
            MRSoundPlayer player(*engine, tone);
            // From a fifth of a second of silence on: the case before has ended.
            ASSERT_TRUE(pollUntil([&] { return endsInSilence(recording); }, 5000ms))
                << "the tone before did not end";
            const size_t from = recording.update();
            player.playIndex9Sound(kBand, c.dBr, MRSoundPlayerPan::Left);
            // A second of the tone heard: the stream holds its whole buffer at the tone's level.
            size_t onset = 0;
            ASSERT_TRUE(
                pollUntil([&] { return secondOfToneHeard(recording, from, onset); }, 5000ms))
                << "no tone reached the sink";

            const size_t atPause = recording.update();
            server_.pause();
            const auto paused = std::chrono::steady_clock::now();
            {
                PrivatePulseServer::WakeOnExit wake{server_};
                std::this_thread::sleep_until(paused + c.changeAfter);
                if (c.then) {
                    player.playIndex9Sound(kBand, *c.then, MRSoundPlayerPan::Left);
                } else {
                    player.stopIfPlaying();
                }
                std::this_thread::sleep_until(paused + kStall);
            }
            const auto stalled = std::chrono::steady_clock::now() - paused;
            if (stalled > kLongestStall) {
                // The loaded machine held this thread past what the stream holds: the server
                // ran the tone dry, which no output can prevent. The case is made again.
                ASSERT_LT(attempt, 3)
                    << "the server was never woken within " << kLongestStall.count() << " ms";
                player.stopIfPlaying();
                continue;
            }
            // Where the server woke in the recording (the sink catches up on what it missed, so
            // the recording runs on without a gap), and two seconds after: whatever is heard of the
            // change is heard by then.
            const size_t woke = atPause + testsupport::framesIn(stalled);
            const size_t end = woke + 2 * 44100;
            ASSERT_TRUE(pollUntil([&] { return recording.update() >= end; }, 10000ms))
                << "the recording stalled after the server woke";
            player.stopIfPlaying();
            RecordProperty(
                std::string("stall_ms_") + std::to_string(&c - cases),
                static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(stalled).count()));

            const std::vector<float> heard = heardSamples(recording);
            const std::vector<bool> serverGap = sinkGaps(recording);
            const size_t begin = onset + platform::AudioRenderer::kStartRampFrames;
            const int loudest = std::max(c.dBr, c.then.value_or(c.dBr));
            const double ramped =
                rampedOnOffThirdDifference({kBand}, MRSoundPlayer::index9Volume(kBand, loudest));
            const double change = loudestSample({kBand}, loudest) * 32767;
            const double bound = 2 * ramped + 16 + 2 * kShare * change;
            const Steps steps = testsupport::stepsIn(heard, serverGap, begin, end, bound,
                                                     platform::AudioRenderer::kRampFrames);
            const auto silences = silencesOfTheTone(recording, serverGap, begin, end);
            std::string found;
            for (const testsupport::Silence& silence : silences) {
                found += " " + std::to_string(silence.own * 1000 / 44100) + " ms from " +
                         std::to_string(
                             (static_cast<long long>(silence.at) - static_cast<long long>(woke)) *
                             1000 / 44100) +
                         " ms after the server woke;";
            }
            std::printf(
                "%s: largest third difference %.0f (bound %.0f) %lld ms after the server "
                "woke; silences of the tone:%s\n",
                c.name, steps.largest, bound,
                (static_cast<long long>(steps.largestAt) - static_cast<long long>(woke)) * 1000 /
                    44100,
                found.empty() ? " none" : found.c_str());
            EXPECT_TRUE(steps.at.empty())
                << steps.at.size() << " steps, the first "
                << (steps.at.empty()
                        ? 0
                        : (static_cast<long long>(steps.at[0]) - static_cast<long long>(woke)) *
                              1000 / 44100)
                << " ms after the server woke; largest third difference " << steps.largest
                << ", bound " << bound;

            const double before =
                level(recording, wholeBlocks(recording, atPause - 12 * kBlock, 8), 0);
            ASSERT_GT(before, 0) << "the loaded machine delivered no whole buffer before the stall";
            if (c.then) {
                // The tone goes on throughout, and is heard at its new level well after the wake.
                EXPECT_TRUE(silences.empty()) << "silences of the tone of 10 ms or more:" << found;
                const auto afterBlocks = wholeBlocks(recording, woke + 44100 * 3 / 2, 8);
                ASSERT_FALSE(afterBlocks.empty()) << "the loaded machine delivered no whole buffer";
                const double expected =
                    20 * std::log10(MRSoundPlayer::index9Volume(kBand, *c.then) /
                                    MRSoundPlayer::index9Volume(kBand, c.dBr));
                EXPECT_NEAR(20 * std::log10(level(recording, afterBlocks, 0) / before), expected,
                            1.5)
                    << "the change heard after the wake";
            } else {
                // Silent once, from the stop's fall to the end; and that fall is a fall, not a cut.
                ASSERT_EQ(silences.size(), 1u) << "silences of the tone of 10 ms or more:" << found;
                const size_t last = silences[0].at;
                ASSERT_GT(last, begin + kBlock);
                double sum = 0;
                for (size_t i = last - 220; i < last; ++i)
                    sum += std::pow(recording.sample(i, 0), 2);
                const double ratio = std::sqrt(sum / 220) / before;
                EXPECT_LE(ratio, 0.1)
                    << "the tone's last 5 ms at " << ratio * 100 << " % of its level: cut";
                size_t sounding = 0;
                for (size_t i = last; i < end; ++i) sounding += recording.sample(i, 0) != 0;
                EXPECT_EQ(sounding, 0u) << "the tone stays silent after its fall";
            }
            break;
        }
    }
}

// The level of each cycle of a 441 Hz sine (100 frames a cycle) on the left channel, from frame
// `begin` on, on cycles aligned to `begin`: each cycle's largest sample, or none where the sink
// played nothing (sinkGaps()) in it.
std::vector<std::optional<double>> cycleLevels(const Recording& recording,
                                               const std::vector<bool>& serverGap, size_t begin,
                                               size_t end) {
    constexpr size_t kCycle = 100;
    std::vector<std::optional<double>> levels;
    for (size_t c = begin; c + kCycle <= end; c += kCycle) {
        double peak = 0;
        bool gap = false;
        for (size_t i = c; i < c + kCycle; ++i) {
            gap = gap || serverGap[i];
            peak = std::max(peak, std::abs(static_cast<double>(recording.sample(i, 0))));
        }
        levels.push_back(gap ? std::nullopt : std::optional<double>(peak));
    }
    return levels;
}

// Changes piled up while the server stalls (SIGSTOP) are written once it answers again, past
// what it caught up to: each voice is heard as one ramp from the level written to the last asked,
// however many changes, stops and starts piled up, and in a stall after another as in the first
// (the output's timing readings after a stall are not those of a fresh stream). Never a step
// between two cycles larger than one ramp's between the levels involved; never over the louder of
// the level before and the last asked (by 2 %: well within 1 dB), nor 3 dB under the softer while
// the tone goes on; a stop ends in its whole fall, its last 5 ms at least 20 dB under the level
// before. A pure 441 Hz sine on the left ear shows each cycle's level; the tones started in a
// stall play on the right, so that the left holds the measured one alone. One change alone is the
// baseline the others must meet.
class PulseAudioOutputStall : public PulseAudioOutput {
public:
    // One thing done to a tone, `after` into the stall: tone 0 is the measured one on the left,
    // playing from before the first stall; 1 and 2 play on the right from their first move.
    struct Move {
        std::chrono::milliseconds after;
        size_t tone;
        std::optional<float> volume;  // the volume asked (a tone not playing starts); none: stop
    };
    using Stall = std::vector<Move>;
    struct Case {
        const char* name;
        float volume;               // the measured tone's, before the first stall
        std::vector<Stall> stalls;  // one after the other, each heard settled before the next
    };

protected:
    void expectEachToneHeardAsOneRamp(const Case& c);
};

// The slider's levels (dBr) as the player makes them volumes (band 2's law: 84 dBr at 0.9).
float dBr(int level) {
    return MRSoundPlayer::index9Volume(2, level);
}

// A failure names the row, not its bytes.
void PrintTo(const PulseAudioOutputStall::Case& c, std::ostream* os) {
    *os << c.name;
}

class ChangesPiledUpInAStall : public PulseAudioOutputStall,
                               public ::testing::WithParamInterface<PulseAudioOutputStall::Case> {};

TEST_P(ChangesPiledUpInAStall, AreHeardAsOneRampPerTone) {
    expectEachToneHeardAsOneRamp(GetParam());
}

// The first change right after the server stopped, the last well before it wakes, each the
// ramp of the one before long over, had it been written.
constexpr auto kFirstAfter = 20ms;
constexpr auto kThenAfter = 270ms;
// Late in the stall. A stall leaves the output's lead long for a while after (it measured the
// stall): in the next one, a change made this late is placed at or near the end of what was
// written, which a fresh stream's short lead never reaches.
constexpr auto kLateAfter = 450ms;
constexpr auto kMiddleAfter = 235ms;  // of three changes, the first and the last late
constexpr std::optional<float> kStop;
// The level lowered 20 dB and raised back, late in the stall.
const PulseAudioOutputStall::Stall kLoweredAndRaisedBack{{kFirstAfter, 0, dBr(44)},
                                                         {kLateAfter, 0, dBr(64)}};
// From 64 dBr to the first level, the second, and back to 64.
PulseAudioOutputStall::Stall threeChanges(int first, int second) {
    return {{kFirstAfter, 0, dBr(first)}, {kMiddleAfter, 0, dBr(second)}, {kLateAfter, 0, dBr(64)}};
}

INSTANTIATE_TEST_SUITE_P(
    PulseAudioOutput, ChangesPiledUpInAStall,
    ::testing::Values(
        PulseAudioOutputStall::Case{"LoweredAlone", 0.5f, {{{kThenAfter, 0, 0.1f}}}},
        PulseAudioOutputStall::Case{
            "LoweredThenRaisedBack", 0.5f, {{{kFirstAfter, 0, 0.1f}, {kThenAfter, 0, 0.5f}}}},
        PulseAudioOutputStall::Case{
            "RaisedThenLoweredBack", 0.1f, {{{kFirstAfter, 0, 0.5f}, {kThenAfter, 0, 0.1f}}}},
        PulseAudioOutputStall::Case{
            "LoweredThenStopped", 0.5f, {{{kFirstAfter, 0, 0.1f}, {kThenAfter, 0, kStop}}}},
        // Three changes in 20 dB steps of the slider: the middle level, asked in passing, is
        // never heard, nor does the tone dip or burst toward it.
        PulseAudioOutputStall::Case{
            "Lowered20dBRaised40dBThenBack", dBr(64), {threeChanges(44, 84), threeChanges(44, 84)}},
        PulseAudioOutputStall::Case{
            "Raised20dBLowered40dBThenBack", dBr(64), {threeChanges(84, 44), threeChanges(84, 44)}},
        PulseAudioOutputStall::Case{"Lowered20dBAndRaisedBackInTwoStallsInARow",
                                    dBr(64),
                                    {kLoweredAndRaisedBack, kLoweredAndRaisedBack}},
        PulseAudioOutputStall::Case{
            "Lowered20dBThenStopped",
            dBr(64),
            {kLoweredAndRaisedBack, {{kFirstAfter, 0, dBr(44)}, {kLateAfter, 0, kStop}}}},
        // The stopped tone's place among the voices is not taken before its fall is written.
        PulseAudioOutputStall::Case{"StoppedAsOneToneStartsAndAnother150msLater",
                                    dBr(64),
                                    {{{kFirstAfter, 0, kStop},
                                      {kFirstAfter, 1, dBr(64)},
                                      {kFirstAfter + 150ms, 2, dBr(64)}}}}),
    [](const ::testing::TestParamInfo<PulseAudioOutputStall::Case>& param) {
        return std::string(param.param.name);
    });

void PulseAudioOutputStall::expectEachToneHeardAsOneRamp(const Case& c) {
    constexpr auto kStall = 550ms;
    constexpr auto kLongestStall = 750ms;
    constexpr size_t kRate = 44100;
    // The raised cosine's steepest step over one 100-frame cycle, as a share of its change.
    const double rampStep = std::numbers::pi / 2 * 100 / platform::AudioRenderer::kRampFrames;
    auto sine = std::make_shared<platform::DecodedAudio>();
    sine->samples.resize(kRate);
    for (size_t i = 0; i < sine->samples.size(); ++i) {
        sine->samples[i] = static_cast<float>(std::sin(2 * std::numbers::pi * double(i) / 100));
    }

    BesideAnotherStream sink(server_);
    ASSERT_NO_FATAL_FAILURE(recordBesideAnotherStream(sink));
    Recording& recording = sink.recording;
    for (int attempt = 1;; ++attempt) {
        std::string error;
        auto engine = platform::openPulseAudioEngine(2000ms, error);
        ASSERT_TRUE(engine) << error;
        std::array<std::unique_ptr<platform::AudioPlayer>, 3> tones;
        std::array<bool, 3> playing{};
        for (size_t t = 0; t < tones.size(); ++t) {
            tones[t] = engine->createDecodedPlayer(sine);
            tones[t]->setNumberOfLoops(-1);
            tones[t]->setPan(t == 0 ? -1 : 1);
        }
        const auto stopAll = [&] {
            for (auto& t : tones) t->stop();
        };
        tones[0]->setVolume(c.volume);
        ASSERT_TRUE(pollUntil([&] { return endsInSilence(recording); }, 5000ms))
            << "the tone before did not end";
        const size_t from = recording.update();
        tones[0]->play();
        playing[0] = true;
        // A second of the tone heard: the stream holds its whole buffer at the tone's level.
        size_t onset = 0;
        ASSERT_TRUE(pollUntil([&] { return secondOfToneHeard(recording, from, onset); }, 5000ms))
            << "no tone reached the sink";

        // The measured tone's volume asked last, and the recording's level of a volume of 1 (the
        // output's own level, an earlier test's system volume, plays in proportion).
        float volume = c.volume;
        std::optional<double> scale;
        size_t begin = onset + kRate / 2;
        bool stalledTooLong = false;
        for (size_t s = 0; s < c.stalls.size() && !stalledTooLong; ++s) {
            SCOPED_TRACE(fmt::format("stall {} of {}", s + 1, c.stalls.size()));
            float softestAsked = volume;
            float loudestAsked = volume;
            const size_t atPause = recording.update();
            server_.pause();
            const auto paused = std::chrono::steady_clock::now();
            {
                PrivatePulseServer::WakeOnExit wake{server_};
                for (const Move& move : c.stalls[s]) {
                    std::this_thread::sleep_until(paused + move.after);
                    platform::AudioPlayer& tone = *tones[move.tone];
                    if (move.volume) {
                        tone.setVolume(*move.volume);
                        if (!playing[move.tone]) tone.play();
                    } else {
                        tone.stop();
                    }
                    playing[move.tone] = move.volume.has_value();
                    if (move.tone == 0) {
                        volume = move.volume.value_or(0);
                        softestAsked = std::min(softestAsked, volume);
                        loudestAsked = std::max(loudestAsked, volume);
                    }
                }
                std::this_thread::sleep_until(paused + kStall);
            }
            const auto stalled = std::chrono::steady_clock::now() - paused;
            if (stalled > kLongestStall) {
                // The loaded machine held this thread past what the stream holds: the server
                // ran the tone dry, which no output can prevent. The case is made again.
                ASSERT_LT(attempt, 3)
                    << "the server was never woken within " << kLongestStall.count() << " ms";
                stalledTooLong = true;
                break;
            }
            // Where the server woke in the recording (the sink catches up on what it missed, so
            // the recording runs on without a gap), and two seconds after: whatever is heard of
            // the changes is heard by then.
            const size_t woke = atPause + testsupport::framesIn(stalled);
            const size_t end = woke + 2 * kRate;
            ASSERT_TRUE(pollUntil([&] { return recording.update() >= end; }, 10000ms))
                << "the recording stalled after the server woke";

            const std::vector<bool> serverGap = sinkGaps(recording);
            const auto levels = cycleLevels(recording, serverGap, begin, end);
            auto heldLevels =
                cycleLevels(recording, serverGap, atPause - kRate * 3 / 10, atPause - kRate / 20);
            std::erase(heldLevels, std::nullopt);
            ASSERT_FALSE(heldLevels.empty()) << "the loaded machine delivered nothing before";
            std::nth_element(heldLevels.begin(), heldLevels.begin() + heldLevels.size() / 2,
                             heldLevels.end());
            const double before = *heldLevels[heldLevels.size() / 2];
            ASSERT_GT(before, 64) << "the tone before the stall";
            if (!scale) scale = before / c.volume;
            const double asked = volume * *scale;
            const double lowest = std::min(before, softestAsked * *scale);
            const double highest = std::max(before, loudestAsked * *scale);
            const double louder = std::max(before, asked);
            const double softer = std::min(before, asked);
            // One ramp between the levels involved, and what the 16-bit recording and the
            // sine's sampling add.
            const double stepBound = rampStep * (highest - lowest) + 0.01 * highest + 4;
            const double peakBound = louder * 1.02 + 4;
            const double floorBound = softer * std::pow(10.0, -3.0 / 20) - 4;
            double largestStep = 0;
            size_t largestAt = 0;
            double peak = 0;
            double least = louder;
            size_t leastAt = 0;
            for (size_t i = 1; i < levels.size(); ++i) {
                if (!levels[i] || !levels[i - 1]) continue;
                const double step = std::abs(*levels[i] - *levels[i - 1]);
                if (step > largestStep) largestAt = i;
                largestStep = std::max(largestStep, step);
                peak = std::max(peak, *levels[i]);
                if (*levels[i] < least) leastAt = i;
                least = std::min(least, *levels[i]);
            }
            const auto db = [](double level, double against) {
                return 20 * std::log10(std::max(1.0, level) / std::max(1.0, against));
            };
            const double stepDb =
                largestAt == 0 ? 0 : db(*levels[largestAt], *levels[largestAt - 1]);
            const auto msAfterWake = [&](size_t cycle) {
                return (static_cast<long long>(begin + 100 * cycle) -
                        static_cast<long long>(woke)) *
                       1000 / static_cast<long long>(kRate);
            };
            std::printf(
                "%s, stall %zu: largest step between cycles %.0f (%+.1f dB; bound %.0f) %lld ms "
                "after the server woke; peak %+.1f dB against the louder of before and asked; "
                "least %+.1f dB against the softer, %lld ms after the server woke\n",
                c.name, s + 1, largestStep, stepDb, stepBound, msAfterWake(largestAt),
                db(peak, louder), asked > 0 ? db(least, softer) : 0.0, msAfterWake(leastAt));
            EXPECT_LE(largestStep, stepBound)
                << "a step of " << stepDb << " dB between two cycles, " << msAfterWake(largestAt)
                << " ms after the server woke";
            EXPECT_LE(peak, peakBound) << "a cycle " << db(peak, louder)
                                       << " dB over the louder of the level before and asked";
            if (asked > 0) {
                EXPECT_GE(least, floorBound)
                    << "a cycle " << -db(least, softer) << " dB under the softer of the level "
                    << "before and asked, " << msAfterWake(leastAt) << " ms after the server woke";
            }
            // The level asked is what is heard well after the wake.
            const auto last = levels.back();
            ASSERT_TRUE(last) << "the loaded machine delivered nothing at the end";
            EXPECT_NEAR(*last, asked, 0.02 * highest + 4) << "the level heard after the wake";
            if (!playing[0]) {
                // A stop ends in its fall: the tone's last 5 ms before silence.
                constexpr size_t kLast = kRate / 200;
                size_t silentFrom = begin;
                for (size_t i = begin; i < end; ++i) {
                    if (recording.sample(i, 0) != 0) silentFrom = i + 1;
                }
                ASSERT_GT(silentFrom, begin + kLast) << "the tone was silent before the stall";
                double lastPeak = 0;
                for (size_t i = silentFrom - kLast; i < silentFrom; ++i) {
                    lastPeak = std::max(lastPeak, std::abs(double(recording.sample(i, 0))));
                }
                std::printf(
                    "%s, stall %zu: the stop's last 5 ms %+.1f dB against the level "
                    "before\n",
                    c.name, s + 1, db(lastPeak, before));
                EXPECT_LE(lastPeak, before / 10) << "the stop's last 5 ms " << db(lastPeak, before)
                                                 << " dB against the level before: cut, not a fall";
            }
            begin = end;
        }
        stopAll();
        if (stalledTooLong) continue;
        break;
    }
}

// What the server does to a playing tone, and how it ends: the tone comes back by itself, with
// the gains the slider and the ear buttons were given meanwhile.
TEST_F(PulseAudioOutput, ToneComesBackWithTheLatestGainsWhenTheServerReturns) {
    ASSERT_TRUE(tone("index3")) << "the tone files were not generated";
    struct Case {
        const char* name;
        std::function<std::string()> fail;  // empty when done, else why not
        std::function<std::string()> back;  // empty when done, else why not
        std::string lossLine;               // what the log says of the loss, once
        bool serverLost;                    // the server went, not only its output
    };
    const Case cases[] = {
        {"the server killed by its id, then started again on the same socket",
         [&] { return server_.kill() ? std::string() : "the server did not end"; },
         [&] { return server_.start(); }, "Sound server lost: the tone output reconnects", true},
        {"the only output device unplugged, then plugged in again (the stream fails)",
         [] { return pactl("unload-module module-null-sink"); },
         [] {
             const std::string loaded =
                 pactl(std::string("load-module module-null-sink sink_name=") + kSink +
                       " rate=44100 channels=2");
             return std::isdigit(static_cast<unsigned char>(loaded[0])) ? std::string() : loaded;
         },
         std::string("Tone output: ") + kSink +
             " went (unplugged): the tone waits for the next output",
         false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        testsupport::AppLogCapture log;
        std::string error;
        auto engine = platform::openPulseAudioEngine(2000ms, error);
        ASSERT_TRUE(engine) << error;
        MRSoundPlayer player(*engine, tone);
        double before = 0;
        {
            const std::string file = server_.dir().sub("before" + std::to_string(round) + ".raw");
            Recording recording(file);
            std::optional<ChildProcess> parec;
            ASSERT_EQ(testsupport::recordMonitor(parec, server_, file), "");
            player.playIndex9Sound(3, 70, MRSoundPlayerPan::Left);
            ASSERT_TRUE(pollUntil(
                [&] {
                    return recording.update() > 0 && recording.onset() &&
                           recording.frames() > *recording.onset() + 2048 + 8192;
                },
                5000ms))
                << "no tone reached the sink";
            before = level(recording, wholeBlocks(recording, *recording.onset() + 2048, 8), 0);
        }
        ASSERT_EQ(c.fail(), "");
        ASSERT_TRUE(pollUntil([&] { return log.count(c.lossLine) == 1; }, 5000ms))
            << "the loss is logged";
        // The slider and the ear buttons move while the tone cannot be heard.
        player.playIndex9Sound(3, 76, MRSoundPlayerPan::Left);
        player.playIndex9Sound(3, 80, MRSoundPlayerPan::Right);
        EXPECT_TRUE(player.isPlaying());

        ASSERT_EQ(c.back(), "");
        const auto answered = std::chrono::steady_clock::now();
        const std::string file = server_.dir().sub("after" + std::to_string(round) + ".raw");
        Recording after(file);
        std::optional<ChildProcess> parec;
        ASSERT_EQ(testsupport::recordMonitor(parec, server_, file), "");
        ASSERT_TRUE(pollUntil([&] { return after.update() > 0 && after.onset(); }, 10000ms))
            << "the tone never came back\n"
            << pactl("list sink-inputs");
        const auto back = std::chrono::steady_clock::now() - answered;
        RecordProperty(
            "tone_back_ms_" + std::to_string(round),
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(back).count()));
        // About a second after the server answers; generous for a loaded machine.
        EXPECT_LT(back, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(back).count()
                            << " ms";
        const size_t from = *after.onset() + 2048;
        ASSERT_TRUE(pollUntil([&] { return after.update() >= from + 8192; }, 5000ms));
        const std::vector<size_t> blocks = wholeBlocks(after, from, 8);
        ASSERT_FALSE(blocks.empty()) << "the loaded machine delivered no whole buffer";
        EXPECT_NEAR(20 * std::log10(level(after, blocks, 1) / before), 10.0, 1.0)
            << "the right ear's band, 10 dB above the left's before";
        EXPECT_EQ(level(after, blocks, 0), 0.0) << "and nothing on the left";
        if (c.serverLost) {
            EXPECT_TRUE(pollUntil(
                [&] { return log.count("Sound server back: the tone output plays again") == 1; },
                2000ms));
        }
        EXPECT_EQ(log.count("Sound server lost: the tone output reconnects"),
                  c.serverLost ? 1u : 0u)
            << "an output unplugged is not the sound server lost";
        EXPECT_EQ(log.count(c.lossLine), 1u);
        player.stopIfPlaying();
    }
}

// A server that stops (SIGSTOP, a deadlock) neither answers nor drops the connection. A tone
// stopped while it sleeps leaves no output held open on it; and the next tone once it wakes starts
// as after a reconnection: a raise that another client queued while it slept lands as the server
// wakes, and the tone is no louder for it.
TEST_F(PulseAudioOutput, StoppedServerGivesUpTheOutputAfterAStopAndWakesNoLouder) {
    expectStoppedServerGivenUpAndWokenNoLouder();
}

TEST_F(PipeWireOutput, StoppedServerGivesUpTheOutputAfterAStopAndWakesNoLouder) {
    expectStoppedServerGivenUpAndWokenNoLouder();
}

void PulseAudioOutput::expectStoppedServerGivenUpAndWokenNoLouder() {
    ASSERT_TRUE(tone("index3")) << "the tone files were not generated";
    testsupport::AppLogCapture log;
    std::string error;
    auto engine = platform::openPulseAudioEngine(2000ms, error);
    ASSERT_TRUE(engine) << error;
    auto* rendered = dynamic_cast<platform::RenderedAudioEngine*>(engine.get());
    ASSERT_NE(rendered, nullptr);
    MRSoundPlayer player(*engine, tone);

    // The level heard, from the sink's monitor.
    const auto heardLevel = [&](const std::string& name) -> std::optional<double> {
        const std::string file = server_.dir().sub(name);
        Recording recording(file);
        std::optional<ChildProcess> parec;
        if (testsupport::recordMonitor(parec, server_, file) != "") return std::nullopt;
        player.playIndex9Sound(3, 70, MRSoundPlayerPan::Left);
        if (!pollUntil(
                [&] {
                    return recording.update() > 0 && recording.onset() &&
                           recording.frames() > *recording.onset() + 2048 + 8192;
                },
                5000ms)) {
            return std::nullopt;
        }
        return level(recording, wholeBlocks(recording, *recording.onset() + 2048, 8), 0);
    };
    const std::optional<double> before = heardLevel("before.raw");
    ASSERT_TRUE(before && *before > 0) << "no tone reached the sink";

    server_.pause();
    PrivatePulseServer::WakeOnExit wake{server_};
    // The tone is stopped once the server has slept longer than the second of sound it holds:
    // the frame heard then stands where the writes ended, with nothing after it to hear.
    std::this_thread::sleep_for(1500ms);
    player.stopIfPlaying();
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(pollUntil(
        [&] {
            rendered->closeOutputIfIdle();
            return !rendered->outputOpen();
        },
        4000ms))
        << "the output stays open on a server that does not answer";
    RecordProperty("closed_after_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - stopped)
                                        .count()));

    // Given up once the check of it goes unanswered for the server's timeout (2 s here).
    EXPECT_TRUE(pollUntil(
        [&] { return log.count("Sound server not answering: the tone output reconnects") == 1; },
        4000ms))
        << "the sleeping server is not given up";

    // Another client raises the sink; the request waits in the sleeping server's socket.
    ChildProcess raise(
        {"pactl", "set-sink-volume", kSink, "150%"},
        ChildProcess::Environment{{"PULSE_SERVER", server_.address()}, {"LC_ALL", "C"}},
        testsupport::desktopSessionVariables(), server_.dir().sub("raise.out"),
        server_.dir().sub("raise.log"));
    ASSERT_TRUE(raise.started());
    server_.resume();
    ASSERT_TRUE(pollUntil([&] { return !raise.running(); }, 5000ms)) << "the raise never landed";
    ASSERT_GT(readSink().left, kNorm) << readSink().text;

    const std::optional<double> after = heardLevel("after.raw");
    ASSERT_TRUE(after && *after > 0) << "the next tone never reached the sink\n"
                                     << pactl("list sink-inputs");
    const double louderDb = 20 * std::log10(*after / *before);
    RecordProperty("after_wake_db_x10", static_cast<int>(std::lround(10 * louderDb)));
    EXPECT_LE(louderDb, 0.5) << "the tone after the wake, against the level heard before";
    EXPECT_TRUE(pollUntil(
        [&] { return log.count("Sound server back: the tone output plays again") == 1; }, 2000ms));
    player.stopIfPlaying();
}

// The output tap (meters, latency measurement) is handed what the listener hears: each frame
// once, in order, on the output's own thread, and never sooner than it is played, even while
// changes make the output write again what it had written ahead.
TEST_F(PulseAudioOutput, TapSeesEachHeardFrameOnceOnTheAudioThread) {
    ASSERT_TRUE(tone("index2")) << "the tone files were not generated";
    // What the tap writes to is declared before the engine, so that it outlives the output's
    // thread, which taps until the engine goes.
    struct Tapped {
        std::mutex mutex;
        std::vector<float> samples;
        bool onCaller = false;
    } tapped;
    const auto caller = std::this_thread::get_id();
    std::string error;
    auto engine = platform::openPulseAudioEngine(2000ms, error);
    ASSERT_TRUE(engine) << error;
    engine->setOutputTap([&](const float* samples, int frames) {
        std::lock_guard lock(tapped.mutex);
        tapped.onCaller = tapped.onCaller || std::this_thread::get_id() == caller;
        tapped.samples.insert(tapped.samples.end(), samples, samples + 2 * frames);
    });
    auto tappedFrames = [&] {
        std::lock_guard lock(tapped.mutex);
        return tapped.samples.size() / 2;
    };
    MRSoundPlayer player(*engine, tone);
    const auto started = std::chrono::steady_clock::now();
    // Changes every 30 ms for a second and a half, each one written again over what the
    // server holds; the tap never runs ahead of the time played.
    PlayerScript script(player);
    script.play(2, 60, MRSoundPlayerPan::Left);
    size_t ahead = 0;
    for (int i = 0; i < 50; ++i) {
        script.level(i % 2 == 0 ? 70 : 50);
        std::this_thread::sleep_for(30ms);
        // What was tapped is read before the clock: this thread held up in between (a loaded
        // machine, a sanitizer) only makes the time played longer, never the tap look early.
        const size_t tappedNow = tappedFrames();
        const auto played = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - started);
        const auto playedFrames = static_cast<size_t>(played.count() * 44100 / 1000000);
        ahead = std::max(ahead, tappedNow > playedFrames ? tappedNow - playedFrames : 0);
    }
    ASSERT_TRUE(pollUntil([&] { return tappedFrames() > 44100; }, 5000ms))
        << "the tap saw " << tappedFrames() << " frames";
    player.stopIfPlaying();
    std::lock_guard lock(tapped.mutex);
    EXPECT_FALSE(tapped.onCaller) << "the tap runs on the output's thread";
    EXPECT_EQ(ahead, 0u) << "frames tapped before they could be heard";
    // Each frame once and in order: the tapped sound runs on without a seam. (A glide that turns
    // back mid-ramp bends up to twice as sharply as one from silence, hence the factor.)
    const size_t frames = tapped.samples.size() / 2;
    const double bound =
        4 * rampedOnOffThirdDifference({2}, MRSoundPlayer::index9Volume(2, 70)) + 16;
    EXPECT_LE(maxThirdDifference(tapped.samples, 0, frames), bound);
}

}  // namespace
