#pragma once
// The process's one connection to the sound server (PulseAudio, or PipeWire through its
// PulseAudio interface): libpulse's threaded main loop (the client thread, and the lock that
// guards everything on it), the context, and its return after a loss. The tone output's stream
// and the system volume's requests both stand on it, and it alone keeps the level heard: the
// keeper (OutputLevelKeeper) and its record (LevelHeard) are its own, fed and obeyed with the
// lock held, so that no two decisions about the level are ever taken at the same time.
//
// - shared() hands out the connection in use, or makes one: its first connection is waited for
//   on the caller's thread, bounded in time, up to a first look at the default sink, so that a
//   first stream knows which server this is and plays on the sink as the user hears it now.
// - From then on a failure is a loss: logged once, and the context made again after a growing
//   pause (kFirstRetryMs doubled up to kLongestRetryMs) while the tone output is open or the
//   application has set the system volume (the level heard is then kept whatever plays); else
//   the next start or request resumes the attempts. A server that stops answering without
//   dropping the connection is given up as a lost one (checkAnswers()).
// - It follows the server's sink and server events and looks at the default sink (its index,
//   name, active port, channel volumes and map, mute) after each, one look at a time, feeding
//   the keeper and carrying out what that answers: set a volume or a mute, look again after a
//   pause, log, tell the person. A change of the sink the tone's stream plays on is read at
//   once (one round trip) and handed to the owner, whichever output the keeper is busy with.
//   The tone's stream is watched too: its own volume (the desktop's per-application slider),
//   read with its sink, goes to the keeper, which keeps the person's change for the next stream
//   (relative to its output, as the log gives it); with nothing known of it, the server's
//   stream restore is read once a connection is made, and its saved volume handed to the
//   keeper. The stream a move or the output's close left behind is watched as well until
//   another is: the person's change of it, or a reading of it that comes back only once the
//   next stream opened, is kept, and the stream playing brought to it. A reading at 0 on every
//   channel that the keeper has not taken yet (PipeWire's volume of a stream just made) has the
//   streams read again when the keeper says.
// - The system volume's requests (request()) are sent with the lock held from the thread that
//   asks (never the window's) and waited for within answerBound(). A level the application sets
//   is recorded as heard only once the server has applied it and reads it back at that level;
//   meanwhile no look decides anything, so the keeper never sends an older level after it.
//
// States (State): Connecting (a context being made; the first is waited for by shared()),
// Ready, Lost (the loss logged; made again after a pause), GivenUp (the server stopped
// answering: its context dropped), Dropped (no context, and none wanted until the next start or
// request).
//
// What stands on the connection (the stream) is its owner's (the tone output, attached while it
// exists): the owner hears of the steps through Owner, with the lock held, on the client thread
// (on the caller's in attach()).
//
// Thread: shared() and the destructor (the last holder going) from any thread but the client
// thread, unlocked; lock()/unlock() from any thread; request() with the lock held from any
// thread but the client thread; every other call with the lock held, from the client thread or
// from a holder's thread.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/app/audio/LevelHeard.h"
#include "platform/app/audio/Libpulse.h"
#include "platform/app/audio/OutputLevelKeeper.h"

namespace platform {

class PulseConnection {
public:
    // Pauses between attempts to bring the connection back: the first, doubled each time up to
    // the last.
    static constexpr int kFirstRetryMs = 50;
    static constexpr int kLongestRetryMs = 400;

    enum class State { Connecting, Ready, Lost, GivenUp, Dropped };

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
        // The sink the stream plays on, while there is one: watched as well as the default.
        virtual std::optional<std::uint32_t> streamSink() = 0;
        // That sink as the server describes it now (after a change of it).
        virtual void streamSinkSeen(const OutputSeen& sink) = 0;
        // The server's number of the stream, while it is ready: its own volume is watched.
        virtual std::optional<std::uint32_t> streamIndex() = 0;
    };

    // The process's connection: the one in use, brought back within `timeout` when it is not
    // ready, or a new one whose first connection and first look are waited for within
    // `timeout`. Null, with the reason in error ("Timeout", or the server's), when no server
    // answers.
    static std::shared_ptr<PulseConnection> shared(const Libpulse& pa,
                                                   std::chrono::milliseconds timeout,
                                                   std::string& error);

    // Whether the process has a connection in use or one still closing: its client thread runs.
    static bool anyOpen();

    explicit PulseConnection(const Libpulse& pa) : pa_(pa), keeper_(heard_) {}
    // Stops the client thread, then drops the context and the loop. Unlocked.
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    void lock() { pa_.mainloop_lock(mainloop_); }
    void unlock() { pa_.mainloop_unlock(mainloop_); }
    // Wakes a caller waiting on the client thread (shared(), request()).
    void signal() { pa_.mainloop_signal(mainloop_, 0); }

    // The tone output stands on the connection from now on (a previous owner's streams are
    // dropped), or no more (its streams dropped). With the lock held.
    void attach(Owner& owner);
    void detach(Owner& owner);

    pa_mainloop_api* api() const { return api_; }
    pa_context* context() const { return context_; }
    State state() const { return state_; }
    bool ready() const;
    // The server is PipeWire's PulseAudio interface, as the last look found it.
    bool pipeWire() const { return pipeWire_; }
    // The server's cookie for this instance of itself, as the last look found it.
    std::uint32_t serverCookie() const { return serverCookie_; }
    // The keeper, with the lock held: fed and obeyed on the client thread, asked (confirmed(),
    // tryAgain()) by the tone output's owner as a tone starts.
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
    bool lossLogged() const { return state_ == State::Lost || state_ == State::GivenUp; }

    // How long the server may take to answer (the first connection's timeout): a server silent
    // for longer is not answering.
    std::chrono::milliseconds answerBound() const { return answerBound_; }
    // Asks the server for a sign of life. One that gives none within answerBound() (stopped by
    // SIGSTOP, deadlocked: it neither answers nor drops the connection) is given up as a lost
    // one: logged once, the context dropped, and made again while the output is open or at the
    // next start, so that what the server does as it wakes is levelled as after a reconnection.
    void checkAnswers();

    // A request of the system volume, with the lock held, from a thread that may wait: the
    // connection brought back when it is not ready, then the operation `send` starts waited for
    // until `done` holds or it ends, within answerBound() each. The operation's callback
    // calls signal(). 0, or a negative libpulse error code.
    int request(const std::function<pa_operation*(pa_context*)>& send,
                const std::function<bool()>& done = nullptr);
    // The application's own set of the sink numbered `index` (a volume, or a mute), with the
    // lock held from a thread that may wait: sent, waited for, and read back. What reads back
    // at no more than was set is the level heard on that output from then on; a sink that
    // reads louder (another client raised it at once) is not taken on, and the keeper levels
    // it as a new output, as it does one its next look reads louder than the set (raised after
    // the read-back). No look acts meanwhile. 0, or a negative libpulse error code.
    int setSinkVolume(std::uint32_t index, const pa_cvolume& volume);
    int setSinkMute(std::uint32_t index, bool mute);
    // The application sets the system volume (true) or no longer does (false): while it does, a
    // quieter new output is brought up to the level heard, and the level is kept whatever
    // plays.
    void systemVolumeHeld(bool held);
    // The sink the stream plays on read at another level: the keeper judges whether that is
    // the person's change (the level heard from now on, logged, and true).
    bool hearOnStreamSink(const OutputSeen& sink);
    // The tone's stream numbered `index` is ready: its own volume is read now (a session
    // manager may have set it as it opened, or the person changed the one before it since).
    void streamReady(std::uint32_t index) { readStreamVolume(index); }
    // The stream playing (numbered `index`, once it was ready) is left behind by a move or the
    // output's close: a reading of it still in flight, or the person's change of it while it
    // falls, is judged as the one it is.
    void streamRetires(std::optional<std::uint32_t> index);

private:
    bool startConnecting(std::string& error);
    bool awaitReady(std::chrono::milliseconds timeout, bool firstLook, std::string& error);
    bool keepsConnection() const;
    void dropContext();
    void newServer();
    void lookDone();
    void settle();
    void logLevelling(const OutputLevelKeeper::Action& action, const std::string& before);
    int applicationSet(std::uint32_t index, const std::function<pa_operation*(bool*)>& send,
                       const std::optional<pa_cvolume>& volume, std::optional<bool> mute);
    void service();
    void giveUp();

    static void onContextState(pa_context* context, void* userdata);
    static void onServerEvent(pa_context*, pa_subscription_event_type_t event, uint32_t index,
                              void* userdata);
    static void onLookServer(pa_context* context, const pa_server_info* info, void* userdata);
    static void onLookSink(pa_context*, const pa_sink_info* info, int eol, void* userdata);
    void readStreamSink(std::uint32_t index);
    // A reading of one of the tone's streams: its own volume read, its sink's awaited.
    struct StreamRead {
        std::uint32_t stream = PA_INVALID_INDEX;
        std::uint32_t sink = PA_INVALID_INDEX;
        pa_cvolume volume{};
        bool awaitingSink = false;
    };
    void readStreamVolume(std::uint32_t index);
    // The stream playing and the one left behind (while the server has it) read again.
    void readStreamsAgain();
    void streamVolumeRead(const StreamRead& read, const OutputSeen& sink);
    void readStreamRestore();

    const Libpulse& pa_;
    Owner* owner_ = nullptr;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_mainloop_api* api_ = nullptr;
    pa_context* context_ = nullptr;
    pa_time_event* serviceTimer_ = nullptr;    // reconnection and reopening
    pa_time_event* lookTimer_ = nullptr;       // a read-back after a pause
    pa_time_event* answerTimer_ = nullptr;     // the end of checkAnswers()'s wait
    pa_time_event* readAgainTimer_ = nullptr;  // the streams read again after a reading at 0
    // When the streams are read again, while a reading at 0 waits for it.
    std::optional<std::chrono::steady_clock::time_point> readAgainAt_;
    std::chrono::milliseconds answerBound_{0};
    State state_ = State::Dropped;
    bool everReady_ = false;       // a connection was made: the next one is a return
    bool back_ = false;            // made again after a loss, and no output confirmed since
    bool awaitingAnswer_ = false;  // checkAnswers() asked, and no answer came yet
    int retryDelayMs_ = kFirstRetryMs;
    bool pipeWire_ = false;
    std::uint32_t serverCookie_ = 0;  // this instance of the server, as the look found
    // The level heard and the output it may be heard on: this thread's own.
    LevelHeard heard_;
    OutputLevelKeeper keeper_;
    int systemVolumes_ = 0;    // holders that set the system volume
    int applicationSets_ = 0;  // the application's sets sent and not yet answered
    // A look at the server, and what it found.
    enum class Looking { No, Yes, AndAgain };
    Looking looking_ = Looking::No;
    std::optional<OutputSeen> found_;
    // The readings of the stream playing and of the one left behind, each awaiting its sink's.
    std::array<StreamRead, 2> streamReads_;
    std::optional<std::uint32_t> retiredStream_;  // the stream left behind last
    bool retiredLive_ = false;                    // and the server has not removed it yet
    unsigned looks_ = 0;                          // looks done on any connection
};

}  // namespace platform
