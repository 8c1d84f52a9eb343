#include "platform/app/audio/ChoosingAudioEngine.h"

#include <fmt/format.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/app/AppLog.h"
#include "platform/app/audio/AudioMixer.h"
#include "platform/app/audio/DecodedAudio.h"
#include "platform/app/audio/OutputSilentNotice.h"
#include "platform/app/audio/OutputTapSlot.h"
#include "platform/app/audio/RenderedAudioEngine.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// The longest a quit waits for the tones' fall to be heard before it closes the output. The
// fall is placed a lead after the frame heard, and the lead is what the server holds of the
// stream: half a second at most, and on PulseAudio, with no other client asking for less, most of
// that (the sink renders about 400 ms ahead of an output written far ahead). Then the 60 ms ramp,
// kQuitHeardMargin or the lead again, and room for a loaded machine, where the client thread may
// write the fall late and the server play it late (seen past 1.5 s under busy loops on every core).
// A server that stops playing is not waited for: its output counts as idle at once
// (RenderedAudioEngine::closeOutputIfIdle).
constexpr std::chrono::milliseconds kQuitFallBound{3000};
// How far past the end of the fall the frame heard must be before a quit closes the output: the
// frame heard is the server's report, and a loaded PipeWire was seen to leave up to 150 ms it had
// taken from the stream out of it, and a PulseAudio that rewound its sink a report up to a lead
// ahead: the output's lead is waited where it is longer (RenderedAudioEngine::closeOutputIfIdle).
// Closing the stream drops what the server has not played.
constexpr std::chrono::milliseconds kQuitHeardMargin{200};

// What one player was asked, kept on the worker.
struct PlayerState {
    explicit PlayerState(std::shared_ptr<const DecodedAudio> decoded) : audio(std::move(decoded)) {}

    std::shared_ptr<const DecodedAudio> audio;
    std::unique_ptr<AudioPlayer> output;  // null while no output is chosen
    int loops = 0;
    float volume = 1.0f;
    float pan = 0.0f;
    bool playing = false;
    Clock::time_point playAsked;

    // How long a tone asked for at playAsked still sounds after `now` (zero once it is over;
    // one without end sounds for as long as the clock can tell).
    Clock::duration remaining(Clock::time_point now) const {
        if (loops < 0) return Clock::duration::max();
        const auto length = std::chrono::microseconds(audio->frames() * 1000000 / kAudioFrameRate);
        return std::max(Clock::duration::zero(), playAsked + length * (loops + 1) - now);
    }
    bool stillSounding(Clock::time_point now) const {
        return playing && remaining(now) > Clock::duration::zero();
    }
};

// One SDL open, on a thread of its own. An SDL output may be open only once in a process, and
// an attempt that hangs cannot be cancelled: none starts while an earlier one has not returned.
std::atomic<bool> sdlAttemptRunning{false};

struct SdlAttempt {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    std::unique_ptr<AudioEngine> engine;
    std::string error;
};

std::unique_ptr<AudioEngine> openSdlWithin(std::chrono::milliseconds deadline,
                                           std::chrono::milliseconds deviceBound,
                                           std::string& error) {
    bool idle = false;
    if (!sdlAttemptRunning.compare_exchange_strong(idle, true)) {
        error = "an earlier attempt has not returned (hung)";
        return nullptr;
    }
    auto attempt = std::make_shared<SdlAttempt>();
    std::thread([attempt, deviceBound] {
        std::string reason;
        auto engine = openSdlAudioEngine(reason, deviceBound);
        std::unique_lock lock(attempt->mutex);
        if (attempt->abandoned) {
            lock.unlock();
            engine.reset();  // nobody waits for it: SDL is free again once it is closed
            sdlAttemptRunning = false;
            return;
        }
        attempt->engine = std::move(engine);
        attempt->error = std::move(reason);
        attempt->done = true;
        sdlAttemptRunning = false;
        attempt->finished.notify_all();
    }).detach();
    std::unique_lock lock(attempt->mutex);
    if (!attempt->finished.wait_for(lock, deadline, [&] { return attempt->done; })) {
        attempt->abandoned = true;
        error = fmt::format("no answer within {} ms, abandoned (hung)", deadline.count());
        return nullptr;
    }
    error = attempt->error;
    return std::move(attempt->engine);
}

}  // namespace

struct ChoosingAudioEngine::Core : std::enable_shared_from_this<Core> {
    explicit Core(AudioOutputChoice outputChoice) : choice(outputChoice) {}

    // Any thread.
    void post(std::function<void()> item) {
        {
            std::lock_guard lock(mutex);
            if (quit) return;  // closed: nothing runs any more
            items.push_back(std::move(item));
        }
        wake.notify_one();
    }

    // The worker: runs the posted items in order and the two checks when they fall due.
    void run() {
        for (;;) {
            std::function<void()> item;
            {
                std::unique_lock lock(mutex);
                auto ready = [this] { return quit || !items.empty(); };
                std::optional<Clock::time_point> next;
                for (const auto& due : {idleCheckAt, lostCheckAt, retryAt, probeAt}) {
                    if (due && (!next || *due < *next)) next = due;
                }
                if (next) {
                    wake.wait_until(lock, *next, ready);
                } else {
                    wake.wait(lock, ready);
                }
                // A quit drops what is still queued: no choice of an output (seconds with a
                // server that hangs) and no start of a tone once it has begun.
                if (quit) break;
                if (!items.empty()) {
                    item = std::move(items.front());
                    items.pop_front();
                }
            }
            if (item) {
                item();
                continue;
            }
            const Clock::time_point now = Clock::now();
            if (idleCheckAt && now >= *idleCheckAt) {
                idleCheckAt.reset();
                checkIdle();
            }
            if (lostCheckAt && now >= *lostCheckAt) {
                lostCheckAt.reset();
                checkLost();
            }
            if (retryAt && now >= *retryAt) {
                retryAt.reset();
                if (!engine && anySounding()) choose();
            }
            if (probeAt && now >= *probeAt) {
                probeAt.reset();
                probeServer();
            }
        }
        letStopsPlayOut();
        dropOutput();
        {
            std::lock_guard lock(mutex);
            outputClosed = true;
        }
        closedOutput.notify_all();
        // What was queued before the quit goes here, with what it holds (a probe's answer holds
        // an output of the server, and its client thread): nothing posts once quit is set.
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex);
            dropped.swap(items);
        }
    }

    // At quit, the tones still sounding are stopped and fall to silence, as a stop does, before
    // their output goes, rather than being cut mid-tone: the output closes once the fall has
    // been heard, however far ahead of the frame heard the output placed it. A server that plays
    // on slowly costs at most kQuitFallBound.
    void letStopsPlayOut() {
        auto* rendered = dynamic_cast<RenderedAudioEngine*>(engine.get());
        if (rendered == nullptr) return;
        for (const auto& player : players) {
            if (player->output) player->output->stop();
        }
        const Clock::time_point deadline = Clock::now() + kQuitFallBound;
        bool closed = false;
        while (!(closed = rendered->closeOutputIfIdle(kQuitHeardMargin)) &&
               Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!closed) {
            appLog("Audio output: the tones' fall was not heard within {} ms of the quit; closed",
                   kQuitFallBound.count());
        }
    }

    // The rest runs on the worker.
    void chooseUnlessChosen() {
        if (!attempted) choose();
    }

    void choose() {
        attempted = true;
        if (quitting) return;  // the output is closed for good
        std::unique_ptr<AudioEngine> answered = std::move(serverWaiting);
        dropOutput();
        fallback = false;
        probeAt.reset();
        const std::chrono::milliseconds timeout = soundServerTimeout();
        std::string serverReason;
        std::string sdlReason;
        Outcome outcome;
        if (choice == AudioOutputChoice::Automatic || choice == AudioOutputChoice::SoundServer) {
            engine = std::move(answered);
            // A server that is slow to answer its first client (one starting with the desktop's
            // session) is asked again before SDL is; one that refuses is not there.
            if (!engine) {
                askSoundServer(
                    kSoundServerAttempts, timeout, "Audio output",
                    [&](std::string& reason) {
                        engine = openPulseAudioEngine(timeout, reason);
                        return engine != nullptr;
                    },
                    serverReason, [this] { return quitting.load(); });
            }
            if (engine) {
                outcome.output = "the sound server";
            } else if (serverReason == "Timeout") {
                serverReason = fmt::format("no answer within {} ms (hung), asked {} times",
                                           timeout.count(), kSoundServerAttempts);
            }
        }
        if (!engine && !quitting &&
            (choice == AudioOutputChoice::Automatic || choice == AudioOutputChoice::Sdl)) {
            const auto bound = std::max(timeout, kSdlDeadline);
            engine = openSdlWithin(bound, bound, sdlReason);
            if (engine) outcome.output = "SDL";
        }
        lastAttempt = Clock::now();
        if (outcome.output == "SDL" && choice == AudioOutputChoice::Automatic) {
            // On SDL for want of the server, which keeps the level heard: back on it once it
            // answers.
            fallback = true;
            fallbackReason = serverReason;
            probeAt = lastAttempt + kServerRecheckInterval;
        }

        std::string line;
        if (choice == AudioOutputChoice::None) {
            outcome.reason = "ORVANE_AUDIO_OUTPUT=none";
            line = "Audio output: none (ORVANE_AUDIO_OUTPUT=none), tones stay silent";
        } else if (outcome.output == "the sound server") {
            line = "Audio output: the sound server";
        } else if (outcome.output == "SDL") {
            outcome.reason = choice == AudioOutputChoice::Sdl ? "ORVANE_AUDIO_OUTPUT=sdl"
                                                              : "the sound server: " + serverReason;
            line = fmt::format("Audio output: SDL ({})", outcome.reason);
        } else {
            if (!serverReason.empty()) outcome.reason = "the sound server: " + serverReason;
            if (!sdlReason.empty()) {
                outcome.reason += (outcome.reason.empty() ? "SDL: " : "; SDL: ") + sdlReason;
            }
            line = "Audio output unavailable, tones stay silent until one opens: " + outcome.reason;
        }
        if (line != lastLogged) {
            appLog(line);
            lastLogged = line;
        }
        if (engine) {
            // Every output taps through the engine's own slot, which the main thread sets at once.
            engine->setOutputTap(
                [slot = tap](const float* samples, int frames) { slot->call(samples, frames); });
            for (const auto& player : players) adopt(*player);
        }
        announce(outcome);
    }

    void adopt(PlayerState& player) {
        player.output = engine->createDecodedPlayer(player.audio);
        player.output->setNumberOfLoops(player.loops);
        player.output->setVolume(player.volume);
        player.output->setPan(player.pan);
        // An output that arrives while the quit waits for the step under way starts nothing.
        if (!player.playing || quitting) return;
        if (player.stillSounding(Clock::now())) {
            player.output->play();
            tellIfLevelNotKept();
            watchForLoss();
            if (player.loops >= 0) closeWhenIdleAfter(player.remaining(Clock::now()));
        } else {
            player.playing = false;  // over before any output could play it
        }
    }

    void play(PlayerState& player) {
        // A tone that starts alone starts on the server that answers again.
        switchToServerIfQuiet();
        player.playing = true;
        player.playAsked = Clock::now();
        if (!engine && choice != AudioOutputChoice::None) {
            // Chooses again now, or once the last attempt is kRetryInterval old; this player
            // starts too when an output opens.
            if (!attempted || player.playAsked - lastAttempt >= kRetryInterval) {
                choose();
            } else if (!retryAt) {
                retryAt = lastAttempt + kRetryInterval;
            }
            return;
        }
        if (!player.output) return;
        player.output->play();
        tellIfLevelNotKept();
        watchForLoss();
        // A tone played a number of times ends without a stop: close after it all the same.
        if (player.loops >= 0) closeWhenIdleAfter(player.remaining(player.playAsked));
    }

    void stop(PlayerState& player) {
        player.playing = false;
        if (!player.output) return;
        player.output->stop();
        closeWhenIdleAfter(Clock::duration::zero());
    }

    void forget(const std::shared_ptr<PlayerState>& player) {
        players.erase(std::remove(players.begin(), players.end(), player), players.end());
        if (!player->output) return;
        player->output.reset();  // stops its tone
        closeWhenIdleAfter(Clock::duration::zero());
    }

    // Closes the output once nothing has sounded for the idle delay after `after` from now. A
    // later check replaces an earlier one: the output closes only when every tone is over.
    void closeWhenIdleAfter(Clock::duration after) {
        const Clock::time_point at = Clock::now() + after + RenderedAudioEngine::kIdleCloseDelay;
        if (!idleCheckAt || *idleCheckAt < at) idleCheckAt = at;
    }

    // Closes the output if nothing sounds on it. One that still sounds with no tone asked to
    // (a stop's ramp the output has yet to play) is checked again, however long that takes: a
    // stop never leaves the output held for the rest of the run.
    void checkIdle() {
        auto* rendered = dynamic_cast<RenderedAudioEngine*>(engine.get());
        if (rendered == nullptr || anySounding()) return;
        if (rendered->closeOutputIfIdle()) {
            switchToServerIfQuiet();
            return;
        }
        if (!idleCheckAt) idleCheckAt = Clock::now() + kIdleRecheckInterval;
    }

    // While the output is SDL for want of the server: asks the server on a thread of its own
    // (it may hang for its whole bound, and the worker must go on with the tones meanwhile).
    void probeServer() {
        if (!fallback || probing || serverWaiting || quitting) return;
        probing = true;
        // The last probe has posted its answer (probed() ran), so it has ended or is ending.
        if (prober.joinable()) prober.join();
        prober = std::thread([core = shared_from_this(), timeout = soundServerTimeout()] {
            std::string reason;
            auto answered = std::make_shared<std::unique_ptr<AudioEngine>>(
                openPulseAudioEngine(timeout, reason));
            core->post([owner = core.get(), answered] { owner->probed(std::move(*answered)); });
            // Dropped with the queue at a quit: the output is then closed here, before the
            // close that waits for this thread returns.
        });
    }

    void probed(std::unique_ptr<AudioEngine> answered) {
        probing = false;
        if (!fallback) return;
        if (!answered) {
            probeAt = Clock::now() + kServerRecheckInterval;
            return;
        }
        serverWaiting = std::move(answered);
        appLog("Audio output: the sound server answers; the tones go back to it once none sounds");
        switchToServerIfQuiet();
    }

    // The output moves from SDL to the server that answers again only between tones, once the
    // last one's fall has been heard: no tone is cut, and none starts at another level halfway.
    void switchToServerIfQuiet() {
        if (!serverWaiting || anySounding()) return;
        auto* rendered = dynamic_cast<RenderedAudioEngine*>(engine.get());
        if (rendered != nullptr && !rendered->closeOutputIfIdle()) return;
        choose();
    }

    // The person is told once a run, as the first tone plays on SDL for want of the server:
    // there the level heard is not kept.
    void tellIfLevelNotKept() {
        if (!fallback || toldLevelNotKept) return;
        toldLevelNotKept = true;
        const std::string why = fmt::format(
            "The sound server did not answer ({}): the tones play through SDL", fallbackReason);
        appLog("Audio output: {}; the level heard is not kept there (told)", why);
        tellLevelNotKept(why);
    }

    void watchForLoss() {
        if (!lostCheckAt) lostCheckAt = Clock::now() + kLostCheckInterval;
    }

    void checkLost() {
        if (!engine) return;
        if (engine->outputLost()) {
            if (!lossLogged) appLog("Audio output: the device was lost; choosing the output again");
            lossLogged = true;
            choose();
        } else {
            lossLogged = false;
        }
        if (engine && anySounding()) watchForLoss();
    }

    bool anySounding() const {
        const Clock::time_point now = Clock::now();
        return std::any_of(players.begin(), players.end(),
                           [now](const auto& p) { return p->stillSounding(now); });
    }

    void dropOutput() {
        for (const auto& player : players) player->output.reset();
        engine.reset();
        serverWaiting.reset();
        idleCheckAt.reset();
    }

    void announce(const Outcome& outcome) {
        QCoreApplication* app = QCoreApplication::instance();
        if (app == nullptr) return;
        QMetaObject::invokeMethod(
            app,
            [core = shared_from_this(), outcome] {
                // Closed meanwhile, perhaps from another thread (an exit, a second quit
                // signal): nobody waits for an outcome any more.
                if (!core->quitting && core->handler) core->handler(outcome);
            },
            Qt::QueuedConnection);
    }

    // Under mutex.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> items;
    bool quit = false;
    // The worker has let the tones' fall be heard and closed the output, for good.
    bool outputClosed = false;
    std::condition_variable closedOutput;

    // Any thread's: set as the quit begins, before the worker is told, so that the step under
    // way (a choice of output) starts no tone.
    std::atomic<bool> quitting{false};

    // The worker's.
    const AudioOutputChoice choice;
    std::unique_ptr<AudioEngine> engine;
    std::vector<std::shared_ptr<PlayerState>> players;
    bool attempted = false;
    Clock::time_point lastAttempt;
    std::string lastLogged;
    bool lossLogged = false;
    std::optional<Clock::time_point> idleCheckAt;
    std::optional<Clock::time_point> lostCheckAt;
    std::optional<Clock::time_point> retryAt;
    bool fallback = false;       // on SDL for want of the server, which is asked again
    std::string fallbackReason;  // why the server was passed over
    std::optional<Clock::time_point> probeAt;
    bool probing = false;                        // a thread asks the server
    // That thread: joined by the next probe, or by the close once the worker has ended.
    std::thread prober;
    std::unique_ptr<AudioEngine> serverWaiting;  // the server's output, once none sounds
    bool toldLevelNotKept = false;               // the person was told the fallback keeps no level

    // Any thread's.
    const std::shared_ptr<OutputTapSlot> tap = std::make_shared<OutputTapSlot>();

    // The main thread's.
    OutcomeHandler handler;
};

namespace {

// Forwards each request to the worker, where the player's state lives.
class ChoosingAudioPlayer final : public AudioPlayer {
public:
    using Core = ChoosingAudioEngine::Core;

    ChoosingAudioPlayer(std::shared_ptr<Core> core, std::shared_ptr<PlayerState> state)
        : core_(std::move(core)), state_(std::move(state)) {}
    ~ChoosingAudioPlayer() override {
        core_->post([core = core_.get(), state = state_] { core->forget(state); });
    }
    ChoosingAudioPlayer(const ChoosingAudioPlayer&) = delete;
    ChoosingAudioPlayer& operator=(const ChoosingAudioPlayer&) = delete;

    void prepareToPlay() override {}  // decoded at creation
    void setNumberOfLoops(int loops) override {
        post([loops](Core&, PlayerState& s) {
            s.loops = loops;
            if (s.output) s.output->setNumberOfLoops(loops);
        });
    }
    void setVolume(float gain) override {
        post([gain](Core&, PlayerState& s) {
            s.volume = gain;
            if (s.output) s.output->setVolume(gain);
        });
    }
    void setPan(float pan) override {
        post([pan](Core&, PlayerState& s) {
            s.pan = pan;
            if (s.output) s.output->setPan(pan);
        });
    }
    void play() override {
        post([](Core& core, PlayerState& s) { core.play(s); });
    }
    void stop() override {
        post([](Core& core, PlayerState& s) { core.stop(s); });
    }

private:
    template <typename Step>
    void post(Step step) {
        core_->post([core = core_.get(), state = state_, step] { step(*core, *state); });
    }

    std::shared_ptr<Core> core_;
    std::shared_ptr<PlayerState> state_;
};

}  // namespace

ChoosingAudioEngine::ChoosingAudioEngine(AudioOutputChoice choice)
    : core_(std::make_shared<Core>(choice)),
      worker_([core = core_] { core->run(); }),
      owner_(std::this_thread::get_id()),
      workerId_(worker_.get_id()) {}

ChoosingAudioEngine::~ChoosingAudioEngine() {
    close();
}

bool ChoosingAudioEngine::askToQuit() {
    // The handler is the owner's: a close from another thread leaves it to the quitting flag.
    if (std::this_thread::get_id() == owner_) core_->handler = nullptr;
    core_->quitting = true;
    {
        std::lock_guard lock(core_->mutex);
        core_->quit = true;
    }
    core_->wake.notify_one();
    // An exit called on the worker itself runs the close there: nothing to wait for.
    return std::this_thread::get_id() != workerId_;
}

void ChoosingAudioEngine::close() {
    if (!askToQuit()) return;
    // Once, whoever closes first; a close meanwhile from another thread returns once it is done.
    std::call_once(joined_, [this] {
        worker_.join();
        // The server's probe, which may be waiting on a server that hangs, for at most its
        // timeout: it ends before the quit returns, not in the static destructors after it.
        if (core_->prober.joinable()) core_->prober.join();
    });
}

void ChoosingAudioEngine::closeBeforeAnEnd() {
    if (!askToQuit()) return;
    // Not the join: the worker is waited for up to its output's close, whoever began the close,
    // and a probe of the server is left to end with the process.
    std::unique_lock lock(core_->mutex);
    core_->closedOutput.wait(lock, [this] { return core_->outputClosed; });
}

std::unique_ptr<AudioPlayer> ChoosingAudioEngine::createPlayer(const std::string& path,
                                                               std::string& error) {
    auto audio = decodeAudioFile(path, error);
    if (!audio) return nullptr;
    return createDecodedPlayer(std::move(audio));
}

std::unique_ptr<AudioPlayer> ChoosingAudioEngine::createDecodedPlayer(
    std::shared_ptr<const DecodedAudio> audio) {
    auto state = std::make_shared<PlayerState>(std::move(audio));
    core_->post([core = core_.get(), state] {
        core->players.push_back(state);
        core->chooseUnlessChosen();
        if (core->engine && !state->output) core->adopt(*state);
    });
    return std::make_unique<ChoosingAudioPlayer>(core_, std::move(state));
}

void ChoosingAudioEngine::setOutputTap(OutputTap tap) {
    // Set here rather than on the worker, which may be busy with a server for seconds: the tap
    // replaced is never called once this returns.
    const bool tapping = static_cast<bool>(tap);
    core_->tap->set(std::move(tap));
    if (tapping) core_->post([core = core_.get()] { core->chooseUnlessChosen(); });
}

void ChoosingAudioEngine::open() {
    core_->post([core = core_.get()] { core->chooseUnlessChosen(); });
}

void ChoosingAudioEngine::setOutcomeHandler(OutcomeHandler handler) {
    core_->handler = std::move(handler);
}

}  // namespace platform
