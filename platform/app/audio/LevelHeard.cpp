/*
 * Holds the record of the level heard: hear overwrites it and clears setNotLooked, applicationSet
 * does the same and then sets it, and value() derives systemVolumeSet from a count of held system
 * volumes.
 */
#include "platform/app/audio/LevelHeard.h"

namespace platform {

LevelHeard::Value LevelHeard::value() const {
    Value value = value_;
    value.systemVolumeSet = systemVolumes_ > 0;
    return value;
}

void LevelHeard::hear(const pa_cvolume& volume, const pa_channel_map& map, bool mute,
                      const Output& on) {
    value_.known = true;
    value_.volume = volume;
    value_.map = map;
    value_.mute = mute;
    value_.on = on;
    value_.setNotLooked = false;
}

void LevelHeard::applicationSet(const pa_cvolume& volume, const pa_channel_map& map, bool mute,
                                const Output& on) {
    hear(volume, map, mute, on);
    value_.setNotLooked = true;
}

void LevelHeard::forgetOutput(std::optional<std::uint32_t> index) {
    // With no index any output is forgotten; with one, only a record on that index.
    if (value_.on && (!index || value_.on->index == *index)) value_.on.reset();
}

void LevelHeard::systemVolumeHeld(bool held) {
    systemVolumes_ += held ? 1 : -1;
}

}  // namespace platform
