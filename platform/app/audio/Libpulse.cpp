/*
 * Resolves libpulse's functions at run time into one shared table and converts delays into the
 * absolute times libpulse's timers take. loadLibpulse opens the library once per process, fills a
 * static Libpulse through resolve, and hands every caller the same pointer, or null with a reason;
 * afterNow needs nothing loaded.
 */
#include "platform/app/audio/Libpulse.h"

#include <dlfcn.h>

namespace platform {
namespace {

// Looks up one symbol and casts it to the member's pointer type; the result says whether it was
// found, and a missing symbol leaves the member null.
template <typename Function>
bool resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

}  // namespace

const Libpulse* loadLibpulse(std::string& error) {
    // A function-local static is initialised exactly once, thread-safely under C++11, so
    // concurrent first callers share one load; its result, success or null, is kept for the
    // process's life and never retried.
    static const Libpulse* const loaded = []() -> const Libpulse* {
        // RTLD_NOW binds every symbol at open, so an unresolvable dependency fails here instead of
        // on a later call; RTLD_LOCAL keeps libpulse's symbols out of the global namespace for
        // libraries loaded later.
        void* library = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
        // With no library found, this null result is what every later call sees too.
        if (library == nullptr) return nullptr;
        // Static so the table outlives the lambda and the returned pointer stays valid for the
        // process's life.
        static Libpulse l{};
        // The && chain stops at the first name not found, leaving the later members null; the
        // table is handed out only when every one resolved.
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
            resolve(library, "pa_mainloop_new", l.plain_mainloop_new) &&
            resolve(library, "pa_mainloop_free", l.plain_mainloop_free) &&
            resolve(library, "pa_mainloop_get_api", l.plain_mainloop_get_api) &&
            resolve(library, "pa_mainloop_prepare", l.plain_mainloop_prepare) &&
            resolve(library, "pa_mainloop_poll", l.plain_mainloop_poll) &&
            resolve(library, "pa_mainloop_dispatch", l.plain_mainloop_dispatch) &&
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
            resolve(library, "pa_stream_get_index", l.stream_get_index) &&
            resolve(library, "pa_stream_write", l.stream_write) &&
            resolve(library, "pa_stream_get_time", l.stream_get_time) &&
            resolve(library, "pa_stream_get_timing_info", l.stream_get_timing_info) &&
            resolve(library, "pa_stream_update_timing_info", l.stream_update_timing_info) &&
            resolve(library, "pa_operation_get_state", l.operation_get_state) &&
            resolve(library, "pa_operation_cancel", l.operation_cancel) &&
            resolve(library, "pa_operation_unref", l.operation_unref) &&
            resolve(library, "pa_context_get_server_info", l.context_get_server_info) &&
            resolve(library, "pa_context_set_subscribe_callback",
                    l.context_set_subscribe_callback) &&
            resolve(library, "pa_context_subscribe", l.context_subscribe) &&
            resolve(library, "pa_context_get_sink_info_by_name", l.context_get_sink_info_by_name) &&
            resolve(library, "pa_context_get_sink_info_by_index",
                    l.context_get_sink_info_by_index) &&
            resolve(library, "pa_context_get_sink_input_info_list",
                    l.context_get_sink_input_info_list) &&
            resolve(library, "pa_context_get_sink_input_info", l.context_get_sink_input_info) &&
            resolve(library, "pa_ext_stream_restore_read", l.ext_stream_restore_read) &&
            resolve(library, "pa_proplist_gets", l.proplist_gets) &&
            resolve(library, "pa_cvolume_max", l.cvolume_max) &&
            resolve(library, "pa_cvolume_valid", l.cvolume_valid) &&
            resolve(library, "pa_cvolume_scale", l.cvolume_scale) &&
            resolve(library, "pa_context_set_sink_volume_by_index",
                    l.context_set_sink_volume_by_index) &&
            resolve(library, "pa_context_set_sink_mute_by_index",
                    l.context_set_sink_mute_by_index) &&
            resolve(library, "pa_context_set_sink_input_volume", l.context_set_sink_input_volume);
        return complete ? &l : nullptr;
    }();
    // The reason is rewritten on every call after a failed load, and the string is left untouched
    // when the table is there.
    if (loaded == nullptr) error = "libpulse could not be loaded";
    return loaded;
}

// Adds the delay to the current wall-clock time, carrying whole seconds out of the microseconds.
timeval afterNow(std::chrono::microseconds delay) {
    timeval when{};
    gettimeofday(&when, nullptr);
    // Example: tv_usec 900000 plus a 250000 µs delay gives 1150000, so tv_sec gains 1 and tv_usec
    // becomes 150000.
    const long long usec = when.tv_usec + static_cast<long long>(delay.count());
    when.tv_sec += static_cast<time_t>(usec / 1000000);
    when.tv_usec = static_cast<suseconds_t>(usec % 1000000);
    return when;
}

}  // namespace platform
