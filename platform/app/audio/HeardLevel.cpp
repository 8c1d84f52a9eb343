/*
 * Reduces a sink's channel volumes to the loudest one and works out what to send a sink to match a
 * level: changeFor scales each channel by level over loudest, keeping the balance, and without
 * mayRaise only turns down or mutes.
 */
#include "platform/app/audio/HeardLevel.h"

#include <algorithm>
#include <cstdint>

namespace platform {
namespace {

bool heardVolumeValid(const pa_cvolume& volume) {
    if (volume.channels == 0 || volume.channels > PA_CHANNELS_MAX) return false;
    return std::all_of(volume.values, volume.values + volume.channels,
                       [](pa_volume_t v) { return PA_VOLUME_IS_VALID(v); });
}

pa_volume_t heardLoudest(const pa_cvolume& volume) {
    // An invalid or channelless volume counts as silent, and changeFor then sends no volume.
    if (!heardVolumeValid(volume)) return PA_VOLUME_MUTED;
    return *std::max_element(volume.values, volume.values + volume.channels);
}

}  // namespace

HeardLevel HeardLevel::of(const pa_cvolume& volume, bool mute) {
    return {heardLoudest(volume), mute};
}

bool HeardLevel::notExceededBy(HeardLevel sink) const {
    if (sink.mute) return true;
    return !mute && sink.volume <= volume + kTolerance;
}

HeardLevel::Change HeardLevel::changeFor(const pa_cvolume& current, bool currentMute,
                                         bool mayRaise) const {
    Change change;
    const pa_volume_t now = heardLoudest(current);
    const bool louder = now > volume + kTolerance;
    const bool quieter = now + kTolerance < volume;
    if (heardVolumeValid(current) && (louder || (mayRaise && quieter))) {
        // As libpulse's pa_cvolume_scale: a silent sink gets the level on every channel.
        pa_cvolume target = current;
        for (unsigned c = 0; c < target.channels; ++c) {
            // Example: channels at 50 % and 25 % with a level of 40 % give now 50 % and targets 40
            // % and 20 %.
            target.values[c] =
                now == PA_VOLUME_MUTED
                    ? volume
                    : static_cast<pa_volume_t>(std::min<std::uint64_t>(
                          std::uint64_t{target.values[c]} * volume / now, PA_VOLUME_MAX));
        }
        change.volume = target;
    }
    // An unmute needs mayRaise; a mute is sent whenever the sink differs.
    if (currentMute != mute && (mayRaise || mute)) change.mute = mute;
    return change;
}

}  // namespace platform
