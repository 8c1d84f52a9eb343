// How the tones' output is chosen on a desktop whose sound server hangs, starts late or is passed
// over, and what SDL's output does when its device goes: against a private PulseAudio
// (tests/support/PrivatePulseServer.h, recorded from its sink's monitor) and SDL's disk driver.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/app/audio/AudioEngine.h"
#include "platform/app/audio/ChoosingAudioEngine.h"
#include "platform/app/audio/OutputSilentNotice.h"
#include "platform/app/audio/PulseConnection_libpulse.h"
#include "platform/app/audio/RenderedAudioEngine.h"
#include "signals/MRSoundPlayer.h"
#include "tests/support/AppLogCapture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FloatSamplesFile.h"
#include "tests/support/PrivatePulseServer.h"
#include "tests/support/QtEventLoop.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/SkipPolicy.h"
#include "tests/support/UiLateness.h"
#include "tests/support/UnixListener.h"

namespace {

using namespace std::chrono_literals;
using platform::AudioOutputChoice;
using platform::ChoosingAudioEngine;
using testsupport::ChildProcess;
using testsupport::PrivatePulseServer;
using testsupport::Recording;
using testsupport::ScopedEnv;
using testsupport::waitUntil;

std::string tonePath() {
    return MRSoundPlayer::bundleTone("index5").value_or("");
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
}

using testsupport::UiLateness;

// Every outcome the engine announces on this thread.
struct Outcomes {
    explicit Outcomes(ChoosingAudioEngine& engine) {
        engine.setOutcomeHandler(
            [this](const ChoosingAudioEngine::Outcome& o) { seen.push_back(o); });
    }
    bool waitFor(size_t count) {
        return waitUntil([&] { return seen.size() >= count; }, 15s);
    }
    std::vector<ChoosingAudioEngine::Outcome> seen;
};

// Stands on the socket of a server that is away: takes each connection and closes it at once, as
// the socket of a server that has gone ends them, and counts them. A client still trying to
// reach the server is seen here.
class ConnectionCounter {
public:
    explicit ConnectionCounter(std::string path) : path_(std::move(path)) {
        ::unlink(path_.c_str());  // a killed server leaves its socket behind
        fd_ = testsupport::listenOnUnixSocket(path_);
        listening_ = fd_ >= 0;
    }
    ~ConnectionCounter() {
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    ConnectionCounter(const ConnectionCounter&) = delete;
    ConnectionCounter& operator=(const ConnectionCounter&) = delete;

    bool listening() const { return listening_; }
    // Takes the connections made since the last call.
    void take() {
        for (int connection; (connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            ::close(connection);
            ++count_;
            last_ = std::chrono::steady_clock::now();
        }
    }
    int count() const { return count_; }
    std::chrono::steady_clock::time_point last() const { return last_; }

private:
    std::string path_;
    int fd_ = -1;
    bool listening_ = false;
    int count_ = 0;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

class OutputChoice : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::onPath("pulseaudio")) {
            ORVANE_SKIP_UNLESS_PROVIDED() << "the pulseaudio server is not installed";
        }
        ASSERT_TRUE(testsupport::onPath("pactl") && testsupport::onPath("parec"))
            << "pulseaudio-utils is not installed";
        ASSERT_FALSE(tonePath().empty()) << "the tone files were not generated";
        serverEnv_.emplace("PULSE_SERVER", server_.address());
    }

    // Starts the server and records its sink from now on.
    void startServerAndRecord() {
        ASSERT_EQ(server_.start(), "");
        ASSERT_EQ(testsupport::recordMonitor(parec_, server_, server_.dir().sub("monitor.raw")),
                  "");
    }

    // Asks the player once to play, as a user clicking again would, and waits for the sink to
    // have sound.
    bool heard(platform::AudioPlayer& player) {
        player.play();
        return waitUntil(
            [&] {
                recording_.update();
                return recording_.onset().has_value();
            },
            15s);
    }

    PrivatePulseServer server_;
    std::optional<ScopedEnv> serverEnv_;
    std::optional<ChildProcess> parec_;
    Recording recording_{server_.dir().sub("monitor.raw")};
};

// Every test closes the outputs it opened. A connection left open at the end runs its client
// thread on into the process's exit, past libpulse's own teardown of what it keeps for reuse: what
// that thread frees then is lost (a leak the address sanitizer reports, now and then).
class NoConnectionOutlivesTheTests : public ::testing::Environment {
public:
    void TearDown() override {
        EXPECT_FALSE(platform::PulseConnection::anyOpen())
            << "a connection to the sound server is still open after the last test";
    }
};
const auto* const kConnectionCheck =
    ::testing::AddGlobalTestEnvironment(new NoConnectionOutlivesTheTests);

TEST_F(OutputChoice, HungServerNeverHoldsUpTheWindowAndItsToneComesOnceItAnswers) {
    startServerAndRecord();
    // The application's own engine, closed as its quit closes it, once the server is awake again
    // (declared first, so gone last).
    struct CloseAtLast {
        ~CloseAtLast() { platform::closeSharedAudioEngine(); }
    } closeAtLast;
    ScopedEnv timeout("ORVANE_SOUND_SERVER_TIMEOUT_MS", "1000");
    // SDL's own driver for the server asks the same hung server, with no bound of its own.
    ScopedEnv sdlDriver("SDL_AUDIODRIVER", "pulseaudio");
    testsupport::AppLogCapture log;
    server_.pause();
    struct Resume {
        PrivatePulseServer& server;
        ~Resume() { server.resume(); }
    } resumeAtLast{server_};

    // The application's engine, asked on this (the window's) thread for a looping tone. Waiting
    // on a server for even the shortest of its bounds would make the timer a second late; the
    // bound below leaves room for a loaded machine's scheduling.
    constexpr qint64 kLateMs = 400;
    UiLateness ui;
    std::string error;
    auto player = platform::sharedAudioEngine().createPlayer(tonePath(), error);
    ASSERT_TRUE(player) << error;
    player->setNumberOfLoops(-1);
    player->play();
    // The server is asked twice, then SDL: the choice is the line that names the outcome.
    const bool decided = waitUntil([&] { return log.contains("Audio output unavailable"); }, 20s);
    EXPECT_LT(ui.worstMs(), kLateMs) << "the window's thread waited on the hung server";
    ASSERT_TRUE(decided) << joined(log.lines());
    EXPECT_TRUE(log.contains("the sound server: no answer within 1000 ms (hung)"))
        << joined(log.lines());
    EXPECT_TRUE(log.contains("SDL: no answer within")) << joined(log.lines());

    // Asked again once the server answers: chosen again, still without a wait here (the
    // recording is read only after, as reading it is this thread's own wait on the disk).
    server_.resume();
    player->play();
    const bool chosen =
        waitUntil([&] { return log.contains("Audio output: the sound server"); }, 15s);
    EXPECT_LT(ui.worstMs(), kLateMs);
    ASSERT_TRUE(chosen) << joined(log.lines());
    EXPECT_TRUE(waitUntil(
        [&] {
            recording_.update();
            return recording_.onset().has_value();
        },
        15s));
    player.reset();
}

TEST_F(OutputChoice, ServerStartedAfterTheApplicationIsUsedAtTheNextTone) {
    // PULSE_SERVER names the server's socket, which does not exist yet.
    testsupport::AppLogCapture log;
    ChoosingAudioEngine engine(AudioOutputChoice::SoundServer);
    Outcomes outcomes(engine);
    std::string error;
    auto player = engine.createPlayer(tonePath(), error);
    ASSERT_TRUE(player) << error;
    // Asked of a player with no output yet: the right ear only.
    player->setNumberOfLoops(-1);
    player->setVolume(0.5f);
    player->setPan(1.0f);
    player->play();
    ASSERT_TRUE(outcomes.waitFor(1));
    EXPECT_EQ(outcomes.seen[0].output, "");
    EXPECT_EQ(outcomes.seen[0].reason, "the sound server: Connection refused");
    EXPECT_TRUE(log.contains(
        "Audio output unavailable, tones stay silent until one opens: the sound server: "
        "Connection refused"))
        << joined(log.lines());

    // Keys pressed for a second and a half while nothing answers: each start of a tone may ask
    // again, but never more than once a second.
    QElapsedTimer pressing;
    pressing.start();
    waitUntil(
        [&] {
            player->play();
            return pressing.elapsed() >= 1500;
        },
        5s);
    ASSERT_TRUE(outcomes.waitFor(2));
    ASSERT_TRUE(testsupport::drainEvents());
    EXPECT_LE(outcomes.seen.size(), 3u);

    startServerAndRecord();
    ASSERT_TRUE(heard(*player)) << joined(log.lines());
    // The outcome reaches this thread by a queued call, which may come after the sound.
    EXPECT_TRUE(waitUntil([&] { return outcomes.seen.back().output == "the sound server"; }, 5s));
    // What was asked before the output came is what is heard: the right channel, the left silent.
    const size_t from = *recording_.onset();
    ASSERT_TRUE(waitUntil([&] { return recording_.update() >= from + 8192; }, 10s));
    int left = 0;
    int right = 0;
    for (size_t i = from; i < from + 8192; ++i) {
        left = std::max(left, std::abs(int{recording_.sample(i, 0)}));
        right = std::max(right, std::abs(int{recording_.sample(i, 1)}));
    }
    EXPECT_LE(left, 64);
    EXPECT_GT(right, 1000);

    // At rest the stream goes, though the player stays.
    const std::string ours = "application.name = \"Orvane\"";
    EXPECT_NE(testsupport::pactl("list sink-inputs").find(ours), std::string::npos);
    player->stop();
    EXPECT_TRUE(waitUntil(
        [&] { return testsupport::pactl("list sink-inputs").find(ours) == std::string::npos; },
        platform::RenderedAudioEngine::kIdleCloseDelay + 5s));
    player.reset();
}

// A tone stopped while the server is away cannot play its stop, yet the output closes once
// nothing has sounded for the idle delay and stops reconnecting; the server that comes back
// finds nothing of ours, and the next tone opens the output again.
// The output taps on its own thread while the engine's worker may be busy: a tap replaced is
// never called once setOutputTap returns, not even the call under way then, so what it captured
// may go at once.
TEST_F(OutputChoice, ReplacedTapIsNeverCalledAgainOnceTheCallReturns) {
    ASSERT_EQ(server_.start(), "");
    struct Tapped {
        std::mutex mutex;
        std::condition_variable changed;
        long first = 0;
        long firstAfterReplaced = 0;
        long second = 0;
        bool replaced = false;
    } tapped;
    ChoosingAudioEngine engine(AudioOutputChoice::SoundServer);
    engine.setOutputTap([&tapped](const float*, int) {
        std::unique_lock lock(tapped.mutex);
        tapped.firstAfterReplaced += tapped.replaced;
        ++tapped.first;
        tapped.changed.notify_all();
        // The first call lasts until the tap is replaced, or a while: a replacement that does
        // not wait for it would let it go on after its return.
        if (tapped.first == 1) {
            tapped.changed.wait_for(lock, 300ms, [&tapped] { return tapped.replaced; });
        }
        tapped.firstAfterReplaced += tapped.replaced;
    });
    std::string error;
    auto player = engine.createPlayer(tonePath(), error);
    ASSERT_TRUE(player) << error;
    player->setNumberOfLoops(-1);
    player->play();
    {
        std::unique_lock lock(tapped.mutex);
        ASSERT_TRUE(tapped.changed.wait_for(lock, 15s, [&tapped] { return tapped.first > 0; }));
    }
    engine.setOutputTap([&tapped](const float*, int) {
        std::lock_guard lock(tapped.mutex);
        ++tapped.second;
        tapped.changed.notify_all();
    });
    std::unique_lock lock(tapped.mutex);
    tapped.replaced = true;
    tapped.changed.notify_all();
    // The new tap called twice: the output has gone on tapping past any call of the old one.
    ASSERT_TRUE(tapped.changed.wait_for(lock, 15s, [&tapped] { return tapped.second > 1; }));
    EXPECT_EQ(tapped.firstAfterReplaced, 0);
    lock.unlock();
    player.reset();
    engine.close();
}

TEST_F(OutputChoice, ToneStoppedWhileTheServerIsAwayLetsTheOutputCloseAtRest) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kIdle = platform::RenderedAudioEngine::kIdleCloseDelay;
    ASSERT_EQ(server_.start(), "");
    testsupport::AppLogCapture log;
    ChoosingAudioEngine engine(AudioOutputChoice::SoundServer);
    std::string error;
    auto player = engine.createPlayer(tonePath(), error);
    ASSERT_TRUE(player) << error;
    player->setNumberOfLoops(-1);
    const std::string ours = "application.name = \"Orvane\"";
    auto streamOfOurs = [&] {
        return testsupport::pactl("list sink-inputs").find(ours) != std::string::npos;
    };
    player->play();
    ASSERT_TRUE(waitUntil(streamOfOurs, 10s)) << joined(log.lines());

    ASSERT_TRUE(server_.kill());
    std::optional<ConnectionCounter> attempts(std::in_place, server_.socket());
    ASSERT_TRUE(attempts->listening());
    ASSERT_TRUE(waitUntil(
        [&] { return log.contains("Sound server lost: the tone output reconnects"); }, 5s));
    // The headphones are switched off while the output is reconnecting.
    ASSERT_TRUE(waitUntil(
        [&] {
            attempts->take();
            return attempts->count() >= 2;
        },
        5s))
        << "the open output was not seen reconnecting";
    player->stop();
    const Clock::time_point stopped = Clock::now();
    // The output tries to reach the server while it is open, every few hundred milliseconds at
    // most; once closed it tries no more: no attempt for several of its longest pauses.
    constexpr auto kQuiet = 1500ms;
    const bool quiet = waitUntil(
        [&] {
            attempts->take();
            const Clock::time_point now = Clock::now();
            return now - stopped > kIdle && now - attempts->last() > kQuiet;
        },
        kIdle + kQuiet + 8s);
    ASSERT_TRUE(quiet)
        << attempts->count() << " attempts, the last "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - attempts->last())
               .count()
        << " ms ago, "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count()
        << " ms after the stop";

    attempts.reset();
    ASSERT_EQ(server_.start(), "");
    EXPECT_FALSE(streamOfOurs());
    player->play();
    EXPECT_TRUE(waitUntil(streamOfOurs, 10s)) << "the next tone opens the output again";
    player->stop();
    EXPECT_TRUE(waitUntil([&] { return !streamOfOurs(); }, kIdle + 5s));
    player.reset();
}

TEST_F(OutputChoice, TheApplicationsSettingChoosesTheOutputNotSdlsOwn) {
    testsupport::ScratchDirectory dir;
    // SDL_AUDIODRIVER (a setting for games left in the user's environment) names SDL's disk
    // driver in each case; it writes here.
    ScopedEnv file("SDL_DISKAUDIOFILE", dir.sub("sdl.raw"));
    struct Case {
        const char* name;
        AudioOutputChoice choice;
        bool serverUp;
        const char* sdlDriver;
        const char* output;
        const char* reason;
    };
    const Case cases[] = {
        {"auto", AudioOutputChoice::Automatic, true, "disk", "the sound server", ""},
        {"sdl", AudioOutputChoice::Sdl, true, "disk", "SDL", "ORVANE_AUDIO_OUTPUT=sdl"},
        {"none", AudioOutputChoice::None, true, "disk", "", "ORVANE_AUDIO_OUTPUT=none"},
        {"pulse without a server", AudioOutputChoice::SoundServer, false, "disk", "",
         "the sound server: Connection refused"},
        {"auto without a server", AudioOutputChoice::Automatic, false, "disk", "SDL",
         "the sound server: Connection refused"},
        {"auto with neither", AudioOutputChoice::Automatic, false, "no-such-driver", "",
         "the sound server: Connection refused; SDL: Audio target 'no-such-driver' not available"},
    };
    ASSERT_EQ(server_.start(), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.serverUp) server_.stop();
        ScopedEnv sdlDriver("SDL_AUDIODRIVER", c.sdlDriver);
        ChoosingAudioEngine engine(c.choice);
        Outcomes outcomes(engine);
        engine.open();
        ASSERT_TRUE(outcomes.waitFor(1));
        EXPECT_EQ(outcomes.seen[0].output, c.output);
        EXPECT_EQ(outcomes.seen[0].reason, c.reason);
    }
}

// Counts what the tones' output tells the person about a level it cannot keep, for the test.
struct LevelNotKeptTold {
    LevelNotKeptTold() {
        platform::setLevelNotKeptTeller([this](const std::string& why) {
            std::lock_guard lock(mutex);
            reasons.push_back(why);
        });
    }
    ~LevelNotKeptTold() { platform::setLevelNotKeptTeller(nullptr); }
    LevelNotKeptTold(const LevelNotKeptTold&) = delete;
    LevelNotKeptTold& operator=(const LevelNotKeptTold&) = delete;
    size_t count() {
        std::lock_guard lock(mutex);
        return reasons.size();
    }
    std::mutex mutex;
    std::vector<std::string> reasons;
};

// A desktop's sound server that is slow to answer its first client (starting with the session,
// or stopped for a while): it is asked again before SDL is taken, and once it answers the run
// is back on it (its own stream on the sink, where the level heard is kept) from the next tone
// on, told once meanwhile that SDL keeps no level.
TEST_F(OutputChoice, SlowOrLateServerAtTheStartEndsWithTheToneOnTheServer) {
    enum class Late { Paused, NotStarted };
    struct Case {
        const char* name;
        Late late;
        bool answersAsAskedAgain;  // else only once the tone plays on SDL
    };
    const Case cases[] = {
        {"stopped, answers as it is asked again", Late::Paused, true},
        {"stopped past both asks, answers while the tone plays on SDL", Late::Paused, false},
        {"started after the first tone", Late::NotStarted, false},
    };
    testsupport::ScratchDirectory dir;
    ScopedEnv timeout("ORVANE_SOUND_SERVER_TIMEOUT_MS", "1000");
    ScopedEnv sdlDriver("SDL_AUDIODRIVER", "disk");
    ScopedEnv file("SDL_DISKAUDIOFILE", dir.sub("sdl.raw"));
    const std::string ours = "application.name = \"Orvane\"";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<PrivatePulseServer> server(std::in_place);
        ScopedEnv serverEnv("PULSE_SERVER", server->address());
        std::optional<ChildProcess> parec;
        Recording recording(server->dir().sub("monitor.raw"));
        const auto startAndRecord = [&] {
            ASSERT_EQ(server->start(), "");
            ASSERT_EQ(testsupport::recordMonitor(parec, *server, server->dir().sub("monitor.raw")),
                      "");
        };
        if (c.late == Late::Paused) {
            startAndRecord();
            server->pause();
        }
        struct Resume {
            std::optional<PrivatePulseServer>& server;
            ~Resume() { server->resume(); }
        } resumeAtLast{server};
        testsupport::AppLogCapture log;
        LevelNotKeptTold told;
        ChoosingAudioEngine engine(AudioOutputChoice::Automatic);
        Outcomes outcomes(engine);
        std::string error;
        auto player = engine.createPlayer(tonePath(), error);
        ASSERT_TRUE(player) << error;
        player->setNumberOfLoops(-1);
        player->play();
        if (c.answersAsAskedAgain) {
            ASSERT_TRUE(waitUntil([&] { return log.contains("asking again"); }, 10s))
                << joined(log.lines());
            server->resume();
            ASSERT_TRUE(outcomes.waitFor(1)) << joined(log.lines());
            EXPECT_EQ(outcomes.seen[0].output, "the sound server") << joined(log.lines());
        } else {
            ASSERT_TRUE(outcomes.waitFor(1)) << joined(log.lines());
            ASSERT_EQ(outcomes.seen[0].output, "SDL") << joined(log.lines());
            ASSERT_TRUE(waitUntil([&] { return told.count() == 1; }, 5s))
                << "the person was not told that SDL keeps no level";
            // The person stops the tone and the server answers.
            player->stop();
            QElapsedTimer answering;
            answering.start();
            if (c.late == Late::Paused) {
                server->resume();
            } else {
                startAndRecord();
            }
            EXPECT_TRUE(
                waitUntil([&] { return outcomes.seen.back().output == "the sound server"; }, 15s))
                << joined(log.lines());
            std::printf("[ figure ] %s: back on the server %lld ms after it answers\n", c.name,
                        static_cast<long long>(answering.elapsed()));
            player->play();
        }
        EXPECT_TRUE(waitUntil(
            [&] {
                recording.update();
                return recording.onset().has_value();
            },
            15s))
            << "the tone is not heard on the server\n"
            << joined(log.lines());
        EXPECT_NE(testsupport::pactl("list sink-inputs").find(ours), std::string::npos)
            << "no stream of the application's own on the server";
        ASSERT_TRUE(testsupport::drainEvents());
        EXPECT_EQ(told.count(), c.answersAsAskedAgain ? 0u : 1u) << "told once a run";
        player.reset();
        engine.close();
    }
}

// SDL's own driver for the sound server waits without a bound on one that stopped, in a
// device's close and in its open: a quit (the engine's close) returns within the output's
// bounds all the same, whether the tone sounds as the server stops or starts on the stopped
// server once the output closed at rest, and SDL opens again once the server wakes.
TEST_F(OutputChoice, SdlOutputOnAStoppedServerClosesWithinItsBound) {
    startServerAndRecord();
    ScopedEnv sdlDriver("SDL_AUDIODRIVER", "pulseaudio");
    struct Resume {
        PrivatePulseServer& server;
        ~Resume() { server.resume(); }
    } resumeAtLast{server_};
    // SDL's stream on the server (the recorder's is a source output).
    const auto sdlStream = [] { return !testsupport::pactl("list short sink-inputs").empty(); };
    for (const bool toneSounds : {true, false}) {
        SCOPED_TRACE(toneSounds ? "its tone sounding" : "a tone started on the stopped server");
        testsupport::AppLogCapture log;
        auto engine = std::make_shared<ChoosingAudioEngine>(AudioOutputChoice::Sdl);
        Outcomes outcomes(*engine);
        std::string error;
        auto player = engine->createPlayer(tonePath(), error);
        ASSERT_TRUE(player) << error;
        player->setNumberOfLoops(-1);
        recording_.update();
        const size_t before = recording_.frames();
        player->play();
        ASSERT_TRUE(waitUntil(
            [&] {
                recording_.update();
                return recording_.onset(before).has_value();
            },
            15s))
            << joined(log.lines());
        ASSERT_EQ(outcomes.seen.at(0).output, "SDL");
        if (!toneSounds) {
            player->stop();
            ASSERT_TRUE(waitUntil([&] { return !sdlStream(); },
                                  platform::RenderedAudioEngine::kIdleCloseDelay + 10s))
                << "the output did not close at rest";
        }

        server_.pause();
        if (!toneSounds) player->play();
        // The quit's wait for the fall (which a stopped server never plays) and the device's
        // open or close, each bounded, and room for a loaded machine.
        constexpr auto kBound = platform::kSdlDeviceBound + 3s + 2s;
        struct Closing {
            std::mutex mutex;
            std::condition_variable done;
            bool closed = false;
        };
        auto closing = std::make_shared<Closing>();
        QElapsedTimer closeTime;
        closeTime.start();
        std::thread([engine, closing] {
            engine->close();
            std::lock_guard lock(closing->mutex);
            closing->closed = true;
            closing->done.notify_all();
        }).detach();
        bool closed = false;
        {
            std::unique_lock lock(closing->mutex);
            closed = closing->done.wait_for(lock, kBound, [&] { return closing->closed; });
        }
        const qint64 closeMs = closeTime.elapsed();
        if (!closed) {
            // The server wakes, so that the close under way can end before the test does.
            server_.resume();
            std::unique_lock lock(closing->mutex);
            closing->done.wait_for(lock, 20s, [&] { return closing->closed; });
        }
        ASSERT_TRUE(closed) << "the close did not return within " << kBound.count() << " ms\n"
                            << joined(log.lines());
        std::printf("[ figure ] quit of the SDL output on a stopped server, %s: %lld ms\n",
                    toneSounds ? "its tone sounding" : "a tone started on it",
                    static_cast<long long>(closeMs));
        player.reset();

        server_.resume();
        ChoosingAudioEngine again(AudioOutputChoice::Sdl);
        Outcomes reopened(again);
        // Until the abandoned open or close has returned, SDL is refused; asked again at each
        // start.
        auto next = again.createPlayer(tonePath(), error);
        ASSERT_TRUE(next) << error;
        const bool onSdl = waitUntil(
            [&] {
                next->play();
                return !reopened.seen.empty() && reopened.seen.back().output == "SDL";
            },
            15s);
        EXPECT_TRUE(onSdl) << joined(log.lines());
        next.reset();
        again.close();
    }
}

TEST(AudioOutputSetting, NamesEachChoiceAndFallsBackToAutoWithALine) {
    struct Case {
        const char* value;
        AudioOutputChoice choice;
        bool logged;
    };
    for (const Case& c :
         {Case{"", AudioOutputChoice::Automatic, false},
          Case{"auto", AudioOutputChoice::Automatic, false},
          Case{"pulse", AudioOutputChoice::SoundServer, false},
          Case{"sdl", AudioOutputChoice::Sdl, false}, Case{"none", AudioOutputChoice::None, false},
          Case{"alsa", AudioOutputChoice::Automatic, true}}) {
        SCOPED_TRACE(c.value);
        ScopedEnv setting("ORVANE_AUDIO_OUTPUT", c.value);
        testsupport::AppLogCapture log;
        EXPECT_EQ(platform::audioOutputChoice(), c.choice);
        EXPECT_EQ(log.contains("ORVANE_AUDIO_OUTPUT=alsa is not auto, pulse, sdl or none"),
                  c.logged);
    }
}

TEST(SdlOutput, LostDeviceIsReplacedAndTheSoundingToneGoesOn) {
    ASSERT_FALSE(tonePath().empty()) << "the tone files were not generated";
    testsupport::ScratchDirectory dir;
    const std::string recorded = dir.sub("sdl.raw");
    ScopedEnv driver("SDL_AUDIODRIVER", "disk");
    // Every write to /dev/full fails, and SDL's disk driver then reports its device stopped,
    // as it does a sound card that was unplugged.
    ScopedEnv file("SDL_DISKAUDIOFILE", "/dev/full");
    testsupport::AppLogCapture log;
    ChoosingAudioEngine engine(AudioOutputChoice::Sdl);
    std::string error;
    auto player = engine.createPlayer(tonePath(), error);
    ASSERT_TRUE(player) << error;
    player->setNumberOfLoops(-1);
    player->play();
    ASSERT_TRUE(waitUntil([&] { return log.contains("the device was lost"); }, 10s))
        << joined(log.lines());

    // The device is back: the next one SDL opens writes into a file.
    ::setenv("SDL_DISKAUDIOFILE", recorded.c_str(), 1);
    EXPECT_TRUE(waitUntil([&] { return testsupport::soundInFloatSamples(recorded); }, 10s))
        << joined(log.lines());
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("the device was lost") != std::string::npos;
                            }),
              1)
        << "one loss, however many devices failed until it came back";
    player.reset();
}

}  // namespace
