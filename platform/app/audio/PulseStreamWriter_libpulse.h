#pragma once
// The tone output's stream on the sound server, and everything written to it: the stream opened
// on the output confirmed, the writes that keep kBufferMs of sound in the server, the rewrites of
// what it has not played yet when a change is placed (each joined to what was written by a
// crossfade, or a start moved to its join), the fade-in of a stream opened mid-tone and the
// fade-out of one left behind by a move, the tap, and the timing a change is placed by (the
// frame heard, the measured lead, the soonest join).
//
// The stream holds kBufferMs of sound in the server and is refilled when kRefillMs of it has
// played. What it holds ends in a fall over its last ramp, which each refill writes over with the
// sound that goes on (RewriteJoin::append()): a server that stalls, or this process held up, longer
// than what was written ahead runs it dry silent, never stopping at full level; where the server
// had already taken that fall (it ran dry, or was about to) the refill goes on after it, rising
// from silence. The server's read index (its timing, run on at the rate it plays) tells which. A
// deep buffer would delay every change by its length; instead a change (a start, a stop, a new
// volume) is placed a little after the frame the listener hears now, and what was already written
// from there on is rendered again and written over the part the server has not played (a write with
// a negative relative seek). The distance ("lead") is measured, not guessed: what the sink has
// already taken from the stream (the timing info's sink latency, or more where the server's read
// index runs further ahead of the frame heard, as PipeWire's does) plus the time a request takes to
// reach the server (its transport time), the largest of the recent measurements, plus a small
// margin. A rewrite never joins before the server's read index.
//
// The engine's owner only marks a change and wakes the client thread (changed()), which writes
// the new sound: no rendering and no socket write on the caller's thread. On a loaded machine
// that thread may wake long after the change was placed, past the frame the change was placed
// at. So the client thread chooses where the new sound joins the old one itself, at the last
// moment before it writes: at the change, or, when that is already in the server's hands, a lead
// after the frame heard then. Other than starts alone, it writes only once the server has
// answered since the change was placed (a timing request, or its next request for sound): a
// server that stopped (SIGSTOP, a loaded desktop) would take the rewrite only as it wakes, while
// it plays at once what it missed meanwhile, past any join chosen before; so the join is chosen
// after the answer, past what the server has caught up to by then.
// Where the new sound joins is RewriteJoin's decision, in one sentence: at the earliest change not
// yet written, or, where the server has already taken that, at the soonest frame it can still
// take; at the end of what was written where less than a ramp of it would be left after the join;
// every change the join passed is heard from it as one ramp per voice from what was written there
// to what is asked last, crossfaded from the samples written unless it was a start alone. The
// renderer decides what is heard from what was written (AudioRenderer.h): changes that pile up
// unwritten are merged, never heard from where an earlier unwritten one would have got to. The
// server then splices the rewrite in wherever its read position is: before the join it replaces
// sound by the same sound; a landing t frames after it (a stall of the server or of this thread
// between choosing the join and the server taking the write, longer than the lead covers) jumps by
// ramp(t) of the change, never by all of it unless t exceeds the whole ramp (AudioRenderer.h gives
// the figures). A change is thus heard at most a wake of this thread late, never as a step. Starts
// alone (a tone after silence, which the listener waits for) rise from the join over their own
// 10 ms ramp, and are placed without the lead's room for stalls, only a margin after what the
// server has taken.
//
// After a stall that ran the stream dry, PulseAudio catches up, reading faster than it plays what
// it missed, and drops what is written behind where it read to: a rise placed from a report made
// while it still caught up had its start read past and dropped, and the tone came back with a
// shortened rise (its first 5 ms 10 to 22 dB under the tone, where a whole rise gives over 30).
// So after a stall it is asked again, 20 ms later each time, until two reports 20 to 60 ms apart
// show it reading no faster than it plays, changes made meanwhile waiting with the refill, and
// only then is the rise written, past the last one's read
// index by what its sink may still read on; and the next report says where the server came back to
// the stream (its read index less what it handed its sink since): past the rise's start, the rise
// is written again from silence, a fresh rise past where it reads now, joined to what it holds by
// a crossfade. PipeWire plays on from where it stopped, its read index no guide to it: none of
// this is done there.
//
// The output tap sees each frame once, on the client thread, when it can no longer change (it
// has been heard).
//
// The stream is opened on a named sink that the server may not move it from (a sink that goes
// kills it instead of handing it to another): a move by hand (pavucontrol) is refused, since it
// would play the sound written ahead at the other sink's level before anything could level it.
// What the stream's state turns into is the owner's to act on (Owner).
//
// Thread: every call with the connection's lock held, from the thread that owns the engine or
// from the connection's client thread, where the stream's callbacks, the rewrites and the
// retired stream's end run. Renders and writes on the client thread only, and allocates nothing
// there.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/audio/AudioEngine.h"
#include "platform/app/audio/AudioRenderer.h"
#include "platform/app/audio/OutputLevelKeeper.h"
#include "platform/app/audio/PulseStreamServer.h"

namespace platform {

class PulseStreamWriter {
public:
    using Frame = AudioRenderer::Frame;
    using Tap = std::function<void(const float* samples, int frames)>;

    class Owner {
    public:
        virtual ~Owner() = default;
        // The stream is ready to play (on the sink it reached: sinkIndex()).
        virtual void streamReady() = 0;
        // The stream failed or was ended by the server.
        virtual void streamFailed() = 0;
    };

    // Borrows the server (libpulse and the connection, or a test's model of them), the renderer
    // and the owner; `tap` hands heard frames on.
    PulseStreamWriter(PulseStreamServer& pa, AudioRenderer& renderer, Tap tap, Owner& owner);
    PulseStreamWriter(const PulseStreamWriter&) = delete;
    PulseStreamWriter& operator=(const PulseStreamWriter&) = delete;

    // Its timers on the connection's loop, made once it runs, freed once it stopped.
    void makeTimers();
    void freeTimers();

    // The output opens: the timeline starts again from frame 0, nothing to rewrite or fade.
    void restart();
    // A stream on the ready context, on `output`, going on from what was written; fading in
    // when fadeInNext() was called. False, with the reason in error, when the server refused.
    bool open(const OutputSeen& output, std::string& error);
    // The next stream opened goes on mid-tone: it rises over a ramp, as a start, after a lead of
    // silence (see open()).
    void fadeInNext() { fadeInNext_ = true; }
    void drop();
    // The stream on the sink heard before a move: what it has not played yet is written again
    // fading out from the earliest frame a change can reach, and it goes once that is heard.
    void retire();
    // The stream left behind by a move, now (or nothing when there is none).
    void dropRetiring();
    // A stream left behind by a move is still there, its fall not yet over.
    bool retiring() const { return retiring_ != nullptr; }

    bool exists() const { return stream_ != nullptr; }
    // Neither failed nor ended (it may still be connecting).
    bool good() const;
    bool ready() const;
    // The output the stream was opened on, while there is one, as last read.
    const std::optional<OutputSeen>& output() const { return output_; }
    // The stream's output read anew at another level (the person's change there).
    void outputChanged(const OutputSeen& output) {
        if (output_) output_ = output;
    }
    // The sink the server connected the stream to.
    std::uint32_t sinkIndex() const;
    // The server's number of the stream, once it is ready.
    std::optional<std::uint32_t> index() const;
    // When the server last asked the stream for sound (or made it ready): it asks every refill
    // while it plays, so a server that stopped (SIGSTOP, a deadlock) shows as a long quiet.
    std::chrono::steady_clock::time_point lastAsked() const { return lastAsked_; }

    // The frame where a change made now lands, the frame heard now, and where a start made now
    // lands (RenderedAudioEngine's hooks).
    Frame changeFrame();
    Frame heardNow();
    // The frame the server last reported played (what it had taken less what its sink holds),
    // not run on since, and a fresh report asked for: a stalled server's stays where it stopped.
    Frame heardReported();
    // The frame from which what the stream holds is what the renderer gives: the end of what is
    // written while a change waits for the client thread, else the end of the last crossfade
    // (a join written later than its change was placed).
    Frame renderedFrom() const;
    Frame startFrame();
    // A change placed at `at`: the client thread writes the new sound.
    void changed(Frame at, bool startOnly);
    // How many rises after a dry gap the server was found to have read past, and were written
    // again from silence, since the writer was made (for the log and the tests).
    int risesWrittenAgain() const { return risesWrittenAgain_; }

private:
    // A crossfade from the samples already written to a new rendering: from `from`, over a
    // ramp; from `to` on (the end of what was written before) the new samples alone.
    struct Join {
        Frame from;
        Frame to;
    };

    // Nothing was written on this stream yet (its write index is still 0).
    bool nothingWritten() const { return written_ == origin_; }
    Frame heardFrame();
    pa_usec_t leadUs();
    pa_usec_t newStreamLeadUs() const;
    std::optional<Frame> soonestJoin();
    std::optional<Frame> takenFrame();
    void refreshTiming();
    bool answeredSinceTheChanges();
    void forgetAnswer();
    void rewrite();
    void writeWaitingChanges();
    void renderScratch(Frame from, int frames);
    bool writeScratch(int offset, int frames, int64_t seek);
    void writeFrames(Frame frames);
    void crossfade(float* samples, int frames) const;
    void fadeIn(Frame from, float* samples, int frames) const;
    void fadeOut(Frame from, float* samples, int frames) const;
    void dropRetiringOnceHeard();
    void keepForTap(const float* samples, int frames);
    void tapHeard();

    static void onWritable(pa_stream*, size_t bytes, void* userdata);
    static void onAnswer(pa_stream*, int success, void* userdata);
    static void onWakeAnswer(pa_stream*, int success, void* userdata);
    bool caughtUpAfterWake();
    void refillAfterWake();
    void askWakeReport();
    void askRiseReport();
    static void onRiseReport(pa_stream*, int success, void* userdata);
    void checkRise();
    void writeRiseAgain();
    bool skipStaleAhead();
    static void onStreamState(pa_stream* stream, void* userdata);

    PulseStreamServer& pa_;
    AudioRenderer& renderer_;
    Tap tap_;
    Owner& owner_;
    pa_stream* stream_ = nullptr;
    std::optional<OutputSeen> output_;
    pa_time_event* rewriteTimer_ = nullptr;  // a change to write
    pa_time_event* wakeTimer_ = nullptr;     // the next report asked for after a stall
    pa_time_event* riseTimer_ = nullptr;     // a rise's report to ask for again
    pa_operation* timingUpdate_ = nullptr;
    // The stream left behind by a move, fading out, and its end.
    pa_stream* retiring_ = nullptr;
    pa_time_event* retireTimer_ = nullptr;
    // The retiring stream's frame at its write index 0, the end of its fade-out, and when it
    // goes whatever the server reports.
    Frame retireOrigin_ = 0;
    Frame retireEnd_ = 0;
    std::chrono::steady_clock::time_point retireDeadline_;

    // On the renderer's timeline: the frame at the stream's write index 0, the write index,
    // the earliest change not yet written (none: nothing to rewrite), where a fade-in starts,
    // the last crossfade from the written samples, where a retiring stream's fade starts, and
    // the first frame the tap has not seen.
    Frame origin_ = 0;
    Frame written_ = 0;
    std::optional<Frame> rewriteFrom_;
    bool rewriteStartsOnly_ = false;  // every change since the last rewrite was a start
    // The changes placed, those placed before the server's last answer, before the last
    // request for one and before the last rewrite; the request for the next answer, and when
    // it was made and the frame heard then.
    std::uint64_t changes_ = 0;
    std::uint64_t answeredChanges_ = 0;
    std::uint64_t askedFor_ = 0;
    std::uint64_t rewritten_ = 0;
    pa_operation* answer_ = nullptr;
    std::chrono::steady_clock::time_point askedAt_;
    Frame askedHeard_ = 0;
    std::optional<Frame> fadeInFrom_;
    bool fadeInNext_ = false;
    std::optional<Join> join_;
    // The end of the write under way, which falls over RewriteJoin::kTailFrames before it.
    Frame writeEnd_ = 0;
    std::optional<Frame> fadeOutFrom_;
    // A change the client thread found already in the sink's hands was written from here on:
    // what is before it holds the sound from before the change.
    std::optional<Frame> writtenBefore_;
    Frame tapped_ = 0;
    std::chrono::steady_clock::time_point firstWrite_;
    std::chrono::steady_clock::time_point lastAsked_;
    // How long the server had not asked for sound before the request that found it stalled.
    std::chrono::steady_clock::duration wakeGap_{};
    // A request after a stall waits for a timing answer (onWakeAnswer()).
    pa_operation* wakeAnswer_ = nullptr;
    // After a stall, on PulseAudio: nothing is written before two reports in a row show the server
    // reading no faster than it plays (caughtUpAfterWake()). Whether that is still awaited, the
    // read index of its last report since it woke (on the stream as it stands), when the server
    // made it, and how many came.
    bool catchingUp_ = false;
    std::optional<Frame> wakeRead_;
    std::int64_t wakeReadAt_ = 0;  // its timestamp, in microseconds
    int wakeReports_ = 0;
    // A rise after a dry gap on PulseAudio, until a report says where the server came back to
    // the stream (checkRise()): where it rises, the report asked for, how many were asked, and
    // how many times the rise was written again since the gap.
    std::optional<Frame> riseFrom_;
    pa_operation* riseReport_ = nullptr;
    int riseReports_ = 0;
    int risesAgain_ = 0;
    int risesWrittenAgain_ = 0;
    // The write under way follows a report asked for after a stall: where the server has read
    // to is known, not run on from a report from before the stall.
    bool afterWakeReport_ = false;
    // The sink's latency as its readings gave it before the stall (newStreamLeadUs()): how far
    // past the wake report's read index the rise after a dry gap goes (RewriteJoin::dryReach()).
    pa_usec_t sinkHeldBeforeWakeUs_ = 0;
    // The frame heard, from the server's own report, when it woke from a stall and what it
    // held was skipped: the frame heard is never later than it and the time since.
    std::optional<Frame> heardAnchor_;
    std::chrono::steady_clock::time_point heardAnchorAt_;
    // The latest frame a change was placed at.
    Frame lastPlaced_ = 0;
    // The recent measured leads (sink latency and transport), one a timing update.
    std::array<pa_usec_t, 16> leads_{};
    size_t nextLead_ = 0;
    pa_usec_t lastLeadUs_;  // the last lead measured, on any stream
    // The sink's latency in the recent readings, on the streams opened on the sink `holdsOf_`
    // names (a sink of the server instance it gives).
    std::array<pa_usec_t, 16> holds_{};
    size_t nextHold_ = 0;
    struct HeldOn {
        std::uint32_t server = 0;
        std::string name;
    } holdsOf_;
    bool movedOn_ = false;  // the output the readings are of followed another
    timeval lastTiming_{};
    std::vector<float> scratch_;  // made once: the client thread never allocates
    std::vector<float> ring_;     // the last kTapRingMs written, for the tap
};

}  // namespace platform
