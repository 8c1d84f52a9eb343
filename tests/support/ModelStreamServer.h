#pragma once
// A sound server modelled for the tone's stream writer (PulseStreamWriter), in place of libpulse
// and the connection's loop (PulseStreamServer): one playback stream, its buffer, its read and
// write indices, its requests for sound, its timing reports (each answered a round trip after it
// was asked, and only while the server runs), the loop's timers and the clocks, all on a clock of
// its own that the test moves on frame by frame. What it plays is kept, frame by frame, with
// whether anything written was there to play (a gap where not).
//
// Two servers, as they behave around a stall (seen on both):
// - PulseAudio: stalled, it takes nothing; as it wakes it catches up, reading on through what it
//   missed at kCatchUpRate times its rate until it has (its first report as it wakes may come up to
//   half a second short of where it then reads to, and the reports after it show it reading that
//   fast), and a stream it runs dry has its read index run on through the gap: whatever is written
//   behind the read index is dropped. A stream it ran dry is mixed in again where its sink has
//   already rendered (that much past the read index as the write comes), which after a stall may
//   be further ahead than before it for a while; its reports say where the stream came back (the
//   read index less what it was handed since: since_underrun).
// - PipeWire: stalled, it takes nothing; as it wakes it plays on from where it stopped, what it
//   holds; it stops at the end of what is written, and leaves the last kUnplayedEnd of a run it
//   runs dry unplayed. After it stalled, the time libpulse interpolates for the stream may lag
//   behind its reports' read index from then on (seen: 210 to 230 ms, with 0.7 ms of sink latency
//   reported).
// Neither rewinds what it has taken: a write behind the read index is dropped there.
//
// Thread: the test's one thread.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "platform/app/audio/PulseStreamServer.h"

namespace tests {

class ModelStreamServer final : public platform::PulseStreamServer {
public:
    using Frame = std::int64_t;
    enum class Kind { PulseAudio, PipeWire };

    static constexpr int kRate = 44100;
    static constexpr int kFrameBytes = 2 * static_cast<int>(sizeof(float));
    // What PipeWire leaves unplayed of a run it runs dry.
    static constexpr Frame kUnplayedEnd = kRate / 100;

    // What the server played, one entry a frame of its time.
    struct Played {
        float sample = 0.0f;   // the left channel
        bool written = false;  // something written was there (else a gap: silence)
        Frame streamFrame = -1;
        Frame writerFrame = -1;  // on the writer's timeline (see writerEnd())
        Frame time = 0;          // on the server's clock
    };

    ModelStreamServer(Kind kind, Frame sinkLatency, Frame transport)
        : kind_(kind), sinkLatency_(sinkLatency), transport_(transport) {
        // A sequence's few seconds, made once.
        played_.reserve(8 * kRate);
        buffer_.reserve(8 * kRate);
        filled_.reserve(8 * kRate);
        origins_.reserve(8 * kRate);
    }

    // Where the writer's timeline stands after each write (its renderer's end marked written):
    // each frame played is tagged with its frame on that timeline.
    void writerEnd(std::function<Frame()> end) { writerEnd_ = std::move(end); }

    // Writes are told here, as they come.
    void log(std::ostream* to) { log_ = to; }

    Kind kind() const { return kind_; }
    Frame time() const { return time_; }
    const std::vector<Played>& played() const { return played_; }
    Frame readIndex() const { return read_; }
    // When the writer last wrote.
    Frame lastWrite() const { return lastWrite_; }
    Frame writeIndex() const { return write_; }
    bool streamReady() const { return stream_ != nullptr && stream_->state == PA_STREAM_READY; }
    // Frames written where the read index had already passed (dropped), and runs whose end was
    // left unplayed.
    int droppedWrites() const { return droppedWrites_; }
    int endsLeftUnplayed() const { return endsLeftUnplayed_; }
    int readOnPastTheEnd() const { return readOnPastTheEnd_; }
    // Streams run dry that came back past the start of what was written for them (a rise read
    // past).
    int cameBackPastTheWrite() const { return cameBackPastTheWrite_; }

    // The server stops (SIGSTOP) or goes on; the application's thread stops or goes on. PulseAudio
    // waking catches up with what it missed: its read index runs on by all of it but `behind` at
    // once (what it has not yet caught up with as it first reports), and takes that at
    // kCatchUpRate times its rate. What it read meanwhile is what was heard in the stall (played
    // as read: the sound written, then the silence of a stream run dry). Its sink, back, renders
    // `further` ahead of it than before, until a stream run dry comes back. PipeWire waking has the
    // stream's time lag `timeLag` behind its reports from then on.
    void stallServer(bool stalled, Frame behind = 0, Frame further = 0, Frame timeLag = 0) {
        if (serverStalled_ && !stalled && kind_ == Kind::PipeWire) timeLag_ = timeLag;
        if (serverStalled_ && !stalled && kind_ == Kind::PulseAudio && started_) {
            // What its sink had taken ahead played on in the stall: that much is heard as it was.
            const Frame missed = time_ - stalledAt_;
            behind = std::min(behind, missed);
            for (Frame i = 0; i < missed - behind; ++i) take();
            catchUp_ += behind;
            further_ = further;
        }
        if (!serverStalled_ && stalled) stalledAt_ = time_;
        serverStalled_ = stalled;
    }
    void stallApplication(bool stalled) { applicationStalled_ = stalled; }
    bool serverStalled() const { return serverStalled_; }
    bool applicationStalled() const { return applicationStalled_; }

    // Moves time on by `frames`: the server plays, asks and answers; the application's thread
    // (while it runs) takes its timers, answers and requests.
    void advance(Frame frames) {
        for (Frame i = 0; i < frames; ++i) {
            ++time_;
            if (!serverStalled_) play();
        }
        if (!serverStalled_) serve();
        if (!applicationStalled_) dispatch();
    }

    // --- PulseStreamServer ---
    pa_stream* stream_new(const char*, const pa_sample_spec*) override {
        streams_.push_back(std::make_unique<Stream>());
        stream_ = streams_.back().get();
        return handle(stream_);
    }
    std::string lastError() override { return "refused by the model server"; }
    void stream_set_state_callback(pa_stream* s, pa_stream_notify_cb_t cb, void* ud) override {
        of(s)->stateCallback = cb;
        of(s)->stateUserdata = ud;
    }
    void stream_set_write_callback(pa_stream* s, pa_stream_request_cb_t cb, void* ud) override {
        of(s)->writeCallback = cb;
        of(s)->writeUserdata = ud;
    }
    int stream_connect_playback(pa_stream* s, const char*, const pa_buffer_attr* attr,
                                pa_stream_flags_t, const pa_cvolume*) override {
        of(s)->tlength = static_cast<Frame>(attr->tlength) / kFrameBytes;
        of(s)->minreq = static_cast<Frame>(attr->minreq) / kFrameBytes;
        of(s)->state = PA_STREAM_CREATING;
        of(s)->readyDue = true;
        return 0;
    }
    int stream_disconnect(pa_stream* s) override {
        of(s)->state = PA_STREAM_TERMINATED;
        return 0;
    }
    void stream_unref(pa_stream* s) override {
        if (of(s) == stream_) stream_ = nullptr;
    }
    pa_stream_state_t stream_get_state(const pa_stream* s) override {
        return of(const_cast<pa_stream*>(s))->state;
    }
    std::uint32_t stream_get_device_index(const pa_stream*) override { return 1; }
    std::uint32_t stream_get_index(const pa_stream*) override { return 7; }
    int stream_write(pa_stream* s, const void* data, std::size_t bytes, pa_free_cb_t,
                     std::int64_t offset, pa_seek_mode_t seek) override {
        if (of(s) != stream_ || seek != PA_SEEK_RELATIVE) return -1;
        settle();
        const auto* samples = static_cast<const float*>(data);
        const Frame frames = static_cast<Frame>(bytes) / kFrameBytes;
        const Frame at = write_ + offset / kFrameBytes;
        if (at < 0) return -1;
        if (kind_ == Kind::PulseAudio && started_ && read_ >= write_ && at + frames > read_) {
            // A stream run dry comes back where its sink has rendered: its read index ran on
            // through that as silence.
            read_ += sinkLatency_ + further_;
            further_ = 0;
            if (at < read_) ++cameBackPastTheWrite_;
        }
        if (static_cast<Frame>(buffer_.size()) < at + frames) {
            buffer_.resize(static_cast<size_t>(at + frames), 0.0f);
            filled_.resize(static_cast<size_t>(at + frames), false);
            origins_.resize(static_cast<size_t>(at + frames), 0);
        }
        if (log_ != nullptr) {
            *log_ << "t " << time_ << " write " << at << ".." << at + frames << " read " << read_
                  << " (writer frame " << writerEnd_() << " before)\n";
        }
        pendingFrom_ = std::max(at, read_);
        pendingTo_ = at + frames;
        for (Frame i = 0; i < frames; ++i) {
            const Frame f = at + i;
            if (f < read_) {
                // Behind the read index: what was there was taken already, or the read index ran
                // on through a gap.
                ++droppedWrites_;
                continue;
            }
            buffer_[static_cast<size_t>(f)] = samples[2 * i];
            filled_[static_cast<size_t>(f)] = true;
        }
        write_ = at + frames;
        if (!started_ && write_ > 0) started_ = true;
        lastWrite_ = time_;
        // libpulse asks for a fresh report after each write (AUTO_TIMING_UPDATE).
        autoReportDue_ = true;
        return 0;
    }
    int stream_get_time(pa_stream* s, pa_usec_t* usec) override {
        if (of(s) != stream_ || !timing_.timestamp.tv_sec) return -1;
        // As libpulse interpolates: what the report says played, run on since it while playing,
        // never running back.
        Frame frames = timing_.read_index / kFrameBytes - framesOf(timing_.sink_usec) - timeLag_;
        if (timing_.playing) frames += time_ - reportedAt_;
        const pa_usec_t at = usOf(std::max<Frame>(frames, 0));
        lastTime_ = std::max(lastTime_, at);
        *usec = lastTime_;
        return 0;
    }
    const pa_timing_info* stream_get_timing_info(pa_stream* s) override {
        return of(s) == stream_ ? &timing_ : nullptr;
    }
    pa_operation* stream_update_timing_info(pa_stream* s, pa_stream_success_cb_t cb,
                                            void* ud) override {
        if (of(s) != stream_) return nullptr;
        operations_.push_back(std::make_unique<Operation>());
        Operation& op = *operations_.back();
        op.callback = cb;
        op.userdata = ud;
        op.reachesServer = time_ + transport_;
        waiting_.push_back(&op);
        return handle(&op);
    }
    pa_operation_state_t operation_get_state(const pa_operation* o) override {
        return of(const_cast<pa_operation*>(o))->state;
    }
    void operation_cancel(pa_operation* o) override { of(o)->state = PA_OPERATION_CANCELLED; }
    void operation_unref(pa_operation*) override {}
    pa_cvolume streamOpens(unsigned channels) override {
        pa_cvolume v{};
        v.channels = static_cast<std::uint8_t>(channels);
        for (unsigned c = 0; c < channels; ++c) v.values[c] = PA_VOLUME_NORM;
        return v;
    }
    bool pipeWire() const override { return kind_ == Kind::PipeWire; }
    void signal() override {}
    bool hasLoop() const override { return true; }
    pa_time_event* time_new(pa_time_event_cb_t cb, void* ud) override {
        timers_.push_back(std::make_unique<Timer>());
        timers_.back()->callback = cb;
        timers_.back()->userdata = ud;
        return handle(timers_.back().get());
    }
    void time_restart(pa_time_event* e, const timeval* when) override {
        Timer* timer = of(e);
        timer->armed = when != nullptr;
        if (when != nullptr) {
            timer->due = (static_cast<Frame>(when->tv_sec - kEpoch) * 1000000 + when->tv_usec) *
                         kRate / 1000000;
        }
    }
    void time_free(pa_time_event* e) override { of(e)->armed = false; }
    std::chrono::steady_clock::time_point now() override {
        return std::chrono::steady_clock::time_point(std::chrono::microseconds(usOf(time_))) +
               std::chrono::hours(1);
    }
    timeval timeOfDay() override {
        const pa_usec_t us = usOf(time_);
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(kEpoch + static_cast<long long>(us / 1000000));
        tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
        return tv;
    }

private:
    struct Stream {
        pa_stream_state_t state = PA_STREAM_UNCONNECTED;
        bool readyDue = false;
        Frame tlength = 0;
        Frame minreq = 0;
        pa_stream_notify_cb_t stateCallback = nullptr;
        void* stateUserdata = nullptr;
        pa_stream_request_cb_t writeCallback = nullptr;
        void* writeUserdata = nullptr;
    };
    struct Operation {
        pa_operation_state_t state = PA_OPERATION_RUNNING;
        pa_stream_success_cb_t callback = nullptr;
        void* userdata = nullptr;
        Frame reachesServer = 0;
        Frame answerArrives = -1;  // once the server answered
        pa_timing_info report{};
    };
    struct Timer {
        pa_time_event_cb_t callback = nullptr;
        void* userdata = nullptr;
        bool armed = false;
        Frame due = 0;
    };
    static constexpr long long kEpoch = 1000000;
    static constexpr int kCatchUpRate = 4;

    template <typename T, typename H>
    static H* handleOf(T* object) {
        return reinterpret_cast<H*>(object);
    }
    static pa_stream* handle(Stream* s) { return handleOf<Stream, pa_stream>(s); }
    static pa_operation* handle(Operation* o) { return handleOf<Operation, pa_operation>(o); }
    static pa_time_event* handle(Timer* t) { return handleOf<Timer, pa_time_event>(t); }
    static Stream* of(pa_stream* s) { return reinterpret_cast<Stream*>(s); }
    static Operation* of(pa_operation* o) { return reinterpret_cast<Operation*>(o); }
    static Timer* of(pa_time_event* t) { return reinterpret_cast<Timer*>(t); }
    static pa_usec_t usOf(Frame frames) { return static_cast<pa_usec_t>(frames) * 1000000 / kRate; }
    static Frame framesOf(pa_usec_t us) { return static_cast<Frame>(us * kRate / 1000000); }

    // One frame of the server's time.
    void play() {
        if (!started_) {
            Played p;
            p.time = time_;
            played_.push_back(p);
            return;
        }
        // PulseAudio catching up takes kCatchUpRate frames a frame till it has.
        for (int i = 1; i < kCatchUpRate && catchUp_ > 0; ++i) {
            --catchUp_;
            take();
        }
        take();
    }

    // The server takes the frame at its read index: what was written there, or silence.
    void take() {
        Played p;
        p.time = time_;
        if (kind_ == Kind::PipeWire && read_ < write_ && write_ - read_ <= kUnplayedEnd) {
            // It runs the stream dry: what is left of the run goes unplayed.
            read_ = write_;
            ++endsLeftUnplayed_;
        }
        if (read_ < write_) {
            if (!back_ && filled_[static_cast<size_t>(read_)]) {
                back_ = true;
                cameBack_ = read_;
            }
            p.written = filled_[static_cast<size_t>(read_)];
            p.sample = p.written ? buffer_[static_cast<size_t>(read_)] : 0.0f;
            p.streamFrame = read_;
            p.writerFrame = read_ + origins_[static_cast<size_t>(read_)];
            ++read_;
        } else if (kind_ == Kind::PulseAudio) {
            // Its read index runs on through the gap.
            if (read_ == write_) ++readOnPastTheEnd_;
            ++read_;
            back_ = false;
        }
        played_.push_back(p);
        sinceRequest_ += 1;
    }

    // The server's side, once a step: answers what reached it, asks for sound.
    void serve() {
        if (stream_ == nullptr) return;
        for (Operation* op : waiting_) {
            if (op->answerArrives < 0 && op->reachesServer <= time_) {
                op->report = report();
                op->answerArrives = time_ + transport_;
            }
        }
        if (stream_->state == PA_STREAM_READY && started_ && sinceRequest_ >= stream_->minreq) {
            requestDue_ = true;
            sinceRequest_ = 0;
        }
    }

    pa_timing_info report() const {
        pa_timing_info info{};
        const pa_usec_t us = usOf(time_);
        info.timestamp.tv_sec = static_cast<time_t>(kEpoch + static_cast<long long>(us / 1000000));
        info.timestamp.tv_usec = static_cast<suseconds_t>(us % 1000000);
        info.synchronized_clocks = 1;
        info.sink_usec = usOf(sinkLatency_);
        info.transport_usec = usOf(transport_);
        info.playing = (kind_ == Kind::PulseAudio || read_ < write_) ? 1 : 0;
        info.write_index = write_ * kFrameBytes;
        info.read_index = read_ * kFrameBytes;
        info.since_underrun = back_ ? (read_ - cameBack_) * kFrameBytes : 0;
        return info;
    }

    // Tags the frames of the last write with the writer's timeline, once the writer marked it.
    void settle() {
        if (pendingTo_ <= pendingFrom_ || !writerEnd_) return;
        const Frame origin = writerEnd_() - write_;
        for (Frame f = pendingFrom_; f < pendingTo_; ++f) origins_[static_cast<size_t>(f)] = origin;
        pendingFrom_ = pendingTo_ = 0;
    }

    // The application's thread, once a step.
    void dispatch() {
        dispatchCallbacks();
        settle();
    }
    void dispatchCallbacks() {
        if (stream_ == nullptr) return;
        if (stream_->readyDue) {
            stream_->readyDue = false;
            stream_->state = PA_STREAM_READY;
            timing_ = report();
            reportedAt_ = time_;
            if (stream_->stateCallback)
                stream_->stateCallback(handle(stream_), stream_->stateUserdata);
            // A new stream asks for its whole buffer.
            requestDue_ = true;
        }
        for (auto& timer : timers_) {
            if (timer->armed && timer->due <= time_) {
                timer->armed = false;
                timer->callback(nullptr, handle(timer.get()), nullptr, timer->userdata);
            }
        }
        std::vector<Operation*> answered;
        for (Operation* op : waiting_) {
            if (op->answerArrives >= 0 && op->answerArrives <= time_) answered.push_back(op);
        }
        for (Operation* op : answered) {
            waiting_.erase(std::find(waiting_.begin(), waiting_.end(), op));
            if (op->state != PA_OPERATION_RUNNING) continue;
            // libpulse keeps the latest report.
            if (op->report.timestamp.tv_sec > timing_.timestamp.tv_sec ||
                (op->report.timestamp.tv_sec == timing_.timestamp.tv_sec &&
                 op->report.timestamp.tv_usec >= timing_.timestamp.tv_usec)) {
                timing_ = op->report;
                reportedAt_ = time_ - transport_;
            }
            op->state = PA_OPERATION_DONE;
            if (op->callback) op->callback(handle(stream_), 1, op->userdata);
            if (stream_ == nullptr) return;
        }
        // Reports come on their own too, as AUTO_TIMING_UPDATE asks: after a write, and every
        // 100 ms, one at a time.
        if (time_ - lastAutoReport_ >= kRate / 10) autoReportDue_ = true;
        if (autoReportDue_ &&
            (autoReport_ == nullptr || autoReport_->state != PA_OPERATION_RUNNING)) {
            autoReportDue_ = false;
            lastAutoReport_ = time_;
            autoReport_ = of(stream_update_timing_info(handle(stream_), nullptr, nullptr));
        }
        if (requestDue_ && stream_->state == PA_STREAM_READY && stream_->writeCallback) {
            requestDue_ = false;
            const Frame held = std::max<Frame>(0, write_ - read_);
            const Frame asked = stream_->tlength - held;
            if (asked > 0) {
                stream_->writeCallback(handle(stream_), static_cast<size_t>(asked * kFrameBytes),
                                       stream_->writeUserdata);
            }
        }
    }

    Kind kind_;
    Frame sinkLatency_;
    Frame transport_;
    Frame time_ = 0;
    bool serverStalled_ = false;
    bool applicationStalled_ = false;
    Frame stalledAt_ = 0;
    Frame catchUp_ = 0;
    Frame further_ = 0;
    Frame timeLag_ = 0;
    bool back_ = false;
    Frame cameBack_ = 0;
    int cameBackPastTheWrite_ = 0;
    bool started_ = false;
    std::vector<std::unique_ptr<Stream>> streams_;
    Stream* stream_ = nullptr;
    std::vector<float> buffer_;
    std::vector<bool> filled_;
    std::vector<Frame> origins_;
    Frame pendingFrom_ = 0;
    Frame pendingTo_ = 0;
    std::function<Frame()> writerEnd_;
    std::ostream* log_ = nullptr;
    Frame read_ = 0;
    Frame lastWrite_ = 0;
    Frame write_ = 0;
    std::vector<Played> played_;
    Frame sinceRequest_ = 0;
    bool requestDue_ = false;
    std::vector<std::unique_ptr<Operation>> operations_;
    std::vector<Operation*> waiting_;
    std::vector<std::unique_ptr<Timer>> timers_;
    pa_timing_info timing_{};
    Frame reportedAt_ = 0;
    Frame lastAutoReport_ = 0;
    bool autoReportDue_ = false;
    Operation* autoReport_ = nullptr;
    pa_usec_t lastTime_ = 0;
    int droppedWrites_ = 0;
    int endsLeftUnplayed_ = 0;
    int readOnPastTheEnd_ = 0;
};

}  // namespace tests
