/*
 * Adapts PulseStreamServer to the real server: LibpulseStreamServer keeps references to the
 * libpulse table and to the PulseConnection. Each call reads the connection's context, loop or
 * keeper at the moment it is made rather than copying them at construction.
 */
#pragma once
// The tone's stream writer's calls, forwarded to libpulse (its table, Libpulse) and to the
// connection the stream lives on (PulseConnection): its context, its loop, its keeper of the level
// heard. Borrows both; holds nothing of its own.
//
// Thread: as PulseStreamServer.
#include "platform/app/audio/Libpulse.h"
#include "platform/app/audio/PulseConnection_libpulse.h"
#include "platform/app/audio/PulseStreamServer.h"

namespace platform {

class LibpulseStreamServer final : public PulseStreamServer {
public:
    // Both references are kept, not copied or owned: the table and the connection must outlive
    // this object, and the connection's context and loop may change between calls.
    LibpulseStreamServer(const Libpulse& pa, PulseConnection& connection)
        : pa_(pa), connection_(connection) {}

    pa_stream* stream_new(const char* name, const pa_sample_spec* spec) override;
    std::string lastError() override;
    void stream_set_state_callback(pa_stream* stream, pa_stream_notify_cb_t callback,
                                   void* userdata) override;
    void stream_set_write_callback(pa_stream* stream, pa_stream_request_cb_t callback,
                                   void* userdata) override;
    int stream_connect_playback(pa_stream* stream, const char* device, const pa_buffer_attr* attr,
                                pa_stream_flags_t flags, const pa_cvolume* volume) override;
    int stream_disconnect(pa_stream* stream) override;
    void stream_unref(pa_stream* stream) override;
    pa_stream_state_t stream_get_state(const pa_stream* stream) override;
    std::uint32_t stream_get_device_index(const pa_stream* stream) override;
    std::uint32_t stream_get_index(const pa_stream* stream) override;
    int stream_write(pa_stream* stream, const void* data, std::size_t bytes, pa_free_cb_t freeData,
                     std::int64_t offset, pa_seek_mode_t seek) override;
    int stream_get_time(pa_stream* stream, pa_usec_t* usec) override;
    const pa_timing_info* stream_get_timing_info(pa_stream* stream) override;
    pa_operation* stream_update_timing_info(pa_stream* stream, pa_stream_success_cb_t callback,
                                            void* userdata) override;
    pa_operation_state_t operation_get_state(const pa_operation* operation) override;
    void operation_cancel(pa_operation* operation) override;
    void operation_unref(pa_operation* operation) override;
    // These three go to the connection rather than to libpulse: the keeper's opening volume, the
    // server kind found by the connection's last look, and a wake of its threaded loop.
    pa_cvolume streamOpens(unsigned channels) override;
    bool pipeWire() const override;
    void signal() override;
    // True while the connection has a loop API; the three timer calls after it need one.
    bool hasLoop() const override;
    pa_time_event* time_new(pa_time_event_cb_t callback, void* userdata) override;
    void time_restart(pa_time_event* event, const timeval* when) override;
    void time_free(pa_time_event* event) override;
    // now() is the steady clock; timeOfDay() is the wall clock from gettimeofday(), which
    // afterNow() builds on.
    std::chrono::steady_clock::time_point now() override;
    timeval timeOfDay() override;

private:
    const Libpulse& pa_;
    PulseConnection& connection_;
};

}  // namespace platform
