// A change of output while a tone plays, against a real PulseAudio with two null sinks: the
// second sink, fresh at the server's 100 %, must take the level the user heard on the first (the
// application's 50 %, or what the desktop made of it since), never play the tone louder, not
// even for the few milliseconds before it is levelled. The same for a server restarted without
// its device memory (the server here loads no restore module): its sink comes back at 100 %.
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/app/audio/AudioEngine.h"
#include "platform/app/audio/AudioMixer.h"
#include "platform/app/audio/AudioRenderer.h"
#include "platform/app/audio/ChoosingAudioEngine.h"
#include "platform/app/audio/OutputSilentNotice.h"
#include "platform/app/audio/RenderedAudioEngine.h"
#include "platform/app/audio/SystemVolume.h"
#include "signals/MRSoundPlayer.h"
#include "tests/support/AppLogCapture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PollUntil.h"
#include "tests/support/PrivatePulseServer.h"
#include "tests/support/SkipPolicy.h"

namespace {

using namespace std::chrono_literals;
using testsupport::onPath;
using testsupport::pactl;
using testsupport::pollUntil;
using testsupport::PrivatePulseServer;
using testsupport::Recording;
using testsupport::ScopedEnv;

constexpr const char* kFirst = PrivatePulseServer::kSink;
constexpr char kSecond[] = "orvane_second";
constexpr char kChangeLine[] = "System volume: the output changed from";
constexpr long kRate = 44100;

long sinkPercent(const std::string& sink) {
    return testsupport::sinkVolumePercent(sink);
}

// The index of the only playback stream and the sink it plays on, or nothing.
std::optional<std::pair<std::string, std::string>> onlyStream() {
    std::istringstream lines(pactl("list short sink-inputs"));
    std::string index, sink;
    if (!(lines >> index >> sink)) return std::nullopt;
    return std::pair{index, sink};
}

std::string sinkIndex(const std::string& name) {
    std::istringstream lines(pactl("list short sinks"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string index, sinkName;
        if (fields >> index >> sinkName && sinkName == name) return index;
    }
    return "?";
}

// The recordings in 5 ms windows, both channels: what a burst too short for a level meter
// shows in. A window of a buffer the loaded machine failed to deliver is quieter, never louder.
constexpr size_t kWindow = kRate / 200;
// A whole loop of a band's tone file (about 2.6 s): its loudest window is in any span this long.
constexpr size_t kLoop = 98 * 1152;
// The ramp a tone starts with, and some: left out of the level it plays at.
constexpr size_t kAfterStart = 4096;

// Where the loudest window is looked for, windows start this far apart (an eighth of one): on a
// grid of whole windows, a peak split between two reads up to about 1 dB quieter than one
// centred in a window, so the same loop heard twice would compare louder or quieter by where
// the grid fell.
constexpr size_t kSlide = kWindow / 8;

std::vector<double> windowLevels(const Recording& r, size_t from, size_t to,
                                 size_t step = kWindow) {
    std::vector<double> levels;
    for (size_t w = from; w + kWindow <= std::min(to, r.frames()); w += step) {
        double sum = 0;
        for (size_t i = w; i < w + kWindow; ++i) {
            sum += std::pow(r.sample(i, 0), 2) + std::pow(r.sample(i, 1), 2);
        }
        levels.push_back(std::sqrt(sum / kWindow));
    }
    return levels;
}

double loudestWindow(const Recording& r, size_t from, size_t to) {
    const auto levels = windowLevels(r, from, to, kSlide);
    return levels.empty() ? 0 : *std::max_element(levels.begin(), levels.end());
}

double typicalWindow(const Recording& r, size_t from, size_t to) {
    auto levels = windowLevels(r, from, to);
    if (levels.empty()) return 0;
    std::nth_element(levels.begin(),
                     levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
    return levels[levels.size() / 2];
}

// One channel's level in windows of `window` frames.
std::vector<double> channelLevels(const Recording& r, size_t from, size_t to, int channel,
                                  size_t window, size_t step = 0) {
    std::vector<double> levels;
    for (size_t w = from; w + window <= std::min(to, r.frames()); w += step != 0 ? step : window) {
        double sum = 0;
        for (size_t i = w; i < w + window; ++i) sum += std::pow(r.sample(i, channel), 2);
        levels.push_back(std::sqrt(sum / static_cast<double>(window)));
    }
    return levels;
}

double loudestOf(const std::vector<double>& levels) {
    return levels.empty() ? 0 : *std::max_element(levels.begin(), levels.end());
}

// One channel's loudest 5 ms window, as loudestWindow() finds it.
double loudestChannelWindow(const Recording& r, size_t from, size_t to, int channel) {
    return loudestOf(channelLevels(r, from, to, channel, kWindow, kSlide));
}

double dB(double ratio) {
    return 20 * std::log10(ratio);
}

// Whether a stream of ours is on the server and playing (not corked).
bool ourStreamPlays() {
    const std::string text = pactl("list sink-inputs");
    for (size_t at = text.find("Sink Input #"); at != std::string::npos;) {
        const size_t next = text.find("Sink Input #", at + 1);
        const std::string block = text.substr(at, next == std::string::npos ? next : next - at);
        if (block.find("application.name = \"Orvane\"") != std::string::npos &&
            block.find("Corked: no") != std::string::npos) {
            return true;
        }
        at = next;
    }
    return false;
}

struct Change {
    const char* name;
    const char* desktopFirst;  // what the desktop does to the first sink before the change
    long expectedPercent;
};

void PrintTo(const Change& change, std::ostream* out) {
    *out << change.name;
}

// Another client of the server, answering the server's events on libpulse's thread (no load on
// the machine puts its answer late, as a pactl poll could be), once start() has subscribed it to
// the facilities given.
class EventDrivenClient {
public:
    EventDrivenClient(const std::string& server, const char* name) {
        loop_ = pa_threaded_mainloop_new();
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), name);
        pa_context_set_state_callback(context_, &EventDrivenClient::stateChanged, this);
        pa_context_set_subscribe_callback(context_, &EventDrivenClient::changed, this);
        pa_threaded_mainloop_lock(loop_);
        pa_threaded_mainloop_start(loop_);
        if (pa_context_connect(context_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0) {
            for (auto state = pa_context_get_state(context_);
                 state != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state);
                 state = pa_context_get_state(context_))
                pa_threaded_mainloop_wait(loop_);
        }
        pa_threaded_mainloop_unlock(loop_);
    }
    virtual ~EventDrivenClient() {
        stop();
        pa_context_unref(context_);
        pa_threaded_mainloop_free(loop_);
    }
    EventDrivenClient(const EventDrivenClient&) = delete;
    EventDrivenClient& operator=(const EventDrivenClient&) = delete;

    bool ready() const { return ready_; }

protected:
    // Subscribes (and runs `first` on the client thread), once the derived object is whole.
    void start(pa_subscription_mask_t mask, const std::function<void(pa_context*)>& first) {
        pa_threaded_mainloop_lock(loop_);
        if (pa_context_get_state(context_) == PA_CONTEXT_READY) {
            pa_operation_unref(pa_context_subscribe(context_, mask, nullptr, nullptr));
            first(context_);
            ready_ = true;
        }
        pa_threaded_mainloop_unlock(loop_);
    }
    // No event comes after it: a derived client's destructor calls it before its own members go.
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        pa_threaded_mainloop_lock(loop_);
        pa_context_disconnect(context_);
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
    }
    virtual void onEvent(pa_context* context, pa_subscription_event_type_t event,
                         uint32_t index) = 0;
    pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }

private:
    static void stateChanged(pa_context*, void* self) {
        pa_threaded_mainloop_signal(static_cast<EventDrivenClient*>(self)->loop_, 0);
    }
    static void changed(pa_context* context, pa_subscription_event_type_t event, uint32_t index,
                        void* self) {
        static_cast<EventDrivenClient*>(self)->onEvent(context, event, index);
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool ready_ = false;
    bool stopped_ = false;
};

// Another client of the server that raises a sink to 100 % once, the moment the sink reads a
// given level, as a server restoring a saved volume does; or, given kEveryTime, whenever it reads
// less, as a broken mixer applet would. It answers the server's own change event, so no load on
// the machine puts its raise late (a pactl poll could land it after the keeper's hold, where it
// would count as the person's own change).
class RaiseOnReading : public EventDrivenClient {
public:
    static constexpr long kEveryTime = -1;
    RaiseOnReading(const std::string& server, const std::string& sink, long percent)
        : EventDrivenClient(server, "orvane-test-raiser"), sink_(sink), percent_(percent) {
        start(PA_SUBSCRIPTION_MASK_SINK, [this](pa_context* context) {
            pa_operation_unref(pa_context_get_sink_info_by_name(context, sink_.c_str(),
                                                                &RaiseOnReading::read, this));
        });
    }
    ~RaiseOnReading() override { stop(); }
    RaiseOnReading(const RaiseOnReading&) = delete;
    RaiseOnReading& operator=(const RaiseOnReading&) = delete;

    bool raised() const { return raised_.load(); }

private:
    void onEvent(pa_context* context, pa_subscription_event_type_t, uint32_t index) override {
        pa_operation_unref(
            pa_context_get_sink_info_by_index(context, index, &RaiseOnReading::read, this));
    }
    static void read(pa_context* context, const pa_sink_info* info, int eol, void* opaque) {
        auto* self = static_cast<RaiseOnReading*>(opaque);
        const bool once = self->percent_ != kEveryTime;
        if (eol != 0 || info == nullptr || self->sink_ != info->name || (once && self->raised_))
            return;
        const long percent =
            std::lround(100.0 * pa_cvolume_min(&info->volume) / double(PA_VOLUME_NORM));
        if (once ? std::lround(100.0 * pa_cvolume_max(&info->volume) / double(PA_VOLUME_NORM)) !=
                       self->percent_
                 : percent >= 100)
            return;
        pa_cvolume full;
        pa_cvolume_set(&full, info->volume.channels, PA_VOLUME_NORM);
        pa_operation_unref(
            pa_context_set_sink_volume_by_index(context, info->index, &full, nullptr, nullptr));
        self->raised_ = true;
    }

    const std::string sink_;
    const long percent_;
    std::atomic<bool> raised_{false};
};

// The person moving the application's own volume (the desktop's per-application slider) on the
// stream a move leaves behind: the moment another stream appears, the stream numbered `first`
// (falling on the old output for a few hundred milliseconds) is set at `percent`. Whether the
// server took it there (the stream was still there) once it answered.
class SetOnTheStreamLeftBehind : public EventDrivenClient {
public:
    SetOnTheStreamLeftBehind(const std::string& server, std::uint32_t first, long percent)
        : EventDrivenClient(server, "orvane-test-slider"), first_(first), percent_(percent) {
        start(PA_SUBSCRIPTION_MASK_SINK_INPUT, [](pa_context*) {});
    }
    ~SetOnTheStreamLeftBehind() override { stop(); }
    SetOnTheStreamLeftBehind(const SetOnTheStreamLeftBehind&) = delete;
    SetOnTheStreamLeftBehind& operator=(const SetOnTheStreamLeftBehind&) = delete;

    std::optional<bool> taken() const {
        const int answer = answer_.load();
        if (answer < 0) return std::nullopt;
        return answer == 1;
    }

private:
    void onEvent(pa_context* context, pa_subscription_event_type_t event, uint32_t index) override {
        if ((event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_NEW ||
            index == first_ || sent_) {
            return;
        }
        sent_ = true;
        pa_cvolume volume;
        pa_cvolume_set(&volume, 2, static_cast<pa_volume_t>(PA_VOLUME_NORM * percent_ / 100));
        pa_operation_unref(pa_context_set_sink_input_volume(
            context, first_, &volume,
            [](pa_context*, int success, void* self) {
                static_cast<SetOnTheStreamLeftBehind*>(self)->answer_ = success != 0 ? 1 : 0;
            },
            this));
    }

    const std::uint32_t first_;
    const long percent_;
    bool sent_ = false;  // the client thread's
    std::atomic<int> answer_{-1};
};

// Another client that brings the first stream made after it to 0 on every channel, and back to
// 100 % `zeroFor` after the server took the 0: what PipeWire reports of a stream just made before
// its own volume, for a few milliseconds there, made long enough here that the application reads
// the 0 whatever the machine's load, and short of the 300 ms a 0 must hold to be the person's.
class ZeroAsItOpens : public EventDrivenClient {
public:
    ZeroAsItOpens(const std::string& server, std::chrono::milliseconds zeroFor)
        : EventDrivenClient(server, "orvane-test-zero"), zeroFor_(zeroFor) {
        start(PA_SUBSCRIPTION_MASK_SINK_INPUT, [](pa_context*) {});
    }
    ~ZeroAsItOpens() override {
        stop();
        if (timer_ != nullptr) api()->time_free(timer_);
    }
    ZeroAsItOpens(const ZeroAsItOpens&) = delete;
    ZeroAsItOpens& operator=(const ZeroAsItOpens&) = delete;

    // The stream is back at 100 %.
    bool restored() const { return restored_.load(); }

private:
    void onEvent(pa_context* context, pa_subscription_event_type_t event, uint32_t index) override {
        if ((event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_NEW || stream_) {
            return;
        }
        stream_ = index;
        pa_cvolume zero;
        pa_cvolume_set(&zero, 2, PA_VOLUME_MUTED);
        pa_operation_unref(pa_context_set_sink_input_volume(
            context, index, &zero,
            [](pa_context* c, int, void* data) {
                auto* self = static_cast<ZeroAsItOpens*>(data);
                self->context_ = c;
                const timeval when = afterNow(self->zeroFor_);
                self->timer_ = self->api()->time_new(
                    self->api(), &when,
                    [](pa_mainloop_api*, pa_time_event*, const timeval*, void* me) {
                        auto* back = static_cast<ZeroAsItOpens*>(me);
                        pa_cvolume full;
                        pa_cvolume_set(&full, 2, PA_VOLUME_NORM);
                        pa_operation_unref(pa_context_set_sink_input_volume(
                            back->context_, *back->stream_, &full,
                            [](pa_context*, int success, void* again) {
                                static_cast<ZeroAsItOpens*>(again)->restored_ = success != 0;
                            },
                            back));
                    },
                    self);
            },
            this));
    }

    static timeval afterNow(std::chrono::milliseconds delay) {
        timeval when{};
        pa_gettimeofday(&when);
        pa_timeval_add(&when, static_cast<pa_usec_t>(std::chrono::microseconds(delay).count()));
        return when;
    }

    const std::chrono::milliseconds zeroFor_;
    // The client thread's.
    std::optional<std::uint32_t> stream_;
    pa_context* context_ = nullptr;
    pa_time_event* timer_ = nullptr;
    std::atomic<bool> restored_{false};
};

// A sink's monitor recorded into the server's folder from construction on; the recorder ends
// before what it wrote is dropped. `error` says why no recording started.
struct MonitoredSink : Recording {
    MonitoredSink(const PrivatePulseServer& server, const std::string& sink)
        : Recording(server.dir().sub(sink + ".raw")),
          error(testsupport::recordMonitor(parec, server, server.dir().sub(sink + ".raw"), sink)) {}
    std::optional<testsupport::ChildProcess> parec;
    std::string error;
};

class PulseAudioLevelKept : public ::testing::Test {
protected:
    void SetUp() override {
        if (!onPath("pulseaudio"))
            ORVANE_SKIP_UNLESS_PROVIDED() << "the pulseaudio server is not installed";
        ASSERT_TRUE(onPath("pactl")) << "pulseaudio-utils is not installed";
        ASSERT_EQ(server_.start(), "");
        serverEnv_.emplace("PULSE_SERVER", server_.address());
        pactl(std::string("load-module module-null-sink rate=44100 channels=2 sink_name=") +
              kSecond);
        ASSERT_EQ(sinkPercent(kSecond), 100) << pactl("list short sinks");
    }

    // The system volume at half and band 5 sounding on the first sink: where a move starts.
    struct Playing {
        std::unique_ptr<platform::AudioMixer> mixer = platform::makeSystemAudioMixer();
        platform::SystemVolume volume{*mixer};
        std::unique_ptr<platform::AudioEngine> engine;
        std::optional<MRSoundPlayer> player;
    };
    void playOnFirstSink(Playing& playing) {
        ASSERT_TRUE(MRSoundPlayer::bundleTone("index5")) << "the tone files were not generated";
        ASSERT_TRUE(playing.volume.setSystemVolume(0.5f));
        std::string error;
        playing.engine = platform::openPulseAudioEngine(2000ms, error);
        ASSERT_TRUE(playing.engine) << error;
        playing.player.emplace(*playing.engine, &MRSoundPlayer::bundleTone);
        playing.player->playIndex9Sound(5, 70, MRSoundPlayerPan::Left);
        const std::string first = sinkIndex(kFirst);
        ASSERT_TRUE(
            pollUntil([&] { return onlyStream() && onlyStream()->second == first; }, 5000ms))
            << pactl("list short sink-inputs");
    }

    PrivatePulseServer server_;
    std::optional<ScopedEnv> serverEnv_;
};

class PulseAudioOutputChange : public PulseAudioLevelKept,
                               public ::testing::WithParamInterface<Change> {};

TEST_P(PulseAudioOutputChange, NewOutputTakesTheLevelHeardBefore) {
    const Change& change = GetParam();
    testsupport::AppLogCapture log;
    Playing playing;
    ASSERT_NO_FATAL_FAILURE(playOnFirstSink(playing));

    if (change.desktopFirst != nullptr) {
        pactl(std::string("set-sink-volume ") + kFirst + " " + change.desktopFirst);
    }
    pactl(std::string("set-default-sink ") + kSecond);
    const std::string second = sinkIndex(kSecond);
    EXPECT_TRUE(pollUntil([&] { return onlyStream() && onlyStream()->second == second; }, 5000ms))
        << "the tone follows the output\n"
        << pactl("list short sink-inputs");
    EXPECT_TRUE(pollUntil([&] { return sinkPercent(kSecond) == change.expectedPercent; }, 5000ms))
        << pactl("get-sink-volume " + std::string(kSecond));
    playing.player->stopIfPlaying();

    EXPECT_EQ(sinkPercent(kFirst), change.expectedPercent) << "the first sink is left as it was";
    // The tone output levels the sink before it plays there; the system volume leaves the change
    // of output to it, a second levelling being a step under the tone.
    EXPECT_EQ(log.count(std::string("Tone output: ") + kSecond + " set at " +
                        std::to_string(change.expectedPercent) +
                        " % as heard before the tone plays on it"),
              1u);
    EXPECT_EQ(log.count(kChangeLine), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, PulseAudioOutputChange,
    ::testing::Values(Change{"DefaultSinkChanges", nullptr, 50},
                      // The user turned the first sink down after the application set it: the
                      // quieter level is the one heard, and the one kept.
                      Change{"DesktopTurnedItDownFirst", "30%", 30}),
    [](const ::testing::TestParamInfo<Change>& param) { return std::string(param.param.name); });

TEST_F(PulseAudioLevelKept, RestartedServerGetsTheLevelHeardBeforeBack) {
    testsupport::AppLogCapture log;
    auto mixer = platform::makeSystemAudioMixer();
    platform::SystemVolume volume(*mixer);
    ASSERT_TRUE(volume.setSystemVolume(0.5f));
    ASSERT_EQ(sinkPercent(kFirst), 50);

    // The same socket, a new server: its sink starts again at 100 %.
    server_.stop();
    ASSERT_EQ(server_.start(), "");
    EXPECT_TRUE(pollUntil([&] { return sinkPercent(kFirst) == 50; }, 15000ms))
        << pactl(std::string("get-sink-volume ") + kFirst);
    EXPECT_TRUE(pollUntil(
        [&] {
            return log.count(std::string("System volume: ") + kFirst +
                             " set at 50 % as before the sound server went away") == 1;
        },
        2000ms));
}

// The clients of ours the server has: one connection carries the tone and the system volume.
size_t ourClients() {
    const std::string text = pactl("list clients");
    size_t count = 0;
    for (size_t at = text.find("application.name = \"Orvane\""); at != std::string::npos;
         at = text.find("application.name = \"Orvane\"", at + 1)) {
        ++count;
    }
    return count;
}

// The tone output and the system volume keep one level heard on one connection: the server sees
// one client of ours, whatever both do, so no two keepers can act on it at once.
TEST_F(PulseAudioLevelKept, ToneAndSystemVolumeStandOnOneConnection) {
    Playing playing;
    ASSERT_NO_FATAL_FAILURE(playOnFirstSink(playing));
    ASSERT_TRUE(playing.volume.setSystemVolume(0.4f));
    EXPECT_EQ(sinkPercent(kFirst), 40);
    EXPECT_EQ(ourClients(), 1u) << pactl("list clients");
    playing.player->stopIfPlaying();
}

// The system volume set, a tone output made and resting (no tone since): the server restarts
// without its device memory. The level heard comes back on its sink all the same, though the
// tone output does not reconnect at rest: the one connection is kept for the level.
TEST_F(PulseAudioLevelKept, RestartedServerAtRestGetsTheLevelBackWhileAToneOutputExists) {
    auto mixer = platform::makeSystemAudioMixer();
    platform::SystemVolume volume(*mixer);
    ASSERT_TRUE(volume.setSystemVolume(0.5f));
    std::string error;
    auto engine = platform::openPulseAudioEngine(2000ms, error);
    ASSERT_TRUE(engine) << error;
    ASSERT_EQ(sinkPercent(kFirst), 50);

    server_.stop();
    ASSERT_EQ(server_.start(), "");
    EXPECT_TRUE(pollUntil([&] { return sinkPercent(kFirst) == 50; }, 15000ms))
        << pactl(std::string("get-sink-volume ") + kFirst);
}

// pavucontrol moving the tone's stream alone: the server would play what was written ahead on
// the other sink at that sink's level before anything could level it, so the stream may not be
// moved. The tone stays where it is heard and the other sink is left as it is; the output chosen
// in the desktop's sound settings (the default sink) is the one the tone follows.
TEST_F(PulseAudioLevelKept, ToneStreamMovedByHandStaysWhereItIsHeard) {
    Playing playing;
    ASSERT_NO_FATAL_FAILURE(playOnFirstSink(playing));
    const std::string first = sinkIndex(kFirst);

    const std::string answer = pactl("move-sink-input " + onlyStream()->first + " " + kSecond);
    EXPECT_NE(answer.find("Failure"), std::string::npos) << answer;
    EXPECT_EQ(onlyStream()->second, first) << pactl("list short sink-inputs");
    EXPECT_EQ(sinkPercent(kFirst), 50);
    EXPECT_EQ(sinkPercent(kSecond), 100);
    playing.player->stopIfPlaying();
}

TEST_F(PulseAudioLevelKept, DefaultSinkChangeIsNeverHeardLouderOnTheNewSink) {
    ASSERT_TRUE(MRSoundPlayer::bundleTone("index5")) << "the tone files were not generated";
    auto mixer = platform::makeSystemAudioMixer();
    platform::SystemVolume volume(*mixer);
    ASSERT_TRUE(volume.setSystemVolume(0.5f));
    ASSERT_EQ(sinkPercent(kFirst), 50);
    MonitoredSink first(server_, kFirst);
    MonitoredSink second(server_, kSecond);
    ASSERT_EQ(first.error, "");
    ASSERT_EQ(second.error, "");

    std::string error;
    auto engine = platform::openPulseAudioEngine(2000ms, error);
    ASSERT_TRUE(engine) << error;
    MRSoundPlayer player(*engine, &MRSoundPlayer::bundleTone);
    player.playIndex9Sound(5, 70, MRSoundPlayerPan::Left);
    // A whole loop of the band as heard on the first sink.
    size_t from = 0;
    ASSERT_TRUE(pollUntil(
        [&] {
            first.update();
            if (first.onset()) from = *first.onset() + kAfterStart;
            return first.onset() && first.frames() >= from + kLoop;
        },
        10000ms))
        << "no tone reached the first sink";
    const size_t to = first.update();
    const double loudestBefore = loudestWindow(first, from, to);
    const double typicalBefore = typicalWindow(first, from, to);
    ASSERT_GT(loudestBefore, 0);

    const size_t secondFrom = second.update();
    pactl(std::string("set-default-sink ") + kSecond);
    size_t onset = 0;
    ASSERT_TRUE(pollUntil(
        [&] {
            second.update();
            if (second.onset(secondFrom)) onset = *second.onset(secondFrom);
            return second.onset(secondFrom) && second.frames() >= onset + kRate;
        },
        10000ms))
        << "the tone is not heard on the new output\n"
        << pactl("list sink-inputs");
    player.stopIfPlaying();

    // The band's beating puts its loudest window a little differently in each 5 ms grid: 1 dB
    // covers that, against the 18 dB a fresh sink plays over the half-way heard.
    const double worst = dB(loudestWindow(second, secondFrom, onset + kRate) / loudestBefore);
    RecordProperty("worst_window_db_x10", static_cast<int>(std::lround(worst * 10)));
    EXPECT_LE(worst, 1.0) << "a 5 ms window on the new output " << worst
                          << " dB over the loudest heard before";
    EXPECT_NEAR(dB(typicalWindow(second, onset + kAfterStart, onset + kRate) / typicalBefore), 0,
                1.5)
        << "heard again at the level heard before";
    EXPECT_EQ(sinkPercent(kSecond), 50);
}

TEST_F(PulseAudioLevelKept, RestartedServerNeverPlaysTheToneAboveTheLevelHeardBefore) {
    ASSERT_TRUE(MRSoundPlayer::bundleTone("index3")) << "the tone files were not generated";
    testsupport::AppLogCapture log;
    // The user's own half-way, the application never having set the system volume: nothing but
    // the tone output itself keeps the level (the system volume's keeper, when there is one,
    // comes back on a schedule of its own, often after the tone).
    pactl(std::string("set-sink-volume ") + kFirst + " 50%");
    std::string error;
    auto engine = platform::openPulseAudioEngine(2000ms, error);
    ASSERT_TRUE(engine) << error;
    MRSoundPlayer player(*engine, &MRSoundPlayer::bundleTone);

    double loudestBefore = 0;
    {
        Recording before(server_.dir().sub("before.raw"));
        std::optional<testsupport::ChildProcess> parec;
        ASSERT_EQ(testsupport::recordMonitor(parec, server_, server_.dir().sub("before.raw")), "");
        player.playIndex9Sound(3, 70, MRSoundPlayerPan::Left);
        size_t from = 0;
        ASSERT_TRUE(pollUntil(
            [&] {
                before.update();
                if (before.onset()) from = *before.onset() + kAfterStart;
                return before.onset() && before.frames() >= from + kLoop;
            },
            10000ms))
            << "no tone reached the sink";
        loudestBefore = loudestWindow(before, from, before.frames());
        ASSERT_GT(loudestBefore, 0);
    }

    ASSERT_TRUE(server_.kill());
    ASSERT_TRUE(pollUntil(
        [&] { return log.count("Sound server lost: the tone output reconnects") == 1; }, 5000ms));
    // The same socket, a new server without the old one's memory: its sink is back at 100 %.
    ASSERT_EQ(server_.start(), "");
    const auto answered = std::chrono::steady_clock::now();
    Recording after(server_.dir().sub("after.raw"));
    std::optional<testsupport::ChildProcess> parec;
    ASSERT_EQ(testsupport::recordMonitor(parec, server_, server_.dir().sub("after.raw")), "");

    // Watched from the server's answer until the tone has sounded again for a second and a half:
    // whenever our stream plays, the sink is at no more than the level heard before. The stream
    // is read before the sink, and the sink only comes down, so a stream seen playing on a sink
    // read louder a moment later played on a louder sink.
    int playing = 0;
    int louder = 0;
    std::chrono::steady_clock::duration firstLouder{};
    std::chrono::steady_clock::duration lastLouder{};
    size_t onset = 0;
    const bool back = pollUntil(
        [&] {
            if (ourStreamPlays()) {
                ++playing;
                const long percent = sinkPercent(kFirst);
                if (percent > 50) {
                    const auto at = std::chrono::steady_clock::now() - answered;
                    if (louder++ == 0) firstLouder = at;
                    lastLouder = at;
                }
            }
            after.update();
            if (after.onset()) onset = *after.onset();
            return after.onset() && after.frames() >= onset + kRate * 3 / 2;
        },
        15000ms);
    player.stopIfPlaying();
    ASSERT_TRUE(back) << "the tone never came back\n" << pactl("list sink-inputs");
    EXPECT_GT(playing, 0) << "our stream was seen playing";
    const auto ms = [](std::chrono::steady_clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    RecordProperty("louder_from_ms", static_cast<int>(ms(firstLouder)));
    RecordProperty("louder_to_ms", static_cast<int>(ms(lastLouder)));
    EXPECT_EQ(louder, 0) << "the tone played on the sink above the level heard before from "
                         << ms(firstLouder) << " ms to " << ms(lastLouder)
                         << " ms after the server answered";
    const double worst = dB(loudestWindow(after, onset, onset + kRate * 3 / 2) / loudestBefore);
    RecordProperty("worst_window_db_x10", static_cast<int>(std::lround(worst * 10)));
    EXPECT_LE(worst, 1.0) << "a 5 ms window after the return " << worst
                          << " dB over the loudest heard before";
}

// Records the second sink's monitor from before the default output moves to it, with the tone
// sounding on the first sink, until a span of `seconds` after the tone's onset there. Answers
// the onset, or nothing when the tone never came.
std::optional<size_t> recordTheMove(Recording& second, const std::string& kSecondSink,
                                    double seconds, size_t& secondFrom) {
    secondFrom = second.update();
    pactl("set-default-sink " + kSecondSink);
    size_t onset = 0;
    const auto span = static_cast<size_t>(seconds * kRate);
    const bool heard = pollUntil(
        [&] {
            second.update();
            if (second.onset(secondFrom)) onset = *second.onset(secondFrom);
            return second.onset(secondFrom) && second.frames() >= onset + span;
        },
        15000ms);
    if (!heard) return std::nullopt;
    return onset;
}

// A whole loop of the tone on the first sink's recording, from after its rise.
std::optional<std::pair<size_t, size_t>> loopHeard(Recording& first) {
    size_t from = 0;
    if (!pollUntil(
            [&] {
                first.update();
                if (first.onset()) from = *first.onset() + kAfterStart;
                return first.onset() && first.frames() >= from + kLoop;
            },
            10000ms)) {
        return std::nullopt;
    }
    return std::pair{from, first.update()};
}

// Both sinks recorded and band 5 sounding in one ear on the first, through the tone output alone
// (no system volume), a whole loop of it heard there: where a move to the second starts.
struct HeardOnFirst {
    std::optional<MonitoredSink> first;
    std::optional<MonitoredSink> second;
    std::unique_ptr<platform::AudioEngine> engine;
    std::optional<MRSoundPlayer> player;
    std::pair<size_t, size_t> loop;
};

void playHeardOnFirst(PrivatePulseServer& server, HeardOnFirst& heard, MRSoundPlayerPan ear) {
    ASSERT_TRUE(MRSoundPlayer::bundleTone("index5")) << "the tone files were not generated";
    heard.first.emplace(server, kFirst);
    heard.second.emplace(server, kSecond);
    ASSERT_EQ(heard.first->error, "");
    ASSERT_EQ(heard.second->error, "");
    std::string error;
    heard.engine = platform::openPulseAudioEngine(2000ms, error);
    ASSERT_TRUE(heard.engine) << error;
    heard.player.emplace(*heard.engine, &MRSoundPlayer::bundleTone);
    heard.player->playIndex9Sound(5, 70, ear);
    const auto loop = loopHeard(*heard.first);
    ASSERT_TRUE(loop) << "no tone reached the first sink";
    heard.loop = *loop;
}

// A start after a rest on an output newly made the default opens the first stream there, with no
// reading of that sink's latency yet. The server mixes a new stream in where its sink has already
// rendered, so the first sound waits for a lead of silence that covers it: the sink's own latency
// as the server gives it, not the lead measured on the output before. Here the first sink renders
// 10 ms ahead and the second 300 ms (what their recordings ask for): on the old lead, a start on
// the second lost its whole rise (its first 2 ms at the tone's level). Each start there, from its
// first sample off silence, rises whole: its first 2 ms at least as far under the tone as a whole
// start's rise (the shortest a start makes, 10 ms), within what losing a quarter of a millisecond
// of it would add. Four moves there and back.
TEST_F(PulseAudioLevelKept, AStartOnANewlyChosenOutputThatRendersFurtherAheadRisesWhole) {
    using platform::AudioRenderer;
    ASSERT_TRUE(MRSoundPlayer::bundleTone("index5")) << "the tone files were not generated";
    Recording first(server_.dir().sub("first.raw"));
    Recording second(server_.dir().sub("second.raw"));
    std::optional<testsupport::ChildProcess> firstParec;
    std::optional<testsupport::ChildProcess> secondParec;
    ASSERT_EQ(
        testsupport::recordMonitor(firstParec, server_, server_.dir().sub("first.raw"), kFirst, 10),
        "");
    ASSERT_EQ(testsupport::recordMonitor(secondParec, server_, server_.dir().sub("second.raw"),
                                         kSecond, 300),
              "");
    // The default source named, so that it stays put when the default output moves.
    pactl(std::string("set-default-source ") + kFirst + ".monitor");
    std::string error;
    auto engine = platform::openPulseAudioEngine(2000ms, error);
    ASSERT_TRUE(engine) << error;
    auto* rendered = dynamic_cast<platform::RenderedAudioEngine*>(engine.get());
    ASSERT_NE(rendered, nullptr);
    MRSoundPlayer player(*engine, &MRSoundPlayer::bundleTone);

    constexpr size_t kFirstMs = kRate / 500;
    const auto riseDb = [](AudioRenderer::Frame lost) {
        double sum = 0;
        for (AudioRenderer::Frame t = lost; t < lost + static_cast<AudioRenderer::Frame>(kFirstMs);
             ++t) {
            const double gain = AudioRenderer::ramp(t, AudioRenderer::kStartRampFrames);
            sum += gain * gain;
        }
        return 10 * std::log10(sum / static_cast<double>(kFirstMs));
    };
    const double whole = riseDb(0);
    const double bound = riseDb(kRate / 4000);
    // A start on `sink`, heard until 0.3 s after its first sample; then stopped, and the output
    // closed at rest. Answers how far under the tone its first 2 ms are.
    const auto startOn = [&](Recording& heard, const char* sink) -> std::optional<double> {
        const size_t from = heard.update();
        player.playIndex9Sound(5, 70, MRSoundPlayerPan::Left);
        std::optional<size_t> sound;
        const bool got = pollUntil(
            [&] {
                heard.update();
                sound.reset();
                for (size_t i = from; i < heard.frames() && !sound; ++i) {
                    if (heard.sample(i, 0) != 0) sound = i;
                }
                return sound && heard.frames() > *sound + kRate * 3 / 10;
            },
            10000ms);
        player.stopIfPlaying();
        if (!got) {
            ADD_FAILURE() << "the tone was not heard on " << sink << "\n"
                          << pactl("list sink-inputs");
            return std::nullopt;
        }
        double start = 0;
        double tone = 0;
        for (size_t i = *sound; i < *sound + kFirstMs; ++i)
            start += std::pow(heard.sample(i, 0), 2);
        for (size_t i = *sound + kRate / 10; i < *sound + kRate * 3 / 10; ++i) {
            tone += std::pow(heard.sample(i, 0), 2);
        }
        if (!pollUntil([&] { return rendered->closeOutputIfIdle(); }, 3000ms)) {
            ADD_FAILURE() << "the output never closed after the tone on " << sink;
        }
        return 10 * std::log10(std::max(start / kFirstMs, 1e-6) / (tone / (kRate / 5)));
    };
    // Silence at the end of the recording, long enough that the tone before is over there.
    const auto fellSilent = [](Recording& heard) {
        return pollUntil(
            [&] {
                const size_t frames = heard.update();
                if (frames < kRate / 5) return false;
                for (size_t i = frames - kRate / 5; i < frames; ++i) {
                    if (heard.sample(i, 0) != 0) return false;
                }
                return true;
            },
            10000ms);
    };

    constexpr int kMoves = 4;
    std::string found;
    double loudest = -99;
    for (int move = 0; move < kMoves; ++move) {
        SCOPED_TRACE(move);
        // On the first sink, its latency measured by the stream there.
        pactl(std::string("set-default-sink ") + kFirst);
        ASSERT_TRUE(fellSilent(first));
        ASSERT_TRUE(startOn(first, kFirst));
        pactl(std::string("set-default-sink ") + kSecond);
        ASSERT_TRUE(fellSilent(second));
        const std::optional<double> under = startOn(second, kSecond);
        ASSERT_TRUE(under);
        loudest = std::max(loudest, *under);
        char figure[16];
        std::snprintf(figure, sizeof figure, " %.1f", *under);
        found += figure;
        EXPECT_LE(*under, bound) << "the first 2 ms on the second sink " << -*under
                                 << " dB under the tone, where a whole rise is " << -whole
                                 << " dB under it: the start of its rise was cut";
    }
    std::printf(
        "first 2 ms of each start on the newly chosen output, dB under the tone (a whole "
        "rise %.1f):%s\n",
        whole, found.c_str());
    RecordProperty("loudest_start_db_x10", static_cast<int>(std::lround(loudest * 10)));
}

// The user's balance on the first output, L 50 % / R 20 %, and a tone in the right ear: the
// second output, fresh at 100 % on both channels, takes the balance with the level, so the right
// ear hears the tone there no louder than before (the loudest channel alone would put the right
// ear at 50 %, +24 dB).
TEST_F(PulseAudioLevelKept, EachEarIsHeardNoLouderOnTheNewOutput) {
    pactl(std::string("set-sink-volume ") + kFirst + " 50% 20%");
    ASSERT_EQ(testsupport::sinkChannelPercents(kFirst), (std::vector<long>{50, 20}));
    HeardOnFirst heard;
    ASSERT_NO_FATAL_FAILURE(playHeardOnFirst(server_, heard, MRSoundPlayerPan::Right));
    MonitoredSink& second = *heard.second;
    const double rightBefore =
        loudestChannelWindow(*heard.first, heard.loop.first, heard.loop.second, 1);
    ASSERT_GT(rightBefore, 0);

    size_t secondFrom = 0;
    const auto onset = recordTheMove(second, kSecond, 1.0, secondFrom);
    heard.player->stopIfPlaying();
    ASSERT_TRUE(onset) << "the tone is not heard on the new output\n" << pactl("list sink-inputs");
    const double worst =
        dB(loudestChannelWindow(second, secondFrom, *onset + kRate, 1) / rightBefore);
    RecordProperty("right_ear_worst_window_db_x10", static_cast<int>(std::lround(worst * 10)));
    EXPECT_LE(worst, 1.0) << "the right ear hears a 5 ms window on the new output " << worst
                          << " dB over the loudest heard before";
    EXPECT_EQ(testsupport::sinkChannelPercents(kSecond), (std::vector<long>{50, 20}));
}

// A tone in one ear moved between an output with one channel and one with two: the server mixes
// the tone's two channels into the one, so the ear heard a one-ear tone there at half its
// amplitude. Each ear is heard no louder after the move, in either direction (a headset going
// from its call profile to its music profile, and back).
TEST_F(PulseAudioLevelKept, OneEarToneMovedBetweenMonoAndStereoOutputsIsNeverLouder) {
    constexpr char kMono[] = "orvane_mono";
    pactl(std::string("load-module module-null-sink rate=44100 channels=1 channel_map=mono "
                      "sink_name=") +
          kMono);
    ASSERT_EQ(sinkPercent(kMono), 100) << pactl("list short sinks");
    struct Move {
        const char* name;
        const char* from;
        const char* to;
    };
    const Move moves[] = {{"mono to stereo", kMono, kSecond}, {"stereo to mono", kSecond, kMono}};
    for (const Move& move : moves) {
        SCOPED_TRACE(move.name);
        // The application's system volume at half on the one left, the other fresh at the
        // server's 100 %.
        pactl(std::string("set-sink-volume ") + move.to + " 100%");
        pactl(std::string("set-default-sink ") + move.from);
        auto mixer = platform::makeSystemAudioMixer();
        platform::SystemVolume volume(*mixer);
        ASSERT_TRUE(volume.setSystemVolume(0.5f));
        ASSERT_EQ(sinkPercent(move.from), 50);
        MonitoredSink from(server_, move.from);
        MonitoredSink to(server_, move.to);
        ASSERT_EQ(from.error, "");
        ASSERT_EQ(to.error, "");
        std::string error;
        auto engine = platform::openPulseAudioEngine(2000ms, error);
        ASSERT_TRUE(engine) << error;
        MRSoundPlayer player(*engine, &MRSoundPlayer::bundleTone);
        player.playIndex9Sound(5, 70, MRSoundPlayerPan::Right);
        const auto loop = loopHeard(from);
        ASSERT_TRUE(loop) << "no tone reached " << move.from;
        // The recording of a mono output has its one channel on both.
        const double rightBefore = loudestChannelWindow(from, loop->first, loop->second, 1);
        ASSERT_GT(rightBefore, 0);
        size_t toFrom = 0;
        const auto onset = recordTheMove(to, move.to, 1.0, toFrom);
        player.stopIfPlaying();
        ASSERT_TRUE(onset) << "the tone is not heard on " << move.to << "\n"
                           << pactl("list sink-inputs");
        for (const int ear : {0, 1}) {
            const double worst =
                dB(loudestChannelWindow(to, toFrom, *onset + kRate, ear) / rightBefore);
            RecordProperty(std::string(move.from) + "_to_" + move.to +
                               (ear == 0 ? "_left" : "_right") + "_worst_window_db_x10",
                           static_cast<int>(std::lround(std::max(worst, -99.0) * 10)));
            EXPECT_LE(worst, 1.0) << (ear == 0 ? "the left" : "the right") << " ear hears a 5 ms "
                                  << "window on " << move.to << " " << worst
                                  << " dB over the loudest the right ear heard before";
        }
    }
}

// The system volume at half on the first output, the second quieter at 30 %: the second is
// brought up to the system volume's own setting before the tone sounds there, so the tone's level
// on it never steps, before or after the old stream has gone.
TEST_F(PulseAudioLevelKept, QuieterOutputIsNotRaisedUnderTheTone) {
    ASSERT_TRUE(MRSoundPlayer::bundleTone("index5")) << "the tone files were not generated";
    pactl(std::string("set-sink-volume ") + kSecond + " 30%");
    Playing playing;
    MonitoredSink second(server_, kSecond);
    ASSERT_EQ(second.error, "");
    ASSERT_NO_FATAL_FAILURE(playOnFirstSink(playing));

    size_t secondFrom = 0;
    const auto onset = recordTheMove(second, kSecond, 2.5, secondFrom);
    playing.player->stopIfPlaying();
    ASSERT_TRUE(onset) << "the tone is not heard on the new output\n" << pactl("list sink-inputs");
    // 50 ms spans of the left ear (the tone's), from the end of its fade-in on.
    const auto spans =
        channelLevels(second, *onset + kAfterStart, *onset + kRate * 5 / 2, 0, kRate / 20);
    ASSERT_FALSE(spans.empty());
    const double quietest = *std::min_element(spans.begin(), spans.end());
    ASSERT_GT(quietest, 0) << "the tone dropped out on the new output";
    const double spread = dB(loudestOf(spans) / quietest);
    RecordProperty("span_spread_db_x10", static_cast<int>(std::lround(spread * 10)));
    EXPECT_LE(spread, 3.0) << "two 50 ms spans of the tone on the new output " << spread
                           << " dB apart";
    EXPECT_EQ(sinkPercent(kSecond), 50) << "brought up to the system volume's setting";
}

// A second client (a server restoring a saved volume, a mixer applet) raises the new output back
// to 100 % the moment it reads the level heard: that is not the user's change, and the tone is
// never heard at it.
TEST_F(PulseAudioLevelKept, RaiseRightAfterTheLevellingIsTurnedDownBeforeTheToneSounds) {
    pactl(std::string("set-sink-volume ") + kFirst + " 50%");
    HeardOnFirst heard;
    ASSERT_NO_FATAL_FAILURE(playHeardOnFirst(server_, heard, MRSoundPlayerPan::Left));
    MonitoredSink& second = *heard.second;
    const double loudestBefore = loudestWindow(*heard.first, heard.loop.first, heard.loop.second);
    ASSERT_GT(loudestBefore, 0);

    RaiseOnReading other(server_.address(), kSecond, 50);
    ASSERT_TRUE(other.ready()) << "the second client did not connect";
    size_t secondFrom = 0;
    const auto onset = recordTheMove(second, kSecond, 1.0, secondFrom);
    heard.player->stopIfPlaying();
    ASSERT_TRUE(other.raised()) << "the second client never saw the level heard";
    ASSERT_TRUE(onset) << "the tone is not heard on the new output\n" << pactl("list sink-inputs");
    const double worst = dB(loudestWindow(second, secondFrom, *onset + kRate) / loudestBefore);
    RecordProperty("worst_window_db_x10", static_cast<int>(std::lround(worst * 10)));
    EXPECT_LE(worst, 1.0) << "a 5 ms window on the new output " << worst
                          << " dB over the loudest heard before";
    EXPECT_EQ(sinkPercent(kSecond), 50);
}

// A quit with a tone sounding (the window closed, its players never stopped): the output plays
// the tone's fall out before it closes, so the recording ends in the fall, not in a cut.
TEST_F(PulseAudioLevelKept, QuitMidToneEndsInTheFall) {
    ASSERT_TRUE(MRSoundPlayer::bundleTone("index5")) << "the tone files were not generated";
    pactl(std::string("set-sink-volume ") + kFirst + " 50%");
    MonitoredSink first(server_, kFirst);
    ASSERT_EQ(first.error, "");
    platform::ChoosingAudioEngine engine(platform::AudioOutputChoice::SoundServer);
    MRSoundPlayer player(engine, &MRSoundPlayer::bundleTone);
    player.playIndex9Sound(5, 70, MRSoundPlayerPan::Left);
    const auto loop = loopHeard(first);
    ASSERT_TRUE(loop) << "no tone reached the sink";
    const auto quitAt = std::chrono::steady_clock::now();
    engine.close();
    const auto quitTook = std::chrono::steady_clock::now() - quitAt;
    // Until the sink has played well past the quit, silence included.
    const size_t atQuit = first.update();
    ASSERT_TRUE(pollUntil([&] { return first.update() >= atQuit + kRate; }, 5000ms));
    size_t end = first.frames();
    // The sink plays exact zeros once nothing plays on it: the tone ends at its last sample.
    while (end > loop->first && first.sample(end - 1, 0) == 0) --end;
    ASSERT_GT(end, loop->first + kWindow) << "the tone was never heard";
    const double typical = typicalWindow(first, loop->first, loop->second);
    const double last = channelLevels(first, end - kWindow, end, 0, kWindow).front();
    const double ratio = last / typical;
    RecordProperty("last_window_percent", static_cast<int>(std::lround(ratio * 100)));
    EXPECT_LE(ratio, 0.1) << "the tone's last 5 ms at " << ratio * 100 << " % of its level: cut";
    EXPECT_LT(quitTook, 1s) << "the quit waits a fraction of a second for the fall";
}

// How loud a sink's recording is in the last 5 ms of the tone, against its level over `loop`,
// once the sink has played a second past `atQuit` (exact zeros once nothing plays on it).
std::optional<double> lastWindowOfTheTone(MonitoredSink& sink, std::pair<size_t, size_t> loop,
                                          size_t atQuit) {
    if (!pollUntil([&] { return sink.update() >= atQuit + kRate; }, 5000ms)) return std::nullopt;
    size_t end = sink.frames();
    while (end > loop.first && sink.sample(end - 1, 0) == 0) --end;
    if (end <= loop.first + kWindow) return std::nullopt;
    return channelLevels(sink, end - kWindow, end, 0, kWindow).front() /
           typicalWindow(sink, loop.first, loop.second);
}

// A quit while the server stalls (SIGSTOP here; a loaded desktop's server) longer than the lead:
// what the server holds of the tone plays once it wakes, and the quit ends in the tone's fall
// after it, never in a cut of the tone at full level. The server wakes while the quit waits.
TEST_F(PulseAudioLevelKept, QuitWhileTheServerStallsEndsInTheFall) {
    ASSERT_TRUE(MRSoundPlayer::bundleTone("index5")) << "the tone files were not generated";
    // A server silent for longer than its answer bound is given up, and what it holds is lost to
    // the quit whatever the output does: the bound is kept well over the stall on a loaded
    // machine.
    ScopedEnv bound("ORVANE_SOUND_SERVER_TIMEOUT_MS", "5000");
    MonitoredSink first(server_, kFirst);
    ASSERT_EQ(first.error, "");
    platform::ChoosingAudioEngine engine(platform::AudioOutputChoice::SoundServer);
    MRSoundPlayer player(engine, &MRSoundPlayer::bundleTone);
    player.playIndex9Sound(5, 70, MRSoundPlayerPan::Left);
    const auto loop = loopHeard(first);
    ASSERT_TRUE(loop) << "no tone reached the sink";
    server_.pause();
    std::thread waker([this] {
        // Past the lead and most of what the stream holds before the quit, and into the quit's
        // wait.
        std::this_thread::sleep_for(1200ms + 400ms);
        server_.resume();
    });
    std::this_thread::sleep_for(1200ms);
    engine.close();
    waker.join();
    const std::optional<double> ratio = lastWindowOfTheTone(first, *loop, first.update());
    ASSERT_TRUE(ratio) << "the tone was never heard, or the recording stalled";
    RecordProperty("last_window_percent", static_cast<int>(std::lround(*ratio * 100)));
    EXPECT_LE(*ratio, 0.1) << "the tone's last 5 ms at " << *ratio * 100 << " % of its level: cut";
}

// A quit right after the output moved (the default sink changed under the tone): the stream left
// behind on the old output is still falling, and its fall is heard there before the quit ends:
// a quit at once, whether or not the new output's stream plays yet, and one made as the server
// stalls (SIGSTOP here) with the old stream's fall still to play.
TEST_F(PulseAudioLevelKept, QuitRightAfterAMoveEndsInAFallOnTheOldOutput) {
    ASSERT_TRUE(MRSoundPlayer::bundleTone("index5")) << "the tone files were not generated";
    // As in the quit over a stalled server: the answer bound well over the stall.
    ScopedEnv bound("ORVANE_SOUND_SERVER_TIMEOUT_MS", "5000");
    // A default source of its own: with none, the default sink's monitor is the default source,
    // and the server moves the recordings to the new one's monitor along with the default sink.
    pactl("load-module module-null-source source_name=orvane_quiet");
    pactl("set-default-source orvane_quiet");
    struct Case {
        const char* name;
        bool stall;
    };
    for (const Case& c : {Case{"at once", false}, Case{"the server stalling", true}}) {
        SCOPED_TRACE(c.name);
        pactl(std::string("set-default-sink ") + kFirst);
        std::optional<MonitoredSink> first;
        first.emplace(server_, kFirst);
        ASSERT_EQ(first->error, "");
        platform::ChoosingAudioEngine engine(platform::AudioOutputChoice::SoundServer);
        MRSoundPlayer player(engine, &MRSoundPlayer::bundleTone);
        player.playIndex9Sound(5, 70, MRSoundPlayerPan::Left);
        const auto loop = loopHeard(*first);
        ASSERT_TRUE(loop) << "no tone reached the first sink";
        // The server's events as they come: a new stream is the new output's, made as the old
        // one retires. Subscribed once a change of the second sink is seen.
        const std::string events = server_.dir().sub("events.txt");
        testsupport::ChildProcess subscribe(
            {"stdbuf", "-oL", "pactl", "subscribe"},
            testsupport::ChildProcess::Environment{{"PULSE_SERVER", server_.address()},
                                                   {"LC_ALL", "C"}},
            testsupport::desktopSessionVariables(), events, server_.dir().sub("events.log"));
        ASSERT_TRUE(subscribe.started());
        ASSERT_TRUE(pollUntil(
            [&] {
                pactl("set-default-source orvane_quiet");
                return testsupport::readAll(events).find("Event") != std::string::npos;
            },
            5000ms));
        const size_t eventsBefore = testsupport::readAll(events).size();
        pactl(std::string("set-default-sink ") + kSecond);
        std::optional<std::thread> waker;
        if (c.stall) {
            // As soon as the new output's stream is made (the old one retired, its fall still to
            // play), the server stops, and wakes as the quit waits.
            ASSERT_TRUE(pollUntil(
                [&] {
                    return testsupport::readAll(events).find("'new' on sink-input", eventsBefore) !=
                           std::string::npos;
                },
                5000ms))
                << testsupport::readAll(events);
            server_.pause();
            waker.emplace([this] {
                std::this_thread::sleep_for(1000ms);
                server_.resume();
            });
        }
        const size_t atQuit = first->update();
        engine.close();
        if (waker) waker->join();
        const std::optional<double> ratio = lastWindowOfTheTone(*first, *loop, atQuit);
        ASSERT_TRUE(ratio)
            << "the tone was never heard on the first sink, or the recording stalled";
        RecordProperty(std::string("last_window_percent_") + (c.stall ? "stalled" : "at_once"),
                       static_cast<int>(std::lround(*ratio * 100)));
        EXPECT_LE(*ratio, 0.1) << "the old output's last 5 ms at " << *ratio * 100
                               << " % of the tone's level: cut";
    }
}

// The system volume alone (the tones on SDL, or none yet): the output changes under a balance
// the user set, L 50 % / R 20 %, and the new output takes each channel's level, not the loudest
// channel's on both.
TEST_F(PulseAudioLevelKept, SystemVolumeAloneKeepsEachChannelOnTheNewOutput) {
    pactl(std::string("set-sink-volume ") + kFirst + " 100% 40%");
    auto mixer = platform::makeSystemAudioMixer();
    platform::SystemVolume volume(*mixer);
    ASSERT_TRUE(volume.setSystemVolume(0.5f));
    ASSERT_EQ(testsupport::sinkChannelPercents(kFirst), (std::vector<long>{50, 20}));
    pactl(std::string("set-default-sink ") + kSecond);
    EXPECT_TRUE(pollUntil(
        [&] {
            return testsupport::sinkChannelPercents(kSecond) == std::vector<long>{50, 20};
        },
        5000ms))
        << pactl(std::string("get-sink-volume ") + kSecond);
}

// One level heard in the process, whichever keeper acts. The application sets the system volume,
// a tone plays in the right ear and the user sets the balance to L 50 % / R 20 % under it (the
// tone output's keeper takes that as the user's). `duringTheTone` runs while it sounds; then the
// tone output goes. Answers the right ear's loudest 5 ms heard at that balance.
double rightEarAtTheUsersBalance(MonitoredSink& first, const std::function<void()>& duringTheTone) {
    std::string error;
    auto engine = platform::openPulseAudioEngine(2000ms, error);
    EXPECT_TRUE(engine) << error;
    if (!engine) return 0;
    MRSoundPlayer player(*engine, &MRSoundPlayer::bundleTone);
    player.playIndex9Sound(5, 70, MRSoundPlayerPan::Right);
    if (!loopHeard(first)) return 0;
    pactl(std::string("set-sink-volume ") + kFirst + " 50% 20%");
    // Two whole loops heard at the user's balance: a buffer the loaded machine failed to record
    // in one loop's loudest span does not lower the level heard.
    const size_t from = first.update() + kRate / 10;
    if (!pollUntil([&] { return first.update() >= from + 2 * kLoop; }, 15000ms)) return 0;
    const double right = loudestChannelWindow(first, from, first.frames(), 1);
    duringTheTone();
    player.stopIfPlaying();
    return right;
}

// The system volume's keeper then levels a new output, another client raising it back to 100 %
// the moment it reads the level heard (a server restoring a saved volume): that is turned down
// again, and a tone output that comes next hears the right ear there no louder than before.
TEST_F(PulseAudioLevelKept, ToneOutputThatComesGoesOnFromTheSystemVolumesLevel) {
    ASSERT_TRUE(MRSoundPlayer::bundleTone("index5")) << "the tone files were not generated";
    auto mixer = platform::makeSystemAudioMixer();
    platform::SystemVolume volume(*mixer);
    ASSERT_TRUE(volume.setSystemVolume(0.5f));
    MonitoredSink first(server_, kFirst);
    MonitoredSink second(server_, kSecond);
    ASSERT_EQ(first.error, "");
    ASSERT_EQ(second.error, "");
    const double rightBefore = rightEarAtTheUsersBalance(first, [] {});
    ASSERT_GT(rightBefore, 0) << "no tone reached the first sink";

    RaiseOnReading other(server_.address(), kSecond, 50);
    ASSERT_TRUE(other.ready()) << "the second client did not connect";
    pactl(std::string("set-default-sink ") + kSecond);
    EXPECT_TRUE(pollUntil(
        [&] {
            return other.raised() &&
                   testsupport::sinkChannelPercents(kSecond) == std::vector<long>{50, 20};
        },
        5000ms))
        << "the new output takes each channel as heard last: "
        << pactl(std::string("get-sink-volume ") + kSecond);

    std::string error;
    auto engine = platform::openPulseAudioEngine(2000ms, error);
    ASSERT_TRUE(engine) << error;
    MRSoundPlayer player(*engine, &MRSoundPlayer::bundleTone);
    const size_t secondFrom = second.update();
    player.playIndex9Sound(5, 70, MRSoundPlayerPan::Right);
    size_t onset = 0;
    const bool heard = pollUntil(
        [&] {
            second.update();
            if (second.onset(secondFrom)) onset = *second.onset(secondFrom);
            return second.onset(secondFrom) && second.frames() >= onset + kRate;
        },
        10000ms);
    player.stopIfPlaying();
    ASSERT_TRUE(heard) << "the tone is not heard on the new output\n" << pactl("list sink-inputs");
    const double worst =
        dB(loudestChannelWindow(second, secondFrom, onset + kRate, 1) / rightBefore);
    RecordProperty("right_ear_worst_window_db_x10", static_cast<int>(std::lround(worst * 10)));
    EXPECT_LE(worst, 1.0) << "the right ear hears a 5 ms window on the new output " << worst
                          << " dB over the loudest heard before";
}

// While the tone sounds, the default output moves to one that another client keeps at 100 %: the
// tone output's keeper refuses it, the tone stays where it is heard, and the person is told once
// why there is no sound there. The tone output goes and the default output changes again: the
// system volume's keeper brings the third output to what was heard last, not to the level of the
// output refused.
TEST_F(PulseAudioLevelKept, SystemVolumeGoesOnFromTheLevelTheToneOutputHeardLast) {
    ASSERT_TRUE(MRSoundPlayer::bundleTone("index5")) << "the tone files were not generated";
    testsupport::AppLogCapture log;
    // What the person is told, held by the teller: it is called on the sound server's thread.
    struct Told {
        std::mutex mutex;
        std::vector<std::string> whys;
    };
    auto told = std::make_shared<Told>();
    platform::setOutputSilentTeller([told](const std::string& why) {
        std::lock_guard lock(told->mutex);
        told->whys.push_back(why);
    });
    struct TakeBack {
        ~TakeBack() { platform::setOutputSilentTeller(nullptr); }
    } takeBack;
    constexpr char kThird[] = "orvane_third";
    pactl(std::string("load-module module-null-sink rate=44100 channels=2 sink_name=") + kThird);
    auto mixer = platform::makeSystemAudioMixer();
    platform::SystemVolume volume(*mixer);
    ASSERT_TRUE(volume.setSystemVolume(0.5f));
    MonitoredSink first(server_, kFirst);
    ASSERT_EQ(first.error, "");
    std::optional<RaiseOnReading> other;
    other.emplace(server_.address(), kSecond, RaiseOnReading::kEveryTime);
    ASSERT_TRUE(other->ready()) << "the second client did not connect";
    const double rightBefore = rightEarAtTheUsersBalance(first, [&] {
        pactl(std::string("set-default-sink ") + kSecond);
        EXPECT_TRUE(pollUntil(
            [&] {
                return log.contains(std::string("Tone output: No sound: ") + kSecond +
                                    " stays at 100 %");
            },
            5000ms))
            << "the output kept louder is refused";
    });
    ASSERT_GT(rightBefore, 0) << "no tone reached the first sink";
    auto toldNow = [&] {
        std::lock_guard lock(told->mutex);
        return told->whys;
    };
    ASSERT_TRUE(pollUntil([&] { return !toldNow().empty(); }, 2000ms))
        << "the person is told why there is no sound";
    EXPECT_NE(toldNow()[0].find(std::string("No sound: ") + kSecond + " stays at 100 %"),
              std::string::npos)
        << toldNow()[0];
    other.reset();

    pactl(std::string("set-default-sink ") + kThird);
    EXPECT_TRUE(pollUntil(
        [&] {
            return testsupport::sinkChannelPercents(kThird) == std::vector<long>{50, 20};
        },
        5000ms))
        << pactl(std::string("get-sink-volume ") + kThird);
    EXPECT_EQ(toldNow().size(), 1u) << "told once an output, however often it is refused";
}

// The tone plays on the first output while the default has moved to one another client keeps at
// 100 % (refused: the tone stays where it is heard). The person turns the first output down
// under the tone: that is the level heard from then on, though the keeper is busy with the
// refused default, so the next output is brought to it, not to the level before.
TEST_F(PulseAudioLevelKept, StreamsOwnOutputTurnedDownWhileTheDefaultIsRefusedIsTheLevelHeard) {
    ASSERT_TRUE(MRSoundPlayer::bundleTone("index5")) << "the tone files were not generated";
    testsupport::AppLogCapture log;
    constexpr char kThird[] = "orvane_third";
    pactl(std::string("load-module module-null-sink rate=44100 channels=2 sink_name=") + kThird);
    std::optional<RaiseOnReading> other;
    other.emplace(server_.address(), kSecond, RaiseOnReading::kEveryTime);
    ASSERT_TRUE(other->ready()) << "the second client did not connect";
    Playing playing;
    ASSERT_NO_FATAL_FAILURE(playOnFirstSink(playing));
    pactl(std::string("set-default-sink ") + kSecond);
    ASSERT_TRUE(pollUntil(
        [&] {
            return log.contains(std::string("Tone output: No sound: ") + kSecond +
                                " stays at 100 %");
        },
        5000ms))
        << "the output kept louder is refused";

    pactl(std::string("set-sink-volume ") + kFirst + " 20%");
    EXPECT_TRUE(pollUntil(
        [&] {
            return log.contains(std::string("Tone output: ") + kFirst +
                                " turned to 20 % where the tone plays: the level heard");
        },
        5000ms))
        << "the change of the tone's own output is seen";
    other.reset();
    pactl(std::string("set-default-sink ") + kThird);
    EXPECT_TRUE(pollUntil(
        [&] {
            return testsupport::sinkChannelPercents(kThird) == std::vector<long>{20, 20};
        },
        5000ms))
        << pactl(std::string("get-sink-volume ") + kThird);
    playing.player->stopIfPlaying();
}

// The volume of our playback stream, in percent of the server's 100 % (its first channel), or
// nothing while there is none.
std::optional<long> ourStreamPercent() {
    const std::string text = pactl("list sink-inputs");
    for (size_t at = text.find("Sink Input #"); at != std::string::npos;) {
        const size_t next = text.find("Sink Input #", at + 1);
        const std::string block = text.substr(at, next == std::string::npos ? next : next - at);
        const size_t volume = block.find("\tVolume:");
        const size_t percent = block.find('%', volume);
        if (block.find("application.name = \"Orvane\"") != std::string::npos &&
            volume != std::string::npos && percent != std::string::npos) {
            size_t digits = percent;
            while (digits > 0 && std::isdigit(static_cast<unsigned char>(block[digits - 1]))) {
                --digits;
            }
            return std::stol(block.substr(digits, percent - digits));
        }
        at = next;
    }
    return std::nullopt;
}

// The loudest 5 ms window of a whole loop of the tone on `sink`'s recording, from a little after
// `from` (a change made before it has been heard by then), or nothing when the tone stopped.
std::optional<double> loopLevelFrom(Recording& sink, size_t from) {
    const size_t begin = from + kRate / 2;
    if (!pollUntil([&] { return sink.update() >= begin + kLoop; }, 10000ms)) return std::nullopt;
    return loudestWindow(sink, begin, begin + kLoop);
}

// The same tone played again on `sink`, after `from`: the loudest window of a whole loop from
// its rise on, or nothing when it never came.
std::optional<double> loopLevelOfNextTone(Recording& sink, size_t from) {
    size_t onset = 0;
    if (!pollUntil(
            [&] {
                sink.update();
                if (sink.onset(from)) onset = *sink.onset(from);
                return sink.onset(from) && sink.frames() >= onset + kAfterStart + kLoop;
            },
            10000ms)) {
        return std::nullopt;
    }
    return loudestWindow(sink, onset + kAfterStart, onset + kAfterStart + kLoop);
}

// The person lowers the application's own volume under the tone, as a desktop's sound settings
// do (its per-application slider, the stream's own volume), to 30 %; the tone stops, the output
// closes at rest, and the same tone played again is heard at the person's 30 %, not at full
// scale. The server's stream restore is loaded, as on a desktop.
class PersonsStreamVolume : public ::testing::TestWithParam<PrivatePulseServer::Kind> {};

TEST_P(PersonsStreamVolume, IsKeptForTheNextToneAfterTheOutputClosed) {
    ORVANE_SKIP_WITHOUT_SOUND_SERVER(GetParam());
    ASSERT_TRUE(MRSoundPlayer::bundleTone("index5")) << "the tone files were not generated";
    PrivatePulseServer server(GetParam());
    ASSERT_EQ(server.start(), "");
    ScopedEnv serverEnv("PULSE_SERVER", server.address());
    if (GetParam() == PrivatePulseServer::Kind::PulseAudio) {
        pactl("load-module module-stream-restore");
    }
    testsupport::AppLogCapture log;
    // The output at full, the application's own level: whatever an earlier server of this
    // process was heard at, a quiet tone stays well over the recording's floor.
    auto mixer = platform::makeSystemAudioMixer();
    platform::SystemVolume volume(*mixer);
    ASSERT_TRUE(volume.setSystemVolume(1.0f));
    MonitoredSink sink(server, kFirst);
    ASSERT_EQ(sink.error, "");
    platform::ChoosingAudioEngine engine(platform::AudioOutputChoice::SoundServer);
    MRSoundPlayer player(engine, &MRSoundPlayer::bundleTone);
    player.playIndex9Sound(5, 70, MRSoundPlayerPan::Left);
    ASSERT_TRUE(pollUntil([&] { return ourStreamPercent().has_value(); }, 5000ms))
        << pactl("list sink-inputs");

    pactl("set-sink-input-volume " + onlyStream()->first + " 30%");
    ASSERT_TRUE(pollUntil([&] { return ourStreamPercent() == 30; }, 5000ms))
        << pactl("list sink-inputs");
    const auto atThirty = loopLevelFrom(sink, sink.update());
    ASSERT_TRUE(atThirty) << "the tone stopped at 30 %";
    player.stopIfPlaying();
    ASSERT_TRUE(pollUntil([&] { return !ourStreamPercent().has_value(); }, 10000ms))
        << "the output closes at rest\n"
        << pactl("list sink-inputs");

    const size_t before = sink.update();
    player.playIndex9Sound(5, 70, MRSoundPlayerPan::Left);
    const auto again = loopLevelOfNextTone(sink, before);
    ASSERT_TRUE(again) << "the tone is not heard again\n" << pactl("list sink-inputs");
    const double over = dB(*again / *atThirty);
    RecordProperty("played_again_db_x10", static_cast<int>(std::lround(over * 10)));
    EXPECT_NEAR(over, 0, 1.0) << "the tone played again is " << over
                              << " dB over its level at the person's 30 %";
    EXPECT_EQ(ourStreamPercent(), 30) << pactl("list sink-inputs");

    // The person's 100 % is kept the same way: the next tests of this process start from it.
    pactl("set-sink-input-volume " + onlyStream()->first + " 100%");
    EXPECT_TRUE(pollUntil(
        [&] {
            return log.contains(
                "the tone's own volume turned to 100 % relative to its output by the person");
        },
        5000ms));
    player.stopIfPlaying();
    engine.close();
}

// The tone starts and nobody touches a volume: the stream reads 0 on every channel for a moment
// first (as PipeWire reports a stream just made, before the volume it opened at), and no reading
// of it is the person's, nor does the log say anything of it. The person then turns the stream
// to 0 and leaves it there: that is kept, once it still reads 0 300 ms on, and the next tone's
// stream opens at it.
TEST_P(PersonsStreamVolume, IsTakenAtZeroOnlyOnceItStaysThere) {
    ORVANE_SKIP_WITHOUT_SOUND_SERVER(GetParam());
    ASSERT_TRUE(MRSoundPlayer::bundleTone("index5")) << "the tone files were not generated";
    PrivatePulseServer server(GetParam());
    ASSERT_EQ(server.start(), "");
    ScopedEnv serverEnv("PULSE_SERVER", server.address());
    if (GetParam() == PrivatePulseServer::Kind::PulseAudio) {
        pactl("load-module module-stream-restore");
    }
    testsupport::AppLogCapture log;
    auto allLines = [&] {
        std::string all;
        for (const std::string& line : log.lines()) all += line + "\n";
        return all;
    };
    auto mixer = platform::makeSystemAudioMixer();
    platform::SystemVolume volume(*mixer);
    ASSERT_TRUE(volume.setSystemVolume(1.0f));
    MonitoredSink sink(server, kFirst);
    ASSERT_EQ(sink.error, "");
    platform::ChoosingAudioEngine engine(platform::AudioOutputChoice::SoundServer);
    MRSoundPlayer player(engine, &MRSoundPlayer::bundleTone);
    {
        ZeroAsItOpens atZeroFirst(server.address(), 100ms);
        ASSERT_TRUE(atZeroFirst.ready());
        player.playIndex9Sound(5, 70, MRSoundPlayerPan::Left);
        ASSERT_TRUE(pollUntil([&] { return atZeroFirst.restored(); }, 5000ms))
            << pactl("list sink-inputs");
    }
    // A whole loop heard at its level: the stream's first readings, and any read again after
    // them, are long done.
    ASSERT_TRUE(loopLevelFrom(sink, sink.update())) << "the tone is not heard";
    EXPECT_FALSE(log.contains("relative to its output")) << allLines();
    const std::optional<long> opened = ourStreamPercent();
    ASSERT_TRUE(opened);
    ASSERT_NE(*opened, 0) << "the stream plays at 0 % that nobody set";

    // The server takes the 0 somewhere inside pactl's run, which a loaded machine can stretch
    // past a tenth of a second: timed from pactl's return, a 0 kept 300 ms after the server's
    // word could look kept sooner. Timed from before pactl starts, a 0 kept at once still shows
    // as kept within pactl's own few milliseconds.
    const auto turned = std::chrono::steady_clock::now();
    pactl("set-sink-input-volume " + onlyStream()->first + " 0%");
    auto keptAtZero = [&] {
        return log.contains("own volume turned to 0 % relative to its output") ||
               log.contains("own volume found at 0 % relative to its output");
    };
    ASSERT_TRUE(pollUntil(keptAtZero, 5000ms)) << allLines();
    const auto keptAfter = std::chrono::steady_clock::now() - turned;
    RecordProperty(
        "zero_kept_after_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(keptAfter).count()));
    EXPECT_GE(keptAfter, 200ms) << "a 0 kept before it was read again";
    EXPECT_TRUE(log.contains("(still at 0 % when read again 300 ms on)")) << allLines();

    player.stopIfPlaying();
    ASSERT_TRUE(pollUntil([&] { return !ourStreamPercent().has_value(); }, 10000ms))
        << "the output closes at rest\n"
        << pactl("list sink-inputs");
    player.playIndex9Sound(5, 70, MRSoundPlayerPan::Left);
    ASSERT_TRUE(pollUntil([&] { return ourStreamPercent().has_value(); }, 5000ms))
        << pactl("list sink-inputs");
    // Half a second of the server's output on: past the stream's first readings.
    const size_t opening = sink.update();
    ASSERT_TRUE(pollUntil([&] { return sink.update() >= opening + kRate / 2; }, 5000ms));
    EXPECT_EQ(ourStreamPercent(), 0) << pactl("list sink-inputs");

    // The person's 100 % is kept the same way: the next tests of this process start from it.
    pactl("set-sink-input-volume " + onlyStream()->first + " 100%");
    EXPECT_TRUE(pollUntil(
        [&] {
            return log.contains(
                "the tone's own volume turned to 100 % relative to its output by the person");
        },
        5000ms))
        << allLines();
    player.stopIfPlaying();
    engine.close();
}

INSTANTIATE_TEST_SUITE_P(Servers, PersonsStreamVolume,
                         ::testing::Values(PrivatePulseServer::Kind::PulseAudio,
                                           PrivatePulseServer::Kind::PipeWire),
                         [](const ::testing::TestParamInfo<PrivatePulseServer::Kind>& param) {
                             return std::string(param.param == PrivatePulseServer::Kind::PulseAudio
                                                    ? "PulseAudio"
                                                    : "PipeWire");
                         });

// The person moves the application's own volume to 30 % on the stream a move leaves behind,
// while it falls on the first output and the next one rises on the second: the change is the
// person's all the same, and the stream playing on the second output is brought to it.
TEST_F(PulseAudioLevelKept, PersonsOwnVolumeChangedOnTheStreamLeftBehindByAMoveIsKept) {
    testsupport::AppLogCapture log;
    Playing playing;
    ASSERT_NO_FATAL_FAILURE(playOnFirstSink(playing));
    const std::string first = onlyStream()->first;
    SetOnTheStreamLeftBehind slider(server_.address(),
                                    static_cast<std::uint32_t>(std::stoul(first)), 30);
    ASSERT_TRUE(slider.ready());

    pactl(std::string("set-default-sink ") + kSecond);
    ASSERT_TRUE(pollUntil([&] { return slider.taken().has_value(); }, 10000ms))
        << "no stream opened on the new output\n"
        << pactl("list sink-inputs");
    ASSERT_TRUE(*slider.taken()) << "the stream left behind was gone before the person's change";
    const std::string second = sinkIndex(kSecond);
    // Once the one left behind has gone: ours alone, on the second output, at 30 %.
    EXPECT_TRUE(pollUntil(
        [&] {
            const std::string streams = pactl("list short sink-inputs");
            return std::count(streams.begin(), streams.end(), '\n') == 1 && onlyStream() &&
                   onlyStream()->second == second && ourStreamPercent() == 30;
        },
        5000ms))
        << pactl("list sink-inputs");
    EXPECT_TRUE(log.contains("relative to its output on the stream left behind") &&
                log.contains("own volume set as the person left it on the stream before"))
        << [&] {
               std::string all;
               for (const std::string& line : log.lines()) all += line + "\n";
               return all;
           }();
    // The person's 100 % is kept the same way: the next tests of this process start from it.
    pactl("set-sink-input-volume " + onlyStream()->first + " 100%");
    EXPECT_TRUE(pollUntil(
        [&] {
            return log.contains(
                "the tone's own volume turned to 100 % relative to its output by the person");
        },
        5000ms));
    playing.player->stopIfPlaying();
}

// A server with flat volumes (a setting some desktops ship), the output at 50 %: there a
// stream's volume given absolute would raise the output to it. The tone leaves the output at
// 50 % and is heard as loud as on the same server with flat volumes off.
TEST(FlatVolumes, TheToneNeverRaisesTheOutput) {
    ORVANE_SKIP_WITHOUT_SOUND_SERVER(PrivatePulseServer::Kind::PulseAudio);
    ASSERT_TRUE(MRSoundPlayer::bundleTone("index5")) << "the tone files were not generated";
    std::optional<double> levels[2];
    long loudestOutput[2] = {-1, -1};
    for (const bool flat : {false, true}) {
        SCOPED_TRACE(flat ? "flat volumes" : "flat volumes off");
        PrivatePulseServer server;
        std::filesystem::create_directories(server.dir().sub("home/.config/pulse"));
        std::ofstream(server.dir().sub("home/.config/pulse/daemon.conf"))
            << "flat-volumes = " << (flat ? "yes" : "no") << "\n";
        ASSERT_EQ(server.start(), "");
        ScopedEnv serverEnv("PULSE_SERVER", server.address());
        // The application's own 50 %: the level heard, whatever an earlier server of this
        // process was heard at.
        auto mixer = platform::makeSystemAudioMixer();
        platform::SystemVolume volume(*mixer);
        ASSERT_TRUE(volume.setSystemVolume(0.5f));
        ASSERT_EQ(sinkPercent(kFirst), 50);
        MonitoredSink sink(server, kFirst);
        ASSERT_EQ(sink.error, "");
        platform::ChoosingAudioEngine engine(platform::AudioOutputChoice::SoundServer);
        MRSoundPlayer player(engine, &MRSoundPlayer::bundleTone);
        player.playIndex9Sound(5, 70, MRSoundPlayerPan::Left);
        size_t onset = 0;
        long& loudest = loudestOutput[flat ? 1 : 0];
        const bool heard = pollUntil(
            [&] {
                loudest = std::max(loudest, sinkPercent(kFirst));
                sink.update();
                if (sink.onset()) onset = *sink.onset();
                return sink.onset() && sink.frames() >= onset + kAfterStart + kLoop;
            },
            10000ms);
        ASSERT_TRUE(heard) << "no tone reached the sink\n" << pactl("list sink-inputs");
        loudest = std::max(loudest, sinkPercent(kFirst));
        levels[flat ? 1 : 0] =
            loudestWindow(sink, onset + kAfterStart, onset + kAfterStart + kLoop);
        player.stopIfPlaying();
        engine.close();
    }
    EXPECT_EQ(loudestOutput[0], 50) << "the output with flat volumes off";
    EXPECT_EQ(loudestOutput[1], 50) << "the output with flat volumes stays at 50 %";
    ASSERT_GT(*levels[0], 0);
    const double over = dB(*levels[1] / *levels[0]);
    RecordProperty("flat_over_plain_db_x10", static_cast<int>(std::lround(over * 10)));
    EXPECT_NEAR(over, 0, 1.0) << "the tone with flat volumes is " << over
                              << " dB over its level with them off";
}

// The default output moved back and forth under a sounding tone, on a server with flat volumes:
// on the new output the tone's stream rises from silence every time (a fade-in over a ramp), its
// first 5 ms at least 20 dB under the tone's level there, never a tick of samples that begin
// part-way up.
TEST(FlatVolumes, EveryMoveOfTheDefaultOutputRisesFromSilenceOnTheNewOne) {
    ORVANE_SKIP_WITHOUT_SOUND_SERVER(PrivatePulseServer::Kind::PulseAudio);
    ASSERT_TRUE(MRSoundPlayer::bundleTone("index5")) << "the tone files were not generated";
    constexpr int kMoves = 20;
    constexpr size_t kFirstWindow = kRate / 200;
    PrivatePulseServer server;
    std::filesystem::create_directories(server.dir().sub("home/.config/pulse"));
    std::ofstream(server.dir().sub("home/.config/pulse/daemon.conf")) << "flat-volumes = yes\n";
    ASSERT_EQ(server.start(), "");
    ScopedEnv serverEnv("PULSE_SERVER", server.address());
    pactl(std::string("load-module module-null-sink rate=44100 channels=2 sink_name=") + kSecond);
    // The default source named, so that it stays put when the default output moves: else the
    // server takes the new default output's monitor for it, and moves the first sink's recording
    // there.
    pactl(std::string("set-default-source ") + kFirst + ".monitor");
    auto mixer = platform::makeSystemAudioMixer();
    platform::SystemVolume volume(*mixer);
    ASSERT_TRUE(volume.setSystemVolume(0.5f));
    MonitoredSink first(server, kFirst);
    MonitoredSink second(server, kSecond);
    ASSERT_EQ(first.error, "");
    ASSERT_EQ(second.error, "");
    platform::ChoosingAudioEngine engine(platform::AudioOutputChoice::SoundServer);
    MRSoundPlayer player(engine, &MRSoundPlayer::bundleTone);
    player.playIndex9Sound(5, 70, MRSoundPlayerPan::Left);
    ASSERT_TRUE(loopHeard(first)) << "no tone reached the first sink";

    std::string found;
    double loudestStart = -99;
    for (int move = 0; move < kMoves; ++move) {
        SCOPED_TRACE(move);
        MonitoredSink& to = move % 2 == 0 ? second : first;
        const char* name = move % 2 == 0 ? kSecond : kFirst;
        // The tone's fall there from the move before has ended: the last fifth of a second silent.
        ASSERT_TRUE(pollUntil(
            [&] {
                const size_t frames = to.update();
                if (frames < kRate / 5) return false;
                for (size_t i = frames - kRate / 5; i < frames; ++i) {
                    if (to.sample(i, 0) != 0 || to.sample(i, 1) != 0) return false;
                }
                return true;
            },
            10000ms))
            << "the tone on " << name << " never fell silent";
        size_t from = 0;
        const auto onset = recordTheMove(to, name, 0.5, from);
        ASSERT_TRUE(onset) << "the tone is not heard on " << name << "\n"
                           << pactl("list sink-inputs");
        // From its first sample off silence (the sink plays exact zeros without it): a rise
        // crosses any higher threshold some way up.
        size_t sound = from;
        while (sound < *onset && to.sample(sound, 0) == 0 && to.sample(sound, 1) == 0) ++sound;
        double sum = 0;
        for (size_t i = sound; i < sound + kFirstWindow; ++i) {
            sum += std::pow(to.sample(i, 0), 2) + std::pow(to.sample(i, 1), 2);
        }
        const double start = std::sqrt(sum / kFirstWindow);
        const double level = typicalWindow(to, sound + kAfterStart, sound + kRate / 2);
        ASSERT_GT(level, 0) << "the tone on " << name << " after its rise";
        const double under = dB(std::max(start, 1e-3) / level);
        loudestStart = std::max(loudestStart, under);
        found += " " + std::to_string(std::lround(under));
        EXPECT_LE(under, -20.0) << "the tone's first 5 ms on " << name << " " << -under
                                << " dB under its level there: it began part-way up";
    }
    player.stopIfPlaying();
    engine.close();
    std::printf("first 5 ms of each new stream, dB under the tone:%s\n", found.c_str());
    RecordProperty("loudest_start_db", static_cast<int>(std::lround(loudestStart)));
}

}  // namespace
