/*
 * Reads and sets the default output device's volume through a borrowed AudioMixer. Each public
 * call takes mixerLock_ and then uses deviceLocked, readLocked and setLocked, which expect that
 * lock to be held already. The asynchronous form runs setLocked on the instance's serial queue and
 * posts the result back through an AnswerRelay. Failures are logged rather than thrown: a device
 * number of 0 stands for none found, so reads give 0 and sets give false.
 */
#include "platform/app/audio/SystemVolume.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "platform/app/AnswerRelay.h"
#include "platform/app/AppLog.h"

namespace platform {

namespace {

constexpr int kNoError = 0;

// Keeps a volume within 0 to 1: 1.3 gives 1.0 and -0.2 gives 0.0. A NaN gives 0.0, because
// std::max(0.0f, NaN) returns its first argument.
float clampVolume(float v) {
    return v > 1.0f ? 1.0f : std::max(0.0f, v);
}

// A volume's shortest text that reads back as the same number, with ".0" on whole numbers
// ("1.5", "1.0", "-0.2").
std::string volumeText(float v) {
    std::string text = fmt::format("{}", v);
    // "{}" prints a whole number without a point, so 1.0f comes out as "1" and gets ".0". Text
    // such as "1e+20" already has an 'e' and is left as it is. Infinities and NaN are skipped by
    // the isfinite check.
    if (std::isfinite(v) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}
}  // namespace

SystemVolume::SystemVolume(AudioMixer& mixer)
    : mixer_(mixer), queue_(DispatchQueue::serial("orvane.system-volume")) {}

SystemVolume::~SystemVolume() {
    // Set before the sync, so every task queued behind the running one returns at once instead of
    // reaching the mixer.
    stopping_ = true;
    // Waits for the request under way; the ones behind it see stopping_ and do nothing.
    queue_->sync([] {});
}

SystemVolume& SystemVolume::shared() {
    // The mixer is constructed before the instance, so it is destroyed after it and stays alive
    // while the destructor waits on the queue.
    static std::unique_ptr<AudioMixer> mixer = makeSystemAudioMixer();
    static SystemVolume volume(*mixer);
    return volume;
}

// The console lines carry the message text as it stands (its placeholders are not filled in),
// followed by the values, each after one blank.
void SystemVolume::log(const char* message) {
    appLog(std::string_view(message));
}

void SystemVolume::log(const char* message, std::uint32_t device) {
    appLog("{} {}", message, device);
}

void SystemVolume::log(const char* message, float requested, float clamped) {
    appLog("{} {} {}", message, volumeText(requested), volumeText(clamped));
}

std::uint32_t SystemVolume::obtainDefaultOutputDevice() {
    std::lock_guard lock(mixerLock_);
    return deviceLocked();
}

float SystemVolume::systemVolume() {
    std::lock_guard lock(mixerLock_);
    return readLocked();
}

bool SystemVolume::setSystemVolume(float volume) {
    std::lock_guard lock(mixerLock_);
    return setLocked(volume);
}

void SystemVolume::increaseSystemVolumeByAmount(float amount) {
    std::lock_guard lock(mixerLock_);
    // The read and the write happen under one lock hold, so no other call can change the level
    // between them. The sum is clamped in setLocked: 0.9 + 0.2 becomes 1.0 and is logged. The
    // result is dropped.
    setLocked(readLocked() + amount);
}

void SystemVolume::decreaseSystemVolumeByAmount(float amount) {
    std::lock_guard lock(mixerLock_);
    setLocked(readLocked() - amount);
}

void SystemVolume::setSystemVolumeAsync(float volume, QObject* context,
                                        std::function<void(bool)> answer) {
    // Without a context nothing is answered: the answer is dropped at once.
    const AnswerRelay relay(context);
    // The volume is still set; only the reply is skipped.
    if (context == nullptr) answer = nullptr;
    queue_->async([this, volume, relay, answer = std::move(answer)]() mutable {
        if (stopping_) return;
        bool taken = false;
        {
            // The lock is released before the answer is posted, so the answer never runs while the
            // mixer is held.
            std::lock_guard lock(mixerLock_);
            taken = setLocked(volume);
        }
        if (!answer) return;
        relay.post([taken, answer = std::move(answer)] { answer(taken); });
    });
}

std::uint32_t SystemVolume::deviceLocked() {
    std::uint32_t device = 0;
    // Returning 0 here is what makes readLocked give 0.0 and setLocked give false.
    if (!mixer_.hasProperty(AudioMixer::kSystemObject, MixerProperty::DefaultOutputDevice)) {
        log("Unable to get default audio device");
        return 0;
    }
    // The value is read into a temporary, so a failed getUInt32 leaves the returned device at 0.
    std::uint32_t read = 0;
    if (mixer_.getUInt32(AudioMixer::kSystemObject, MixerProperty::DefaultOutputDevice, read) !=
        kNoError) {
        log("Unable to get default audio device");
        return device;
    }
    device = read;
    return device;
}

float SystemVolume::readLocked() {
    const std::uint32_t device = deviceLocked();
    if (device == 0) return 0.0f;
    if (!mixer_.hasProperty(device, MixerProperty::Volume)) {
        log("No volume control for device 0x%0x", device);
        return 0.0f;
    }
    float value = 0.0f;
    // A failed read gives the same 0.0 as silence. A successful one is clamped, so every result
    // lies in 0 to 1.
    if (mixer_.getFloat(device, MixerProperty::Volume, value) != kNoError) return 0.0f;
    return clampVolume(value);
}

bool SystemVolume::setLocked(float requested) {
    const std::uint32_t device = deviceLocked();
    if (device == 0) {
        log("Device unknown");
        return false;
    }
    const float volume = clampVolume(requested);
    if (volume != requested) {
        log("Tentative volume (%5.2f) was out of range; reset to %5.2f", requested, volume);
    }

    // Below 0.005 the device is muted and no volume is written. For example, 0.004 mutes, and
    // 0.005 sets the volume.
    const bool mute = volume < kMuteThreshold;
    const MixerProperty property = mute ? MixerProperty::Mute : MixerProperty::Volume;
    // This check only logs. The settable check further down is the one that decides the result.
    if (mute && mixer_.hasProperty(device, MixerProperty::Mute)) {
        bool settable = false;
        if (mixer_.isPropertySettable(device, MixerProperty::Mute, settable) != kNoError ||
            !settable) {
            log("Should mute device 0x%0x but did not success", device);
        }
    }
    // When muting, property is Mute, so a device without a Mute control fails here even if it has
    // a Volume control.
    if (!mixer_.hasProperty(device, property)) {
        log("The device 0x%0x does not have a volume to set", device);
        return false;
    }
    bool settable = false;
    if (mixer_.isPropertySettable(device, property, settable) != kNoError || !settable) {
        log("The volume of device 0x%0x cannot be set", device);
        return false;
    }
    if (mute) {
        if (mixer_.setUInt32(device, MixerProperty::Mute, 1) != kNoError) {
            log("The device 0x%0x was not muted", device);
            return false;
        }
        return true;
    }

    int status = mixer_.setFloat(device, MixerProperty::Volume, volume);
    if (status != kNoError) log("The device 0x%0x was unable to set volume", device);
    const bool volumeSet = status == kNoError;
    // An unmute after a set that failed would play whatever the output was left at.
    if (volumeSet && mixer_.hasProperty(device, MixerProperty::Mute)) {
        bool muteSettable = false;
        // When Mute exists but cannot be set, status keeps the volume write's success, and the
        // call still returns true.
        if (mixer_.isPropertySettable(device, MixerProperty::Mute, muteSettable) == kNoError &&
            muteSettable) {
            status = mixer_.setUInt32(device, MixerProperty::Mute, 0);
        }
    }
    if (status != kNoError) log("Unable to set volume for device 0x%0x", device);
    // True only when the volume was written and any unmute that was attempted also succeeded.
    return volumeSet && status == kNoError;
}

}  // namespace platform
