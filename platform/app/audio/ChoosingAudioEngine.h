#pragma once
// The application's sound output as its screens see it. Players are handed out at once; the
// output behind them (the sound server's stream, else SDL, else none, as ORVANE_AUDIO_OUTPUT
// allows) is chosen, opened and driven on a worker thread of the engine's own, so that no
// connection attempt, device open or rewrite of what is queued ever runs on the caller's thread,
// however long a sound server takes to answer. A player made before an output is chosen keeps
// what it was asked (loops, volume, pan, playing) and applies it when the output arrives.
//
// - The sound server is asked kSoundServerAttempts times, each within its timeout, before SDL is
//   taken for want of it: a server starting with the desktop's session may be slow to answer
//   its first client. One that refuses (none there) is asked once.
// - SDL is asked on a thread of its own that is abandoned after its deadline (the sound
//   server's timeout, and at least kSdlDeadline): its drivers (its PulseAudio driver, ALSA's
//   pulse plugin) talk to the same server and would wait on a hung one without a bound. Until an
//   abandoned attempt returns, SDL is not asked again. Its device's open and close are bounded
//   the same.
// - On SDL for want of the server (which alone keeps the level heard), the server is asked
//   again every kServerRecheckInterval on a thread of its own; once it answers, the output goes
//   back to it as soon as no tone sounds (a start of a tone alone, or the close at rest), for
//   the rest of the run. The person is told once, as the first tone plays on SDL so, that the
//   level heard is not kept there (tellLevelNotKept, OutputSilentNotice.h).
// - With no output chosen, a start of a tone chooses again, at once or when the last attempt is
//   kRetryInterval old (once for any number of starts in between), so a sound server that
//   starts (or wakes) after the application is used, and never asked more than once a second.
// - While a tone sounds, the device is checked every kLostCheckInterval; one that stopped for
//   good (AudioEngine::outputLost) makes the engine choose again and start the sounding tones anew.
//
// - The output is closed at rest by the worker, RenderedAudioEngine::kIdleCloseDelay after the
//   last tone ends (the output's own timer needs the main thread's event loop), and checked
//   again every kIdleRecheckInterval while it still sounds with no tone asked for.
//
// Each outcome is logged when it differs from the last one logged, with every output's reason
// when none could be opened, and handed to the outcome handler.
//
// Thread: main thread (the one that made it) for every call, and for its players. The outcome
// handler runs on that thread by a queued call, and only while a Qt application exists. A player
// must be destroyed before the engine (or may outlive it once it is closed); closing or
// destroying the engine waits for the worker's current step (bounded by the sound server's
// timeout and SDL's deadline).
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/app/audio/AudioEngine.h"

namespace platform {

class ChoosingAudioEngine final : public AudioEngine {
public:
    static constexpr std::chrono::milliseconds kRetryInterval{1000};
    static constexpr std::chrono::milliseconds kLostCheckInterval{500};
    static constexpr std::chrono::milliseconds kSdlDeadline{2000};
    static constexpr std::chrono::milliseconds kIdleRecheckInterval{500};
    static constexpr std::chrono::milliseconds kServerRecheckInterval{1000};

    struct Outcome {
        std::string output;  // "the sound server", "SDL", or empty when tones stay silent
        std::string reason;  // why the outputs before it (or all) could not be used
    };
    using OutcomeHandler = std::function<void(const Outcome&)>;

    explicit ChoosingAudioEngine(AudioOutputChoice choice);
    ~ChoosingAudioEngine() override;
    ChoosingAudioEngine(const ChoosingAudioEngine&) = delete;
    ChoosingAudioEngine& operator=(const ChoosingAudioEngine&) = delete;

    // Decodes the file on the calling thread (a file that is not audio is refused at once); the
    // player reaches the output on the worker.
    std::unique_ptr<AudioPlayer> createPlayer(const std::string& path, std::string& error) override;
    std::unique_ptr<AudioPlayer> createDecodedPlayer(
        std::shared_ptr<const DecodedAudio> audio) override;
    // Taps every output, the one chosen now and those chosen later; called on that output's audio
    // thread. The tap replaced is never called once this returns.
    void setOutputTap(OutputTap tap) override;

    // Starts choosing the output, unless it was chosen. Returns at once.
    void open();
    // Closes the output for good and joins the worker, once the step under way is done: what is
    // still queued and what is asked afterwards is dropped (no tone starts once it is called),
    // the tones sounding fall silent and are heard to the end of their fall (bounded), and
    // players stay valid but silent. A probe of the server under way is waited for too (at most
    // the server's timeout). Destruction does it too. Also from another thread than the
    // owner's (the process's exit, a second quit signal): the close is made once, and a close
    // asked meanwhile returns once that one is done; on the worker itself it only asks.
    void close();
    // The close for a process that ends at once after it (a second quit signal's, which then
    // raises the signal: no destructor runs): returns once the tones' fall has been heard and the
    // output closed, as close() does, but leaves a probe of the server under way (which may wait
    // on a server that hangs for its whole timeout) to end with the process. Any thread; a close
    // begun elsewhere is waited for only up to the output's close.
    void closeBeforeAnEnd();
    void setOutcomeHandler(OutcomeHandler handler);

    struct Core;  // what the worker holds; shared with the players

private:
    // Tells the worker to close the output for good; false on the worker itself (nothing to wait
    // for there).
    bool askToQuit();

    std::shared_ptr<Core> core_;
    std::thread worker_;
    const std::thread::id owner_;     // the thread that made the engine
    const std::thread::id workerId_;  // worker_'s, kept apart from the thread object it joins
    std::once_flag joined_;
};

}  // namespace platform
