#pragma once
// Reads and writes the output volume of the default output device. A requested volume below
// the mute threshold mutes the device instead of setting the volume; every failure is written
// as one line to the console (appLog), and setSystemVolume answers whether the device took the
// volume (or the mute), so a caller can say so. Keeps no state: every call
// asks the mixer for the current default device afresh.
//
// Thread: main thread only.

#include <cstdint>

#include "platform/app/AudioMixer.h"

namespace platform {

class SystemVolume {
public:
    static constexpr float kMuteThreshold = 0.005f;

    // Borrows mixer.
    explicit SystemVolume(AudioMixer& mixer);

    // The process-wide instance over the machine's own mixer, created on first use.
    static SystemVolume& shared();

    std::uint32_t obtainDefaultOutputDevice();
    std::uint32_t defaultOutputDevice() { return obtainDefaultOutputDevice(); }
    float systemVolume();
    bool setSystemVolume(float volume);
    void increaseSystemVolumeByAmount(float amount);
    void decreaseSystemVolumeByAmount(float amount);

private:
    void log(const char* message);
    void log(const char* message, std::uint32_t device);
    void log(const char* message, float requested, float clamped);

    AudioMixer& mixer_;
};

}  // namespace platform
