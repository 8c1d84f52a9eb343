#pragma once
// The record of the level a listener hears: each channel's volume on the sound server's scale
// with the channel map it was read with, the mute, and the output (a sink and its active port)
// it was last confirmed on; the application's own stream volume (the desktop's per-application
// slider, relative to the output); and whether the application set the system volume (a quieter
// new output is then brought up to the level heard). Written by the keeper of the level heard
// (OutputLevelKeeper) and by the application's own sets of the system volume, both on the
// connection that holds it (PulseConnection_libpulse.h).
//
// A plain value; no call into libpulse (its users open it with dlopen), only its volume
// structures. Thread: the one that owns it (the sound server connection's client thread, or a
// thread holding that connection's lock).
#include <pulse/channelmap.h>
#include <pulse/volume.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

class LevelHeard {
public:
    // An output as a server names it: the server instance (its cookie), the sink's number and
    // name, and its active port.
    struct Output {
        std::uint32_t server = 0;
        std::uint32_t index = 0;
        std::string name;
        std::string port;  // empty for a sink without ports
        bool operator==(const Output&) const = default;
    };
    struct Value {
        bool known = false;  // nothing was heard yet in this process
        pa_cvolume volume{};
        pa_channel_map map{};
        bool mute = false;
        // The output it was last confirmed on; none after a loss of the server or of that
        // output, whose numbers then say nothing.
        std::optional<Output> on;
        // The application's own set, read back on `on` right after it landed, and no look of the
        // keeper's has found `on` since: a louder read of `on` now is another client's change
        // made after that read-back (one holding the output louder), not what was heard.
        bool setNotLooked = false;
        bool systemVolumeSet = false;
        // The tone stream's own volume as the person left it (per channel of the stream,
        // relative to its output); none while nothing is known of it.
        std::optional<pa_cvolume> stream;
    };

    Value value() const;
    // The level heard on `on`, as confirmed there (a new output held at it, or the user's own
    // change on the output confirmed).
    void hear(const pa_cvolume& volume, const pa_channel_map& map, bool mute, const Output& on);
    // The application's own set of the system volume, read back on `on` at no more than it
    // asked for: the level heard from now on (Value::setNotLooked until the keeper's next look).
    // A set that failed is not recorded at all; one that read back louder records what was
    // asked, which the keeper's next look finds the output louder than.
    void applicationSet(const pa_cvolume& volume, const pa_channel_map& map, bool mute,
                        const Output& on);
    // The stream's own volume the person set (or the server's stream restore had saved for it
    // before anything was known): the one the next stream opens at, as far as it may.
    void hearStream(const pa_cvolume& volume) { value_.stream = volume; }
    // The keeper's look found the output the record names: a set read back before it is no
    // longer the last word on that output.
    void looked() { value_.setNotLooked = false; }
    // The server went (`index` empty) or the output numbered `index` did: the level stays, the
    // output it was on is forgotten.
    void forgetOutput(std::optional<std::uint32_t> index = std::nullopt);

    // A system volume that set a level comes (true) or goes (false).
    void systemVolumeHeld(bool held);

private:
    Value value_;
    int systemVolumes_ = 0;
};

}  // namespace platform
