#pragma once
// The output mixer of the computer's default sound card, seen as a handful of properties on
// numbered objects: the system object answers which device is the default output, and each
// device may have a scalar output volume and a mute switch. SystemVolume runs its rules over
// this seam, so the rules can be tested against a scripted mixer.
//
// Statuses are 0 for success and any other number for a failure, the way the sound system
// reports them. Thread: main thread only (the calls are synchronous).

#include <cstdint>
#include <memory>

namespace platform {

enum class MixerProperty {
    DefaultOutputDevice,  // on the system object: the device identifier, 0 when there is none
    Volume,               // on a device: scalar output volume, 0.0 to 1.0
    Mute,                 // on a device: 1 muted, 0 not muted
};

class AudioMixer {
public:
    static constexpr std::uint32_t kSystemObject = 1;

    virtual ~AudioMixer() = default;

    virtual bool hasProperty(std::uint32_t object, MixerProperty property) = 0;
    virtual int isPropertySettable(std::uint32_t object, MixerProperty property,
                                   bool& settable) = 0;
    // Device identifiers and the mute flag travel as unsigned 32-bit numbers.
    virtual int getUInt32(std::uint32_t object, MixerProperty property, std::uint32_t& value) = 0;
    virtual int setUInt32(std::uint32_t object, MixerProperty property, std::uint32_t value) = 0;
    virtual int getFloat(std::uint32_t object, MixerProperty property, float& value) = 0;
    virtual int setFloat(std::uint32_t object, MixerProperty property, float value) = 0;
};

// The mixer of this machine's default sound card. Where the machine has no sound card the
// default device reads as 0, which SystemVolume reports as "Device unknown".
std::unique_ptr<AudioMixer> makeSystemAudioMixer();

}  // namespace platform
