#include "platform/app/audio/PulseStreamWriter_libpulse.h"

#include <algorithm>
#include <cstring>

#include "platform/app/audio/HeardFrame.h"
#include "platform/app/audio/RewriteJoin.h"

namespace platform {
namespace {

constexpr int kFrameBytes = kAudioChannels * static_cast<int>(sizeof(float));
// What the server holds of this stream, and how much of it plays before it asks for more.
constexpr int kBufferMs = 1000;
constexpr int kRefillMs = 200;
// On PipeWire the refill request sizes the graph period the server takes from the stream at a
// time; a short one keeps the extra lead a change needs there short.
constexpr int kPipeWireRefillMs = 20;
// What the server waits to hold of a new stream before it plays it (and of one that ran dry
// before it plays it again). Left to the server it is the buffer less a refill (800 ms, 980 on
// PipeWire): a first write of a second then had to reach the server almost whole before any of it
// played, and a start on a closed output came 1 to 2 ms later for it (on a server without shared
// memory the second goes through its socket). It must still hold what the server takes at once
// as it mixes the stream in: up to the sink's latency of it is cut there (newStreamLeadUs()), and
// up to as much again is rendered ahead from there. With less (100 ms on a sink rendering 300 ms
// ahead), the server took the stream up before the lead and the rise had come, and the rise was cut
// whole. So twice the lead of silence, and this more.
constexpr pa_usec_t kPrebufMarginUs = 100000;
// Added to the measured lead: room for the server to take the write. The lead never exceeds
// kLongestLeadUs (a server that reports nonsense).
constexpr pa_usec_t kLeadMarginUs = 8000;
constexpr pa_usec_t kLongestLeadUs = 500000;
// A request this long after the last one follows a stall (of the server or of this process;
// requests come every kPipeWireRefillMs on PipeWire, kRefillMs elsewhere), and nothing is written
// before the server's next timing report says where it stands (onWakeAnswer()). On PipeWire, what
// it still holds then this much past the soonest join is skipped (skipStaleAhead()).
constexpr auto kStalledRequestGap = std::chrono::milliseconds(250);
constexpr int kStaleAheadMs = 200;
// After a stall, PulseAudio has caught up once its read index ran on between two reports one to
// three kCatchUpWindow apart by no more than the time between them at the rate it plays, its
// sink's latency (the sink takes the stream a period at a time) and this. Two reports further apart
// say nothing of how fast it reads now: a stall between them and the catch-up after it may add up
// to no more than the time between them.
// At most this many reports are waited for (a server stalled again answers none meanwhile; a
// loaded machine runs the timer late).
constexpr std::chrono::milliseconds kCatchUpWindow{20};
constexpr int kCaughtUpSlackMs = 2;
constexpr int kMostWakeReports = 15;
// A rise after a dry gap the server came back to this far past its start is written again; the
// server is asked at most this many times where it came back (it waits to hold its prebuffer
// first), and the rise is written again at most this many times after one gap.
constexpr int kRiseReadPastMs = 2;
constexpr int kMostRiseReports = 30;
constexpr std::chrono::milliseconds kRiseReportEvery{10};
constexpr int kMostRisesAgain = 2;
// The lead before the server has answered a first timing request.
constexpr pa_usec_t kFirstLeadUs = 30000;
// Added to the sink's latency for a new stream's first sound (newStreamLeadUs()).
constexpr pa_usec_t kNewStreamMarginUs = 500;
// What is kept of the written sound for the tap: the buffer, what the sink holds, and more.
constexpr int kTapRingMs = 3000;
// A stream left behind by a move is dropped once its fade-out has been heard: after the lead
// and the ramp, and this, and once the server has reported it played that far past the fade
// (a server that stalled plays what it holds when it wakes), looked at again this often, for
// at most kRetireBound.
constexpr std::chrono::milliseconds kRetireMargin{200};
constexpr std::chrono::milliseconds kRetireCheckEvery{20};
constexpr std::chrono::milliseconds kRetireBound{3000};
constexpr AudioRenderer::Frame kScratchFrames =
    AudioRenderer::Frame{kBufferMs} * kAudioFrameRate / 1000;

constexpr AudioRenderer::Frame framesOf(int ms) {
    return AudioRenderer::Frame{ms} * kAudioFrameRate / 1000;
}
constexpr AudioRenderer::Frame framesOfUs(pa_usec_t us) {
    return static_cast<AudioRenderer::Frame>(us * kAudioFrameRate / 1000000);
}

// The stream's last timing report, when the server has given a usable one.
const pa_timing_info* reportedTiming(PulseStreamServer& pa, pa_stream* stream) {
    const pa_timing_info* timing = pa.stream_get_timing_info(stream);
    if (timing == nullptr || timing->read_index_corrupt != 0 || timing->timestamp.tv_sec == 0) {
        return nullptr;
    }
    return timing;
}

// The frame a timing report says was played, on a stream whose first frame is `origin`: what
// the server had read of it less what its sink still held.
AudioRenderer::Frame reportedPlayed(const pa_timing_info& timing, AudioRenderer::Frame origin) {
    return origin + static_cast<AudioRenderer::Frame>(timing.read_index / kFrameBytes) -
           framesOfUs(timing.sink_usec);
}

}  // namespace

PulseStreamWriter::PulseStreamWriter(PulseStreamServer& pa, AudioRenderer& renderer, Tap tap,
                                     Owner& owner)
    : pa_(pa),
      renderer_(renderer),
      tap_(std::move(tap)),
      owner_(owner),
      lastLeadUs_(kFirstLeadUs),
      scratch_(static_cast<size_t>(kScratchFrames) * kAudioChannels),
      ring_(static_cast<size_t>(framesOf(kTapRingMs)) * kAudioChannels) {}

void PulseStreamWriter::makeTimers() {
    rewriteTimer_ =
        pa_.time_new([](pa_mainloop_api*, pa_time_event*, const timeval*,
                        void* userdata) { static_cast<PulseStreamWriter*>(userdata)->rewrite(); },
                     this);
    retireTimer_ = pa_.time_new(
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
            static_cast<PulseStreamWriter*>(userdata)->dropRetiringOnceHeard();
        },
        this);
    wakeTimer_ = pa_.time_new(
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
            auto* self = static_cast<PulseStreamWriter*>(userdata);
            if (self->ready() && self->catchingUp_ && self->wakeAnswer_ == nullptr) {
                self->askWakeReport();
            }
        },
        this);
    riseTimer_ = pa_.time_new(
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
            auto* self = static_cast<PulseStreamWriter*>(userdata);
            if (self->ready() && self->riseFrom_ && self->riseReport_ == nullptr) {
                self->askRiseReport();
            }
        },
        this);
}

void PulseStreamWriter::freeTimers() {
    if (!pa_.hasLoop()) return;
    if (retireTimer_ != nullptr) pa_.time_free(retireTimer_);
    retireTimer_ = nullptr;
    if (riseTimer_ != nullptr) pa_.time_free(riseTimer_);
    riseTimer_ = nullptr;
    if (wakeTimer_ != nullptr) pa_.time_free(wakeTimer_);
    wakeTimer_ = nullptr;
    if (rewriteTimer_ != nullptr) pa_.time_free(rewriteTimer_);
    rewriteTimer_ = nullptr;
}

void PulseStreamWriter::restart() {
    written_ = origin_ = tapped_ = writeEnd_ = lastPlaced_ = 0;
    rewriteFrom_.reset();
    forgetAnswer();
    fadeInFrom_.reset();
    fadeInNext_ = false;
    join_.reset();
    writtenBefore_.reset();
    heardAnchor_.reset();
}

bool PulseStreamWriter::good() const {
    return stream_ != nullptr && PA_STREAM_IS_GOOD(pa_.stream_get_state(stream_));
}

bool PulseStreamWriter::ready() const {
    return stream_ != nullptr && pa_.stream_get_state(stream_) == PA_STREAM_READY;
}

std::uint32_t PulseStreamWriter::sinkIndex() const {
    return pa_.stream_get_device_index(stream_);
}

std::optional<std::uint32_t> PulseStreamWriter::index() const {
    if (!ready()) return std::nullopt;
    return pa_.stream_get_index(stream_);
}

void PulseStreamWriter::onStreamState(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseStreamWriter*>(userdata);
    self->pa_.signal();
    const pa_stream_state_t state = self->pa_.stream_get_state(stream);
    if (state == PA_STREAM_READY) {
        self->lastAsked_ = self->pa_.now();
        self->owner_.streamReady();
    } else if (!PA_STREAM_IS_GOOD(state)) {
        self->owner_.streamFailed();
    }
}

AudioRenderer::Frame PulseStreamWriter::changeFrame() {
    if (stream_ == nullptr) return written_;
    // Nothing written yet: the change comes after a lead of silence. A new stream is mixed
    // in where the sink has already rendered ahead; the silence, not the ramp, is cut.
    if (nothingWritten()) return origin_ + framesOfUs(newStreamLeadUs());
    return std::min(heardFrame() + framesOfUs(leadUs()), written_);
}

AudioRenderer::Frame PulseStreamWriter::heardNow() {
    // Nothing written is heard while the stream is away: the timeline stands where it ended.
    if (stream_ == nullptr || nothingWritten()) return written_;
    return std::min(heardFrame(), written_);
}

AudioRenderer::Frame PulseStreamWriter::heardReported() {
    if (stream_ == nullptr || nothingWritten()) return heardNow();
    refreshTiming();
    const pa_timing_info* timing = ready() ? reportedTiming(pa_, stream_) : nullptr;
    if (timing == nullptr) return origin_;
    return std::clamp(reportedPlayed(*timing, origin_), origin_, heardNow());
}

AudioRenderer::Frame PulseStreamWriter::renderedFrom() const {
    if (stream_ == nullptr) return 0;
    if (rewriteFrom_ && *rewriteFrom_ < written_) return written_;
    Frame from = 0;
    if (join_) from = std::min(join_->from + AudioRenderer::kRampFrames, written_);
    if (writtenBefore_) from = std::max(from, *writtenBefore_);
    return from;
}

AudioRenderer::Frame PulseStreamWriter::startFrame() {
    const AudioRenderer::Frame change = changeFrame();
    if (stream_ == nullptr || nothingWritten()) return change;
    // Only what the server needs to take the write in time: a start the client thread
    // finds passed after all moves to its join.
    const std::optional<AudioRenderer::Frame> soonest = soonestJoin();
    return soonest ? std::min(*soonest, change) : change;
}

void PulseStreamWriter::changed(AudioRenderer::Frame at, bool startOnly) {
    lastPlaced_ = std::max(lastPlaced_, at);
    if (stream_ == nullptr || at >= written_) return;
    // The client thread writes the new sound; the caller goes on at once.
    rewriteStartsOnly_ = (!rewriteFrom_ || rewriteStartsOnly_) && startOnly;
    rewriteFrom_ = rewriteFrom_ ? std::min(*rewriteFrom_, at) : at;
    ++changes_;
    // A timer due now, not a deferred event: the main loop runs deferred events alone while
    // one is enabled, so changes made faster than a rewrite takes would keep the server's
    // refill requests and timing answers from this thread until the stream ran dry.
    const timeval now = pa_.afterNow(std::chrono::microseconds(0));
    pa_.time_restart(rewriteTimer_, &now);
}

bool PulseStreamWriter::open(const OutputSeen& output, std::string& error) {
    drop();
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kAudioFrameRate, kAudioChannels};
    stream_ = pa_.stream_new("Tone", &spec);
    if (stream_ == nullptr) {
        error = pa_.lastError();
        return false;
    }
    origin_ = written_;
    // What the sink held was read of another sink, or of a server since restarted.
    if (output.server != holdsOf_.server || output.name != holdsOf_.name) {
        // Readings of another output (not the first this writer opens on): no measure of this one.
        movedOn_ = !holdsOf_.name.empty();
        holds_.fill(0);
    }
    holdsOf_ = {output.server, output.name};
    output_ = output;
    // A stream that goes on mid-tone rises from silence, but not from its first frame: the server
    // mixes a new stream in where its sink has already rendered, and what the stream holds before
    // that is never played. A rise from the first frame lost its beginning there, and began part-
    // way up (seen on a running output: the first 5 ms 11 to 37 dB under the tone, where a whole
    // rise gives 37 or more). So it rises after a lead of silence, as a start on a new stream
    // does (changeFrame()): the silence is what is cut.
    if (fadeInNext_) fadeInFrom_ = origin_ + framesOfUs(newStreamLeadUs());
    fadeInNext_ = false;
    join_.reset();  // the written samples a crossfade starts from went with it
    writtenBefore_.reset();
    heardAnchor_.reset();
    tapped_ = std::max(tapped_, written_);  // what the lost stream held was never heard
    rewriteFrom_.reset();
    forgetAnswer();
    leads_.fill(0);
    lastTiming_ = {};
    pa_.stream_set_state_callback(stream_, &PulseStreamWriter::onStreamState, this);
    pa_.stream_set_write_callback(stream_, &PulseStreamWriter::onWritable, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(framesOf(kBufferMs) * kFrameBytes);
    // The server's own choice where that is less.
    const int refillMs = pa_.pipeWire() ? kPipeWireRefillMs : kRefillMs;
    const pa_usec_t prebufUs =
        std::min<pa_usec_t>(2 * newStreamLeadUs() + kPrebufMarginUs,
                            static_cast<pa_usec_t>(kBufferMs - refillMs) * 1000);
    attr.prebuf = static_cast<uint32_t>(framesOfUs(prebufUs) * kFrameBytes);
    attr.minreq = static_cast<uint32_t>(framesOf(refillMs) * kFrameBytes);
    attr.fragsize = static_cast<uint32_t>(-1);
    // On the sink confirmed, and nowhere else: the server neither follows a new default
    // nor rescues the stream to another sink when this one goes.
    // Its volume relative to the sink's on every server: on one with flat volumes a volume
    // given is otherwise absolute, and the sink would be raised to it under the tone.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                       PA_STREAM_DONT_MOVE | PA_STREAM_RELATIVE_VOLUME);
    // At the stream volume heard (never above 100 %), not at the server's stream restore's
    // choice: a saved 150 % would play the tone over the level heard.
    const pa_cvolume volume = pa_.streamOpens(kAudioChannels);
    if (pa_.stream_connect_playback(stream_, output_->name.c_str(), &attr, flags, &volume) < 0) {
        error = pa_.lastError();
        drop();
        return false;
    }
    return true;
}

void PulseStreamWriter::drop() {
    if (timingUpdate_ != nullptr) {
        pa_.operation_unref(timingUpdate_);
        timingUpdate_ = nullptr;
    }
    forgetAnswer();
    if (stream_ == nullptr) return;
    pa_.stream_set_write_callback(stream_, nullptr, nullptr);
    pa_.stream_set_state_callback(stream_, nullptr, nullptr);
    pa_.stream_disconnect(stream_);
    pa_.stream_unref(stream_);
    stream_ = nullptr;
    output_.reset();
}

void PulseStreamWriter::dropRetiring() {
    if (retireTimer_ != nullptr) pa_.time_restart(retireTimer_, nullptr);
    if (retiring_ == nullptr) return;
    pa_.stream_disconnect(retiring_);
    pa_.stream_unref(retiring_);
    retiring_ = nullptr;
}

// The retiring stream goes once the server reports its fade-out played by the margin, or it
// failed, or the bound ran out; else the server is asked for a report and it is looked at again.
void PulseStreamWriter::dropRetiringOnceHeard() {
    if (retiring_ == nullptr) return;
    bool heard =
        !PA_STREAM_IS_GOOD(pa_.stream_get_state(retiring_)) || pa_.now() >= retireDeadline_;
    const pa_timing_info* timing = reportedTiming(pa_, retiring_);
    if (!heard && timing != nullptr) {
        heard = reportedPlayed(*timing, retireOrigin_) >=
                retireEnd_ + framesOf(static_cast<int>(kRetireMargin.count()));
    }
    if (heard) {
        dropRetiring();
        return;
    }
    if (pa_operation* update = pa_.stream_update_timing_info(retiring_, nullptr, nullptr)) {
        pa_.operation_unref(update);
    }
    const timeval when = pa_.afterNow(kRetireCheckEvery);
    pa_.time_restart(retireTimer_, &when);
}

// The frame the listener hears now, on the renderer's timeline: the server's report, held to
// what the time since the first write, and since a restart after running dry, allow
// (HeardFrame.h).
AudioRenderer::Frame PulseStreamWriter::heardFrame() {
    if (nothingWritten()) return origin_;
    const auto now = pa_.now();
    const auto since = [&](AudioRenderer::Frame frame, std::chrono::steady_clock::time_point at) {
        return HeardFrame::Since{frame,
                                 std::chrono::duration_cast<std::chrono::microseconds>(now - at)};
    };
    std::optional<HeardFrame::Since> restart;
    if (heardAnchor_) restart = since(*heardAnchor_, heardAnchorAt_);
    std::optional<AudioRenderer::Frame> reported;
    pa_usec_t heard = 0;
    if (ready() && pa_.stream_get_time(stream_, &heard) >= 0) {
        reported = origin_ + framesOfUs(heard);
    }
    return HeardFrame::bounded(reported, since(origin_, firstWrite_), restart);
}

// How far after the heard frame a change must go so that the server takes it before the
// sink does: the largest of the recent measurements plus the margin.
pa_usec_t PulseStreamWriter::leadUs() {
    const pa_timing_info* timing = ready() ? pa_.stream_get_timing_info(stream_) : nullptr;
    if (timing != nullptr && (timing->timestamp.tv_sec != lastTiming_.tv_sec ||
                              timing->timestamp.tv_usec != lastTiming_.tv_usec)) {
        lastTiming_ = timing->timestamp;
        // What the server has taken from the stream and not yet played: the sink's latency
        // as it reports it, or more where its read index runs further ahead of the frame
        // heard (PipeWire's reports leave out a read-ahead of up to 150 ms under load).
        const std::optional<AudioRenderer::Frame> taken = takenFrame();
        const AudioRenderer::Frame ahead = taken ? *taken - heardFrame() : 0;
        const pa_usec_t aheadUs =
            ahead > 0 ? static_cast<pa_usec_t>(ahead) * 1000000 / kAudioFrameRate : 0;
        holds_[nextHold_] = timing->sink_usec;
        nextHold_ = (nextHold_ + 1) % holds_.size();
        leads_[nextLead_] = std::max(timing->sink_usec, aheadUs) + 4 * timing->transport_usec;
        nextLead_ = (nextLead_ + 1) % leads_.size();
    }
    const pa_usec_t measured = *std::max_element(leads_.begin(), leads_.end());
    if (measured == 0) return lastLeadUs_;
    const pa_usec_t quantum = pa_.pipeWire() ? static_cast<pa_usec_t>(kPipeWireRefillMs) * 1000 : 0;
    lastLeadUs_ = std::min(measured + quantum + kLeadMarginUs, kLongestLeadUs);
    return lastLeadUs_;
}

// The silence before a new stream's first sound. The server mixes a new stream in where its sink
// has already rendered, and cuts what the stream holds before that: up to the sink's latency (seen
// on a sink rendering 6 ms at a time: 1 to 5.5 ms of a rise lost without a lead, none with one of
// the latency). Nothing of the stream plays before its first write has reached the server (a new
// stream waits for its buffer, which that write fills), so the time a write takes to get there and
// the margin for it, which a rewrite's lead holds, are no part of it: only the most the sink's
// latency was in the recent readings on this output, kept from one stream to the next, and a
// margin. Before any reading on it, where the tone moved there from another output, the latency
// the server gave for the sink as it was confirmed: the last lead, measured on the output before,
// is no measure of this one's (a start there on a sink that renders further ahead lost its whole
// rise). The first output of all, or one the server gave no latency for: the last lead (a sink
// idle at its largest latency would hold the first tone after the start back by up to half a
// second).
pa_usec_t PulseStreamWriter::newStreamLeadUs() const {
    pa_usec_t held = *std::max_element(holds_.begin(), holds_.end());
    if (held == 0 && movedOn_ && output_) held = output_->latencyUs;
    if (held == 0) return lastLeadUs_;
    return std::min(held + kNewStreamMarginUs, kLongestLeadUs);
}

// The earliest frame a write made now can still reach before the server takes it: what it
// has taken by now, the margin, a request's way there and back, and on PipeWire the graph
// period it takes at once. None while the server has not told.
std::optional<AudioRenderer::Frame> PulseStreamWriter::soonestJoin() {
    const std::optional<AudioRenderer::Frame> taken = takenFrame();
    if (!taken) return std::nullopt;
    const pa_timing_info* timing = pa_.stream_get_timing_info(stream_);
    const pa_usec_t quantumUs =
        pa_.pipeWire() ? static_cast<pa_usec_t>(kPipeWireRefillMs) * 1000 : 0;
    return *taken + framesOfUs(kLeadMarginUs + quantumUs + 2 * timing->transport_usec);
}

// The frame up to which the server has taken the stream by now: its read index when it last
// told, and what it has gone on taking since at the rate it plays. None while unknown.
std::optional<AudioRenderer::Frame> PulseStreamWriter::takenFrame() {
    const pa_timing_info* timing = ready() ? reportedTiming(pa_, stream_) : nullptr;
    if (timing == nullptr) return std::nullopt;
    const timeval now = pa_.timeOfDay();
    const long long since = (now.tv_sec - timing->timestamp.tv_sec) * 1000000LL +
                            (now.tv_usec - timing->timestamp.tv_usec);
    return origin_ + timing->read_index / kFrameBytes +
           (timing->playing != 0 ? framesOfUs(static_cast<pa_usec_t>(std::max(0LL, since))) : 0);
}

void PulseStreamWriter::retire() {
    dropRetiring();
    if (timingUpdate_ != nullptr) {
        pa_.operation_unref(timingUpdate_);
        timingUpdate_ = nullptr;
    }
    forgetAnswer();
    pa_usec_t fadeUs = 0;
    if (ready()) {
        tapHeard();
        // From the soonest frame a write can still reach: what it plays there is no longer at
        // the level heard (another port), so it falls as soon as the server lets it.
        const std::optional<AudioRenderer::Frame> soonest = soonestJoin();
        const AudioRenderer::Frame from =
            std::min(soonest ? *soonest : heardFrame() + framesOfUs(leadUs()), written_);
        const AudioRenderer::Frame end = written_;
        writeEnd_ = end;
        fadeOutFrom_ = from;
        written_ = from;
        int64_t seek = -static_cast<int64_t>((end - from) * kFrameBytes);
        for (AudioRenderer::Frame at = from; at < end;) {
            const int n = static_cast<int>(std::min(end - at, kScratchFrames));
            renderScratch(at, n);
            if (!writeScratch(0, n, seek)) break;
            seek = 0;
            at += n;
        }
        fadeOutFrom_.reset();
        written_ = end;
        fadeUs = lastLeadUs_ + 1000000ULL * AudioRenderer::kRampFrames / kAudioFrameRate;
        retireOrigin_ = origin_;
        retireEnd_ = from + AudioRenderer::kRampFrames;
        retireDeadline_ = pa_.now() + kRetireBound;
    } else {
        // Nothing of it was played: it goes at once.
        retireDeadline_ = pa_.now();
    }
    pa_.stream_set_write_callback(stream_, nullptr, nullptr);
    pa_.stream_set_state_callback(stream_, nullptr, nullptr);
    retiring_ = stream_;
    stream_ = nullptr;
    output_.reset();
    const timeval when = pa_.afterNow(std::chrono::microseconds(fadeUs) + kRetireMargin);
    pa_.time_restart(retireTimer_, &when);
}

// Asks the server for fresh timing, one request at a time: while changes come, the lead
// follows the sink's latency as it is now.
void PulseStreamWriter::refreshTiming() {
    if (timingUpdate_ != nullptr) {
        if (pa_.operation_get_state(timingUpdate_) == PA_OPERATION_RUNNING) return;
        pa_.operation_unref(timingUpdate_);
        timingUpdate_ = nullptr;
    }
    if (ready()) timingUpdate_ = pa_.stream_update_timing_info(stream_, nullptr, nullptr);
}

// The sound for frames `from` .. from + frames - 1 into the scratch buffer (at most
// kScratchFrames), as it goes to the server.
void PulseStreamWriter::renderScratch(AudioRenderer::Frame from, int frames) {
    renderer_.render(from, scratch_.data(), frames);
    fadeIn(from, scratch_.data(), frames);
    fadeOut(from, scratch_.data(), frames);
    // What is written ahead ends in a fall.
    float* samples = scratch_.data();
    for (int i = std::max(0, static_cast<int>(writeEnd_ - RewriteJoin::kTailFrames - from));
         i < frames; ++i) {
        const float gain = RewriteJoin::gain(from + i, writeEnd_);
        samples[2 * i] *= gain;
        samples[2 * i + 1] *= gain;
    }
}

// Writes frames of the scratch buffer (from its frame `offset` on) as the frames from
// written_ on, `seek` bytes from the server's write index, crossfading from what was
// written before where a join is set. False when the server refused.
bool PulseStreamWriter::writeScratch(int offset, int frames, int64_t seek) {
    float* samples = scratch_.data() + 2 * static_cast<ptrdiff_t>(offset);
    crossfade(samples, frames);
    if (pa_.stream_write(stream_, samples, static_cast<size_t>(frames) * kFrameBytes, nullptr, seek,
                         PA_SEEK_RELATIVE) < 0) {
        return false;
    }
    keepForTap(samples, frames);
    written_ += frames;
    renderer_.markWritten(written_);
    return true;
}

// Renders `frames` more than what was written and writes them: over the fall that ended it where
// the server has not taken that yet, else after it, rising from the silence it left.
void PulseStreamWriter::writeFrames(AudioRenderer::Frame frames) {
    const AudioRenderer::Frame before = written_;
    const AudioRenderer::Frame end = written_ + frames;
    AudioRenderer::Frame from = written_;
    bool rises = false;  // after a dry gap, on PulseAudio: its report is asked for once written
    if (!nothingWritten()) {
        // Whether the server ran into the fall, judged from what it played (the frame heard) and
        // a margin: the read index run on from its last report, and the sink's latency it reports,
        // both run ahead after a stalled server (seen: 590 ms of latency reported as it woke, the
        // read index past the end of what was written while 400 ms of it were still to play), and
        // would take a stream that had not run dry for one that had.
        const pa_usec_t quantumUs =
            pa_.pipeWire() ? static_cast<pa_usec_t>(kPipeWireRefillMs) * 1000 : 0;
        AudioRenderer::Frame taken = heardFrame() + framesOfUs(kLeadMarginUs + quantumUs);
        // Just after a stall PulseAudio's own report says where it has read to: it reads on
        // through the gap as it catches up, and drops whatever is written behind that, the rise
        // with it (seen: the tone back at its level at once, 300 to 450 ms of silence short; and
        // with the rise placed only a margin past that report, its first 5 ms heard 10 to 22 dB
        // under the tone, where a whole rise gives over 30: the report came before the catch-up
        // had ended). So the rise goes past the report's read index by what the sink may still
        // read on (RewriteJoin::dryReach()). What it had not run dry of, it rewinds its sink over
        // as for any rewrite (whether it took the fall: below).
        // PipeWire plays on from where it stopped, and its read index is no guide to where a rise
        // goes (writes placed after it cut in, steps of 5 to 13 times a change's), only to
        // whether it ran dry (below).
        std::optional<AudioRenderer::Frame> reach;
        if (afterWakeReport_ && !pa_.pipeWire()) {
            const std::optional<AudioRenderer::Frame> read = takenFrame();
            const pa_timing_info* timing = pa_.stream_get_timing_info(stream_);
            if (read && timing != nullptr) {
                const AudioRenderer::Frame margin =
                    framesOfUs(kLeadMarginUs + 2 * timing->transport_usec);
                // Whether the server took the fall is judged from the read index, the margin
                // and, after a stall long enough to have played up to the fall, the sink's
                // latency too: a refill that wrote over a fall the report put only a margin ahead
                // of the read index came after the server had played the fall and the silence
                // after it (the tone back at its level after a second silence, with no rise).
                // After a shorter gap (a new stream's second request comes that late) the read
                // index is far from the fall, and the sink's latency, not yet measured on a new
                // stream, no guide.
                const auto playable = std::chrono::milliseconds(kBufferMs - kRefillMs);
                taken =
                    std::max(taken, *read + margin +
                                        (wakeGap_ >= playable ? framesOfUs(sinkHeldBeforeWakeUs_)
                                                              : AudioRenderer::Frame{0}));
                reach = RewriteJoin::dryReach(*read, framesOfUs(sinkHeldBeforeWakeUs_), margin);
            }
        } else if (afterWakeReport_) {
            // PipeWire's own report says whether it ran the stream dry: its read index at the end
            // of what was written (all but the last few milliseconds, which it leaves unplayed).
            // The time libpulse interpolates may lag far behind it after a stall of the server
            // (seen: 230 ms, with 0.7 ms of sink latency reported), and judged by that alone, a
            // refill after a later stop of this process went on over the fall the server had
            // already passed: the tone came back at its level, with no rise.
            if (const std::optional<AudioRenderer::Frame> read = takenFrame()) {
                taken = std::max(taken, *read + framesOfUs(kLeadMarginUs + quantumUs));
            }
        }
        // Ran dry with changes placed after its end (in a stall, each after the one before,
        // RenderedAudioEngine::place()): the timeline goes on from the last of them (append.skip),
        // and what they replaced in between is never heard.
        const RewriteJoin::Append append =
            RewriteJoin::append(renderer_, written_, taken, lastPlaced_, reach);
        if (append.skip > 0) {
            tapHeard();
            origin_ += append.skip;
            tapped_ = std::max(tapped_, written_) + append.skip;
            written_ += append.skip;
        }
        from = std::max(append.from, origin_);
        if (append.rises && from > written_) {
            // What lies between is never written: the server plays the hole as silence, and the
            // tap hears it so.
            const auto ringFrames =
                static_cast<AudioRenderer::Frame>(ring_.size() / kAudioChannels);
            for (AudioRenderer::Frame f = std::max(written_, from - ringFrames); f < from; ++f) {
                const auto at = static_cast<size_t>(f % ringFrames) * kAudioChannels;
                ring_[at] = ring_[at + 1] = 0.0f;
            }
        }
        if (append.crossfade) join_ = Join{from, before};
        if (append.rises) {
            // Nothing from here on was heard yet: the server plays it once this write reaches it.
            // Until a report comes from after that, the time of the stream runs on from one taken
            // before the gap and places the frame heard past all that is written: the next
            // request (seen 3 ms later, as a woken server asks for the rest of its buffer) would
            // find the stream run dry again, and its fall and a rise would be heard.
            heardAnchor_ = from;
            heardAnchorAt_ = pa_.now();
            if (!pa_.pipeWire()) {
                riseFrom_ = from;
                risesAgain_ = 0;
                rises = true;
            }
        }
    }
    // The server's write index stands at written_ (on the timeline as it goes on now).
    const AudioRenderer::Frame held = written_;
    int64_t seek = -static_cast<int64_t>((held - from) * kFrameBytes);
    written_ = from;
    writeEnd_ = std::max(end, from + frames);
    while (written_ < writeEnd_) {
        const int n = static_cast<int>(std::min(writeEnd_ - written_, kScratchFrames));
        renderScratch(written_, n);
        if (!writeScratch(0, n, seek)) {
            // What the server holds is still what was written before, up to its old end.
            written_ = std::max(written_, held);
            riseFrom_.reset();
            return;
        }
        seek = 0;
    }
    if (rises) {
        riseReports_ = 0;
        if (riseReport_ == nullptr) askRiseReport();
    }
}

// From the join on, the new samples glide over a ramp from those written before at the
// same frames (still in the ring), so that wherever the server splices them in, the jump
// is a small part of the change. Frames from its end on were never written before: the
// server cannot have played them, and they are the new samples alone (only a stream
// nearly run dry puts a join within a ramp of its end).
void PulseStreamWriter::crossfade(float* samples, int frames) const {
    if (!join_) return;
    const Join join = *join_;
    const auto ringFrames = static_cast<AudioRenderer::Frame>(ring_.size() / kAudioChannels);
    for (int i = 0; i < frames; ++i) {
        const AudioRenderer::Frame t = written_ + i - join.from;
        if (t >= AudioRenderer::kRampFrames || written_ + i >= join.to) break;
        if (t < 0) continue;
        const float gain = AudioRenderer::ramp(t);
        const auto at = static_cast<size_t>((written_ + i) % ringFrames) * kAudioChannels;
        samples[2 * i] = ring_[at] + gain * (samples[2 * i] - ring_[at]);
        samples[2 * i + 1] = ring_[at + 1] + gain * (samples[2 * i + 1] - ring_[at + 1]);
    }
}

// A stream opened again after a loss goes on mid-tone: it rises over a ramp, as a start.
void PulseStreamWriter::fadeIn(AudioRenderer::Frame from, float* samples, int frames) const {
    if (!fadeInFrom_) return;
    for (int i = 0; i < frames; ++i) {
        const AudioRenderer::Frame t = from + i - *fadeInFrom_;
        if (t >= AudioRenderer::kRampFrames) break;
        const float gain = AudioRenderer::ramp(t);
        samples[2 * i] *= gain;
        samples[2 * i + 1] *= gain;
    }
}

// A stream left behind by a move falls silent over a ramp, as a stop.
void PulseStreamWriter::fadeOut(AudioRenderer::Frame from, float* samples, int frames) const {
    if (!fadeOutFrom_) return;
    for (int i = 0; i < frames; ++i) {
        const AudioRenderer::Frame t = from + i - *fadeOutFrom_;
        if (t <= 0) continue;
        const float gain = t >= AudioRenderer::kRampFrames ? 0.0f : 1.0f - AudioRenderer::ramp(t);
        samples[2 * i] *= gain;
        samples[2 * i + 1] *= gain;
    }
}

void PulseStreamWriter::keepForTap(const float* samples, int frames) {
    const auto ringFrames = static_cast<AudioRenderer::Frame>(ring_.size() / kAudioChannels);
    for (int i = 0; i < frames; ++i) {
        const auto at = static_cast<size_t>((written_ + i) % ringFrames) * kAudioChannels;
        ring_[at] = samples[2 * i];
        ring_[at + 1] = samples[2 * i + 1];
    }
}

// Hands the tap every frame up to the one heard now: none of them can change any more.
void PulseStreamWriter::tapHeard() {
    const auto ringFrames = static_cast<AudioRenderer::Frame>(ring_.size() / kAudioChannels);
    const AudioRenderer::Frame heard = std::min(heardFrame(), written_);
    tapped_ = std::max(tapped_, written_ - ringFrames);
    while (tapped_ < heard) {
        const AudioRenderer::Frame at = tapped_ % ringFrames;
        const int n = static_cast<int>(std::min(heard - tapped_, ringFrames - at));
        tap_(ring_.data() + at * kAudioChannels, n);
        tapped_ += n;
    }
}

void PulseStreamWriter::onWritable(pa_stream* stream, size_t bytes, void* userdata) {
    auto* self = static_cast<PulseStreamWriter*>(userdata);
    const auto now = self->pa_.now();
    const auto gap = now - self->lastAsked_;
    self->lastAsked_ = now;
    if (self->nothingWritten()) self->firstWrite_ = self->lastAsked_;
    // The answer writes what is asked for meanwhile.
    if (self->wakeAnswer_ != nullptr || self->catchingUp_) return;
    if (!self->nothingWritten() && gap > kStalledRequestGap) {
        // What the sink held before the stall: the report after it may say far more (seen: 590 ms
        // as the server woke, of a sink rendering 400 ms ahead), which is no measure of it.
        self->sinkHeldBeforeWakeUs_ = self->newStreamLeadUs();
        self->wakeGap_ = gap;
        self->wakeRead_.reset();
        self->wakeReports_ = 0;
        self->wakeAnswer_ =
            self->pa_.stream_update_timing_info(stream, &PulseStreamWriter::onWakeAnswer, self);
        if (self->wakeAnswer_ != nullptr) {
            self->catchingUp_ = !self->pa_.pipeWire();
            return;
        }
    }
    self->writeWaitingChanges();
    self->writeFrames(static_cast<AudioRenderer::Frame>(bytes / kFrameBytes));
}

// A request says the server is awake, as an answer does: changes waiting for one are written
// before what it asks for, so that that goes on from them (rendered with them alone, it would step
// from the sound written before to where they had got to by then).
void PulseStreamWriter::writeWaitingChanges() {
    if (rewriteFrom_) {
        answeredChanges_ = changes_;
        rewrite();
    }
    tapHeard();
}

// Whether the server has answered since the changes to write were placed; else it is asked, and
// its answer writes them. A rewrite reaches the server only as it reads it: one that stopped
// (SIGSTOP, a loaded desktop) reads it as it wakes, while it plays at once what it missed
// meanwhile, which runs past any join chosen before it woke. And a rewrite's first write moves
// the server's write index back to the join, where the sound stops until the rest has come: a
// server catching up past it plays a gap (seen: 130 to 340 ms of silence in the tone). So the
// join is chosen once the server answers, from what it has caught up to by then. Starts alone
// are not held for an answer: the listener waits for them (a round trip to a loaded server costs
// milliseconds), and one the server passed rises from its join as before.
bool PulseStreamWriter::answeredSinceTheChanges() {
    if (!ready() || answeredChanges_ == changes_ || rewriteStartsOnly_) return true;
    if (answer_ == nullptr) {
        askedAt_ = pa_.now();
        askedHeard_ = heardFrame();
        askedFor_ = changes_;
        answer_ = pa_.stream_update_timing_info(stream_, &PulseStreamWriter::onAnswer, this);
        // A server that cannot be asked is not waited for.
        if (answer_ == nullptr) answeredChanges_ = changes_;
    }
    return answer_ == nullptr;
}

void PulseStreamWriter::onAnswer(pa_stream*, int, void* userdata) {
    auto* self = static_cast<PulseStreamWriter*>(userdata);
    if (self->answer_ != nullptr) self->pa_.operation_unref(self->answer_);
    self->answer_ = nullptr;
    // Whenever it was asked, an answer that comes says the server is awake now.
    self->answeredChanges_ = self->changes_;
    const timeval now = self->pa_.afterNow(std::chrono::microseconds(0));
    self->pa_.time_restart(self->rewriteTimer_, &now);
}

void PulseStreamWriter::onWakeAnswer(pa_stream*, int, void* userdata) {
    auto* self = static_cast<PulseStreamWriter*>(userdata);
    if (self->wakeAnswer_ != nullptr) self->pa_.operation_unref(self->wakeAnswer_);
    self->wakeAnswer_ = nullptr;
    if (!self->ready()) {
        self->catchingUp_ = false;
        return;
    }
    if (self->pa_.pipeWire() && self->skipStaleAhead()) return;
    if (!self->pa_.pipeWire() && !self->caughtUpAfterWake()) return;
    self->refillAfterWake();
}

// What the server asked for since it woke: enough to fill what it holds from what it has taken,
// placed from its last report.
void PulseStreamWriter::refillAfterWake() {
    writeWaitingChanges();
    const std::optional<AudioRenderer::Frame> taken = takenFrame();
    const AudioRenderer::Frame held = taken ? written_ - *taken : 0;
    afterWakeReport_ = true;
    writeFrames(std::max<AudioRenderer::Frame>(
        framesOf(kBufferMs) - held, framesOf(pa_.pipeWire() ? kPipeWireRefillMs : kRefillMs)));
    afterWakeReport_ = false;
}

// PipeWire goes on after a stall from where it stopped, playing what it held (up to what is
// written ahead, seen: 0.9 s of the band from before a sweep across the bands in the stall) before
// anything written meanwhile: the changes placed in the stall would be heard that much late. So
// what it holds past the soonest frame a write can reach is skipped: the timeline goes on from its
// end at that frame (the write index moved back there), and the new rendering glides there from
// the samples the server held, as a join does. Where it ran dry (a stalled application) or holds
// little, nothing is skipped. Answers whether it wrote.
bool PulseStreamWriter::skipStaleAhead() {
    const pa_timing_info* timing = reportedTiming(pa_, stream_);
    if (timing == nullptr) return false;
    const AudioRenderer::Frame written = written_;
    // Changes placed in the stall lie after what was written, each after the one before
    // (RenderedAudioEngine::place()): the timeline goes on from the last of them, and what they
    // replaced in between is never heard.
    const AudioRenderer::Frame end = std::max(written, lastPlaced_);
    // From the read index run on since the report: a client thread held up between asking for the
    // report and taking its answer reads it late, and the server has read on meanwhile (a join
    // from the report as it stands landed behind the read index: a step, or silence).
    const AudioRenderer::Frame ranOn =
        *takenFrame() -
        (origin_ + static_cast<AudioRenderer::Frame>(timing->read_index / kFrameBytes));
    const AudioRenderer::Frame soonest =
        origin_ + static_cast<AudioRenderer::Frame>(timing->read_index / kFrameBytes) + ranOn +
        framesOfUs(kLeadMarginUs + static_cast<pa_usec_t>(kPipeWireRefillMs) * 1000 +
                   2 * timing->transport_usec);
    const AudioRenderer::Frame skip = end - soonest;
    if (written - soonest < framesOf(kStaleAheadMs)) return false;
    // What the server reports it played: the frame heard now, whatever the clock ran on to in
    // the stall.
    heardAnchor_ = std::clamp(reportedPlayed(*timing, origin_) + ranOn, origin_, soonest);
    heardAnchorAt_ = pa_.now();
    tapHeard();
    // The samples the server holds from the soonest frame, where the timeline's end now is: the
    // crossfade starts from them.
    const auto ringFrames = static_cast<AudioRenderer::Frame>(ring_.size() / kAudioChannels);
    for (AudioRenderer::Frame i = 0; i < AudioRenderer::kRampFrames; ++i) {
        const auto to = static_cast<size_t>((end + i) % ringFrames) * kAudioChannels;
        const auto from = static_cast<size_t>((soonest + i) % ringFrames) * kAudioChannels;
        ring_[to] = ring_[from];
        ring_[to + 1] = ring_[from + 1];
    }
    origin_ += skip;
    *heardAnchor_ += skip;
    tapped_ += skip;
    // Every change not yet written is heard from the join.
    renderer_.delayChanges(written);
    rewriteFrom_.reset();
    writtenBefore_.reset();
    answeredChanges_ = askedFor_ = rewritten_ = changes_;
    join_ = Join{end, end + AudioRenderer::kRampFrames};
    written_ = end;
    // Half of what the stream holds: the server asks for the rest.
    writeEnd_ = end + framesOf(kBufferMs / 2);
    int64_t seek = -static_cast<int64_t>((written + skip - end) * kFrameBytes);
    while (written_ < writeEnd_) {
        const int n = static_cast<int>(std::min(writeEnd_ - written_, kScratchFrames));
        renderScratch(written_, n);
        if (!writeScratch(0, n, seek)) break;
        seek = 0;
    }
    return true;
}

// Whether PulseAudio has caught up since it woke: its read index ran on between this report and
// one at least kCatchUpWindow before it by no more than it plays meanwhile. Else it is asked again
// a little later (a report a round trip after the last would show the read index between two of
// its sink's reads, not how fast it reads), a few times at most. The stream is silent meanwhile
// (it ran dry), or plays what it still holds.
bool PulseStreamWriter::caughtUpAfterWake() {
    const pa_timing_info* timing = reportedTiming(pa_, stream_);
    catchingUp_ = false;
    if (timing == nullptr) return true;
    const auto read = static_cast<AudioRenderer::Frame>(timing->read_index / kFrameBytes);
    // By the server's clock, when it made each report.
    const std::int64_t at =
        static_cast<std::int64_t>(timing->timestamp.tv_sec) * 1000000 + timing->timestamp.tv_usec;
    const auto window =
        std::chrono::duration_cast<std::chrono::microseconds>(kCatchUpWindow).count();
    const std::int64_t since = wakeRead_ ? at - wakeReadAt_ : 0;
    if (wakeRead_ && since >= window && since <= 3 * window) {
        // No faster than it plays. A read index that stands still is a stream run dry waiting
        // for its prebuffer (seen over 22 ms after a stall of 1.5 s): it has caught up.
        const AudioRenderer::Frame played = framesOfUs(static_cast<pa_usec_t>(since));
        const AudioRenderer::Frame slack =
            framesOfUs(sinkHeldBeforeWakeUs_) + framesOf(kCaughtUpSlackMs);
        if (read - *wakeRead_ - played <= slack) return true;
    }
    if (++wakeReports_ >= kMostWakeReports) return true;
    // A report less than the window after the one kept (an answer that came early) is no measure:
    // the next is compared with that one still; a later one is kept instead.
    if (!wakeRead_ || since >= window || since < 0) {
        wakeRead_ = read;
        wakeReadAt_ = at;
    }
    catchingUp_ = true;
    const timeval when = pa_.afterNow(kCatchUpWindow);
    pa_.time_restart(wakeTimer_, &when);
    return false;
}

void PulseStreamWriter::askWakeReport() {
    wakeAnswer_ = pa_.stream_update_timing_info(stream_, &PulseStreamWriter::onWakeAnswer, this);
    if (wakeAnswer_ != nullptr) return;
    // A server that cannot be asked is not waited for.
    catchingUp_ = false;
    refillAfterWake();
}

// Asks where the server came back to the stream after a dry gap (checkRise()).
void PulseStreamWriter::askRiseReport() {
    riseReport_ = pa_.stream_update_timing_info(stream_, &PulseStreamWriter::onRiseReport, this);
    if (riseReport_ == nullptr) riseFrom_.reset();
}

void PulseStreamWriter::onRiseReport(pa_stream*, int, void* userdata) {
    auto* self = static_cast<PulseStreamWriter*>(userdata);
    if (self->riseReport_ != nullptr) self->pa_.operation_unref(self->riseReport_);
    self->riseReport_ = nullptr;
    if (self->ready() && self->riseFrom_) self->checkRise();
}

// Where PulseAudio came back to the stream after it ran dry: its read index less what it has
// handed its sink since. Past the rise's start, it dropped that much of the rise (it read past
// it before the write came), and the rise is written again.
void PulseStreamWriter::checkRise() {
    const pa_timing_info* timing = reportedTiming(pa_, stream_);
    if (timing == nullptr) {
        riseFrom_.reset();
        return;
    }
    if (timing->playing == 0) {
        // Not back yet (its sink takes the stream at its next period): asked again shortly.
        if (++riseReports_ < kMostRiseReports) {
            const timeval when = pa_.afterNow(kRiseReportEvery);
            pa_.time_restart(riseTimer_, &when);
        } else {
            riseFrom_.reset();
        }
        return;
    }
    const AudioRenderer::Frame resumed =
        origin_ +
        static_cast<AudioRenderer::Frame>(
            (timing->read_index - std::max<int64_t>(0, timing->since_underrun)) / kFrameBytes);
    const AudioRenderer::Frame from = *riseFrom_;
    riseFrom_.reset();
    if (resumed <= from + framesOf(kRiseReadPastMs) || risesAgain_ >= kMostRisesAgain) return;
    ++risesAgain_;
    writeRiseAgain();
}

// The rise after a dry gap again, from silence: past where the server reads now by what its sink
// may still read on, as after the wake, with silence before it; what the server holds from the
// soonest frame a write reaches glides into that over a crossfade, as a rewrite's join does, never
// a step. Then the next report is asked whether this one was read past too.
void PulseStreamWriter::writeRiseAgain() {
    const std::optional<AudioRenderer::Frame> read = takenFrame();
    const std::optional<AudioRenderer::Frame> soonest = soonestJoin();
    if (!read || !soonest) return;
    const pa_timing_info* timing = pa_.stream_get_timing_info(stream_);
    const AudioRenderer::Frame rise =
        RewriteJoin::dryReach(*read, framesOfUs(sinkHeldBeforeWakeUs_),
                              framesOfUs(kLeadMarginUs + 2 * timing->transport_usec));
    const AudioRenderer::Frame end = written_;
    const AudioRenderer::Frame join = *soonest;
    // A whole crossfade and a whole rise before the fall that ends what is written, else the
    // next refill's rise after a dry gap is the one heard.
    if (std::max(join, rise) + AudioRenderer::kRampFrames > end - RewriteJoin::kTailFrames) return;
    tapHeard();
    fadeInFrom_ = rise;
    join_ = Join{join, end};
    writeEnd_ = end;
    written_ = join;
    int64_t seek = -static_cast<int64_t>((end - join) * kFrameBytes);
    while (written_ < end) {
        const int n = static_cast<int>(std::min(end - written_, kScratchFrames));
        renderScratch(written_, n);
        if (!writeScratch(0, n, seek)) {
            // What the server holds past the frames it took is still what was written before.
            written_ = std::max(written_, end);
            return;
        }
        seek = 0;
    }
    ++risesWrittenAgain_;
    riseFrom_ = rise;
    riseReports_ = 0;
    askRiseReport();
}

void PulseStreamWriter::forgetAnswer() {
    if (wakeAnswer_ != nullptr) {
        pa_.operation_cancel(wakeAnswer_);
        pa_.operation_unref(wakeAnswer_);
        wakeAnswer_ = nullptr;
    }
    catchingUp_ = false;
    if (wakeTimer_ != nullptr && pa_.hasLoop()) pa_.time_restart(wakeTimer_, nullptr);
    if (riseReport_ != nullptr) {
        pa_.operation_cancel(riseReport_);
        pa_.operation_unref(riseReport_);
        riseReport_ = nullptr;
    }
    riseFrom_.reset();
    if (riseTimer_ != nullptr && pa_.hasLoop()) pa_.time_restart(riseTimer_, nullptr);
    if (answer_ != nullptr) {
        pa_.operation_cancel(answer_);
        pa_.operation_unref(answer_);
        answer_ = nullptr;
    }
    answeredChanges_ = askedFor_ = rewritten_ = changes_;
}

// Writes again, from the earliest change placed since the last time, over what the server
// has not played.
void PulseStreamWriter::rewrite() {
    // A server catching up after a stall reads faster than it plays: a join placed from its last
    // report would land behind where it has read to. The changes are written once it has caught up
    // (refillAfterWake()).
    if (catchingUp_ || !rewriteFrom_ || !answeredSinceTheChanges()) return;
    const AudioRenderer::Frame from = std::max(*rewriteFrom_, origin_);
    const bool startsOnly = rewriteStartsOnly_;
    const bool asked = askedFor_ > rewritten_;
    rewritten_ = changes_;
    rewriteFrom_.reset();
    rewriteStartsOnly_ = false;
    if (!ready() || from >= written_) return;
    tapHeard();
    const AudioRenderer::Frame end = written_;
    writeEnd_ = end;
    // Rendered first, so that the join is chosen as close as can be to the write.
    AudioRenderer::Frame at = from;
    int n = static_cast<int>(std::min(end - at, kScratchFrames));
    const auto rendering = pa_.now();
    renderScratch(at, n);
    // A start moved below is rendered again before it is written, and reaches the server
    // that much later (a slow machine, a sanitizer).
    const auto renderUs = static_cast<pa_usec_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(pa_.now() - rendering).count());
    // Where the new sound joins: at the change while the server has not taken it yet, else
    // a lead after what is heard now. Samples before it stay as they were written.
    // Never before what the server has already taken (a read-ahead that grew since the lead
    // was measured), with the margin the lead has. Starts alone need only that: the lead
    // holds the longest stall of the last updates, and a start moved that far is a start
    // heard that much later.
    // A server that stalled since it was asked about these changes plays at once, as it wakes,
    // what it missed meanwhile: nothing joins before the frame heard by then.
    const auto sinceAsked =
        std::chrono::duration_cast<std::chrono::microseconds>(pa_.now() - askedAt_);
    const AudioRenderer::Frame caughtUp =
        asked
            ? askedHeard_ +
                  framesOfUs(static_cast<pa_usec_t>(std::max<std::int64_t>(0, sinceAsked.count())))
            : 0;
    const AudioRenderer::Frame lead = std::max(heardFrame(), caughtUp) + framesOfUs(leadUs());
    const std::optional<AudioRenderer::Frame> soonest = soonestJoin();
    const AudioRenderer::Frame hard =
        std::max(soonest ? *soonest : lead, caughtUp + framesOfUs(kLeadMarginUs));
    RewriteJoin::Timing timing;
    timing.from = from;
    timing.end = end;
    timing.soonest = hard;
    timing.lead = lead;
    timing.renderFrames = framesOfUs(renderUs);
    timing.startsOnly = startsOnly;
    if (join_) timing.lastCrossfade = join_->from;
    const RewriteJoin decided = RewriteJoin::decide(renderer_, timing);
    if (decided.atEnd) {
        // Everything written is in the sink's hands already, or all but less than a ramp (this
        // thread or the server stalled past the lead): the changes are heard from its end.
        writtenBefore_ = end;
        return;
    }
    const AudioRenderer::Frame join = decided.join;
    if (join >= at + n) {
        at = join;
        n = static_cast<int>(std::min(end - at, kScratchFrames));
        renderScratch(at, n);
    } else if (decided.moved) {
        renderScratch(at, n);
    }
    if (decided.crossfade) join_ = Join{join, end};
    const int offset = static_cast<int>(join - at);
    written_ = join;
    bool ok = writeScratch(offset, n - offset, -static_cast<int64_t>((end - join) * kFrameBytes));
    at += n;
    while (ok && at < end) {
        n = static_cast<int>(std::min(end - at, kScratchFrames));
        renderScratch(at, n);
        ok = writeScratch(0, n, 0);
        at += n;
    }
    if (!ok) {
        // The server refused a write: what it holds past the frames it took is still what was
        // written before, up to the old end, and appends go on from there.
        written_ = std::max(written_, end);
    }
    refreshTiming();
}

}  // namespace platform
