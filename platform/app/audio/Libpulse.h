#pragma once
// The functions of libpulse the application calls, resolved once from the library opened with
// dlopen when the tone output or the system volume first needs it, not linked: a machine without
// libpulse still starts, and one with it does not map and relocate the dozen libraries libpulse
// brings (libsndfile and its codecs among them) before main() on every start. Opened at most once;
// never unloaded. The one table the output's connection (PulseConnection), its stream writer
// (PulseStreamWriter) and the system volume's mixer share.
//
// Thread: loadLibpulse from any thread (resolved once, for the process's life); the functions as
// libpulse allows them.
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/ext-stream-restore.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <pulse/volume.h>
#include <sys/time.h>

#include <chrono>
#include <string>

namespace platform {

struct Libpulse {
    // The threaded main loop: the tone output's and the system volume keeper's client threads.
    decltype(&::pa_threaded_mainloop_new) mainloop_new;
    decltype(&::pa_threaded_mainloop_free) mainloop_free;
    decltype(&::pa_threaded_mainloop_start) mainloop_start;
    decltype(&::pa_threaded_mainloop_stop) mainloop_stop;
    decltype(&::pa_threaded_mainloop_lock) mainloop_lock;
    decltype(&::pa_threaded_mainloop_unlock) mainloop_unlock;
    decltype(&::pa_threaded_mainloop_wait) mainloop_wait;
    decltype(&::pa_threaded_mainloop_signal) mainloop_signal;
    decltype(&::pa_threaded_mainloop_get_api) mainloop_get_api;
    // The plain main loop: the mixer runs it on the calling thread for the length of a request.
    decltype(&::pa_mainloop_new) plain_mainloop_new;
    decltype(&::pa_mainloop_free) plain_mainloop_free;
    decltype(&::pa_mainloop_get_api) plain_mainloop_get_api;
    decltype(&::pa_mainloop_prepare) plain_mainloop_prepare;
    decltype(&::pa_mainloop_poll) plain_mainloop_poll;
    decltype(&::pa_mainloop_dispatch) plain_mainloop_dispatch;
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
    decltype(&::pa_stream_get_index) stream_get_index;
    decltype(&::pa_stream_write) stream_write;
    decltype(&::pa_stream_get_time) stream_get_time;
    decltype(&::pa_stream_get_timing_info) stream_get_timing_info;
    decltype(&::pa_stream_update_timing_info) stream_update_timing_info;
    decltype(&::pa_operation_get_state) operation_get_state;
    decltype(&::pa_operation_cancel) operation_cancel;
    decltype(&::pa_operation_unref) operation_unref;
    decltype(&::pa_context_get_server_info) context_get_server_info;
    decltype(&::pa_context_set_subscribe_callback) context_set_subscribe_callback;
    decltype(&::pa_context_subscribe) context_subscribe;
    decltype(&::pa_context_get_sink_info_by_name) context_get_sink_info_by_name;
    decltype(&::pa_context_get_sink_info_by_index) context_get_sink_info_by_index;
    decltype(&::pa_context_get_sink_input_info_list) context_get_sink_input_info_list;
    decltype(&::pa_context_get_sink_input_info) context_get_sink_input_info;
    decltype(&::pa_ext_stream_restore_read) ext_stream_restore_read;
    decltype(&::pa_proplist_gets) proplist_gets;
    decltype(&::pa_cvolume_max) cvolume_max;
    decltype(&::pa_cvolume_valid) cvolume_valid;
    decltype(&::pa_cvolume_scale) cvolume_scale;
    decltype(&::pa_context_set_sink_volume_by_index) context_set_sink_volume_by_index;
    decltype(&::pa_context_set_sink_mute_by_index) context_set_sink_mute_by_index;
    decltype(&::pa_context_set_sink_input_volume) context_set_sink_input_volume;
};

// The table, or null with the reason in error: no libpulse on the machine, or one that lacks a
// function.
const Libpulse* loadLibpulse(std::string& error);

// The wall-clock time `delay` from now, as libpulse's timers take it.
timeval afterNow(std::chrono::microseconds delay);

}  // namespace platform
