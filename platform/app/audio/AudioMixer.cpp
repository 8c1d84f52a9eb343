#include "platform/app/audio/AudioMixer.h"

#include <utility>

#include "platform/app/AppLog.h"
#include "platform/app/EnvironmentSetting.h"

namespace platform {

namespace {

constexpr int kDefaultServerTimeoutMs = 2000;

// Stands in for the mixer chosen at its first call. The application makes its mixer at start-up,
// long before the volume notice needs it; asking the server then would hold up the start for
// nothing, and a server started after the application would be missed.
class FirstUseAudioMixer final : public AudioMixer {
public:
    bool hasProperty(std::uint32_t object, MixerProperty property) override {
        return chosen().hasProperty(object, property);
    }
    int isPropertySettable(std::uint32_t object, MixerProperty property, bool& settable) override {
        return chosen().isPropertySettable(object, property, settable);
    }
    int getUInt32(std::uint32_t object, MixerProperty property, std::uint32_t& value) override {
        return chosen().getUInt32(object, property, value);
    }
    int setUInt32(std::uint32_t object, MixerProperty property, std::uint32_t value) override {
        return chosen().setUInt32(object, property, value);
    }
    int getFloat(std::uint32_t object, MixerProperty property, float& value) override {
        return chosen().getFloat(object, property, value);
    }
    int setFloat(std::uint32_t object, MixerProperty property, float value) override {
        return chosen().setFloat(object, property, value);
    }

private:
    AudioMixer& chosen() {
        if (mixer_) return *mixer_;
        std::string error;
        mixer_ = openPulseAudioMixer(soundServerTimeout(), error);
        if (mixer_) {
            appLog("System volume: the sound server's default output");
        } else {
            appLog("System volume: no sound server ({}); the sound card's mixer through ALSA",
                   error);
            mixer_ = makeAlsaAudioMixer();
        }
        return *mixer_;
    }

    std::unique_ptr<AudioMixer> mixer_;
};

}  // namespace

std::chrono::milliseconds soundServerTimeout() {
    return std::chrono::milliseconds(
        environmentIntSetting("ORVANE_SOUND_SERVER_TIMEOUT_MS", kDefaultServerTimeoutMs));
}

std::unique_ptr<AudioMixer> makeSystemAudioMixer() {
    return std::make_unique<FirstUseAudioMixer>();
}

}  // namespace platform
