// The default sound card's mixer through ALSA. A device identifier is the ALSA card number
// plus one, so that 0 keeps meaning "no device". The playback control is the simple element
// "Master" or, on cards without one, "PCM"; its volume is mapped linearly onto 0.0 to 1.0 and
// its playback switch is the inverse of the mute flag. Every call opens the mixer afresh: the
// default card may change while the application runs.

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cmath>
#include <string>

#include "platform/app/audio/AlsaMessageCapture.h"
#include "platform/app/audio/AudioMixer.h"

namespace platform {

namespace {

class MixerHandle {
public:
    explicit MixerHandle(int card) {
        const std::string name = "hw:" + std::to_string(card);
        if (snd_mixer_open(&mixer_, 0) < 0) {
            mixer_ = nullptr;
            return;
        }
        if (snd_mixer_attach(mixer_, name.c_str()) < 0 ||
            snd_mixer_selem_register(mixer_, nullptr, nullptr) < 0 || snd_mixer_load(mixer_) < 0) {
            snd_mixer_close(mixer_);
            mixer_ = nullptr;
            return;
        }
        for (const char* control : {"Master", "PCM"}) {
            snd_mixer_selem_id_t* id = nullptr;
            snd_mixer_selem_id_alloca(&id);
            snd_mixer_selem_id_set_index(id, 0);
            snd_mixer_selem_id_set_name(id, control);
            element_ = snd_mixer_find_selem(mixer_, id);
            if (element_ != nullptr) break;
        }
    }
    ~MixerHandle() {
        if (mixer_ != nullptr) snd_mixer_close(mixer_);
    }
    MixerHandle(const MixerHandle&) = delete;
    MixerHandle& operator=(const MixerHandle&) = delete;

    snd_mixer_elem_t* element() const { return element_; }

private:
    snd_mixer_t* mixer_ = nullptr;
    snd_mixer_elem_t* element_ = nullptr;
};

bool hasCard() {
    int card = -1;
    return snd_card_next(&card) == 0 && card >= 0;
}

class AlsaMixer final : public AudioMixer {
public:
    bool hasProperty(std::uint32_t object, MixerProperty property) override {
        if (property == MixerProperty::DefaultOutputDevice) return object == kSystemObject;
        if (object == 0) return false;
        MixerHandle handle(cardOf(object));
        if (handle.element() == nullptr) return false;
        return property == MixerProperty::Volume
                   ? snd_mixer_selem_has_playback_volume(handle.element()) != 0
                   : snd_mixer_selem_has_playback_switch(handle.element()) != 0;
    }

    int isPropertySettable(std::uint32_t object, MixerProperty property, bool& settable) override {
        settable = property != MixerProperty::DefaultOutputDevice && hasProperty(object, property);
        return 0;
    }

    int getUInt32(std::uint32_t object, MixerProperty property, std::uint32_t& value) override {
        if (property == MixerProperty::DefaultOutputDevice) {
            if (object != kSystemObject) return -EINVAL;
            return defaultDevice(value);
        }
        if (property != MixerProperty::Mute) return -EINVAL;
        MixerHandle handle(cardOf(object));
        if (handle.element() == nullptr) return -ENODEV;
        int on = 1;
        const int status =
            snd_mixer_selem_get_playback_switch(handle.element(), SND_MIXER_SCHN_FRONT_LEFT, &on);
        if (status < 0) return status;
        value = on != 0 ? 0 : 1;
        return 0;
    }

    int setUInt32(std::uint32_t object, MixerProperty property, std::uint32_t value) override {
        if (property != MixerProperty::Mute) return -EINVAL;
        MixerHandle handle(cardOf(object));
        if (handle.element() == nullptr) return -ENODEV;
        return snd_mixer_selem_set_playback_switch_all(handle.element(), value != 0 ? 0 : 1);
    }

    int getFloat(std::uint32_t object, MixerProperty property, float& value) override {
        if (property != MixerProperty::Volume) return -EINVAL;
        MixerHandle handle(cardOf(object));
        if (handle.element() == nullptr) return -ENODEV;
        long minimum = 0;
        long maximum = 0;
        int status =
            snd_mixer_selem_get_playback_volume_range(handle.element(), &minimum, &maximum);
        if (status < 0) return status;
        long raw = 0;
        status =
            snd_mixer_selem_get_playback_volume(handle.element(), SND_MIXER_SCHN_FRONT_LEFT, &raw);
        if (status < 0) return status;
        if (maximum <= minimum) return -ERANGE;
        value = static_cast<float>(raw - minimum) / static_cast<float>(maximum - minimum);
        return 0;
    }

    int setFloat(std::uint32_t object, MixerProperty property, float value) override {
        if (property != MixerProperty::Volume) return -EINVAL;
        MixerHandle handle(cardOf(object));
        if (handle.element() == nullptr) return -ENODEV;
        long minimum = 0;
        long maximum = 0;
        const int status =
            snd_mixer_selem_get_playback_volume_range(handle.element(), &minimum, &maximum);
        if (status < 0) return status;
        const long raw = minimum + std::lround(static_cast<double>(value) *
                                               static_cast<double>(maximum - minimum));
        return snd_mixer_selem_set_playback_volume_all(handle.element(), raw);
    }

private:
    static int cardOf(std::uint32_t device) { return static_cast<int>(device) - 1; }

    // No card at all reads as device 0. Otherwise the card behind the "default" control
    // device, or the first card when "default" is not a hardware card (a sound server).
    static int defaultDevice(std::uint32_t& device) {
        device = 0;
        if (!hasCard()) return 0;
        snd_ctl_t* ctl = nullptr;
        int status = snd_ctl_open(&ctl, "default", 0);
        if (status < 0) return status;
        snd_ctl_card_info_t* info = nullptr;
        snd_ctl_card_info_alloca(&info);
        int card = -1;
        if (snd_ctl_card_info(ctl, info) >= 0) card = snd_ctl_card_info_get_card(info);
        snd_ctl_close(ctl);
        if (card < 0) {
            status = snd_card_next(&card);
            if (status < 0) return status;
        }
        device = static_cast<std::uint32_t>(card) + 1;
        return 0;
    }
};

}  // namespace

std::unique_ptr<AudioMixer> makeAlsaAudioMixer() {
    // A card without the expected controls would otherwise have ALSA print on every call.
    routeAlsaMessagesToLog();
    return std::make_unique<AlsaMixer>();
}

}  // namespace platform
