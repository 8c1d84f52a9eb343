// A quit ends, whatever is pending: each case runs as the whole of a program in a forked child
// (its main() and the static destructors after it), which must exit within a bound. The system
// volume's answers on their way as the application object goes, against a scripted mixer; the
// shared tone output closed at quit, against a private PulseAudio
// (tests/support/PrivatePulseServer.h), with its threads joined; and the tone's fall heard when
// the process ends without the quit's close.
//
// The parent never starts a thread of its own nor Qt, so that each child starts from a single
// thread and a clean Qt.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QObject>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/app/QuitSignals.h"
#include "platform/app/audio/AudioEngine.h"
#include "platform/app/audio/ChoosingAudioEngine.h"
#include "platform/app/audio/DecodedAudio.h"
#include "platform/app/audio/SystemVolume.h"
#include "tests/support/FakeAudioMixer.h"
#include "tests/support/HangingServer.h"
#include "tests/support/PollUntil.h"
#include "tests/support/PrivatePulseServer.h"
#include "tests/support/QtEventLoop.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/SkipPolicy.h"

namespace {

using namespace std::chrono_literals;
using testsupport::PrivatePulseServer;
using testsupport::ScopedEnv;

// A forked child, killed and reaped unless the test reaped it (`reaped`, with its `status`).
struct Reap {
    pid_t child;
    int status = 0;
    bool reaped = false;
    ~Reap() {
        if (reaped) return;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
};

// How long a quit may take: the longest wait a quit makes on purpose is for the tone output's
// last fall to be heard (a little over a second at most); the rest is room for a loaded machine.
constexpr auto kQuitBound = 15s;

// Runs program in a forked child as its main(), followed by what ends a program (exit: the
// static destructors), and answers its exit status, or nothing when it had not ended within the
// bound (it is killed then).
std::optional<int> exitWithin(std::chrono::milliseconds bound,
                              const std::function<int()>& program) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) std::exit(program());
    int status = 0;
    const bool ended =
        testsupport::pollUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, bound);
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return std::nullopt;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string describe(const std::optional<int>& status) {
    return status ? "exit status " + std::to_string(*status) : "still running: hung";
}

// The threads of this process now.
int threadCount() {
    int count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
        ::closedir(tasks);
    }
    return count;
}

// A mixer whose every call waits until the test lets it answer: a server that answers late.
class LateMixer final : public platform::AudioMixer {
public:
    void answer() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void waitUntilAsked() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return asked_; });
    }

    bool hasProperty(std::uint32_t object, platform::MixerProperty property) override {
        wait();
        return mixer_.hasProperty(object, property);
    }
    int isPropertySettable(std::uint32_t object, platform::MixerProperty property,
                           bool& settable) override {
        wait();
        return mixer_.isPropertySettable(object, property, settable);
    }
    int getUInt32(std::uint32_t object, platform::MixerProperty property,
                  std::uint32_t& value) override {
        wait();
        return mixer_.getUInt32(object, property, value);
    }
    int setUInt32(std::uint32_t object, platform::MixerProperty property,
                  std::uint32_t value) override {
        wait();
        return mixer_.setUInt32(object, property, value);
    }
    int getFloat(std::uint32_t object, platform::MixerProperty property, float& value) override {
        wait();
        return mixer_.getFloat(object, property, value);
    }
    int setFloat(std::uint32_t object, platform::MixerProperty property, float value) override {
        wait();
        return mixer_.setFloat(object, property, value);
    }

private:
    void wait() {
        std::unique_lock lock(mutex_);
        asked_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }

    testsupport::FakeAudioMixer mixer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool asked_ = false;
    bool open_ = false;
};

int argc1 = 1;
char programName[] = "orvane";
char* argv1[] = {programName, nullptr};

TEST(Quit, EndsWithASystemVolumeAnswerOnItsWay) {
    struct Case {
        const char* name;
        std::function<int()> program;
    };
    const Case cases[] = {
        {"the answer waits in the queue as the application object goes",
         [] {
             QObject window;  // outlives the application object, as a leaked window would
             LateMixer mixer;
             QCoreApplication application(argc1, argv1);
             platform::SystemVolume volume(mixer);
             volume.setSystemVolumeAsync(0.5f, &window, [](bool) { std::_Exit(2); });
             mixer.waitUntilAsked();
             mixer.answer();
             return 0;  // the volume waits for the request, whose answer stays queued
         }},
        {"the answer is asked for without a context and waits in the queue",
         [] {
             LateMixer mixer;
             QCoreApplication application(argc1, argv1);
             platform::SystemVolume volume(mixer);
             volume.setSystemVolumeAsync(0.5f, nullptr, [](bool) { std::_Exit(2); });
             mixer.waitUntilAsked();
             mixer.answer();
             return 0;
         }},
        {"the answer comes after the window and the application object went",
         [] {
             LateMixer mixer;
             auto volume = std::make_unique<platform::SystemVolume>(mixer);
             {
                 QCoreApplication application(argc1, argv1);
                 QObject window;
                 volume->setSystemVolumeAsync(0.5f, &window, [](bool) { std::_Exit(2); });
                 mixer.waitUntilAsked();
             }
             mixer.answer();
             volume.reset();
             return 0;
         }},
        {"the answer comes after the application object went, to a window still there",
         [] {
             LateMixer mixer;
             auto volume = std::make_unique<platform::SystemVolume>(mixer);
             static QObject* const window = new QObject;  // never freed: a static's window
             {
                 QCoreApplication application(argc1, argv1);
                 volume->setSystemVolumeAsync(0.5f, window, [](bool) { std::_Exit(2); });
                 mixer.waitUntilAsked();
             }
             mixer.answer();
             volume.reset();
             return 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<int> status = exitWithin(kQuitBound, c.program);
        EXPECT_EQ(status, 0) << describe(status);
    }
}

class QuitWithTheToneOutput : public ::testing::Test {
protected:
    void SetUp() override {
        ORVANE_SKIP_WITHOUT_SOUND_SERVER(PrivatePulseServer::Kind::PulseAudio);
        ASSERT_EQ(server_.start(), "");
        serverEnv_.emplace("PULSE_SERVER", server_.address());
    }

    PrivatePulseServer server_;
    std::optional<ScopedEnv> serverEnv_;
    ScopedEnv output_{"ORVANE_AUDIO_OUTPUT", "pulse"};
};

// What the application's quit does after its event loop ends: the shared tone output is closed
// while the application object exists, and no thread of it is left to run through the static
// destructors; a player a static holds stays usable, silently.
TEST_F(QuitWithTheToneOutput, ClosingTheSharedEngineJoinsItsThreads) {
    enum Failure { kNoStream = 3, kThreadsLeft = 4, kStreamLeft = 5 };
    const std::optional<int> status = exitWithin(kQuitBound, [] {
        QCoreApplication application(argc1, argv1);
        const int before = threadCount();
        auto tone = std::make_shared<platform::DecodedAudio>();
        for (int i = 0; i < platform::kAudioFrameRate; ++i) {
            tone->samples.push_back(0.1f * static_cast<float>(std::sin(i * 0.0627)));
        }
        static std::unique_ptr<platform::AudioPlayer> player =
            platform::sharedAudioEngine().createDecodedPlayer(tone);
        player->setNumberOfLoops(-1);
        player->play();
        const std::string ours = "application.name = \"Orvane\"";
        if (!testsupport::pollUntil(
                [&] {
                    return testsupport::pactl("list sink-inputs").find(ours) != std::string::npos;
                },
                10000ms)) {
            return int{kNoStream};
        }
        player->stop();
        platform::closeSharedAudioEngine();
        if (threadCount() != before) return int{kThreadsLeft};
        if (testsupport::pactl("list sink-inputs").find(ours) != std::string::npos) {
            return int{kStreamLeft};
        }
        player->play();  // after the close: dropped
        return 0;
    });
    EXPECT_EQ(status, 0) << describe(status)
                         << " (3: no stream of ours while the tone played, 4: threads left after "
                            "the close, 5: our stream left on the server)";
}

// A process that ends without the quit's close ends a sounding tone in its fall all the same:
// through exit() (the toolkit calls exit(1) when the display connection breaks, on the main
// thread or on a thread of its own), or by a second quit signal while the quit waits (the main
// thread held elsewhere, as by the keyring's wait). What the sink plays last is the fall, never
// a cut. The child plays until the parent has heard a second of the tone, then ends.
TEST_F(QuitWithTheToneOutput, AnEndWithoutTheQuitsCloseEndsTheToneInItsFall) {
    constexpr size_t kRate = platform::kAudioFrameRate;
    constexpr size_t kWindow = kRate / 200;  // 5 ms
    const auto level = [&](const testsupport::Recording& r, size_t from) {
        double sum = 0;
        for (size_t i = from; i < from + kWindow; ++i) sum += std::pow(r.sample(i, 0), 2);
        return std::sqrt(sum / kWindow);
    };
    struct Case {
        const char* name;
        const char* key;
        std::function<void()> end;  // in the child, once the tone was heard
        int status;                 // the exit status it ends with, or
        int signal;                 // the signal that ends it
    };
    const Case cases[] = {
        {"exit on the main thread", "main", [] { std::exit(1); }, 1, 0},
        {"exit on another thread", "other", [] { std::thread([] { std::exit(1); }).join(); }, 1, 0},
        {"Ctrl-C twice while the quit waits", "twice",
         [] {
             ::raise(SIGINT);  // the quit, whose call waits for an event loop that never runs
             ::raise(SIGINT);
             std::this_thread::sleep_for(30s);
         },
         0, SIGINT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = server_.dir().sub(std::string("heard-") + c.key + ".raw");
        testsupport::Recording heard(path);
        std::optional<testsupport::ChildProcess> parec;
        ASSERT_EQ(testsupport::recordMonitor(parec, server_, path), "");
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(go[1]);
            QCoreApplication application(argc1, argv1);
            auto tone = std::make_shared<platform::DecodedAudio>();
            for (size_t i = 0; i < kRate; ++i) {
                tone->samples.push_back(
                    0.3f * static_cast<float>(std::sin(static_cast<double>(i) * 0.0627)));
            }
            static std::unique_ptr<platform::AudioPlayer> player =
                platform::sharedAudioEngine().createDecodedPlayer(tone);
            platform::openSharedAudioEngine();
            QObject window;
            platform::watchQuitSignals(
                window, [](const char*) {},
                [](const char*) { platform::closeSharedAudioEngineBeforeAnEnd(); });
            player->setNumberOfLoops(-1);
            player->play();
            char byte = 0;
            if (::read(go[0], &byte, 1) != 1) std::_Exit(3);  // the parent went
            c.end();
            std::_Exit(4);
        }
        ::close(go[0]);
        ASSERT_GT(child, 0);
        Reap reap{child};
        // A second of the tone heard, from half a second after its onset (its rise is over).
        size_t from = 0;
        ASSERT_TRUE(testsupport::pollUntil(
            [&] {
                heard.update();
                if (const auto onset = heard.onset()) from = *onset + kRate / 2;
                return heard.onset() && heard.frames() >= from + kRate;
            },
            20000ms))
            << "no tone heard";
        double typical = 0;
        for (size_t w = from; w + kWindow <= from + kRate; w += kWindow) {
            typical = std::max(typical, level(heard, w));
        }
        ASSERT_GT(typical, 0);
        ASSERT_EQ(::write(go[1], "x", 1), 1);
        ::close(go[1]);
        reap.reaped = testsupport::pollUntil(
            [&] { return ::waitpid(child, &reap.status, WNOHANG) == child; }, kQuitBound);
        ASSERT_TRUE(reap.reaped) << "still running " << kQuitBound.count() << " s after its end";
        if (c.signal != 0) {
            EXPECT_TRUE(WIFSIGNALED(reap.status) && WTERMSIG(reap.status) == c.signal)
                << "ended with " << reap.status << " rather than by signal " << c.signal;
        } else {
            EXPECT_TRUE(WIFEXITED(reap.status) && WEXITSTATUS(reap.status) == c.status)
                << "ended with " << reap.status << " rather than exit(" << c.status << ")";
        }
        // Until the sink has played well past the end, silence included.
        const size_t atExit = heard.update();
        ASSERT_TRUE(
            testsupport::pollUntil([&] { return heard.update() >= atExit + kRate; }, 20000ms));
        size_t end = heard.frames();
        while (end > from && heard.sample(end - 1, 0) == 0) --end;
        ASSERT_GT(end, from + kRate) << "the tone stopped before the end";
        const double last = level(heard, end - kWindow);
        std::printf("[ figure ] %s: the last 5 ms at %.0f %% of the tone's level\n", c.name,
                    100 * last / typical);
        EXPECT_LE(last, 0.1 * typical)
            << "the tone's last 5 ms at " << 100 * last / typical << " % of its level: cut";
    }
}

// On SDL for want of a sound server that hangs, the server is asked again on a thread of its
// own, which waits for its whole timeout: the quit (the engine's close) waits for it, so that it
// does not run on into the static destructors, where the engine it would hand over is gone. The
// child is alone with its engine: no other connection to a server in the process.
TEST(Quit, WaitsForAProbeOfTheSoundServerUnderWay) {
    enum Failure { kNoSdl = 3, kNotAskedAgain = 4, kProbeGaveUp = 5, kProbeLeft = 6, kSlow = 7 };
    testsupport::ScratchDirectory dir;
    const std::string socket = dir.sub("native");
    const std::string sdlFile = dir.sub("sdl.raw");
    // The server asked twice at the start, SDL, the probe a second later, and the close.
    const std::optional<int> status = exitWithin(45s, [&] {
        testsupport::HangingServer server(socket);
        ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        ::setenv("ORVANE_SOUND_SERVER_TIMEOUT_MS", "2000", 1);
        ::setenv("SDL_AUDIODRIVER", "disk", 1);
        ::setenv("SDL_DISKAUDIOFILE", sdlFile.c_str(), 1);
        QCoreApplication application(argc1, argv1);
        platform::ChoosingAudioEngine engine(platform::AudioOutputChoice::Automatic);
        std::string output;
        engine.setOutcomeHandler(
            [&](const platform::ChoosingAudioEngine::Outcome& o) { output = o.output; });
        auto tone = std::make_shared<platform::DecodedAudio>();
        tone->samples.assign(2 * platform::kAudioFrameRate, 0.1f);
        auto player = engine.createDecodedPlayer(tone);
        player->setNumberOfLoops(-1);
        player->play();
        if (!testsupport::waitUntil([&] { return output == "SDL"; }, 15000ms)) {
            return int{kNoSdl};
        }
        // The choice asked the server as many times as it asks; the next connection is the
        // probe's, which waits for the server's whole timeout.
        const size_t asked = server.taken();
        if (!testsupport::pollUntil([&] { return server.taken() > asked; }, 10000ms)) {
            return int{kNotAskedAgain};
        }
        if (server.closedByClient(asked)) return int{kProbeGaveUp};
        player.reset();
        const auto closing = std::chrono::steady_clock::now();
        engine.close();
        const auto closeTime = std::chrono::steady_clock::now() - closing;
        if (!server.closedByClient(asked)) return int{kProbeLeft};
        // The fall on SDL (at most 3 s) and the probe (at most its timeout) are waited at once.
        if (closeTime > 10s) return int{kSlow};
        return 0;
    });
    EXPECT_EQ(status, 0)
        << describe(status)
        << " (3: SDL not chosen for want of the server, 4: the server not asked "
           "again, 5: the probe gave up at once, 6: the close returned with the "
           "probe still waiting on the server, 7: the close waited past its bounds)";
}

// A second Ctrl-C while the quit waits is a person who will not wait: the process ends once the
// tone's fall has been heard, not after a probe of the sound server that is waiting on a server
// that hangs (its timeout here twice the fall's bound). The child plays on SDL for want of the
// server; once the probe's connection hangs, it takes Ctrl-C twice (the first quit's call waits
// for an event loop that never runs it), and must end by SIGINT within the fall's bound.
TEST(Quit, ASecondQuitSignalEndsOnceTheFallIsHeardNotAfterAProbeOfTheSoundServer) {
    enum Failure { kNoSdl = 3, kNotAskedAgain = 4, kProbeGaveUp = 5, kNotEnded = 6 };
    // ChoosingAudioEngine's bound for the tones' fall at a quit.
    constexpr auto kFallBound = 3000ms;
    constexpr auto kProbeTimeout = 2 * kFallBound;
    testsupport::ScratchDirectory dir;
    const std::string socket = dir.sub("native");
    const std::string sdlFile = dir.sub("sdl.raw");
    int told[2];
    ASSERT_EQ(::pipe(told), 0);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(told[0]);
        testsupport::HangingServer server(socket);
        ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        ::setenv("ORVANE_SOUND_SERVER_TIMEOUT_MS", std::to_string(kProbeTimeout.count()).c_str(),
                 1);
        ::setenv("ORVANE_AUDIO_OUTPUT", "auto", 1);
        ::setenv("SDL_AUDIODRIVER", "disk", 1);
        ::setenv("SDL_DISKAUDIOFILE", sdlFile.c_str(), 1);
        QCoreApplication application(argc1, argv1);
        auto& engine = dynamic_cast<platform::ChoosingAudioEngine&>(platform::sharedAudioEngine());
        std::string output;
        engine.setOutcomeHandler(
            [&](const platform::ChoosingAudioEngine::Outcome& o) { output = o.output; });
        auto tone = std::make_shared<platform::DecodedAudio>();
        tone->samples.assign(2 * platform::kAudioFrameRate, 0.1f);
        static std::unique_ptr<platform::AudioPlayer> player = engine.createDecodedPlayer(tone);
        QObject window;
        platform::watchQuitSignals(
            window, [](const char*) {},
            [](const char*) { platform::closeSharedAudioEngineBeforeAnEnd(); });
        player->setNumberOfLoops(-1);
        player->play();
        if (!testsupport::waitUntil([&] { return output == "SDL"; }, 40000ms)) {
            std::_Exit(kNoSdl);
        }
        const size_t asked = server.taken();
        if (!testsupport::pollUntil([&] { return server.taken() > asked; }, 10000ms)) {
            std::_Exit(kNotAskedAgain);
        }
        if (server.closedByClient(asked)) std::_Exit(kProbeGaveUp);
        if (::write(told[1], "x", 1) != 1) std::_Exit(kNotEnded);
        ::raise(SIGINT);
        ::raise(SIGINT);
        std::this_thread::sleep_for(60s);
        std::_Exit(kNotEnded);
    }
    ::close(told[1]);
    Reap reap{child};
    char byte = 0;
    const ssize_t read = ::read(told[0], &byte, 1);  // or 0 once the child ended without it
    ::close(told[0]);
    const auto signalled = std::chrono::steady_clock::now();
    reap.reaped = testsupport::pollUntil(
        [&] { return ::waitpid(child, &reap.status, WNOHANG) == child; }, 4 * kProbeTimeout);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - signalled);
    ASSERT_TRUE(reap.reaped) << "still running " << took.count() << " ms after Ctrl-C twice";
    ASSERT_EQ(read, 1) << "ended before Ctrl-C with " << reap.status
                       << " (3: SDL not chosen for want of the server, 4: the server not asked "
                          "again, 5: the probe gave up at once, 6: no end)";
    EXPECT_TRUE(WIFSIGNALED(reap.status) && WTERMSIG(reap.status) == SIGINT)
        << "ended with " << reap.status << " rather than by SIGINT";
    std::printf("[ figure ] Ctrl-C twice with a probe hanging: ended after %lld ms\n",
                static_cast<long long>(took.count()));
    RecordProperty("second_ctrl_c_end_ms", static_cast<int>(took.count()));
    EXPECT_LE(took, kFallBound) << "the second Ctrl-C waited for the probe of the server";
}

}  // namespace
