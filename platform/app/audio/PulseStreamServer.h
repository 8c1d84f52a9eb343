#pragma once
// What the tone's stream writer (PulseStreamWriter) asks of the sound server, and of the loop and
// the clocks it runs on: the stream's life (new, connect, state, disconnect), its writes, its
// timing reports and the requests for them, the operations those make, the timers on the
// connection's loop and the callbacks the server makes (a request for sound, a state change). One
// call for each libpulse call the writer makes, named after it, with the same meaning, so that the
// writer reads as it would over libpulse itself. PulseStreamServer_libpulse.cpp forwards each to
// libpulse and to the connection it runs on; a test puts a model server in its place (one that
// stalls, catches up and drops, on its own clock) and drives the writer's own steps through it.
//
// Thread: as the calls it stands for: with the connection's lock held, from the thread that owns
// the engine or from the connection's client thread, where the callbacks it hands on run. It adds
// no locking of its own: the writer's callers hold the connection's lock as they did.
#include <pulse/def.h>
#include <pulse/mainloop-api.h>
#include <pulse/operation.h>
#include <pulse/sample.h>
#include <pulse/stream.h>
#include <pulse/volume.h>
#include <sys/time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

class PulseStreamServer {
public:
    virtual ~PulseStreamServer() = default;

    // The stream, on the connection's context; the context's last error, as text.
    virtual pa_stream* stream_new(const char* name, const pa_sample_spec* spec) = 0;
    virtual std::string lastError() = 0;
    virtual void stream_set_state_callback(pa_stream* stream, pa_stream_notify_cb_t callback,
                                           void* userdata) = 0;
    virtual void stream_set_write_callback(pa_stream* stream, pa_stream_request_cb_t callback,
                                           void* userdata) = 0;
    virtual int stream_connect_playback(pa_stream* stream, const char* device,
                                        const pa_buffer_attr* attr, pa_stream_flags_t flags,
                                        const pa_cvolume* volume) = 0;
    virtual int stream_disconnect(pa_stream* stream) = 0;
    virtual void stream_unref(pa_stream* stream) = 0;
    virtual pa_stream_state_t stream_get_state(const pa_stream* stream) = 0;
    virtual std::uint32_t stream_get_device_index(const pa_stream* stream) = 0;
    virtual std::uint32_t stream_get_index(const pa_stream* stream) = 0;
    virtual int stream_write(pa_stream* stream, const void* data, std::size_t bytes,
                             pa_free_cb_t freeData, std::int64_t offset, pa_seek_mode_t seek) = 0;
    virtual int stream_get_time(pa_stream* stream, pa_usec_t* usec) = 0;
    virtual const pa_timing_info* stream_get_timing_info(pa_stream* stream) = 0;
    virtual pa_operation* stream_update_timing_info(pa_stream* stream,
                                                    pa_stream_success_cb_t callback,
                                                    void* userdata) = 0;
    virtual pa_operation_state_t operation_get_state(const pa_operation* operation) = 0;
    virtual void operation_cancel(pa_operation* operation) = 0;
    virtual void operation_unref(pa_operation* operation) = 0;

    // The volume a stream opens at: the stream volume heard (OutputLevelKeeper::streamOpens()).
    virtual pa_cvolume streamOpens(unsigned channels) = 0;
    // The connection's server is PipeWire's (its pulse layer).
    virtual bool pipeWire() const = 0;
    // Wakes a thread waiting on the connection (pa_threaded_mainloop_signal()).
    virtual void signal() = 0;

    // Timers on the connection's loop (its pa_mainloop_api), while it has one.
    virtual bool hasLoop() const = 0;
    virtual pa_time_event* time_new(pa_time_event_cb_t callback, void* userdata) = 0;
    virtual void time_restart(pa_time_event* event, const timeval* when) = 0;
    virtual void time_free(pa_time_event* event) = 0;

    // The clocks the writer measures by: the steady clock, and the wall clock libpulse's timing
    // reports and timers are stamped with.
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual timeval timeOfDay() = 0;
    // The wall-clock time `delay` from now, as the loop's timers take it.
    timeval afterNow(std::chrono::microseconds delay);
};

}  // namespace platform
