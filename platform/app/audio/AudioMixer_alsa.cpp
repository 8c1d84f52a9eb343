// The default sound card's mixer through ALSA. A device identifier is the ALSA card number
// plus one, so that 0 keeps meaning "no device" (or, on a mixer of one named control device, 1).
// The playback control is the simple element "Master" or, on cards without one, "PCM"; its
// volume is mapped linearly onto 0.0 to 1.0 and its playback switch is the inverse of the mute
// flag. Every call opens the mixer afresh: the default card may change while the application
// runs.
//
// The volume read is the loudest channel's, and a volume set moves every channel so that the
// loudest lands on it and the person's balance between the ears stays as it was. A card's control
// steps in dB (0.75 dB a step, 1/256 dB): where it gives its dB range, every channel moves by the
// same number of dB, so each ear stays as many dB below the other as it was. Only a control that
// gives none (a plugin's) has its channels keep their ratio of its range.

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/app/audio/AlsaMessageCapture.h"
#include "platform/app/audio/AudioMixer.h"

namespace platform {

namespace {

class MixerHandle {
public:
    explicit MixerHandle(const std::string& name) {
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

// The channels a playback control has, in ALSA's order.
std::vector<snd_mixer_selem_channel_id_t> playbackChannels(snd_mixer_elem_t* element) {
    std::vector<snd_mixer_selem_channel_id_t> channels;
    if (snd_mixer_selem_is_playback_mono(element) != 0) {
        channels.push_back(SND_MIXER_SCHN_MONO);
        return channels;
    }
    for (int c = 0; c <= SND_MIXER_SCHN_LAST; ++c) {
        const auto channel = static_cast<snd_mixer_selem_channel_id_t>(c);
        if (snd_mixer_selem_has_playback_channel(element, channel) != 0)
            channels.push_back(channel);
    }
    return channels;
}

class AlsaMixer final : public AudioMixer {
public:
    AlsaMixer() = default;
    explicit AlsaMixer(std::string control) : control_(std::move(control)) {}

    bool hasProperty(std::uint32_t object, MixerProperty property) override {
        if (property == MixerProperty::DefaultOutputDevice) return object == kSystemObject;
        if (object == 0) return false;
        MixerHandle handle(controlOf(object));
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
        MixerHandle handle(controlOf(object));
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
        MixerHandle handle(controlOf(object));
        if (handle.element() == nullptr) return -ENODEV;
        return snd_mixer_selem_set_playback_switch_all(handle.element(), value != 0 ? 0 : 1);
    }

    int getFloat(std::uint32_t object, MixerProperty property, float& value) override {
        if (property != MixerProperty::Volume) return -EINVAL;
        MixerHandle handle(controlOf(object));
        if (handle.element() == nullptr) return -ENODEV;
        long minimum = 0;
        long maximum = 0;
        int status =
            snd_mixer_selem_get_playback_volume_range(handle.element(), &minimum, &maximum);
        if (status < 0) return status;
        if (maximum <= minimum) return -ERANGE;
        std::vector<long> raw;
        status = readChannels(handle.element(), raw);
        if (status < 0) return status;
        const long loudest = *std::max_element(raw.begin(), raw.end());
        value = static_cast<float>(std::clamp(loudest, minimum, maximum) - minimum) /
                static_cast<float>(maximum - minimum);
        return 0;
    }

    int setFloat(std::uint32_t object, MixerProperty property, float value) override {
        if (property != MixerProperty::Volume || !std::isfinite(value) || value < 0.0f ||
            value > 1.0f) {
            return -EINVAL;
        }
        MixerHandle handle(controlOf(object));
        if (handle.element() == nullptr) return -ENODEV;
        long minimum = 0;
        long maximum = 0;
        int status =
            snd_mixer_selem_get_playback_volume_range(handle.element(), &minimum, &maximum);
        if (status < 0) return status;
        if (maximum <= minimum) return -ERANGE;
        std::vector<long> raw;
        status = readChannels(handle.element(), raw);
        if (status < 0) return status;
        long lowestDb = 0;
        long highestDb = 0;
        const bool givesDb =
            snd_mixer_selem_get_playback_dB_range(handle.element(), &lowestDb, &highestDb) == 0 &&
            highestDb > lowestDb;
        std::vector<long> target = scaledChannels(raw, minimum, maximum, value);
        // A channel's dB that cannot be read leaves the ratio, rather than no set at all.
        if (std::vector<long> inDb = target;
            givesDb && shiftedInDb(handle.element(), raw, minimum, maximum, inDb) == 0) {
            target = std::move(inDb);
        }
        const std::vector<snd_mixer_selem_channel_id_t> channels =
            playbackChannels(handle.element());
        for (size_t c = 0; c < channels.size(); ++c) {
            status = snd_mixer_selem_set_playback_volume(handle.element(), channels[c], target[c]);
            if (status < 0) return status;
        }
        return 0;
    }

private:
    // On a control that gives dB: `target` (scaledChannels()'s, whose loudest channel is where
    // the value puts it) turned into each channel's raw volume as many dB from that as it was
    // from the loudest channel, to the nearest step the control has. A channel at the bottom of
    // the range stays there: silent on a control whose bottom mutes, and no quieter than its
    // bottom however far the loudest goes down.
    static int shiftedInDb(snd_mixer_elem_t* element, const std::vector<long>& raw, long minimum,
                           long maximum, std::vector<long>& target) {
        const auto loudest = std::max_element(raw.begin(), raw.end());
        // Every channel at the bottom has no difference to keep: all of them take the value.
        if (std::clamp(*loudest, minimum, maximum) <= minimum) return 0;
        const size_t loudestChannel = static_cast<size_t>(loudest - raw.begin());
        const std::vector<snd_mixer_selem_channel_id_t> channels = playbackChannels(element);
        long loudestDb = 0;
        long wantedDb = 0;
        int status = snd_mixer_selem_get_playback_dB(element, channels[loudestChannel], &loudestDb);
        if (status < 0) return status;
        status = snd_mixer_selem_ask_playback_vol_dB(element, target[loudestChannel], &wantedDb);
        if (status < 0) return status;
        for (size_t c = 0; c < channels.size(); ++c) {
            if (c == loudestChannel) continue;
            if (std::clamp(raw[c], minimum, maximum) <= minimum) {
                target[c] = minimum;
                continue;
            }
            long channelDb = 0;
            status = snd_mixer_selem_get_playback_dB(element, channels[c], &channelDb);
            if (status < 0) return status;
            status = nearestStep(element, channelDb + (wantedDb - loudestDb), target[c]);
            if (status < 0) return status;
            target[c] = std::clamp(target[c], minimum, maximum);
        }
        return 0;
    }

    // The raw volume whose dB (in hundredths) is nearest `dB`, of the steps on either side.
    static int nearestStep(snd_mixer_elem_t* element, long dB, long& raw) {
        long below = 0;
        long above = 0;
        int status = snd_mixer_selem_ask_playback_dB_vol(element, dB, -1, &below);
        if (status < 0) return status;
        status = snd_mixer_selem_ask_playback_dB_vol(element, dB, 1, &above);
        if (status < 0) return status;
        long belowDb = 0;
        long aboveDb = 0;
        if (snd_mixer_selem_ask_playback_vol_dB(element, below, &belowDb) < 0 ||
            snd_mixer_selem_ask_playback_vol_dB(element, above, &aboveDb) < 0) {
            raw = below;
            return 0;
        }
        raw = std::abs(aboveDb - dB) < std::abs(dB - belowDb) ? above : below;
        return 0;
    }

    // Each playback channel's raw volume, in playbackChannels()'s order; never empty on success.
    static int readChannels(snd_mixer_elem_t* element, std::vector<long>& raw) {
        raw.clear();
        for (const snd_mixer_selem_channel_id_t channel : playbackChannels(element)) {
            long volume = 0;
            const int status = snd_mixer_selem_get_playback_volume(element, channel, &volume);
            if (status < 0) return status;
            raw.push_back(volume);
        }
        return raw.empty() ? -ENODEV : 0;
    }

    std::string controlOf(std::uint32_t device) const {
        if (control_) return device == 1 ? *control_ : std::string();
        return "hw:" + std::to_string(static_cast<int>(device) - 1);
    }

    // No card at all reads as device 0. Otherwise the card behind the "default" control
    // device, or the first card when "default" is not a hardware card (a sound server).
    int defaultDevice(std::uint32_t& device) const {
        device = 0;
        if (control_) {
            device = 1;
            return 0;
        }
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

    std::optional<std::string> control_;  // the one control device, else the default card
};

}  // namespace

std::vector<long> scaledChannels(const std::vector<long>& raw, long minimum, long maximum,
                                 float value) {
    const double span = static_cast<double>(maximum - minimum);
    const long wanted =
        minimum + std::lround(std::clamp(static_cast<double>(value), 0.0, 1.0) * span);
    std::vector<long> target(raw.size(), wanted);
    if (raw.empty()) return target;
    const long loudest = std::clamp(*std::max_element(raw.begin(), raw.end()), minimum, maximum);
    // Every channel at the bottom has no ratio to keep: all of them take the value.
    if (loudest <= minimum) return target;
    const double scale =
        static_cast<double>(wanted - minimum) / static_cast<double>(loudest - minimum);
    for (size_t c = 0; c < raw.size(); ++c) {
        const double above = static_cast<double>(std::clamp(raw[c], minimum, maximum) - minimum);
        target[c] = std::clamp(minimum + std::lround(above * scale), minimum, maximum);
    }
    return target;
}

std::unique_ptr<AudioMixer> makeAlsaAudioMixer() {
    // A card without the expected controls would otherwise have ALSA print on every call.
    routeAlsaMessagesToLog();
    return std::make_unique<AlsaMixer>();
}

std::unique_ptr<AudioMixer> makeAlsaAudioMixer(const std::string& control) {
    routeAlsaMessagesToLog();
    return std::make_unique<AlsaMixer>(control);
}

}  // namespace platform
