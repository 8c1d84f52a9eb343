#include "platform/app/audio/AudioMixer.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "platform/app/AppLog.h"
#include "platform/app/EnvironmentSetting.h"

namespace platform {

namespace {

constexpr int kDefaultServerTimeoutMs = 2000;

// Stands in for the mixer chosen at its first call. The application makes its mixer at start-up,
// long before the volume notice needs it; asking the server then would hold up the start for
// nothing, and a server started after the application would be missed.
//
// A server that does not answer within its bound (one starting with the desktop's session) is
// asked again before the sound card's mixer is taken, and while that one is in use the server is
// asked again at the start of a request (which always begins with the default device), at most
// once every kServerRecheckInterval: once it answers, the system volume is the server's for the
// rest of the run. Only there: a device number of one mixer means nothing to the other.
class FirstUseAudioMixer final : public AudioMixer {
public:
    static constexpr std::chrono::milliseconds kServerRecheckInterval{2000};

    bool hasProperty(std::uint32_t object, MixerProperty property) override {
        return chosen(object, property).hasProperty(object, property);
    }
    int isPropertySettable(std::uint32_t object, MixerProperty property, bool& settable) override {
        return chosen(object, property).isPropertySettable(object, property, settable);
    }
    int getUInt32(std::uint32_t object, MixerProperty property, std::uint32_t& value) override {
        return chosen(object, property).getUInt32(object, property, value);
    }
    int setUInt32(std::uint32_t object, MixerProperty property, std::uint32_t value) override {
        return chosen(object, property).setUInt32(object, property, value);
    }
    int getFloat(std::uint32_t object, MixerProperty property, float& value) override {
        return chosen(object, property).getFloat(object, property, value);
    }
    int setFloat(std::uint32_t object, MixerProperty property, float value) override {
        return chosen(object, property).setFloat(object, property, value);
    }

private:
    using Clock = std::chrono::steady_clock;

    AudioMixer& chosen(std::uint32_t object, MixerProperty property) {
        const bool requestStarts =
            object == kSystemObject && property == MixerProperty::DefaultOutputDevice;
        if (mixer_ && !(onAlsa_ && requestStarts &&
                        Clock::now() - lastServerAsk_ >= kServerRecheckInterval)) {
            return *mixer_;
        }
        const std::chrono::milliseconds timeout = soundServerTimeout();
        std::string error;
        std::unique_ptr<AudioMixer> server;
        // The first choice gives a slow server more than one bound; later asks one each.
        const int attempts = mixer_ ? 1 : kSoundServerAttempts;
        askSoundServer(
            attempts, timeout, "System volume",
            [&](std::string& reason) {
                server = openPulseAudioMixer(timeout, reason);
                return server != nullptr;
            },
            error);
        lastServerAsk_ = Clock::now();
        if (server) {
            appLog(mixer_
                       ? "System volume: the sound server answers; its default output from now on"
                       : "System volume: the sound server's default output");
            mixer_ = std::move(server);
            onAlsa_ = false;
        } else if (!mixer_) {
            if (error == "Timeout") {
                error = fmt::format("no answer within {} ms, {} times", timeout.count(), attempts);
            }
            appLog(
                "System volume: no sound server ({}); the sound card's mixer through ALSA until "
                "one answers",
                error);
            mixer_ = makeAlsaAudioMixer();
            onAlsa_ = true;
        }
        return *mixer_;
    }

    std::unique_ptr<AudioMixer> mixer_;
    bool onAlsa_ = false;  // the sound card's mixer, taken because no server answered
    Clock::time_point lastServerAsk_;
};

}  // namespace

std::chrono::milliseconds soundServerTimeout() {
    return std::chrono::milliseconds(
        environmentIntSetting("ORVANE_SOUND_SERVER_TIMEOUT_MS", kDefaultServerTimeoutMs));
}

bool askSoundServer(int attempts, std::chrono::milliseconds timeout, const char* who,
                    const std::function<bool(std::string& error)>& ask, std::string& error,
                    const std::function<bool()>& stop) {
    for (int attempt = 0; attempt < attempts && !(stop && stop()); ++attempt) {
        if (attempt > 0) {
            appLog("{}: the sound server did not answer within {} ms; asking again", who,
                   timeout.count());
        }
        if (ask(error)) return true;
        if (error != "Timeout") return false;
    }
    return false;
}

std::unique_ptr<AudioMixer> makeSystemAudioMixer() {
    return std::make_unique<FirstUseAudioMixer>();
}

}  // namespace platform
