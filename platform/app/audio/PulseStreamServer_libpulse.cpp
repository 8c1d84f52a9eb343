/*
 * Turns each of the stream writer's calls into the matching libpulse call through the Libpulse
 * table, adding the connection's context where libpulse wants one and null for the arguments the
 * writer never uses. Timers are made, restarted and freed on the connection's loop API. The volume
 * a stream opens at, the PipeWire check and the wake of a waiting thread go to the connection and
 * its keeper. afterNow() serves every PulseStreamServer, this one and a test's alike, since it
 * builds only on timeOfDay().
 */
#include "platform/app/audio/PulseStreamServer_libpulse.h"

namespace platform {

// The microseconds are summed in long long and whole seconds carried into tv_sec: tv_usec 900000
// with a delay of 250000 gives 1150000, so tv_sec grows by 1 and tv_usec becomes 150000.
timeval PulseStreamServer::afterNow(std::chrono::microseconds delay) {
    timeval when = timeOfDay();
    const long long usec = when.tv_usec + static_cast<long long>(delay.count());
    when.tv_sec += static_cast<time_t>(usec / 1000000);
    when.tv_usec = static_cast<suseconds_t>(usec % 1000000);
    return when;
}

pa_stream* LibpulseStreamServer::stream_new(const char* name, const pa_sample_spec* spec) {
    // The context is the connection's current one, so a stream made after a reconnection lands on
    // the new context; the last argument is left null.
    return pa_.stream_new(connection_.context(), name, spec, nullptr);
}

std::string LibpulseStreamServer::lastError() {
    // Reads the context's error number at the time of the call, so it describes the last failure
    // on that context, whichever call made it.
    return pa_.strerror(pa_.context_errno(connection_.context()));
}

void LibpulseStreamServer::stream_set_state_callback(pa_stream* stream,
                                                     pa_stream_notify_cb_t callback,
                                                     void* userdata) {
    pa_.stream_set_state_callback(stream, callback, userdata);
}

void LibpulseStreamServer::stream_set_write_callback(pa_stream* stream,
                                                     pa_stream_request_cb_t callback,
                                                     void* userdata) {
    pa_.stream_set_write_callback(stream, callback, userdata);
}

int LibpulseStreamServer::stream_connect_playback(pa_stream* stream, const char* device,
                                                  const pa_buffer_attr* attr,
                                                  pa_stream_flags_t flags,
                                                  const pa_cvolume* volume) {
    return pa_.stream_connect_playback(stream, device, attr, flags, volume, nullptr);
}

int LibpulseStreamServer::stream_disconnect(pa_stream* stream) {
    return pa_.stream_disconnect(stream);
}

void LibpulseStreamServer::stream_unref(pa_stream* stream) {
    pa_.stream_unref(stream);
}

pa_stream_state_t LibpulseStreamServer::stream_get_state(const pa_stream* stream) {
    return pa_.stream_get_state(stream);
}

std::uint32_t LibpulseStreamServer::stream_get_device_index(const pa_stream* stream) {
    return pa_.stream_get_device_index(stream);
}

std::uint32_t LibpulseStreamServer::stream_get_index(const pa_stream* stream) {
    return pa_.stream_get_index(stream);
}

int LibpulseStreamServer::stream_write(pa_stream* stream, const void* data, std::size_t bytes,
                                       pa_free_cb_t freeData, std::int64_t offset,
                                       pa_seek_mode_t seek) {
    return pa_.stream_write(stream, data, bytes, freeData, offset, seek);
}

int LibpulseStreamServer::stream_get_time(pa_stream* stream, pa_usec_t* usec) {
    return pa_.stream_get_time(stream, usec);
}

const pa_timing_info* LibpulseStreamServer::stream_get_timing_info(pa_stream* stream) {
    return pa_.stream_get_timing_info(stream);
}

pa_operation* LibpulseStreamServer::stream_update_timing_info(pa_stream* stream,
                                                              pa_stream_success_cb_t callback,
                                                              void* userdata) {
    return pa_.stream_update_timing_info(stream, callback, userdata);
}

pa_operation_state_t LibpulseStreamServer::operation_get_state(const pa_operation* operation) {
    return pa_.operation_get_state(operation);
}

void LibpulseStreamServer::operation_cancel(pa_operation* operation) {
    pa_.operation_cancel(operation);
}

void LibpulseStreamServer::operation_unref(pa_operation* operation) {
    pa_.operation_unref(operation);
}

pa_cvolume LibpulseStreamServer::streamOpens(unsigned channels) {
    // The keeper is the connection's and is fed on its client thread, so this is asked with the
    // connection's lock held, like every call here.
    return connection_.keeper().streamOpens(channels);
}

bool LibpulseStreamServer::pipeWire() const {
    return connection_.pipeWire();
}

void LibpulseStreamServer::signal() {
    connection_.signal();
}

bool LibpulseStreamServer::hasLoop() const {
    // time_new(), time_restart() and time_free() dereference the loop API without checking it, so
    // a caller checks this first.
    return connection_.api() != nullptr;
}

pa_time_event* LibpulseStreamServer::time_new(pa_time_event_cb_t callback, void* userdata) {
    pa_mainloop_api* api = connection_.api();
    // With no time given, the event is made unarmed; time_restart() sets when it fires.
    return api->time_new(api, nullptr, callback, userdata);
}

void LibpulseStreamServer::time_restart(pa_time_event* event, const timeval* when) {
    connection_.api()->time_restart(event, when);
}

void LibpulseStreamServer::time_free(pa_time_event* event) {
    connection_.api()->time_free(event);
}

std::chrono::steady_clock::time_point LibpulseStreamServer::now() {
    return std::chrono::steady_clock::now();
}

timeval LibpulseStreamServer::timeOfDay() {
    timeval now{};
    // The wall clock, which libpulse's timing reports and the loop's timers use; unlike now(), it
    // jumps when the system time is set.
    gettimeofday(&now, nullptr);
    return now;
}

}  // namespace platform
