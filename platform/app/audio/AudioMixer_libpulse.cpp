// The default output of a sound server through libpulse: PulseAudio itself, or PipeWire through
// its PulseAudio interface. A device identifier is the sink's index plus one, so that 0 keeps
// meaning "no device"; the default device is the sink the server names as its default at the
// moment of the call, so a headset plugged in while the application runs is the one set.
//
// The volume is the sink's own volume on the server's scale, PA_VOLUME_NORM (100 %) read as 1.0
// and straight in between: 0.5 is PA_VOLUME_NORM / 2, the half-way position of the volume
// slider in the desktop's sound settings (and in pavucontrol and pactl, which show the same
// number as 50 %). The server plays that volume on a cubic law, 0.5 giving 0.125 of the
// amplitude (-18 dB); that law is the one the user knows from the slider, so it is left to the
// server. pa_sw_volume_from_linear (0.5 in amplitude, a slider at 79 %) or a dB value would put
// the slider somewhere the user never sees as "half", and libpulse's documentation warns against
// using those conversions on a sink's volume at all.
//
// Setting the volume scales every channel so that the loudest lands on the requested value:
// the desktop slider does the same and keeps the user's balance between the channels.
//
// One connection is kept for the mixer's lifetime and made again when the server has dropped
// it. Every request runs the mixer's own main loop on the calling thread until the reply comes
// or the timeout passes; a request that times out is cancelled, so no reply can arrive later.
//
// Once the application has set a volume, the level the user hears is kept across a change of
// output, by the rules of OutputLevelKeeper.h and from the process's one record of the level
// heard (LevelHeard.h): by the tone output's keeper while a tone output is there, by the keeper
// below while none is. When the server's default sink changes (a headset plugged in, a choice in
// the sound settings), its active port changes, or the application's stream is moved to another
// sink, that output gets each channel's volume and the mute heard before, so the sound never
// comes back louder by itself (a fresh sink usually sits at 100 %, 18 dB over the half-way the
// application set). This runs on a connection and thread of its own (libpulse's threaded main
// loop), subscribed to the server's sink, stream and server events; the calling thread never
// waits for it.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/app/AppLog.h"
#include "platform/app/audio/AudioMixer.h"
#include "platform/app/audio/LevelHeard.h"
#include "platform/app/audio/Libpulse.h"
#include "platform/app/audio/OutputLevelKeeper.h"

namespace platform {

namespace {

// Only mixers made after the library loaded call this.
const Libpulse& pa() {
    std::string unused;
    return *loadLibpulse(unused);
}

using Clock = std::chrono::steady_clock;

// The name the server resolves to its default sink.
constexpr char kDefaultSink[] = "@DEFAULT_SINK@";

// What a query of one sink answered: the sink (its fields read only when found), or the server's
// error. The server's instance is the connection's (cookie_), not the reply's.
struct SinkReply : OutputSeen {
    bool found = false;
    int error = 0;
};

void onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* userdata) {
    auto* reply = static_cast<SinkReply*>(userdata);
    if (eol < 0) {
        reply->error = pa().context_errno(context);
        return;
    }
    if (eol > 0 || info == nullptr) return;
    reply->found = true;
    static_cast<OutputSeen&>(*reply) = OutputSeen::of(*info, 0);
}

void onServerCookie(pa_context*, const pa_server_info* info, void* userdata) {
    if (info != nullptr) *static_cast<std::uint32_t*>(userdata) = info->cookie;
}

void onSuccess(pa_context*, int success, void* userdata) {
    *static_cast<bool*>(userdata) = success != 0;
}

// Keeps the level the user hears when the output changes under the application while no tone
// output exists (the tones on SDL, or none yet): the server's default sink, or the sink the
// application's stream plays on, becoming another sink or another port. A sink the application's
// stream is on is the one heard (routed there by the server's memory of an earlier move); without
// a stream, the default sink. The rules are the tone output's (OutputLevelKeeper.h) and so is the
// record of the level heard (LevelHeard.h): each channel brought to where it was heard, up as
// well as down (the application set the system volume), held there before it counts as
// confirmed, and the first change on each new output logged. While a tone output exists, its
// keeper acts alone and this one stands aside; once it goes, this one goes on from what it
// confirmed last.
//
// A server that goes away is asked for again, every kRetryFirst at first and less often up to
// kRetryLast (the loss and the return are the tone output's to log). A server that comes back
// (restarted, its sinks renumbered and often back at 100 %) has the sink heard set to the level
// heard before the loss, logged when it had to be set.
//
// Owned by the mixer; made and destroyed on the mixer's thread, without waiting for the server.
// Everything else runs on its own libpulse thread.
class SystemVolumeKeeper {
public:
    SystemVolumeKeeper() : loop_(pa().mainloop_new()) {
        if (loop_ == nullptr || pa().mainloop_start(loop_) < 0) return;
        running_ = true;
        // Even starting to connect may wait (a server named by host name is looked up), so it
        // is the loop thread's first task.
        pa().mainloop_lock(loop_);
        api()->defer_new(api(), &SystemVolumeKeeper::onFirstConnect, this);
        pa().mainloop_unlock(loop_);
    }
    ~SystemVolumeKeeper() {
        if (loop_ == nullptr) return;
        // The loop's thread ends first, so no callback runs while its objects go.
        if (running_) pa().mainloop_stop(loop_);
        cancelRetry();
        if (lookTimer_ != nullptr) api()->time_free(lookTimer_);
        disconnect();
        pa().mainloop_free(loop_);
    }
    SystemVolumeKeeper(const SystemVolumeKeeper&) = delete;
    SystemVolumeKeeper& operator=(const SystemVolumeKeeper&) = delete;

    // False when it could not start (no memory, no thread); the mixer tries again later.
    bool running() const { return running_; }

private:
    static constexpr std::chrono::milliseconds kRetryFirst{250};
    static constexpr std::chrono::milliseconds kRetryLast{4000};

    // The server's state at one look.
    struct Look {
        std::string defaultSink;
        std::uint32_t server = 0;  // the server's cookie for this instance of itself
        std::uint32_t streamSink = PA_INVALID_INDEX;  // the application's first stream's sink
    };

    pa_mainloop_api* api() { return pa().mainloop_get_api(loop_); }

    bool connect() {
        context_ = pa().context_new(api(), "Orvane");
        if (context_ == nullptr) return false;
        pa().context_set_state_callback(context_, &SystemVolumeKeeper::onState, this);
        pa().context_set_subscribe_callback(context_, &SystemVolumeKeeper::onEvent, this);
        return pa().context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    }

    void disconnect() {
        if (context_ == nullptr) return;
        pa().context_set_state_callback(context_, nullptr, nullptr);
        pa().context_set_subscribe_callback(context_, nullptr, nullptr);
        pa().context_disconnect(context_);
        pa().context_unref(context_);
        context_ = nullptr;
    }

    static void onState(pa_context* context, void* userdata) {
        auto* self = static_cast<SystemVolumeKeeper*>(userdata);
        const pa_context_state_t state = pa().context_get_state(context);
        if (state == PA_CONTEXT_READY) {
            const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                                  PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                                  PA_SUBSCRIPTION_MASK_SERVER);
            unref(pa().context_subscribe(context, mask, nullptr, nullptr));
            self->retryDelay_ = kRetryFirst;
            if (self->lost_) {
                // A new server, or the same one again: its numbers say nothing of the output
                // confirmed before.
                self->keeper_.lost();
                self->back_ = true;
            }
            self->lost_ = false;
            self->looking_ = false;  // a look cut short by the loss never ends by itself
            self->look();
        } else if (!PA_CONTEXT_IS_GOOD(state)) {
            self->lost_ = true;
            // The context is replaced from the retry, outside its own callback.
            self->scheduleRetry();
        }
    }

    void scheduleRetry() {
        if (retry_ != nullptr) return;
        const timeval at =
            afterNow(std::chrono::duration_cast<std::chrono::microseconds>(retryDelay_));
        retry_ = api()->time_new(api(), &at, &SystemVolumeKeeper::onRetry, this);
        retryDelay_ = std::min(retryDelay_ * 2, kRetryLast);
    }

    void cancelRetry() {
        if (retry_ == nullptr) return;
        api()->time_free(retry_);
        retry_ = nullptr;
    }

    static void onFirstConnect(pa_mainloop_api* api, pa_defer_event* event, void* userdata) {
        api->defer_free(event);
        auto* self = static_cast<SystemVolumeKeeper*>(userdata);
        if (!self->connect()) self->scheduleRetry();
    }

    static void onRetry(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
        auto* self = static_cast<SystemVolumeKeeper*>(userdata);
        self->cancelRetry();
        self->disconnect();
        if (!self->connect()) self->scheduleRetry();
    }

    static void onEvent(pa_context*, pa_subscription_event_type_t event, std::uint32_t index,
                        void* userdata) {
        auto* self = static_cast<SystemVolumeKeeper*>(userdata);
        // PipeWire hands a gone sink's number to the next: the confirmation goes with the sink.
        if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SINK &&
            (event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
            self->keeper_.removed(index);
        }
        self->look();
    }

    static void onLookTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
        static_cast<SystemVolumeKeeper*>(userdata)->look();
    }

    static void unref(pa_operation* operation) {
        if (operation != nullptr) pa().operation_unref(operation);
    }

    // Looks at the server again: default sink, then the application's stream, then the sink
    // heard. Events that come meanwhile make one more look when this one is done.
    void look() {
        if (context_ == nullptr || pa().context_get_state(context_) != PA_CONTEXT_READY) return;
        if (looking_) {
            again_ = true;
            return;
        }
        looking_ = true;
        again_ = false;
        look_ = Look{};
        found_.reset();
        pa_operation* op =
            pa().context_get_server_info(context_, &SystemVolumeKeeper::onServer, this);
        if (op == nullptr) {
            looking_ = false;
            return;
        }
        unref(op);
    }

    static void onServer(pa_context* context, const pa_server_info* info, void* userdata) {
        auto* self = static_cast<SystemVolumeKeeper*>(userdata);
        if (info != nullptr && info->default_sink_name != nullptr) {
            self->look_.defaultSink = info->default_sink_name;
        }
        self->look_.server = info != nullptr ? info->cookie : 0;
        self->step(
            pa().context_get_sink_input_info_list(context, &SystemVolumeKeeper::onStream, self));
    }

    static void onStream(pa_context* context, const pa_sink_input_info* info, int eol,
                         void* userdata) {
        auto* self = static_cast<SystemVolumeKeeper*>(userdata);
        if (eol == 0 && info != nullptr) {
            const char* pid = pa().proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
            if (pid != nullptr && self->pid_ == pid && self->look_.streamSink == PA_INVALID_INDEX) {
                self->look_.streamSink = info->sink;
            }
            return;
        }
        if (self->look_.streamSink != PA_INVALID_INDEX) {
            self->step(pa().context_get_sink_info_by_index(context, self->look_.streamSink,
                                                           &SystemVolumeKeeper::onSink, self));
        } else if (!self->look_.defaultSink.empty()) {
            self->step(pa().context_get_sink_info_by_name(context, self->look_.defaultSink.c_str(),
                                                          &SystemVolumeKeeper::onSink, self));
        } else {
            self->lookDone();  // no sink at all: nothing is heard
        }
    }

    static void onSink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        auto* self = static_cast<SystemVolumeKeeper*>(userdata);
        if (eol == 0 && info != nullptr) {
            self->found_ = OutputSeen::of(*info, self->look_.server);
            return;
        }
        if (self->found_) self->settle();
        self->lookDone();
    }

    // The next request of a look, or its end when the request could not be sent.
    void step(pa_operation* operation) {
        if (operation == nullptr) {
            lookDone();
            return;
        }
        unref(operation);
    }

    void lookDone() {
        looking_ = false;
        found_.reset();
        if (again_) look();
    }

    // The sink heard now, as the look found it: the keeper says what to do with it.
    void settle() {
        if (LevelHeard::process().toneOutputKeepsIt()) {
            // The tone output's keeper brings a new output to the level heard before the tone
            // sounds there: a second levelling from here would step under the playing tone.
            keeper_.standAside();
            return;
        }
        const std::optional<LevelHeard::Output> before = LevelHeard::process().value().on;
        const auto now = std::chrono::steady_clock::now();
        const OutputLevelKeeper::Action action = keeper_.seen(*found_, now);
        if (action.volume) {
            unref(pa().context_set_sink_volume_by_index(context_, found_->index, &*action.volume,
                                                        nullptr, nullptr));
        }
        if (action.mute) {
            unref(pa().context_set_sink_mute_by_index(context_, found_->index, *action.mute ? 1 : 0,
                                                      nullptr, nullptr));
        }
        const std::string& name = found_->name;
        if (!action.log.empty() && !action.level.empty()) {
            if (back_) {
                appLog("System volume: {} set at {} as before the sound server went away", name,
                       action.level);
            } else {
                appLog("System volume: the output changed from {} to {}; its volume set at {}",
                       before ? before->name : "none", name, action.level);
            }
        } else if (!action.log.empty()) {
            appLog("System volume: {} is left louder than the level heard before", name);
        }
        if (keeper_.state() == OutputLevelKeeper::State::Confirmed) back_ = false;
        if (action.lookAt) {
            const timeval at = afterNow(std::chrono::duration_cast<std::chrono::microseconds>(
                std::max(*action.lookAt - now, std::chrono::steady_clock::duration::zero())));
            if (lookTimer_ == nullptr) {
                lookTimer_ = api()->time_new(api(), &at, &SystemVolumeKeeper::onLookTimer, this);
            } else {
                api()->time_restart(lookTimer_, &at);
            }
        }
    }

    pa_threaded_mainloop* loop_;
    pa_context* context_ = nullptr;
    bool running_ = false;
    const std::string pid_ = std::to_string(::getpid());
    // On the loop's thread only.
    pa_time_event* retry_ = nullptr;
    pa_time_event* lookTimer_ = nullptr;
    std::chrono::milliseconds retryDelay_ = kRetryFirst;
    bool lost_ = false;
    bool back_ = false;  // reconnected, and the output not confirmed since
    bool looking_ = false;
    bool again_ = false;
    Look look_;
    std::optional<OutputSeen> found_;  // the sink the current look found heard
    OutputLevelKeeper keeper_;
};

class PulseAudioMixer final : public AudioMixer {
public:
    explicit PulseAudioMixer(std::chrono::milliseconds timeout)
        : timeout_(timeout), loop_(pa().plain_mainloop_new()) {}
    ~PulseAudioMixer() override {
        if (levelSet_) LevelHeard::process().systemVolumeHeld(false);
        disconnect();
        if (loop_ != nullptr) pa().plain_mainloop_free(loop_);
    }
    PulseAudioMixer(const PulseAudioMixer&) = delete;
    PulseAudioMixer& operator=(const PulseAudioMixer&) = delete;

    // 0 once a server answers, else a negative libpulse error code.
    int connect() {
        // The loop runs only during requests: a server that went away since the last one (killed,
        // restarted) has left its hang-up unread, and the context still reads as ready. Reading
        // what has arrived, without waiting, tells.
        if (context_ != nullptr && pa().context_get_state(context_) == PA_CONTEXT_READY &&
            pa().plain_mainloop_prepare(loop_, 0) >= 0 && pa().plain_mainloop_poll(loop_) >= 0) {
            pa().plain_mainloop_dispatch(loop_);
        }
        if (context_ != nullptr && pa().context_get_state(context_) == PA_CONTEXT_READY) return 0;
        disconnect();
        if (loop_ == nullptr) return -PA_ERR_INTERNAL;
        context_ = pa().context_new(pa().plain_mainloop_get_api(loop_), "Orvane");
        if (context_ == nullptr) return -PA_ERR_INTERNAL;
        // Never start a server: without one the machine is served by ALSA, and a server
        // spawned by the volume notice would outlive the application.
        if (pa().context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return dropConnection();
        }
        const bool settled = runUntil([this] {
            const pa_context_state_t state = pa().context_get_state(context_);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        if (!settled) {
            disconnect();
            return -PA_ERR_TIMEOUT;
        }
        if (pa().context_get_state(context_) != PA_CONTEXT_READY) return dropConnection();
        // Which instance of the server this is, for the level the application sets (without it
        // the keepers level that output again rather than take it as confirmed).
        cookie_ = 0;
        await(pa().context_get_server_info(context_, onServerCookie, &cookie_));
        return 0;
    }

    bool hasProperty(std::uint32_t object, MixerProperty property) override {
        if (property == MixerProperty::DefaultOutputDevice) return object == kSystemObject;
        SinkReply sink;
        return request([&] { return querySink(object, sink); }) == 0;
    }

    int isPropertySettable(std::uint32_t object, MixerProperty property, bool& settable) override {
        settable = false;
        if (property == MixerProperty::DefaultOutputDevice) return 0;
        // Every sink takes a volume and a mute, in hardware or in the server's software.
        SinkReply sink;
        const int status = request([&] { return querySink(object, sink); });
        settable = status == 0;
        return status;
    }

    int getUInt32(std::uint32_t object, MixerProperty property, std::uint32_t& value) override {
        return request([&] { return readUInt32(object, property, value); });
    }

    int setUInt32(std::uint32_t object, MixerProperty property, std::uint32_t value) override {
        return request([&] { return writeUInt32(object, property, value); });
    }

    int getFloat(std::uint32_t object, MixerProperty property, float& value) override {
        return request([&] { return readFloat(object, property, value); });
    }

    int setFloat(std::uint32_t object, MixerProperty property, float value) override {
        return request([&] { return writeFloat(object, property, value); });
    }

private:
    // Runs one request, and once more on a new connection when the server dropped the one it
    // went out on (restarted, or gone since the last request: the hang-up can arrive with the
    // request's own reply). A request that timed out is not sent again: that server is there
    // but hung, and a second wait would double the caller's.
    template <typename Request>
    int request(Request&& send) {
        const int status = send();
        if (status == 0 || context_ == nullptr) return status;
        if (PA_CONTEXT_IS_GOOD(pa().context_get_state(context_))) return status;
        return send();
    }

    int readUInt32(std::uint32_t object, MixerProperty property, std::uint32_t& value) {
        if (property == MixerProperty::DefaultOutputDevice) {
            if (object != kSystemObject) return -PA_ERR_INVALID;
            SinkReply sink;
            const int status = querySink(kDefaultSink, sink);
            // A server without any sink has no default output: device 0, as the rules expect.
            if (status == -PA_ERR_NOENTITY) {
                value = 0;
                return 0;
            }
            if (status != 0) return status;
            value = sink.index + 1;
            return 0;
        }
        if (property != MixerProperty::Mute) return -PA_ERR_INVALID;
        SinkReply sink;
        const int status = querySink(object, sink);
        if (status != 0) return status;
        value = sink.mute ? 1 : 0;
        return 0;
    }

    int writeUInt32(std::uint32_t object, MixerProperty property, std::uint32_t value) {
        if (property != MixerProperty::Mute || object == 0) return -PA_ERR_INVALID;
        const int status = connect();
        if (status != 0) return status;
        bool success = false;
        return keepHeardLevelIfSet(
            awaitSuccess(pa().context_set_sink_mute_by_index(
                             context_, object - 1, value != 0 ? 1 : 0, onSuccess, &success),
                         success));
    }

    int readFloat(std::uint32_t object, MixerProperty property, float& value) {
        if (property != MixerProperty::Volume) return -PA_ERR_INVALID;
        SinkReply sink;
        const int status = querySink(object, sink);
        if (status != 0) return status;
        value =
            static_cast<float>(pa().cvolume_max(&sink.volume)) / static_cast<float>(PA_VOLUME_NORM);
        return 0;
    }

    int writeFloat(std::uint32_t object, MixerProperty property, float value) {
        if (property != MixerProperty::Volume || !std::isfinite(value) || value < 0.0f ||
            value > 1.0f) {
            return -PA_ERR_INVALID;
        }
        SinkReply sink;
        const int status = querySink(object, sink);
        if (status != 0) return status;
        pa_cvolume target = sink.volume;
        if (!pa().cvolume_valid(&target)) return -PA_ERR_INVALID;
        const auto level = static_cast<pa_volume_t>(
            std::lround(static_cast<double>(value) * static_cast<double>(PA_VOLUME_NORM)));
        pa().cvolume_scale(&target, level);
        // What the application sets is the level heard, there and then: a change of output
        // before any keeper's next look still finds it, and a keeper levelling that output
        // takes it as confirmed rather than bringing it back to the level before. Recorded
        // before it is sent, so that no keeper's levelling decided on the record before it can
        // reach the server after it; a set that fails leaves the record as it was (the volume
        // read just before was never confirmed as heard).
        const LevelHeard::Output on{cookie_, sink.index, sink.name, sink.port};
        const LevelHeard::Value before =
            LevelHeard::process().applicationSets(target, sink.map, sink.mute, on);
        bool success = false;
        const int set = awaitSuccess(pa().context_set_sink_volume_by_index(
                                         context_, sink.index, &target, onSuccess, &success),
                                     success);
        if (set != 0) LevelHeard::process().applicationSetFailed(before);
        return keepHeardLevelIfSet(set);
    }

    // From the first level the application sets on, a change of output keeps it.
    int keepHeardLevelIfSet(int status) {
        if (status == 0 && !levelSet_) {
            levelSet_ = true;
            LevelHeard::process().systemVolumeHeld(true);
        }
        if (status == 0 && (!keeper_ || !keeper_->running())) {
            keeper_.reset();
            keeper_ = std::make_unique<SystemVolumeKeeper>();
        }
        return status;
    }

    // Runs the main loop until done() holds; false when the timeout passed first or the loop
    // failed.
    bool runUntil(const std::function<bool()>& done) {
        const Clock::time_point deadline = Clock::now() + timeout_;
        while (!done()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            const auto wait = static_cast<int>(std::min<std::chrono::microseconds::rep>(
                left.count(), std::chrono::microseconds(std::chrono::seconds(1)).count()));
            if (pa().plain_mainloop_prepare(loop_, wait) < 0 ||
                pa().plain_mainloop_poll(loop_) < 0 || pa().plain_mainloop_dispatch(loop_) < 0) {
                return false;
            }
        }
        return true;
    }

    // Waits for the operation to finish; 0 when it ran to its end.
    int await(pa_operation* operation) {
        if (operation == nullptr) return contextError();
        runUntil(
            [operation] { return pa().operation_get_state(operation) != PA_OPERATION_RUNNING; });
        const pa_operation_state_t state = pa().operation_get_state(operation);
        // The reply must never reach a caller's stack frame that has gone.
        if (state == PA_OPERATION_RUNNING) pa().operation_cancel(operation);
        pa().operation_unref(operation);
        if (state == PA_OPERATION_RUNNING) return -PA_ERR_TIMEOUT;
        return state == PA_OPERATION_DONE ? 0 : contextError();
    }

    // Waits for a change the server answers with a success flag.
    int awaitSuccess(pa_operation* operation, const bool& success) {
        const int status = await(operation);
        if (status != 0) return status;
        return success ? 0 : contextError();
    }

    int querySink(std::uint32_t device, SinkReply& reply) {
        if (device == 0) return -PA_ERR_NOENTITY;
        const int status = connect();
        if (status != 0) return status;
        return awaitSink(
            pa().context_get_sink_info_by_index(context_, device - 1, onSinkInfo, &reply), reply);
    }

    int querySink(const char* name, SinkReply& reply) {
        const int status = connect();
        if (status != 0) return status;
        return awaitSink(pa().context_get_sink_info_by_name(context_, name, onSinkInfo, &reply),
                         reply);
    }

    int awaitSink(pa_operation* operation, SinkReply& reply) {
        const int status = await(operation);
        if (status != 0) return status;
        if (reply.error != 0) return -reply.error;
        return reply.found ? 0 : -PA_ERR_NOENTITY;
    }

    int contextError() {
        const int code = context_ != nullptr ? pa().context_errno(context_) : PA_ERR_INTERNAL;
        return code != 0 ? -code : -PA_ERR_UNKNOWN;
    }

    int dropConnection() {
        const int status = contextError();
        disconnect();
        return status;
    }

    void disconnect() {
        if (context_ == nullptr) return;
        pa().context_disconnect(context_);
        pa().context_unref(context_);
        context_ = nullptr;
    }

    std::chrono::milliseconds timeout_;
    pa_mainloop* loop_;
    pa_context* context_ = nullptr;
    std::uint32_t cookie_ = 0;  // the server's, for this connection
    std::unique_ptr<SystemVolumeKeeper> keeper_;
    bool levelSet_ = false;  // this mixer set a level: told to the tone output's keeper
};

}  // namespace

std::unique_ptr<AudioMixer> openPulseAudioMixer(std::chrono::milliseconds timeout,
                                                std::string& error) {
    std::string unused;
    if (loadLibpulse(unused) == nullptr) {
        error = "libpulse cannot be opened";
        return nullptr;
    }
    auto mixer = std::make_unique<PulseAudioMixer>(timeout);
    const int status = mixer->connect();
    if (status != 0) {
        error = pa().strerror(-status);
        return nullptr;
    }
    return mixer;
}

}  // namespace platform
