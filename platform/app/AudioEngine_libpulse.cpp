// A sound output as a stream of the sound server (PulseAudio, or PipeWire through its
// PulseAudio interface), written well ahead so that a loaded machine never starves it.
//
// The stream holds kBufferMs of sound in the server and is refilled when kRefillMs of it has
// played, from the server's own thread of this client (libpulse's threaded main loop). A
// deep buffer would delay every change by its length; instead a change (a start, a stop, a
// new volume) is placed a little after the frame the listener hears now, and what was already
// written from there on is rendered again and written over the part the server has not played
// (a write with a negative relative seek). When the server has already handed that part to the
// sound card, it rewinds the card's buffer to take the new sound (PipeWire plays its small
// quantum first). So the buffer costs no latency and a start is heard after kChangeLeadMs.
//
// libpulse is loaded with dlopen when the output first opens, not linked (see
// AudioMixer_libpulse.cpp). The connection to the server is made once; the stream exists only
// while something sounds (RenderedAudioEngine closes it at rest).
#include <dlfcn.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/app/AudioEngine.h"
#include "platform/app/RenderedAudioEngine.h"

namespace platform {
namespace {

constexpr int kFrameBytes = kAudioChannels * static_cast<int>(sizeof(float));
// What the server holds of this stream, and how much of it plays before it asks for more.
constexpr int kBufferMs = 1000;
constexpr int kRefillMs = 200;
// How far after the frame being heard a change is placed: room for the request to reach the
// server and for a sound card's rewind to take it.
constexpr int kChangeLeadMs = 10;

constexpr AudioRenderer::Frame framesOf(int ms) {
    return AudioRenderer::Frame{ms} * kAudioFrameRate / 1000;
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
    decltype(&::pa_stream_write) stream_write;
    decltype(&::pa_stream_get_time) stream_get_time;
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
            resolve(library, "pa_stream_write", l.stream_write) &&
            resolve(library, "pa_stream_get_time", l.stream_get_time);
        return complete ? &l : nullptr;
    }();
    if (loaded == nullptr) error = "libpulse could not be loaded";
    return loaded;
}

class PulseAudioEngine final : public RenderedAudioEngine {
public:
    explicit PulseAudioEngine(const Libpulse& pa)
        : pa_(pa), scratch_(static_cast<size_t>(framesOf(kBufferMs)) * kAudioChannels) {}
    ~PulseAudioEngine() override {
        shutDown();
        if (mainloop_ == nullptr) return;
        pa_.mainloop_stop(mainloop_);
        dropContext();
        pa_.mainloop_free(mainloop_);
    }
    PulseAudioEngine(const PulseAudioEngine&) = delete;
    PulseAudioEngine& operator=(const PulseAudioEngine&) = delete;

    bool init(std::chrono::milliseconds timeout, std::string& error) {
        timeout_ = timeout;
        mainloop_ = pa_.mainloop_new();
        if (mainloop_ == nullptr || pa_.mainloop_start(mainloop_) < 0) {
            error = "the sound server's client thread could not start";
            return false;
        }
        pa_.mainloop_lock(mainloop_);
        const bool connected = connect(error);
        pa_.mainloop_unlock(mainloop_);
        return connected;
    }

protected:
    void lockOutput() override { pa_.mainloop_lock(mainloop_); }
    void unlockOutput() override { pa_.mainloop_unlock(mainloop_); }

    bool isOutputOpen() override {
        if (stream_ == nullptr) return false;
        const pa_stream_state_t state = pa_.stream_get_state(stream_);
        return state == PA_STREAM_CREATING || state == PA_STREAM_READY;
    }

    bool openOutput(std::string& error) override {
        lockOutput();
        const bool opened = openStream(error);
        unlockOutput();
        return opened;
    }

    void closeOutput() override {
        if (mainloop_ == nullptr) return;
        lockOutput();
        dropStream();
        unlockOutput();
    }

    AudioRenderer::Frame changeFrame() override {
        // Nothing written yet: the stream starts with the change.
        if (stream_ == nullptr || written_ == 0) return written_;
        pa_usec_t heard = 0;
        AudioRenderer::Frame heardFrame = 0;
        if (pa_.stream_get_state(stream_) == PA_STREAM_READY &&
            pa_.stream_get_time(stream_, &heard) >= 0) {
            heardFrame = static_cast<AudioRenderer::Frame>(heard * kAudioFrameRate / 1000000);
        } else {
            // No timing from the server yet (just after the first write): the stream cannot
            // have played more than the time since then, so a change placed after that is
            // never placed where it was already heard.
            const auto elapsed = std::chrono::steady_clock::now() - firstWrite_;
            heardFrame = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() *
                         kAudioFrameRate / 1000000;
        }
        return std::min(heardFrame + framesOf(kChangeLeadMs), written_);
    }

    void changed(AudioRenderer::Frame at) override {
        if (stream_ == nullptr || pa_.stream_get_state(stream_) != PA_STREAM_READY ||
            at >= written_) {
            return;
        }
        // Write again from `at`, over what the server has not played yet.
        const AudioRenderer::Frame end = written_;
        written_ = at;
        writeFrames(end - at, -static_cast<int64_t>((end - at) * kFrameBytes));
    }

private:
    // With the main loop locked.
    bool connect(std::string& error) {
        dropContext();
        context_ = pa_.context_new(pa_.mainloop_get_api(mainloop_), "Orvane");
        if (context_ == nullptr) {
            error = "no sound server connection could be made";
            return false;
        }
        pa_.context_set_state_callback(context_, &PulseAudioEngine::signal, this);
        if (pa_.context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            error = pa_.strerror(pa_.context_errno(context_));
            dropContext();
            return false;
        }
        // Waits for the connection, bounded by a timer event on the same loop.
        bool timedOut = false;
        struct TimeoutState {
            PulseAudioEngine* self;
            bool* timedOut;
        } timeoutState{this, &timedOut};
        timeval deadline{};
        gettimeofday(&deadline, nullptr);
        const long long usec = deadline.tv_usec + static_cast<long long>(timeout_.count()) * 1000;
        deadline.tv_sec += static_cast<time_t>(usec / 1000000);
        deadline.tv_usec = static_cast<suseconds_t>(usec % 1000000);
        pa_mainloop_api* api = pa_.mainloop_get_api(mainloop_);
        pa_time_event* timer = api->time_new(
            api, &deadline,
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
        api->time_free(timer);
        if (state == PA_CONTEXT_READY) return true;
        error = timedOut ? "Timeout" : pa_.strerror(pa_.context_errno(context_));
        dropContext();
        return false;
    }

    bool openStream(std::string& error) {
        dropStream();
        if (context_ == nullptr || pa_.context_get_state(context_) != PA_CONTEXT_READY) {
            // The server went away or restarted: connect again.
            if (!connect(error)) return false;
        }
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kAudioFrameRate, kAudioChannels};
        stream_ = pa_.stream_new(context_, "Tone", &spec, nullptr);
        if (stream_ == nullptr) {
            error = pa_.strerror(pa_.context_errno(context_));
            return false;
        }
        written_ = 0;
        pa_.stream_set_state_callback(stream_, &PulseAudioEngine::signal, this);
        pa_.stream_set_write_callback(stream_, &PulseAudioEngine::onWritable, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(framesOf(kBufferMs) * kFrameBytes);
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(framesOf(kRefillMs) * kFrameBytes);
        attr.fragsize = static_cast<uint32_t>(-1);
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING |
                                                          PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_.stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0) {
            error = pa_.strerror(pa_.context_errno(context_));
            dropStream();
            return false;
        }
        return true;
    }

    void dropStream() {
        if (stream_ == nullptr) return;
        pa_.stream_set_write_callback(stream_, nullptr, nullptr);
        pa_.stream_set_state_callback(stream_, nullptr, nullptr);
        pa_.stream_disconnect(stream_);
        pa_.stream_unref(stream_);
        stream_ = nullptr;
    }

    void dropContext() {
        dropStream();
        if (context_ == nullptr) return;
        pa_.context_set_state_callback(context_, nullptr, nullptr);
        pa_.context_disconnect(context_);
        pa_.context_unref(context_);
        context_ = nullptr;
    }

    // Renders `frames` from written_ and writes them, the first piece at `seek` bytes from the
    // server's write index. On the client thread, or locked.
    void writeFrames(AudioRenderer::Frame frames, int64_t seek) {
        const AudioRenderer::Frame chunk = static_cast<AudioRenderer::Frame>(scratch_.size()) / 2;
        while (frames > 0) {
            const int n = static_cast<int>(std::min(frames, chunk));
            renderer().render(written_, scratch_.data(), n);
            if (pa_.stream_write(stream_, scratch_.data(), static_cast<size_t>(n) * kFrameBytes,
                                 nullptr, seek, PA_SEEK_RELATIVE) < 0) {
                return;
            }
            tap(scratch_.data(), n);
            seek = 0;
            written_ += n;
            frames -= n;
        }
    }

    static void onWritable(pa_stream*, size_t bytes, void* userdata) {
        auto* self = static_cast<PulseAudioEngine*>(userdata);
        if (self->written_ == 0) self->firstWrite_ = std::chrono::steady_clock::now();
        self->writeFrames(static_cast<AudioRenderer::Frame>(bytes / kFrameBytes), 0);
    }

    static void signal(pa_context*, void* userdata) {
        auto* self = static_cast<PulseAudioEngine*>(userdata);
        self->pa_.mainloop_signal(self->mainloop_, 0);
    }
    static void signal(pa_stream*, void* userdata) {
        auto* self = static_cast<PulseAudioEngine*>(userdata);
        self->pa_.mainloop_signal(self->mainloop_, 0);
    }

    const Libpulse& pa_;
    std::chrono::milliseconds timeout_{2000};
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    AudioRenderer::Frame written_ = 0;  // frames written to the stream: its write index
    std::chrono::steady_clock::time_point firstWrite_;
    std::vector<float> scratch_;        // made once: the client thread never allocates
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
