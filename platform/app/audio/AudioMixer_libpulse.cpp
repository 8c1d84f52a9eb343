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
// The mixer stands on the process's one connection to the server (PulseConnection_libpulse.h),
// the tone output's too: each request is sent from the calling thread with that connection's
// lock held and waited for within the server's bound. A level the application sets goes through
// that connection, which alone keeps the level the user hears across a change of output (by the
// rules of OutputLevelKeeper.h): when the server's default sink changes (a headset plugged in, a
// choice in the sound settings), its active port changes, or the server restarts, that output
// gets each channel's volume and the mute heard before, so the sound never comes back louder by
// itself (a fresh sink usually sits at 100 %, 18 dB over the half-way the application set). From
// the first level the application sets on, the connection is kept (and made again after a loss)
// while the mixer exists, whether a tone plays or not.
//
// Thread: one caller at a time, never the window's (AudioMixer.h); never the connection's
// client thread.

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/app/AppLog.h"
#include "platform/app/audio/AudioMixer.h"
#include "platform/app/audio/Libpulse.h"
#include "platform/app/audio/OutputLevelKeeper.h"
#include "platform/app/audio/PulseConnection_libpulse.h"

namespace platform {

namespace {

// Only mixers made after the library loaded call this.
const Libpulse& pa() {
    std::string unused;
    return *loadLibpulse(unused);
}

// The name the server resolves to its default sink.
constexpr char kDefaultSink[] = "@DEFAULT_SINK@";

// What a query of one sink answered: the sink (its fields read only when found), or the server's
// error. The server's instance is the connection's (cookie_), not the reply's.
struct SinkReply : OutputSeen {
    PulseConnection* connection = nullptr;  // told when the answer is complete
    bool found = false;
    int error = 0;
};

void onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* userdata) {
    auto* reply = static_cast<SinkReply*>(userdata);
    reply->connection->signal();
    if (eol < 0) {
        reply->error = pa().context_errno(context);
        return;
    }
    if (eol > 0 || info == nullptr) return;
    reply->found = true;
    static_cast<OutputSeen&>(*reply) = OutputSeen::of(*info, 0);
}

class PulseAudioMixer final : public AudioMixer {
public:
    explicit PulseAudioMixer(std::shared_ptr<PulseConnection> connection)
        : connection_(std::move(connection)) {}
    ~PulseAudioMixer() override {
        if (!levelSet_) return;
        connection_->lock();
        connection_->systemVolumeHeld(false);
        connection_->unlock();
    }
    PulseAudioMixer(const PulseAudioMixer&) = delete;
    PulseAudioMixer& operator=(const PulseAudioMixer&) = delete;

    bool hasProperty(std::uint32_t object, MixerProperty property) override {
        if (property == MixerProperty::DefaultOutputDevice) return object == kSystemObject;
        SinkReply sink;
        return querySink(object, sink) == 0;
    }

    int isPropertySettable(std::uint32_t object, MixerProperty property, bool& settable) override {
        settable = false;
        if (property == MixerProperty::DefaultOutputDevice) return 0;
        // Every sink takes a volume and a mute, in hardware or in the server's software.
        SinkReply sink;
        const int status = querySink(object, sink);
        settable = status == 0;
        return status;
    }

    int getUInt32(std::uint32_t object, MixerProperty property, std::uint32_t& value) override {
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

    int setUInt32(std::uint32_t object, MixerProperty property, std::uint32_t value) override {
        if (property != MixerProperty::Mute || object == 0) return -PA_ERR_INVALID;
        Locked locked(*connection_);
        return keepHeardLevelIfSet(connection_->setSinkMute(object - 1, value != 0));
    }

    int getFloat(std::uint32_t object, MixerProperty property, float& value) override {
        if (property != MixerProperty::Volume) return -PA_ERR_INVALID;
        SinkReply sink;
        const int status = querySink(object, sink);
        if (status != 0) return status;
        value =
            static_cast<float>(pa().cvolume_max(&sink.volume)) / static_cast<float>(PA_VOLUME_NORM);
        return 0;
    }

    int setFloat(std::uint32_t object, MixerProperty property, float value) override {
        if (property != MixerProperty::Volume || !std::isfinite(value) || value < 0.0f ||
            value > 1.0f) {
            return -PA_ERR_INVALID;
        }
        Locked locked(*connection_);
        SinkReply sink;
        const int status = querySinkLocked(object, sink);
        if (status != 0) return status;
        pa_cvolume target = sink.volume;
        if (!pa().cvolume_valid(&target)) return -PA_ERR_INVALID;
        const auto level = static_cast<pa_volume_t>(
            std::lround(static_cast<double>(value) * static_cast<double>(PA_VOLUME_NORM)));
        pa().cvolume_scale(&target, level);
        return keepHeardLevelIfSet(connection_->setSinkVolume(sink.index, target));
    }

private:
    struct Locked {
        explicit Locked(PulseConnection& connection) : connection_(connection) {
            connection_.lock();
        }
        ~Locked() { connection_.unlock(); }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;
        PulseConnection& connection_;
    };

    // From the first level the application sets on, a change of output brings the new one up to
    // it as well, and the level is kept while no tone plays.
    int keepHeardLevelIfSet(int status) {
        if (status == 0 && !levelSet_) {
            levelSet_ = true;
            connection_->systemVolumeHeld(true);
        }
        return status;
    }

    int querySink(std::uint32_t device, SinkReply& reply) {
        Locked locked(*connection_);
        return querySinkLocked(device, reply);
    }

    int querySinkLocked(std::uint32_t device, SinkReply& reply) {
        if (device == 0) return -PA_ERR_NOENTITY;
        reply.connection = connection_.get();
        return awaitSink(
            [&](pa_context* context) {
                return pa().context_get_sink_info_by_index(context, device - 1, onSinkInfo, &reply);
            },
            reply);
    }

    int querySink(const char* name, SinkReply& reply) {
        Locked locked(*connection_);
        reply.connection = connection_.get();
        return awaitSink(
            [&](pa_context* context) {
                return pa().context_get_sink_info_by_name(context, name, onSinkInfo, &reply);
            },
            reply);
    }

    int awaitSink(const std::function<pa_operation*(pa_context*)>& send, SinkReply& reply) {
        const int status = connection_->request(send);
        if (status != 0) return status;
        if (reply.error != 0) return -reply.error;
        return reply.found ? 0 : -PA_ERR_NOENTITY;
    }

    std::shared_ptr<PulseConnection> connection_;
    bool levelSet_ = false;  // this mixer set a level: the connection keeps it
};

}  // namespace

std::unique_ptr<AudioMixer> openPulseAudioMixer(std::chrono::milliseconds timeout,
                                                std::string& error) {
    std::string unused;
    const Libpulse* library = loadLibpulse(unused);
    if (library == nullptr) {
        error = "libpulse cannot be opened";
        return nullptr;
    }
    std::shared_ptr<PulseConnection> connection = PulseConnection::shared(*library, timeout, error);
    if (!connection) return nullptr;
    return std::make_unique<PulseAudioMixer>(std::move(connection));
}

}  // namespace platform
