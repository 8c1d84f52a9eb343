// A quit ends, whatever is pending: each case runs as the whole of a program in a forked child
// (its main() and the static destructors after it), which must exit within a bound. The system
// volume's answers on their way as the application object goes, against a scripted mixer; the
// shared tone output closed at quit, against a private PulseAudio
// (tests/support/PrivatePulseServer.h), with its threads joined.
//
// The parent never starts a thread of its own nor Qt, so that each child starts from a single
// thread and a clean Qt.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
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

#include "platform/app/audio/AudioEngine.h"
#include "platform/app/audio/DecodedAudio.h"
#include "platform/app/audio/SystemVolume.h"
#include "tests/support/FakeAudioMixer.h"
#include "tests/support/PollUntil.h"
#include "tests/support/PrivatePulseServer.h"
#include "tests/support/SkipPolicy.h"

namespace {

using namespace std::chrono_literals;
using testsupport::PrivatePulseServer;
using testsupport::ScopedEnv;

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
        if (const std::string missing =
                PrivatePulseServer::missingPrograms(PrivatePulseServer::Kind::PulseAudio);
            !missing.empty()) {
            ORVANE_SKIP_UNLESS_PROVIDED() << "the pulseaudio server is not installed: " << missing;
        }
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

// A process that ends through exit() without the quit (the toolkit calls exit(1) when the
// display connection breaks, on the main thread or on a thread of its own) ends a sounding tone
// in its fall all the same: what the sink plays last is the fall, never a cut. The child plays
// until the parent has heard a second of the tone, then exits.
TEST_F(QuitWithTheToneOutput, AnExitWithoutTheQuitEndsTheToneInItsFall) {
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
        bool onAnotherThread;
    };
    const Case cases[] = {
        {"exit on the main thread", "main", false},
        {"exit on another thread", "other", true},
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
            player->setNumberOfLoops(-1);
            player->play();
            char byte = 0;
            if (::read(go[0], &byte, 1) != 1) std::_Exit(3);  // the parent went
            if (c.onAnotherThread) {
                std::thread([] { std::exit(1); }).join();
            } else {
                std::exit(1);
            }
        }
        ::close(go[0]);
        ASSERT_GT(child, 0);
        struct Reap {
            pid_t child;
            int status = 0;
            bool reaped = false;
            ~Reap() {
                if (reaped) return;
                ::kill(child, SIGKILL);
                ::waitpid(child, nullptr, 0);
            }
        } reap{child};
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
        ASSERT_TRUE(reap.reaped) << "still running " << kQuitBound.count() << " s after its exit";
        EXPECT_TRUE(WIFEXITED(reap.status) && WEXITSTATUS(reap.status) == 1)
            << "ended with " << reap.status << " rather than its exit(1)";
        // Until the sink has played well past the exit, silence included.
        const size_t atExit = heard.update();
        ASSERT_TRUE(testsupport::pollUntil([&] { return heard.update() >= atExit + kRate; },
                                           20000ms));
        size_t end = heard.frames();
        while (end > from && heard.sample(end - 1, 0) == 0) --end;
        ASSERT_GT(end, from + kRate) << "the tone stopped before the exit";
        const double last = level(heard, end - kWindow);
        std::printf("[ figure ] %s: the last 5 ms at %.0f %% of the tone's level\n", c.name,
                    100 * last / typical);
        EXPECT_LE(last, 0.1 * typical)
            << "the tone's last 5 ms at " << 100 * last / typical << " % of its level: cut";
    }
}

}  // namespace
