#pragma once
// The tone output's connection to the sound server (PulseAudio, or PipeWire through its PulseAudio
// interface): libpulse's threaded main loop (the output's client thread, and the lock that
// guards everything the output holds), the context, and its return after a loss.
//
// - The first connection is made by connect(), on the caller's thread and bounded in time: it
//   waits for the context and for a first look at the default sink, so that the first stream
//   knows which server this is and plays on the sink as the user hears it now.
// - From then on a failure is a loss: logged once, and the context made again after a growing
//   pause (kFirstRetryMs doubled up to kLongestRetryMs) while the output is open; at rest the
//   next start resumes the attempts. The return is logged once, when the output plays again. A
//   server that stops answering without dropping the connection is given up as a lost one
//   (checkAnswers()).
// - It follows the server's sink and server events and looks at the default sink (its index,
//   name, active port, channel volumes and map, mute) after each, one look at a time, feeding the
//   level keeper (OutputLevelKeeper, which it owns) and carrying out what that answers: set a
//   volume or a mute, look again after a pause, log. The system volume's own keeper leaves a
//   change of output to it while this connection is there; both keep one record of the level
//   heard (LevelHeard.h).
//
// What stands on the connection (the stream) is its owner's: the owner hears of the steps
// through Owner, with the lock held, on the client thread (on the caller's during connect()).
//
// Thread: startLoop(), stopLoop() and close() from the thread that owns the output (the
// engine's owner), unlocked; lock()/unlock() from any thread; every other call with the lock
// held, from the client thread or from the output's owner.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/app/audio/LevelHeard.h"
#include "platform/app/audio/Libpulse.h"
#include "platform/app/audio/OutputLevelKeeper.h"

namespace platform {

class PulseConnection {
public:
    // Pauses between attempts to bring the output back: the first, doubled each time up to the
    // last.
    static constexpr int kFirstRetryMs = 50;
    static constexpr int kLongestRetryMs = 400;

    class Owner {
    public:
        virtual ~Owner() = default;
        // The context is about to go: drop every stream made on it.
        virtual void connectionEnding() = 0;
        // A look ended and the keeper answered: the tone goes where it may sound now.
        virtual void outputSettled() = 0;
        // Whether the output is open, and the server is to be brought back while it is away.
        virtual bool outputWanted() = 0;
        // With the context ready: brings the stream back where it should be. True when nothing
        // more is needed (the stream plays, or the output is closed).
        virtual bool restoreOutput() = 0;
    };

    PulseConnection(const Libpulse& pa, Owner& owner) : pa_(pa), owner_(owner) {}
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Starts the client thread. False, with the reason in error, when it could not start.
    bool startLoop(std::string& error);
    // The first connection, waited for with the lock held, for at most `timeout`.
    bool connect(std::chrono::milliseconds timeout, std::string& error);
    // Stops the client thread; after it, nothing runs on it any more. Unlocked.
    void stopLoop();
    // After stopLoop(): frees the timers, drops the context (the owner's streams first) and the
    // loop. The owner calls it from its destructor, while what it holds is still there.
    void close();
    bool loopStarted() const { return mainloop_ != nullptr; }

    void lock() { pa_.mainloop_lock(mainloop_); }
    void unlock() { pa_.mainloop_unlock(mainloop_); }
    // Wakes a caller waiting on the client thread (connect()).
    void signal() { pa_.mainloop_signal(mainloop_, 0); }

    pa_mainloop_api* api() const { return api_; }
    pa_context* context() const { return context_; }
    bool ready() const;
    // The server is PipeWire's PulseAudio interface, as the last look found it.
    bool pipeWire() const { return pipeWire_; }
    // The keeper, with the lock held: fed and obeyed on the client thread, asked (confirmed(),
    // tryAgain()) by the engine's owner as a tone starts.
    OutputLevelKeeper& keeper() { return keeper_; }

    // Looks at the server: its name and default sink, then that sink's level; the keeper
    // decides. One look at a time: events meanwhile make one more look after it.
    void look();
    // Brings the output back now, the pauses starting again from the first.
    void restoreFromStart();
    // Brings the output back once the pause after `delay` has passed.
    void restoreAfter(std::chrono::milliseconds delay);
    // Brings the output back after the next pause, the one after it twice as long.
    void restoreAfterPause();
    // The pauses start again from the first (the output plays again).
    void resetPause() { retryDelayMs_ = kFirstRetryMs; }
    // The context or the stream failed: logged once, and brought back after a pause.
    void lost();
    bool lossLogged() const { return lost_; }

    // How long the server may take to answer (the first connection's timeout): a server silent
    // for longer is not answering.
    std::chrono::milliseconds answerBound() const { return answerBound_; }
    // Asks the server for a sign of life. One that gives none within answerBound() (stopped by
    // SIGSTOP, deadlocked: it neither answers nor drops the connection) is given up as a lost
    // one: logged once, the context dropped, and made again while the output is open or at the
    // next start, so that what the server does as it wakes is levelled as after a reconnection.
    void checkAnswers();

private:
    bool startConnecting(std::string& error);
    void dropContext();
    void newServer();
    void lookDone();
    void settle();
    void service();
    void giveUp();

    static void onContextState(pa_context* context, void* userdata);
    static void onServerEvent(pa_context*, pa_subscription_event_type_t event, uint32_t index,
                              void* userdata);
    static void onLookServer(pa_context* context, const pa_server_info* info, void* userdata);
    static void onLookSink(pa_context*, const pa_sink_info* info, int eol, void* userdata);

    const Libpulse& pa_;
    Owner& owner_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_mainloop_api* api_ = nullptr;
    pa_context* context_ = nullptr;
    pa_time_event* serviceTimer_ = nullptr;  // reconnection and reopening
    pa_time_event* lookTimer_ = nullptr;     // a read-back after a pause
    pa_time_event* answerTimer_ = nullptr;   // the end of checkAnswers()'s wait
    std::chrono::milliseconds answerBound_{0};
    bool awaitingAnswer_ = false;  // checkAnswers() asked, and no answer came yet
    bool connected_ = false;       // the first connection was made
    bool lost_ = false;            // the loss is logged and the return not yet
    int retryDelayMs_ = kFirstRetryMs;
    bool pipeWire_ = false;
    std::uint32_t serverCookie_ = 0;  // this instance of the server, as the look found
    // The level heard and the output it may be heard on.
    OutputLevelKeeper keeper_;
    // A look at the server, and what it found.
    std::optional<OutputSeen> found_;
    bool looking_ = false;
    bool lookAgain_ = false;  // events came during a look: one more after it
    unsigned looks_ = 0;      // looks done on any connection
};

}  // namespace platform
