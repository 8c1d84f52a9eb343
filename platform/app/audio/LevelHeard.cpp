#include "platform/app/audio/LevelHeard.h"

namespace platform {

LevelHeard& LevelHeard::process() {
    static LevelHeard record;
    return record;
}

LevelHeard::Value LevelHeard::value() const {
    std::lock_guard lock(mutex_);
    Value value = value_;
    value.systemVolumeSet = systemVolumes_ > 0;
    return value;
}

void LevelHeard::hear(const pa_cvolume& volume, const pa_channel_map& map, bool mute,
                      const Output& on) {
    std::lock_guard lock(mutex_);
    value_.known = true;
    value_.volume = volume;
    value_.map = map;
    value_.mute = mute;
    value_.on = on;
    value_.setNotRead = false;
}

LevelHeard::Value LevelHeard::applicationSets(const pa_cvolume& volume, const pa_channel_map& map,
                                              bool mute, const Output& on) {
    std::lock_guard lock(mutex_);
    const Value before = value_;
    value_.known = true;
    value_.volume = volume;
    value_.map = map;
    value_.mute = mute;
    value_.on = on;
    value_.setNotRead = true;
    return before;
}

void LevelHeard::applicationSetFailed(const Value& before) {
    std::lock_guard lock(mutex_);
    if (value_.setNotRead) value_ = before;
}

void LevelHeard::forgetOutput(std::optional<std::uint32_t> index) {
    std::lock_guard lock(mutex_);
    if (value_.on && (!index || value_.on->index == *index)) value_.on.reset();
}

void LevelHeard::systemVolumeHeld(bool held) {
    std::lock_guard lock(mutex_);
    systemVolumes_ += held ? 1 : -1;
}

void LevelHeard::toneOutputKeeps(bool keeps) {
    std::lock_guard lock(mutex_);
    toneOutputs_ += keeps ? 1 : -1;
}

bool LevelHeard::toneOutputKeepsIt() const {
    std::lock_guard lock(mutex_);
    return toneOutputs_ > 0;
}

}  // namespace platform
