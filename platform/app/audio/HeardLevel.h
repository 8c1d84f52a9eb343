#pragma once
// The level a listener hears from a sound server's sink: the volume of its loudest channel on
// the server's scale, and its mute. One way to bring a sink to such a level, shared by the tone
// output (a stream plays only on a sink at or below the level heard before) and the system
// volume's keeper (a new output takes the level heard before): every channel scaled so that
// the loudest lands on the level, the sink's own balance kept, as the desktop's slider does.
//
// Arithmetic on libpulse's volume structures only, no call into libpulse (which both users
// open with dlopen). Any thread.
#include <pulse/volume.h>

#include <optional>

namespace platform {

struct HeardLevel {
    pa_volume_t volume = PA_VOLUME_NORM;
    bool mute = false;

    // A sink read back within this of a level counts as at it: a server may round a volume it
    // was given (PipeWire keeps volumes as floats). 0.1 % of the server's 100 %.
    static constexpr pa_volume_t kTolerance = PA_VOLUME_NORM / 1000;

    // What a sink with these channel volumes and this mute plays at.
    static HeardLevel of(const pa_cvolume& volume, bool mute);

    // Whether a sink at `sink` plays no louder than this level: it is muted, or this level is
    // not muted and the sink's loudest channel is at most this volume.
    bool notExceededBy(HeardLevel sink) const;

    // What to send a sink so that it plays at this level. With mayRaise false, only what makes
    // it quieter: a louder sink turned down, an unmuted one muted when this level is muted.
    struct Change {
        std::optional<pa_cvolume> volume;
        std::optional<bool> mute;
        bool any() const { return volume.has_value() || mute.has_value(); }
    };
    Change changeFor(const pa_cvolume& volume, bool mute, bool mayRaise) const;
};

}  // namespace platform
