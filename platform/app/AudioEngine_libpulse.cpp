// A sound output as a stream of the sound server (PulseAudio, or PipeWire through its
// PulseAudio interface), written well ahead so that a loaded machine never starves it.
//
// The stream holds kBufferMs of sound in the server and is refilled when kRefillMs of it has
// played, from the server's own thread of this client (libpulse's threaded main loop). A
// deep buffer would delay every change by its length; instead a change (a start, a stop, a
// new volume) is placed a little after the frame the listener hears now, and what was already
// written from there on is rendered again and written over the part the server has not played
// (a write with a negative relative seek). The distance ("lead") is measured, not guessed: what
// the sink has already taken from the stream (the timing info's sink latency, or more where the
// server's read index runs further ahead of the frame heard, as PipeWire's does) plus the time
// a request takes to reach the server (its transport time), the largest of the recent
// measurements, plus a small margin. A rewrite never joins before the server's read index.
//
// The main thread only marks a change in the renderer and wakes the client thread, which
// writes the new sound: no rendering and no socket write under the main thread's lock. On a
// loaded machine that thread may wake long after the change was placed, past the frame the
// change was placed at. So the client thread chooses where the new sound joins the old one
// itself, at the last moment before it writes: at the change, or, when that is already in
// the server's hands, a lead after the frame heard then. From that join the rewrite is a
// crossfade over a ramp (AudioRenderer::ramp) from the samples already written to the new
// rendering. The server then splices the rewrite in wherever its read position is: before
// the join it replaces sound by the same sound; a landing t frames after it (a stall of the
// server or of this thread between choosing the join and the server taking the write, longer
// than the lead covers) jumps by ramp(t) of the change, never by all of it unless t exceeds
// the whole ramp (AudioRenderer.h gives the figures). A change is thus heard at most a wake
// of this thread late, never as a step. Starts alone (a tone after silence, which the listener
// waits for) are not crossfaded: the server has played nothing of them, so they move to the join
// and rise from there over their own 10 ms ramp. Since a late start costs no step, a start is
// placed without the lead's room for stalls, only a margin after what the server has taken.
//
// The output tap sees each frame once, on the client thread, when it can no longer change (it
// has been heard).
//
// The server may go away at any time (killed, restarted, a new session): the output then
// reconnects on the client thread with a growing pause between attempts, and once the server
// answers again it opens a new stream that goes on with the voices that were sounding (fading
// in over a ramp), with the gains set meanwhile. The loss and the return are logged once each.
//
// A device change or a restarted server never changes the level the user hears. The stream is
// opened on a named sink that the server may not move it from (a sink that goes kills it
// instead of handing it to another), and only once that output (the sink and its active port)
// is confirmed at the level heard before. The rules are OutputLevelKeeper's, the one keeper of
// the level heard in the process: this client thread owns it, feeds it every look at the
// server's default sink (its index, name, port, channel volumes and map, mute), and carries out
// what it answers (set a volume or a mute, look again, log, play or not). The system volume's
// own keeper leaves a change of output to it while this output exists; both keep one record of
// the level heard (LevelHeard.h). When the server's default sink changes (the output
// chosen in the desktop's sound settings), the output moves itself once the new one is
// confirmed: a new stream fades in on it and the old one fades out. When the sink under the
// stream turns into a new output (headphones plugged into the jack: another port), the stream
// fades out at once and a new one opens once that output is confirmed.
// A move of the stream by hand (pavucontrol) is refused by the server: it would play the
// sound written ahead at the other sink's level before anything could level it.
//
// libpulse is loaded with dlopen when the output first opens, not linked (see
// AudioMixer_libpulse.cpp). The first connection is made by openPulseAudioEngine, bounded in
// time; the stream exists only while something sounds (RenderedAudioEngine closes it at rest).
#include <dlfcn.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/AppLog.h"
#include "platform/app/AudioEngine.h"
#include "platform/app/OutputLevelKeeper.h"
#include "platform/app/RenderedAudioEngine.h"

namespace platform {
namespace {

constexpr int kFrameBytes = kAudioChannels * static_cast<int>(sizeof(float));
// What the server holds of this stream, and how much of it plays before it asks for more.
constexpr int kBufferMs = 1000;
constexpr int kRefillMs = 200;
// On PipeWire the refill request sizes the graph period the server takes from the stream at a
// time; a short one keeps the extra lead a change needs there short.
constexpr int kPipeWireRefillMs = 20;
// Added to the measured lead: room for the server to take the write. The lead never exceeds
// kLongestLeadUs (a server that reports nonsense).
constexpr pa_usec_t kLeadMarginUs = 8000;
constexpr pa_usec_t kLongestLeadUs = 500000;
// The lead before the server has answered a first timing request.
constexpr pa_usec_t kFirstLeadUs = 30000;
// Pauses between reconnection attempts: the first, doubled each time up to the last.
constexpr int kFirstRetryMs = 50;
constexpr int kLongestRetryMs = 400;
// What is kept of the written sound for the tap: the buffer, what the sink holds, and more.
constexpr int kTapRingMs = 3000;
// A stream left behind by a move is dropped once its fade-out has been heard: after the lead
// and the ramp, and this.
constexpr std::chrono::milliseconds kRetireMargin{200};

constexpr AudioRenderer::Frame framesOf(int ms) {
    return AudioRenderer::Frame{ms} * kAudioFrameRate / 1000;
}
constexpr AudioRenderer::Frame framesOfUs(pa_usec_t us) {
    return static_cast<AudioRenderer::Frame>(us * kAudioFrameRate / 1000000);
}

struct Libpulse {
    decltype(&::pa_threaded_mainloop_new) mainloop_new;
    decltype(&::pa_threaded_mainloop_free) mainloop_free;
    decltype(&::pa_threaded_mainloop_start) mainloop_start;
    decltype(&::pa_threaded_mainloop_stop) mainloop_stop;
    decltype(&::pa_threaded_mainloop_lock) mainloop_lock;
    decltype(&::pa_threaded_mainloop_unlock) mainloop_unlock;
    decltype(&::pa_threaded_mainloop_wait) mainloop_wait;
    decltype(&::pa_threaded_mainloop_signal) mainloop_signal;
    decltype(&::pa_threaded_mainloop_get_api) mainloop_get_api;
    decltype(&::pa_context_new) context_new;
    decltype(&::pa_context_set_state_callback) context_set_state_callback;
    decltype(&::pa_context_connect) context_connect;
    decltype(&::pa_context_disconnect) context_disconnect;
    decltype(&::pa_context_unref) context_unref;
    decltype(&::pa_context_get_state) context_get_state;
    decltype(&::pa_context_errno) context_errno;
    decltype(&::pa_strerror) strerror;
    decltype(&::pa_stream_new) stream_new;
    decltype(&::pa_stream_set_state_callback) stream_set_state_callback;
    decltype(&::pa_stream_set_write_callback) stream_set_write_callback;
    decltype(&::pa_stream_connect_playback) stream_connect_playback;
    decltype(&::pa_stream_disconnect) stream_disconnect;
    decltype(&::pa_stream_unref) stream_unref;
    decltype(&::pa_stream_get_state) stream_get_state;
    decltype(&::pa_stream_get_device_index) stream_get_device_index;
    decltype(&::pa_stream_write) stream_write;
    decltype(&::pa_stream_get_time) stream_get_time;
    decltype(&::pa_stream_get_timing_info) stream_get_timing_info;
    decltype(&::pa_stream_update_timing_info) stream_update_timing_info;
    decltype(&::pa_operation_get_state) operation_get_state;
    decltype(&::pa_operation_unref) operation_unref;
    decltype(&::pa_context_get_server_info) context_get_server_info;
    decltype(&::pa_context_set_subscribe_callback) context_set_subscribe_callback;
    decltype(&::pa_context_subscribe) context_subscribe;
    decltype(&::pa_context_get_sink_info_by_name) context_get_sink_info_by_name;
    decltype(&::pa_context_set_sink_volume_by_index) context_set_sink_volume_by_index;
    decltype(&::pa_context_set_sink_mute_by_index) context_set_sink_mute_by_index;
};

template <typename Function>
bool resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

const Libpulse* loadLibpulse(std::string& error) {
    static const Libpulse* const loaded = []() -> const Libpulse* {
        void* library = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return nullptr;
        static Libpulse l{};
        const bool complete =
            resolve(library, "pa_threaded_mainloop_new", l.mainloop_new) &&
            resolve(library, "pa_threaded_mainloop_free", l.mainloop_free) &&
            resolve(library, "pa_threaded_mainloop_start", l.mainloop_start) &&
            resolve(library, "pa_threaded_mainloop_stop", l.mainloop_stop) &&
            resolve(library, "pa_threaded_mainloop_lock", l.mainloop_lock) &&
            resolve(library, "pa_threaded_mainloop_unlock", l.mainloop_unlock) &&
            resolve(library, "pa_threaded_mainloop_wait", l.mainloop_wait) &&
            resolve(library, "pa_threaded_mainloop_signal", l.mainloop_signal) &&
            resolve(library, "pa_threaded_mainloop_get_api", l.mainloop_get_api) &&
            resolve(library, "pa_context_new", l.context_new) &&
            resolve(library, "pa_context_set_state_callback", l.context_set_state_callback) &&
            resolve(library, "pa_context_connect", l.context_connect) &&
            resolve(library, "pa_context_disconnect", l.context_disconnect) &&
            resolve(library, "pa_context_unref", l.context_unref) &&
            resolve(library, "pa_context_get_state", l.context_get_state) &&
            resolve(library, "pa_context_errno", l.context_errno) &&
            resolve(library, "pa_strerror", l.strerror) &&
            resolve(library, "pa_stream_new", l.stream_new) &&
            resolve(library, "pa_stream_set_state_callback", l.stream_set_state_callback) &&
            resolve(library, "pa_stream_set_write_callback", l.stream_set_write_callback) &&
            resolve(library, "pa_stream_connect_playback", l.stream_connect_playback) &&
            resolve(library, "pa_stream_disconnect", l.stream_disconnect) &&
            resolve(library, "pa_stream_unref", l.stream_unref) &&
            resolve(library, "pa_stream_get_state", l.stream_get_state) &&
            resolve(library, "pa_stream_get_device_index", l.stream_get_device_index) &&
            resolve(library, "pa_stream_write", l.stream_write) &&
            resolve(library, "pa_stream_get_time", l.stream_get_time) &&
            resolve(library, "pa_stream_get_timing_info", l.stream_get_timing_info) &&
            resolve(library, "pa_stream_update_timing_info", l.stream_update_timing_info) &&
            resolve(library, "pa_operation_get_state", l.operation_get_state) &&
            resolve(library, "pa_operation_unref", l.operation_unref) &&
            resolve(library, "pa_context_get_server_info", l.context_get_server_info) &&
            resolve(library, "pa_context_set_subscribe_callback",
                    l.context_set_subscribe_callback) &&
            resolve(library, "pa_context_subscribe", l.context_subscribe) &&
            resolve(library, "pa_context_get_sink_info_by_name", l.context_get_sink_info_by_name) &&
            resolve(library, "pa_context_set_sink_volume_by_index",
                    l.context_set_sink_volume_by_index) &&
            resolve(library, "pa_context_set_sink_mute_by_index", l.context_set_sink_mute_by_index);
        return complete ? &l : nullptr;
    }();
    if (loaded == nullptr) error = "libpulse could not be loaded";
    return loaded;
}

timeval afterNow(std::chrono::microseconds delay) {
    timeval when{};
    gettimeofday(&when, nullptr);
    const long long usec = when.tv_usec + static_cast<long long>(delay.count());
    when.tv_sec += static_cast<time_t>(usec / 1000000);
    when.tv_usec = static_cast<suseconds_t>(usec % 1000000);
    return when;
}

class PulseAudioEngine final : public RenderedAudioEngine {
public:
    explicit PulseAudioEngine(const Libpulse& pa)
        : pa_(pa),
          scratch_(static_cast<size_t>(kScratchFrames) * kAudioChannels),
          ring_(static_cast<size_t>(framesOf(kTapRingMs)) * kAudioChannels) {}
    ~PulseAudioEngine() override {
        shutDown();
        if (connected_) LevelHeard::process().toneOutputKeeps(false);
        if (mainloop_ == nullptr) return;
        pa_.mainloop_stop(mainloop_);
        if (api_ != nullptr) {
            if (serviceTimer_ != nullptr) api_->time_free(serviceTimer_);
            if (lookTimer_ != nullptr) api_->time_free(lookTimer_);
            if (retireTimer_ != nullptr) api_->time_free(retireTimer_);
            retireTimer_ = nullptr;
            if (rewriteTimer_ != nullptr) api_->time_free(rewriteTimer_);
        }
        dropContext();
        pa_.mainloop_free(mainloop_);
    }
    PulseAudioEngine(const PulseAudioEngine&) = delete;
    PulseAudioEngine& operator=(const PulseAudioEngine&) = delete;

    bool init(std::chrono::milliseconds timeout, std::string& error) {
        mainloop_ = pa_.mainloop_new();
        if (mainloop_ == nullptr || pa_.mainloop_start(mainloop_) < 0) {
            error = "the sound server's client thread could not start";
            return false;
        }
        pa_.mainloop_lock(mainloop_);
        api_ = pa_.mainloop_get_api(mainloop_);
        serviceTimer_ = api_->time_new(api_, nullptr, &PulseAudioEngine::onService, this);
        lookTimer_ = api_->time_new(
            api_, nullptr,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
                static_cast<PulseAudioEngine*>(userdata)->look();
            },
            this);
        retireTimer_ = api_->time_new(
            api_, nullptr,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
                static_cast<PulseAudioEngine*>(userdata)->dropRetiring();
            },
            this);
        rewriteTimer_ = api_->time_new(api_, nullptr, &PulseAudioEngine::onRewrite, this);
        // From its first look on, this output's keeper acts alone.
        LevelHeard::process().toneOutputKeeps(true);
        const bool connected = connect(timeout, error);
        // From now on a failure is a loss, brought back on the client thread.
        connected_ = connected;
        if (!connected) LevelHeard::process().toneOutputKeeps(false);
        pa_.mainloop_unlock(mainloop_);
        return connected;
    }

protected:
    void lockOutput() override { pa_.mainloop_lock(mainloop_); }
    void unlockOutput() override { pa_.mainloop_unlock(mainloop_); }

    // Open from the first start to the close at rest, through a loss of the server.
    bool isOutputOpen() override { return wanted_; }
    // While the server is away (or the new stream not yet ready) nothing written is heard.
    bool outputPlaying() override { return streamReady(); }

    bool openOutput(std::string& error) override {
        lockOutput();
        wanted_ = true;
        written_ = origin_ = tapped_ = 0;
        rewriteFrom_ = kNoRewrite;
        fadeFrom_ = -1;
        joinFrom_ = joinTo_ = -1;
        bool opened = true;
        // A tone starts: an output refused before is levelled again.
        keeper_.tryAgain();
        if (context_ != nullptr && pa_.context_get_state(context_) == PA_CONTEXT_READY) {
            // On the output already confirmed at once; else once one is (the look calls back).
            if (keeper_.confirmed() != nullptr) {
                opened = openStream(error);
            } else {
                look();
            }
        } else {
            // The server went away while nothing sounded: the stream opens once it is back.
            retryDelayMs_ = kFirstRetryMs;
            serviceAfter(std::chrono::milliseconds(0));
        }
        wanted_ = opened;
        unlockOutput();
        return opened;
    }

    void closeOutput() override {
        if (mainloop_ == nullptr) return;
        lockOutput();
        wanted_ = false;
        dropStream();
        dropRetiring();
        unlockOutput();
    }

    AudioRenderer::Frame changeFrame() override {
        if (stream_ == nullptr) return written_;
        // Nothing written yet: the change comes after a lead of silence. A new stream is mixed
        // in where the sink has already rendered ahead; the silence, not the ramp, is cut.
        if (written_ == origin_) return origin_ + framesOfUs(lastLeadUs_);
        return std::min(heardFrame() + framesOfUs(leadUs()), written_);
    }

    AudioRenderer::Frame heardNow() override {
        // Nothing written is heard while the stream is away: the timeline stands where it ended.
        if (stream_ == nullptr || written_ == origin_) return written_;
        return std::min(heardFrame(), written_);
    }

    AudioRenderer::Frame startFrame() override {
        const AudioRenderer::Frame change = changeFrame();
        if (stream_ == nullptr || written_ == origin_) return change;
        // Only what the server needs to take the write in time: a start the client thread
        // finds passed after all moves to its join.
        const AudioRenderer::Frame soonest = soonestJoin();
        return soonest >= 0 ? std::min(soonest, change) : change;
    }

    void changed(AudioRenderer::Frame at, Change change) override {
        if (stream_ == nullptr || at >= written_) return;
        // The client thread writes the new sound; the main thread goes on at once.
        rewriteStartsOnly_ =
            (rewriteFrom_ == kNoRewrite || rewriteStartsOnly_) && change == Change::Start;
        rewriteFrom_ = std::min(rewriteFrom_, at);
        // A timer due now, not a deferred event: the main loop runs deferred events alone while
        // one is enabled, so changes made faster than a rewrite takes would keep the server's
        // refill requests and timing answers from this thread until the stream ran dry.
        const timeval now = afterNow(std::chrono::microseconds(0));
        api_->time_restart(rewriteTimer_, &now);
    }

private:
    static constexpr AudioRenderer::Frame kNoRewrite = INT64_MAX;

    // The first connection, waited for on the caller's thread with the main loop locked.
    bool connect(std::chrono::milliseconds timeout, std::string& error) {
        if (!startConnecting(error)) return false;
        bool timedOut = false;
        struct TimeoutState {
            PulseAudioEngine* self;
            bool* timedOut;
        } timeoutState{this, &timedOut};
        const timeval deadline = afterNow(timeout);
        pa_time_event* timer = api_->time_new(
            api_, &deadline,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
                auto* s = static_cast<TimeoutState*>(userdata);
                *s->timedOut = true;
                s->self->pa_.mainloop_signal(s->self->mainloop_, 0);
            },
            &timeoutState);
        pa_context_state_t state = pa_.context_get_state(context_);
        while (!timedOut && state != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state)) {
            pa_.mainloop_wait(mainloop_);
            state = pa_.context_get_state(context_);
        }
        if (state == PA_CONTEXT_READY) {
            // The first stream's refill request depends on which server this is, and it plays
            // on the default sink as the user hears it now: both known before the first start.
            newServer();
            while (!timedOut && looks_ == 0 &&
                   pa_.context_get_state(context_) == PA_CONTEXT_READY) {
                pa_.mainloop_wait(mainloop_);
            }
            api_->time_free(timer);
            return true;
        }
        api_->time_free(timer);
        error = timedOut ? "Timeout" : pa_.strerror(pa_.context_errno(context_));
        dropContext();
        return false;
    }

    // A new context, connecting; its state callback reports the outcome. Locked.
    bool startConnecting(std::string& error) {
        dropContext();
        context_ = pa_.context_new(api_, "Orvane");
        if (context_ == nullptr) {
            error = "no sound server connection could be made";
            return false;
        }
        pa_.context_set_state_callback(context_, &PulseAudioEngine::onContextState, this);
        if (pa_.context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            error = pa_.strerror(pa_.context_errno(context_));
            dropContext();
            return false;
        }
        return true;
    }

    // A stream on the ready context, going on from written_. Locked.
    bool openStream(std::string& error) {
        dropStream();
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kAudioFrameRate, kAudioChannels};
        stream_ = pa_.stream_new(context_, "Tone", &spec, nullptr);
        if (stream_ == nullptr) {
            error = pa_.strerror(pa_.context_errno(context_));
            return false;
        }
        origin_ = written_;
        joinFrom_ = joinTo_ = -1;  // the written samples a crossfade starts from went with it
        tapped_ = std::max(tapped_, written_);  // what the lost stream held was never heard
        rewriteFrom_ = kNoRewrite;
        leads_.fill(0);
        lastTiming_ = {};
        pa_.stream_set_state_callback(stream_, &PulseAudioEngine::onStreamState, this);
        pa_.stream_set_write_callback(stream_, &PulseAudioEngine::onWritable, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(framesOf(kBufferMs) * kFrameBytes);
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(framesOf(pipeWire_ ? kPipeWireRefillMs : kRefillMs) *
                                            kFrameBytes);
        attr.fragsize = static_cast<uint32_t>(-1);
        // On the sink confirmed, and nowhere else: the server neither follows a new default
        // nor rescues the stream to another sink when this one goes.
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE);
        streamOutput_ = *keeper_.confirmed();
        if (pa_.stream_connect_playback(stream_, streamOutput_->name.c_str(), &attr, flags, nullptr,
                                        nullptr) < 0) {
            error = pa_.strerror(pa_.context_errno(context_));
            dropStream();
            return false;
        }
        return true;
    }

    void dropStream() {
        if (timingUpdate_ != nullptr) {
            pa_.operation_unref(timingUpdate_);
            timingUpdate_ = nullptr;
        }
        if (stream_ == nullptr) return;
        pa_.stream_set_write_callback(stream_, nullptr, nullptr);
        pa_.stream_set_state_callback(stream_, nullptr, nullptr);
        pa_.stream_disconnect(stream_);
        pa_.stream_unref(stream_);
        stream_ = nullptr;
        streamOutput_.reset();
    }

    // The stream left behind by a move, once its fade-out has been heard (or at once).
    void dropRetiring() {
        if (retireTimer_ != nullptr) api_->time_restart(retireTimer_, nullptr);
        if (retiring_ == nullptr) return;
        pa_.stream_disconnect(retiring_);
        pa_.stream_unref(retiring_);
        retiring_ = nullptr;
    }

    void dropContext() {
        dropStream();
        dropRetiring();
        if (context_ == nullptr) return;
        pa_.context_set_state_callback(context_, nullptr, nullptr);
        pa_.context_disconnect(context_);
        pa_.context_unref(context_);
        context_ = nullptr;
    }

    bool streamReady() const {
        return stream_ != nullptr && pa_.stream_get_state(stream_) == PA_STREAM_READY;
    }

    // The frame the listener hears now, on the renderer's timeline. Locked.
    AudioRenderer::Frame heardFrame() {
        pa_usec_t heard = 0;
        if (streamReady() && pa_.stream_get_time(stream_, &heard) >= 0) {
            return origin_ + framesOfUs(heard);
        }
        // No timing from the server yet (just after the first write): the stream cannot have
        // played more than the time since then.
        const auto elapsed = std::chrono::steady_clock::now() - firstWrite_;
        return origin_ +
               framesOfUs(static_cast<pa_usec_t>(
                   std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
    }

    // How far after the heard frame a change must go so that the server takes it before the
    // sink does: the largest of the recent measurements plus the margin. Locked.
    pa_usec_t leadUs() {
        const pa_timing_info* timing =
            streamReady() ? pa_.stream_get_timing_info(stream_) : nullptr;
        if (timing != nullptr && (timing->timestamp.tv_sec != lastTiming_.tv_sec ||
                                  timing->timestamp.tv_usec != lastTiming_.tv_usec)) {
            lastTiming_ = timing->timestamp;
            // What the server has taken from the stream and not yet played: the sink's latency
            // as it reports it, or more where its read index runs further ahead of the frame
            // heard (PipeWire's reports leave out a read-ahead of up to 150 ms under load).
            const AudioRenderer::Frame taken = takenFrame();
            const AudioRenderer::Frame ahead = taken >= 0 ? taken - heardFrame() : 0;
            const pa_usec_t aheadUs =
                ahead > 0 ? static_cast<pa_usec_t>(ahead) * 1000000 / kAudioFrameRate : 0;
            leads_[nextLead_] = std::max(timing->sink_usec, aheadUs) + 4 * timing->transport_usec;
            nextLead_ = (nextLead_ + 1) % leads_.size();
        }
        const pa_usec_t measured = *std::max_element(leads_.begin(), leads_.end());
        if (measured == 0) return lastLeadUs_;
        const pa_usec_t quantum = pipeWire_ ? static_cast<pa_usec_t>(kPipeWireRefillMs) * 1000 : 0;
        lastLeadUs_ = std::min(measured + quantum + kLeadMarginUs, kLongestLeadUs);
        return lastLeadUs_;
    }

    // The earliest frame a write made now can still reach before the server takes it: what it
    // has taken by now, the margin, a request's way there and back, and on PipeWire the graph
    // period it takes at once. -1 while the server has not told. Locked.
    AudioRenderer::Frame soonestJoin() {
        const AudioRenderer::Frame taken = takenFrame();
        if (taken < 0) return -1;
        const pa_timing_info* timing = pa_.stream_get_timing_info(stream_);
        const pa_usec_t quantumUs =
            pipeWire_ ? static_cast<pa_usec_t>(kPipeWireRefillMs) * 1000 : 0;
        return taken + framesOfUs(kLeadMarginUs + quantumUs + 2 * timing->transport_usec);
    }

    // The frame up to which the server has taken the stream by now: its read index when it last
    // told, and what it has gone on taking since at the rate it plays. -1 while unknown. Locked.
    AudioRenderer::Frame takenFrame() {
        const pa_timing_info* timing =
            streamReady() ? pa_.stream_get_timing_info(stream_) : nullptr;
        if (timing == nullptr || timing->read_index_corrupt != 0 || timing->timestamp.tv_sec == 0) {
            return -1;
        }
        timeval now{};
        gettimeofday(&now, nullptr);
        const long long since = (now.tv_sec - timing->timestamp.tv_sec) * 1000000LL +
                                (now.tv_usec - timing->timestamp.tv_usec);
        return origin_ + timing->read_index / kFrameBytes +
               (timing->playing != 0 ? framesOfUs(static_cast<pa_usec_t>(std::max(0LL, since)))
                                     : 0);
    }

    // A connection made (the first, or again after a loss): nothing of it is confirmed yet;
    // the server's sink and server events are followed from now on. Locked.
    void newServer() {
        keeper_.lost();
        looking_ = false;  // a look cut short by the loss never ends by itself
        pa_.context_set_subscribe_callback(context_, &PulseAudioEngine::onServerEvent, this);
        const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                              PA_SUBSCRIPTION_MASK_SERVER);
        if (pa_operation* operation = pa_.context_subscribe(context_, mask, nullptr, nullptr)) {
            pa_.operation_unref(operation);
        }
        look();
    }

    static void onServerEvent(pa_context*, pa_subscription_event_type_t event, uint32_t index,
                              void* userdata) {
        auto* self = static_cast<PulseAudioEngine*>(userdata);
        const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // PipeWire hands a gone sink's number to the next: the confirmation goes with the sink.
        if (facility == PA_SUBSCRIPTION_EVENT_SINK && kind == PA_SUBSCRIPTION_EVENT_REMOVE &&
            self->keeper_.removed(index)) {
            appLog("Tone output: {} went (unplugged): the tone waits for the next output",
                   self->keeper_.output().name);
        }
        self->look();
    }

    // Looks at the server: its name and default sink, then that sink's level; settle() decides.
    // One look at a time: events meanwhile make one more look after it. Locked.
    void look() {
        if (context_ == nullptr || pa_.context_get_state(context_) != PA_CONTEXT_READY) return;
        if (looking_) {
            lookAgain_ = true;
            return;
        }
        looking_ = true;
        lookAgain_ = false;
        found_.reset();
        pa_operation* operation =
            pa_.context_get_server_info(context_, &PulseAudioEngine::onLookServer, this);
        if (operation == nullptr) {
            lookDone();  // found nothing; connect() waits no longer
            return;
        }
        pa_.operation_unref(operation);
    }

    // PipeWire's PulseAudio interface takes sound from the stream a graph period at a time
    // (sized from the stream's refill request), and the latency it reports leaves out the
    // period it has already taken: a change must also clear one more period there.
    static void onLookServer(pa_context* context, const pa_server_info* info, void* userdata) {
        auto* self = static_cast<PulseAudioEngine*>(userdata);
        self->pipeWire_ = info != nullptr && info->server_name != nullptr &&
                          std::strstr(info->server_name, "PipeWire") != nullptr;
        self->serverCookie_ = info != nullptr ? info->cookie : 0;
        const char* sink = info != nullptr ? info->default_sink_name : nullptr;
        pa_operation* operation = sink != nullptr && *sink != '\0'
                                      ? self->pa_.context_get_sink_info_by_name(
                                            context, sink, &PulseAudioEngine::onLookSink, self)
                                      : nullptr;
        if (operation == nullptr) {
            self->lookDone();  // no output at all: nothing plays until one comes
            return;
        }
        self->pa_.operation_unref(operation);
    }

    static void onLookSink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        auto* self = static_cast<PulseAudioEngine*>(userdata);
        if (eol == 0 && info != nullptr) {
            OutputSeen& found = self->found_.emplace();
            found.server = self->serverCookie_;
            found.index = info->index;
            found.name = info->name != nullptr ? info->name : "";
            found.port = info->active_port != nullptr && info->active_port->name != nullptr
                             ? info->active_port->name
                             : "";
            found.volume = info->volume;
            found.map = info->channel_map;
            found.mute = info->mute != 0;
            return;
        }
        self->lookDone();
    }

    void lookDone() {
        looking_ = false;
        ++looks_;
        settle();
        pa_.mainloop_signal(mainloop_, 0);  // connect() waits for the first look
        if (lookAgain_) look();
    }

    // What the look found: the keeper says what to do, and where the tone may play.
    void settle() {
        if (!found_) return;
        const auto now = std::chrono::steady_clock::now();
        const OutputLevelKeeper::Action action = keeper_.seen(*found_, now);
        if (action.volume) {
            if (pa_operation* operation = pa_.context_set_sink_volume_by_index(
                    context_, found_->index, &*action.volume, nullptr, nullptr)) {
                pa_.operation_unref(operation);
            }
        }
        if (action.mute) {
            if (pa_operation* operation = pa_.context_set_sink_mute_by_index(
                    context_, found_->index, *action.mute ? 1 : 0, nullptr, nullptr)) {
                pa_.operation_unref(operation);
            }
        }
        if (!action.log.empty()) appLog("Tone output: {}", action.log);
        if (!action.tell.empty()) appLog("Tone output: {}", action.tell);
        if (action.lookAt) {
            const timeval when = afterNow(std::chrono::duration_cast<std::chrono::microseconds>(
                std::max(*action.lookAt - now, std::chrono::steady_clock::duration::zero())));
            api_->time_restart(lookTimer_, &when);
        }
        follow();
    }

    // The tone goes where the keeper says it may sound. A stream on another output than the one
    // confirmed fades out (a new one opens and fades in on the confirmed one); so does one whose
    // own sink turned into a new output (another port: the headphones plugged in) while that is
    // being levelled, since what it plays there is no longer at the level heard.
    void follow() {
        const OutputSeen* confirmed = keeper_.confirmed();
        if (stream_ != nullptr && streamOutput_) {
            const OutputSeen& on = confirmed != nullptr ? *confirmed : keeper_.output();
            const bool sameSink =
                on.index == streamOutput_->index && on.name == streamOutput_->name;
            const bool portChanged = sameSink && on.port != streamOutput_->port;
            if ((confirmed != nullptr && !sameSink) || portChanged) retireStream();
        }
        if (confirmed != nullptr && wanted_) serviceAfter(std::chrono::milliseconds(0));
    }

    // The stream on the sink heard before a move: what it has not played yet is written again
    // fading out from the earliest frame a change can reach, and it goes once that is heard.
    void retireStream() {
        dropRetiring();
        if (timingUpdate_ != nullptr) {
            pa_.operation_unref(timingUpdate_);
            timingUpdate_ = nullptr;
        }
        pa_usec_t fadeUs = 0;
        if (streamReady()) {
            tapHeard();
            const AudioRenderer::Frame from =
                std::min(heardFrame() + framesOfUs(leadUs()), written_);
            const AudioRenderer::Frame end = written_;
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
            fadeOutFrom_ = -1;
            written_ = end;
            fadeUs = lastLeadUs_ + 1000000ULL * AudioRenderer::kRampFrames / kAudioFrameRate;
        }
        pa_.stream_set_write_callback(stream_, nullptr, nullptr);
        pa_.stream_set_state_callback(stream_, nullptr, nullptr);
        retiring_ = stream_;
        stream_ = nullptr;
        streamOutput_.reset();
        const timeval when = afterNow(std::chrono::microseconds(fadeUs) + kRetireMargin);
        api_->time_restart(retireTimer_, &when);
    }

    // Asks the server for fresh timing, one request at a time: while changes come, the lead
    // follows the sink's latency as it is now. Locked.
    void refreshTiming() {
        if (timingUpdate_ != nullptr) {
            if (pa_.operation_get_state(timingUpdate_) == PA_OPERATION_RUNNING) return;
            pa_.operation_unref(timingUpdate_);
            timingUpdate_ = nullptr;
        }
        if (streamReady()) timingUpdate_ = pa_.stream_update_timing_info(stream_, nullptr, nullptr);
    }

    static constexpr AudioRenderer::Frame kScratchFrames =
        AudioRenderer::Frame{kBufferMs} * kAudioFrameRate / 1000;

    // The sound for frames `from` .. from + frames - 1 into the scratch buffer (at most
    // kScratchFrames), as it goes to the server. On the client thread.
    void renderScratch(AudioRenderer::Frame from, int frames) {
        startsRendered_ = renderer().startsMade();
        renderer().render(from, scratch_.data(), frames);
        fadeIn(from, scratch_.data(), frames);
        fadeOut(from, scratch_.data(), frames);
    }

    // Writes frames of the scratch buffer (from its frame `offset` on) as the frames from
    // written_ on, `seek` bytes from the server's write index, crossfading from what was
    // written before where a join is set. False when the server refused. On the client thread.
    bool writeScratch(int offset, int frames, int64_t seek) {
        float* samples = scratch_.data() + 2 * static_cast<ptrdiff_t>(offset);
        crossfade(samples, frames);
        if (pa_.stream_write(stream_, samples, static_cast<size_t>(frames) * kFrameBytes, nullptr,
                             seek, PA_SEEK_RELATIVE) < 0) {
            return false;
        }
        keepForTap(samples, frames);
        written_ += frames;
        return true;
    }

    // Renders `frames` from written_ and writes them after what was written. On the client
    // thread.
    void writeFrames(AudioRenderer::Frame frames) {
        while (frames > 0) {
            const int n = static_cast<int>(std::min(frames, kScratchFrames));
            renderScratch(written_, n);
            if (!writeScratch(0, n, 0)) return;
            frames -= n;
        }
    }

    // From joinFrom_ on, the new samples glide over a ramp from those written before at the
    // same frames (still in the ring), so that wherever the server splices them in, the jump
    // is a small part of the change. Frames from joinTo_ on were never written before: the
    // server cannot have played them, and they are the new samples alone (only a stream
    // nearly run dry puts a join within a ramp of its end).
    void crossfade(float* samples, int frames) const {
        if (joinFrom_ < 0) return;
        const auto ringFrames = static_cast<AudioRenderer::Frame>(ring_.size() / kAudioChannels);
        for (int i = 0; i < frames; ++i) {
            const AudioRenderer::Frame t = written_ + i - joinFrom_;
            if (t >= AudioRenderer::kRampFrames || written_ + i >= joinTo_) break;
            if (t < 0) continue;
            const float gain = AudioRenderer::ramp(t);
            const auto at = static_cast<size_t>((written_ + i) % ringFrames) * kAudioChannels;
            samples[2 * i] = ring_[at] + gain * (samples[2 * i] - ring_[at]);
            samples[2 * i + 1] = ring_[at + 1] + gain * (samples[2 * i + 1] - ring_[at + 1]);
        }
    }

    // A stream opened again after a loss goes on mid-tone: it rises over a ramp, as a start.
    void fadeIn(AudioRenderer::Frame from, float* samples, int frames) const {
        if (fadeFrom_ < 0) return;
        for (int i = 0; i < frames; ++i) {
            const AudioRenderer::Frame t = from + i - fadeFrom_;
            if (t >= AudioRenderer::kRampFrames) break;
            const float gain = AudioRenderer::ramp(t);
            samples[2 * i] *= gain;
            samples[2 * i + 1] *= gain;
        }
    }

    // A stream left behind by a move falls silent over a ramp, as a stop.
    void fadeOut(AudioRenderer::Frame from, float* samples, int frames) const {
        if (fadeOutFrom_ < 0) return;
        for (int i = 0; i < frames; ++i) {
            const AudioRenderer::Frame t = from + i - fadeOutFrom_;
            if (t <= 0) continue;
            const float gain =
                t >= AudioRenderer::kRampFrames ? 0.0f : 1.0f - AudioRenderer::ramp(t);
            samples[2 * i] *= gain;
            samples[2 * i + 1] *= gain;
        }
    }

    void keepForTap(const float* samples, int frames) {
        const auto ringFrames = static_cast<AudioRenderer::Frame>(ring_.size() / kAudioChannels);
        for (int i = 0; i < frames; ++i) {
            const auto at = static_cast<size_t>((written_ + i) % ringFrames) * kAudioChannels;
            ring_[at] = samples[2 * i];
            ring_[at + 1] = samples[2 * i + 1];
        }
    }

    // Hands the tap every frame up to the one heard now: none of them can change any more.
    void tapHeard() {
        const auto ringFrames = static_cast<AudioRenderer::Frame>(ring_.size() / kAudioChannels);
        const AudioRenderer::Frame heard = std::min(heardFrame(), written_);
        tapped_ = std::max(tapped_, written_ - ringFrames);
        while (tapped_ < heard) {
            const AudioRenderer::Frame at = tapped_ % ringFrames;
            const int n = static_cast<int>(std::min(heard - tapped_, ringFrames - at));
            tap(ring_.data() + at * kAudioChannels, n);
            tapped_ += n;
        }
    }

    static void onWritable(pa_stream*, size_t bytes, void* userdata) {
        auto* self = static_cast<PulseAudioEngine*>(userdata);
        if (self->written_ == self->origin_) self->firstWrite_ = std::chrono::steady_clock::now();
        self->tapHeard();
        self->writeFrames(static_cast<AudioRenderer::Frame>(bytes / kFrameBytes));
    }

    // Writes again, from the earliest change placed since the last time, over what the server
    // has not played.
    static void onRewrite(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
        static_cast<PulseAudioEngine*>(userdata)->rewrite();
    }

    void rewrite() {
        if (rewriteFrom_ == kNoRewrite) return;
        const AudioRenderer::Frame from = std::max(rewriteFrom_, origin_);
        const bool startsOnly = rewriteStartsOnly_;
        const std::int64_t startsRendered = startsRendered_;
        rewriteFrom_ = kNoRewrite;
        rewriteStartsOnly_ = false;
        if (!streamReady() || from >= written_) return;
        tapHeard();
        const AudioRenderer::Frame end = written_;
        // Rendered first, so that the join is chosen as close as can be to the write.
        AudioRenderer::Frame at = from;
        int n = static_cast<int>(std::min(end - at, kScratchFrames));
        const auto rendering = std::chrono::steady_clock::now();
        renderScratch(at, n);
        // A start moved below is rendered again before it is written, and reaches the server
        // that much later (a slow machine, a sanitizer).
        const auto renderUs =
            static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - rendering)
                                       .count());
        // Where the new sound joins: at the change while the server has not taken it yet, else
        // a lead after what is heard now. Samples before it stay as they were written.
        // Never before what the server has already taken (a read-ahead that grew since the lead
        // was measured), with the margin the lead has. Starts alone need only that: the lead
        // holds the longest stall of the last updates, and a start moved that far is a start
        // heard that much later.
        const AudioRenderer::Frame lead = heardFrame() + framesOfUs(leadUs());
        const AudioRenderer::Frame soonest = soonestJoin();
        const AudioRenderer::Frame hard = soonest >= 0 ? soonest : lead;
        const AudioRenderer::Frame join =
            std::max({from, startsOnly ? hard + framesOfUs(renderUs) : lead, hard});
        if (join >= end) return;  // everything written is in the sink's hands already
        // Starts alone (a tone after silence) that the server has passed begin at the join
        // instead, rising over their own ramp: a crossfade on top would slow the rise sixfold,
        // and the listener waits for it.
        const bool startsMoved =
            join > from && startsOnly && renderer().delayStarts(from, join, startsRendered) > 0;
        if (join >= at + n) {
            at = join;
            n = static_cast<int>(std::min(end - at, kScratchFrames));
            renderScratch(at, n);
        } else if (startsMoved) {
            renderScratch(at, n);
        }
        // On time and clear of an earlier crossfade, what was written up to here is what the
        // renderer gives: the change's own ramps are heard as placed. Otherwise the rewrite
        // crossfades from the samples already written.
        if ((join > from && !startsMoved) ||
            (joinFrom_ >= 0 && join < joinFrom_ + AudioRenderer::kRampFrames)) {
            joinFrom_ = join;
            joinTo_ = end;
        }
        const int offset = static_cast<int>(join - at);
        written_ = join;
        bool ok =
            writeScratch(offset, n - offset, -static_cast<int64_t>((end - join) * kFrameBytes));
        at += n;
        while (ok && at < end) {
            n = static_cast<int>(std::min(end - at, kScratchFrames));
            renderScratch(at, n);
            ok = writeScratch(0, n, 0);
            at += n;
        }
        refreshTiming();
    }

    static void onContextState(pa_context* context, void* userdata) {
        auto* self = static_cast<PulseAudioEngine*>(userdata);
        self->pa_.mainloop_signal(self->mainloop_, 0);
        const pa_context_state_t state = self->pa_.context_get_state(context);
        if (!self->connected_) return;  // the first connection: connect() waits for it
        if (state == PA_CONTEXT_READY) {
            self->newServer();
        } else if (!PA_CONTEXT_IS_GOOD(state)) {
            self->lost();
        }
    }

    static void onStreamState(pa_stream* stream, void* userdata) {
        auto* self = static_cast<PulseAudioEngine*>(userdata);
        self->pa_.mainloop_signal(self->mainloop_, 0);
        const pa_stream_state_t state = self->pa_.stream_get_state(stream);
        if (state == PA_STREAM_READY) {
            self->retryDelayMs_ = kFirstRetryMs;
            if (!self->onOutputConfirmed(stream)) return;
            self->serviceAfter(std::chrono::milliseconds(0));
        } else if (!PA_STREAM_IS_GOOD(state)) {
            const bool serverThere =
                self->context_ != nullptr &&
                self->pa_.context_get_state(self->context_) == PA_CONTEXT_READY;
            if (serverThere) {
                self->streamGone();
            } else {
                self->lost();
            }
        }
    }

    // The stream is connected by the sink's name, and a name can change hands between the look
    // and the connection (an output unplugged and another taking its name): a stream that lands
    // on any sink but the one confirmed is dropped before it plays, and that output levelled
    // as a new one. True when it is where it should be.
    bool onOutputConfirmed(pa_stream* stream) {
        const uint32_t on = pa_.stream_get_device_index(stream);
        if (!streamOutput_ || on == streamOutput_->index) return true;
        appLog(
            "Tone output: the stream reached sink #{}, not the confirmed {} (#{}): the output "
            "is levelled again",
            on, streamOutput_->name, streamOutput_->index);
        keeper_.removed(streamOutput_->index);
        dropStream();
        look();
        return false;
    }

    // The server is there but ended the stream: its sink went (an output unplugged, which the
    // sink's removal says too) or would not take it. Not a loss of the server: the stream opens
    // again on the output confirmed, after the same growing pauses.
    void streamGone() {
        dropStream();
        serviceAfter(std::chrono::milliseconds(retryDelayMs_));
        retryDelayMs_ = std::min(2 * retryDelayMs_, kLongestRetryMs);
    }

    // The context or the stream failed: log it once, and try again after a pause.
    void lost() {
        if (!lost_) {
            lost_ = true;
            retryDelayMs_ = kFirstRetryMs;
            appLog("Sound server lost: the tone output reconnects");
        }
        serviceAfter(std::chrono::milliseconds(retryDelayMs_));
        retryDelayMs_ = std::min(2 * retryDelayMs_, kLongestRetryMs);
    }

    void serviceAfter(std::chrono::milliseconds delay) {
        const timeval when = afterNow(delay);
        api_->time_restart(serviceTimer_, &when);
    }

    // Brings the output back to what it should be: a ready context, and a ready stream while
    // the output is open. On the client thread.
    static void onService(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
        static_cast<PulseAudioEngine*>(userdata)->service();
    }

    void service() {
        const pa_context_state_t context =
            context_ != nullptr ? pa_.context_get_state(context_) : PA_CONTEXT_FAILED;
        if (!PA_CONTEXT_IS_GOOD(context)) {
            // Attempts go on while the output is open; at rest the next start resumes them.
            if (!wanted_) {
                dropContext();
                return;
            }
            std::string error;
            if (!startConnecting(error)) lost();
            return;
        }
        if (context != PA_CONTEXT_READY) return;  // connecting: its state callback comes back
        if (wanted_) {
            const bool streamGood =
                stream_ != nullptr && PA_STREAM_IS_GOOD(pa_.stream_get_state(stream_));
            if (!streamGood) {
                // Only on an output confirmed at the level heard: the look opens it once one is.
                if (keeper_.confirmed() == nullptr) {
                    look();
                    return;
                }
                fadeFrom_ = written_;
                std::string error;
                if (!openStream(error)) {
                    if (!lost_) appLog("Sound server refused the tone stream: {}", error);
                    lost();
                }
                return;
            }
            if (!streamReady()) return;  // creating: its state callback comes back
        }
        if (lost_) {
            lost_ = false;
            appLog("Sound server back: the tone output plays again");
        }
    }

    const Libpulse& pa_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_mainloop_api* api_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_time_event* serviceTimer_ = nullptr;  // reconnection and reopening, on the client thread
    pa_time_event* rewriteTimer_ = nullptr;  // a change to write, on the client thread
    pa_operation* timingUpdate_ = nullptr;
    bool wanted_ = false;     // the output is open: the stream is kept, or brought back
    bool connected_ = false;  // the first connection was made
    bool lost_ = false;       // the loss is logged and the return not yet
    int retryDelayMs_ = kFirstRetryMs;

    // On the renderer's timeline: the frame at the stream's write index 0, the write index,
    // the earliest change not yet written, where a fade-in starts (or -1), where the last
    // crossfade from the written samples starts (or -1), and the first frame the tap has not
    // seen.
    AudioRenderer::Frame origin_ = 0;
    AudioRenderer::Frame written_ = 0;
    AudioRenderer::Frame rewriteFrom_ = kNoRewrite;
    bool rewriteStartsOnly_ = false;   // every change since the last rewrite was a start
    std::int64_t startsRendered_ = 0;  // the renderer's startsMade() at the last rendering
    AudioRenderer::Frame fadeFrom_ = -1;
    AudioRenderer::Frame joinFrom_ = -1;
    AudioRenderer::Frame joinTo_ = -1;
    AudioRenderer::Frame tapped_ = 0;
    std::chrono::steady_clock::time_point firstWrite_;
    // The recent measured leads (sink latency and transport), one a timing update.
    std::array<pa_usec_t, 16> leads_{};
    size_t nextLead_ = 0;
    // The level heard and the output it may be heard on (OutputLevelKeeper.h); the output the
    // stream was opened on, while there is one; the stream left behind by a move, fading out.
    OutputLevelKeeper keeper_;
    std::optional<OutputSeen> streamOutput_;
    pa_stream* retiring_ = nullptr;
    pa_time_event* retireTimer_ = nullptr;
    // A look at the server, and what it found.
    std::optional<OutputSeen> found_;
    bool looking_ = false;
    bool lookAgain_ = false;                 // events came during a look: one more after it
    unsigned looks_ = 0;                     // looks done on any connection
    pa_time_event* lookTimer_ = nullptr;     // a read-back after a pause
    AudioRenderer::Frame fadeOutFrom_ = -1;  // where a retiring stream's fade starts
    bool pipeWire_ = false;                  // the server is PipeWire's PulseAudio interface
    std::uint32_t serverCookie_ = 0;         // this instance of the server, as the look found
    pa_usec_t lastLeadUs_ = kFirstLeadUs;    // the last lead measured, on any stream
    timeval lastTiming_{};
    std::vector<float> scratch_;  // made once: the client thread never allocates
    std::vector<float> ring_;     // the last kTapRingMs written, for the tap
};

}  // namespace

std::unique_ptr<AudioEngine> openPulseAudioEngine(std::chrono::milliseconds timeout,
                                                  std::string& error) {
    const Libpulse* pa = loadLibpulse(error);
    if (pa == nullptr) return nullptr;
    auto engine = std::make_unique<PulseAudioEngine>(*pa);
    if (!engine->init(timeout, error)) return nullptr;
    return engine;
}

}  // namespace platform
