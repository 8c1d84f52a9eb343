/*
 * Fakes the platform mixer for tests. The public fields set what each property reports and what
 * status each call returns. The overrides read and change those same fields, so a read after a
 * successful write sees the new value. hasProperty ties the volume and mute controls to whatever
 * object id `device` holds.
 */
#pragma once
// A scripted mixer: one default device with optional volume and mute controls, each of which
// can refuse to be set or fail its writes. Records every write in order.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "platform/app/audio/AudioMixer.h"

namespace testsupport {

class FakeAudioMixer final : public platform::AudioMixer {
public:
    bool hasDefaultDeviceProperty = true;
    int defaultDeviceReadStatus = 0;
    std::uint32_t device = 7;

    bool hasVolume = true;
    bool volumeSettable = true;
    int volumeSettableStatus = 0;
    int volumeWriteStatus = 0;
    int volumeReadStatus = 0;
    float volume = 0.25f;

    bool hasMute = true;
    bool muteSettable = true;
    int muteSettableStatus = 0;
    int muteWriteStatus = 0;
    std::uint32_t muted = 0;

    std::vector<std::string> writes;  // "volume=0.5", "mute=1"

    bool hasProperty(std::uint32_t object, platform::MixerProperty property) override {
        using P = platform::MixerProperty;
        switch (property) {
            case P::DefaultOutputDevice:
                // Only the system object has the default-device property. Changing `device` moves
                // the volume and mute controls to the new id.
                return object == kSystemObject && hasDefaultDeviceProperty;
            case P::Volume:
                return object == device && hasVolume;
            case P::Mute:
                return object == device && hasMute;
        }
        return false;
    }
    int isPropertySettable(std::uint32_t, platform::MixerProperty property,
                           bool& settable) override {
        if (property == platform::MixerProperty::Volume) {
            settable = volumeSettable;
            return volumeSettableStatus;
        }
        // Any property other than Volume, the default device included, answers with the mute
        // settings.
        settable = muteSettable;
        return muteSettableStatus;
    }
    int getUInt32(std::uint32_t, platform::MixerProperty property, std::uint32_t& value) override {
        if (property == platform::MixerProperty::DefaultOutputDevice) {
            // On a nonzero status, `value` is left as the caller passed it.
            if (defaultDeviceReadStatus == 0) value = device;
            return defaultDeviceReadStatus;
        }
        // Every other property reads `muted`, and that read never fails.
        value = muted;
        return 0;
    }
    int setUInt32(std::uint32_t, platform::MixerProperty, std::uint32_t value) override {
        // The write is logged before its status is checked, so a failed write still appears,
        // though `muted` keeps its old value.
        writes.push_back("mute=" + std::to_string(value));
        if (muteWriteStatus == 0) muted = value;
        return muteWriteStatus;
    }
    int getFloat(std::uint32_t, platform::MixerProperty, float& value) override {
        if (volumeReadStatus == 0) value = volume;
        return volumeReadStatus;
    }
    int setFloat(std::uint32_t, platform::MixerProperty, float value) override {
        std::ostringstream text;
        // The default stream formatting gives six significant digits: 0.5 becomes "volume=0.5" and
        // 1.0f becomes "volume=1".
        text << "volume=" << value;
        writes.push_back(text.str());
        if (volumeWriteStatus == 0) volume = value;
        return volumeWriteStatus;
    }
};

}  // namespace testsupport
