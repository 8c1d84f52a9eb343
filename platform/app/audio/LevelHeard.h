#pragma once
// The one record in the process of the level a listener hears: each channel's volume on the
// sound server's scale with the channel map it was read with, the mute, and the output (a sink
// and its active port) it was last confirmed on. Two keepers of the level heard (OutputLevelKeeper,
// one per connection) write and read it: the tone output's while a tone output exists, the
// system volume's while none does, so that whichever acts goes on from what the other last
// confirmed. It also holds whether the application set the system volume (a quieter new output
// is then brought up to the level heard) and whether a tone output exists.
//
// A plain value behind a mutex; no call into libpulse (its users open it with dlopen), only its
// volume structures. Any thread.
#include <pulse/channelmap.h>
#include <pulse/volume.h>

#include <cstdint>
#include <mutex>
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
        // The application asked for this level on `on` and no keeper has read it there yet: a
        // louder read of `on` may be from before the set landed, or another client holding it
        // louder, and is not what was heard.
        bool setNotRead = false;
        bool systemVolumeSet = false;
    };

    // The process's record, shared by every keeper.
    static LevelHeard& process();

    Value value() const;
    // The level heard on `on`, as confirmed there (a new output held at it, or the user's own
    // change on the output confirmed).
    void hear(const pa_cvolume& volume, const pa_channel_map& map, bool mute, const Output& on);
    // The application sets the system volume on `on`: what it asks for is the level heard from
    // now on, once a keeper reads it there (Value::setNotRead). Answers the record as it was.
    Value applicationSets(const pa_cvolume& volume, const pa_channel_map& map, bool mute,
                          const Output& on);
    // That set failed: the record is put back as it was before it, unless a keeper has read a
    // level since.
    void applicationSetFailed(const Value& before);
    // The server went (`index` empty) or the output numbered `index` did: the level stays, the
    // output it was on is forgotten.
    void forgetOutput(std::optional<std::uint32_t> index = std::nullopt);

    // A system volume that set a level comes (true) or goes (false).
    void systemVolumeHeld(bool held);
    // A tone output comes (true) or goes (false); while one exists its keeper acts alone.
    void toneOutputKeeps(bool keeps);
    bool toneOutputKeepsIt() const;

private:
    mutable std::mutex mutex_;
    Value value_;
    int systemVolumes_ = 0;
    int toneOutputs_ = 0;
};

}  // namespace platform
