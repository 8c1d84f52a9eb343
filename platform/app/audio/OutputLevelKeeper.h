#pragma once
// The rules that keep the level a listener hears, and the output it is heard on: one object, on
// the process's one sound-server connection (PulseConnection_libpulse.h), fed what the server
// says and answering what to do. The level itself is kept in a record (LevelHeard.h) that the
// same connection owns and that outlives a keeper made again. No call into libpulse (its users
// open it with dlopen): arithmetic on its volume structures, and reading its sink structure,
// only.
//
// - The level heard is kept per channel: each channel of a new output is brought to no more than
//   the same channel was heard at (a channel the output heard before did not have takes the
//   quietest one heard), so the balance the user set goes with the tone. An output with one
//   channel mixes the tone's two into it: an ear heard a tone in one ear there at half the
//   amplitude, and a new output with two channels takes that half on each.
// - An output is a sink and its active port: headphones plugged into a laptop's jack change the
//   sink's port and the server restores that port's own volume, so a new port is a new output,
//   levelled as a new sink is. A sink without ports (a null sink) shows an empty port.
// - A new output is turned down to the level heard, or, once the application has set the system
//   volume itself, brought up to it; then read back until it has held at no more than the level
//   heard (and, when raised, at it: the raise has landed) for kHoldTime: a server restoring a
//   saved volume right after our own levelling is not the user's change, and is turned down
//   again. Only then is the output confirmed, and the tone may sound there. A muted output is
//   levelled by its volume all the same, which an unmute plays. Changes on the confirmed output
//   from then on are the user's: they are the level heard. A raise that never lands leaves the
//   output quieter, confirmed so at kConfirmBound.
// - An output that stays louder for kConfirmBound, or whose volume cannot be read, is refused:
//   nothing plays there, the person is told once why, and it is levelled again at the next tone
//   or change (one whose volume could not be read, at its next valid read).
// - The output the record says the level was confirmed on (by this keeper, the one this
//   connection took over from, the application's own set read back there, or the person's
//   change where the stream plays) is confirmed as it is, unless it reads louder than recorded
//   while the application's set there has not been looked at since (another client raised it
//   after the set), or after this keeper moved on from it to level another: that is levelled
//   as a new output. One this keeper confirmed that the record no longer names (another has
//   been confirmed since) is a new output again.
//
// - The keeper alone says whether a change is the person's: a look at the default sink (above),
//   a reading of the sink under the stream while the keeper's look is on another output
//   (streamSinkChanged: the person's, unless the keeper is levelling or refusing that very sink,
//   which its own look judges), the application's own set read back (applicationSetRead: taken
//   only at no more than was set, a mute's read-back included), and the stream's own volume
//   (streamSeen). A volume that is not valid is never taken as the level heard.
// - The application's own stream volume (the desktop's per-application slider) is part of the
//   level heard: a reading of the tone's stream other than the volume the application opened it
//   at (or last set it to) is the person's, and kept; each new stream opens at it, never above
//   100 % (streamOpens). With nothing known of it yet, a stream restore's saved value is taken
//   when at or under 100 % (streamRestoreSaved), and a first reading other than the volume
//   opened at is taken without being called the person's (PipeWire's session manager brings a
//   run's first stream to the saved volume itself). The stream's volume is relative to its
//   output: a flat-volume server reports it absolute, and the keeper takes the ratio to the
//   output's volume; a reading that cannot be a ratio (the output at 0, or so near it that the
//   server's rounding decides the ratio) is no reading, and the last known volume stands.
// - A reading at 0 on every channel counts only once the stream still reads 0 kSilentReadAgain
//   after it first did: PipeWire can report a new stream's volume as 0 on every channel before it
//   reports the volume the stream opened at, and that 0 taken as the person's would open every
//   later stream silent. The stream is read again then (StreamChange::ReadAgain); the person who
//   turned it to 0 and left it there is kept at 0 from that reading on.
// - A move leaves the stream before it playing out its fall while the next one opens: a reading
//   of either is judged against what the application opened that one at, so that a change of
//   the person's made on the one retiring, or read only once the next had opened, is kept like
//   one on the stream playing; the stream playing is then brought to it (streamToFollow).
//
// States: Unknown (no output confirmed: before the first look, after a loss of the server or of
// the output, or a refused one given another try), Levelling (a new output being brought to the
// level heard and held there), Confirmed, Refused. The first output of a process has nothing heard
// before it: its own level is the one heard, and it is confirmed at once.
//
// Thread: the sound server connection's client thread, or a thread holding that connection's
// lock (PulseConnection_libpulse.h), which owns it and the record it writes.
#include <pulse/introspect.h>
#include <pulse/volume.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/app/audio/LevelHeard.h"

namespace platform {

// The default sink as a look at the server found it.
struct OutputSeen {
    // The server's cookie for this instance of itself: a restarted server numbers its sinks anew.
    std::uint32_t server = 0;
    std::uint32_t index = 0;
    std::string name;
    std::string port;  // its active port; empty for a sink without ports
    pa_cvolume volume{};
    pa_channel_map map{};
    bool mute = false;
    // The sink's volume is the loudest of its streams' (a flat-volume server): a stream's volume
    // read there is absolute, not relative to it.
    bool flat = false;
    // How far ahead of what is heard the sink renders, as the server described it: the larger of
    // its latency then and the latency it is set to keep for its streams; 0 when it told neither.
    // Not part of the level: the tone's stream places a new stream's first sound by it.
    pa_usec_t latencyUs = 0;

    // The sink as the server described it, on the server instance `server` names.
    static OutputSeen of(const pa_sink_info& sink, std::uint32_t server);
};

class OutputLevelKeeper {
public:
    using Clock = std::chrono::steady_clock;
    enum class State { Unknown, Levelling, Confirmed, Refused };

    explicit OutputLevelKeeper(LevelHeard& heard) : record_(heard) {}

    // How long a levelled output must stay at no more than the level heard before it counts as
    // confirmed, and how long it may take to come down before it is refused.
    static constexpr std::chrono::milliseconds kHoldTime{300};
    static constexpr std::chrono::milliseconds kConfirmBound{1500};
    // How soon an output being levelled is read back.
    static constexpr std::chrono::milliseconds kReadBackPause{20};
    // A channel read back within this of its level counts as at it: a server may round a volume
    // (PipeWire keeps floats). 0.1 % of the server's 100 %.
    static constexpr pa_volume_t kTolerance = PA_VOLUME_NORM / 1000;
    // How long a stream's own volume must stay at 0 on every channel before the reading counts
    // (a new stream on PipeWire can read 0 until its volume is set, for a few milliseconds).
    static constexpr std::chrono::milliseconds kSilentReadAgain{300};

    // What to do after a look.
    struct Action {
        std::optional<pa_cvolume> volume;         // set on the output seen
        std::optional<bool> mute;                 // set on the output seen
        std::optional<Clock::time_point> lookAt;  // look at the server again then
        std::string log;                          // what the log says of this step, if anything
        std::string tell;   // why the person hears nothing, said once an output
        std::string level;  // the level asked for, "50 %" or "50 % / 20 %", ", muted"
    };

    // The server's default sink as a look found it, at `now`.
    Action seen(const OutputSeen& output, Clock::time_point now);
    // The sink numbered `index` went. True when it was the output confirmed (unplugged): nothing
    // plays until another is.
    bool removed(std::uint32_t index);
    // The connection went: the server's numbers say nothing any more. The level heard stays.
    void lost();
    // A tone starts: an output refused is levelled again at the next look.
    void tryAgain();

    // The application's own set of `readBack`'s sink (a volume, a mute, or both asked for), as
    // read back right after it landed: the level heard from now on when it reads at no more than
    // was set (a mute's read-back: at no more than the level heard there, which a volume set
    // before it recorded), and valid. False when not taken: another client's raise is never
    // taken as heard, and the keeper's next look levels that output as a new one (to the
    // volume asked, when a volume set read back louder; to the level heard, when an unmute did,
    // even once a look has confirmed the set before it).
    bool applicationSetRead(const OutputSeen& readBack,
                            const std::optional<pa_cvolume>& volumeAsked,
                            std::optional<bool> muteAsked);
    // The sink under the stream read anew on the port the stream was opened on, at another
    // level: true when that is the person's change, taken as the level heard. Not while the
    // keeper's own look is on that sink (it levels, holds, refuses or takes it itself), nor a
    // volume that is not valid.
    bool streamSinkChanged(const OutputSeen& now);

    // Which of the tone's streams a reading is of: the one playing, or the one a move (or the
    // output's close) left behind, whose volume is still the person's to change.
    enum class Stream { Playing, Retiring };
    // What a reading of a stream's own volume was: nothing new (the volume the application
    // asked, or no reading at all), the person's change, the first value known of it (the
    // server's saved volume for the application, as PipeWire's session manager sets it, or the
    // person's; nothing says which), or 0 on every channel that has not yet held there for
    // kSilentReadAgain: nothing yet, the stream to be read again at `readAgainAt`.
    enum class StreamChange { None, Persons, FirstKnown, ReadAgain };
    struct StreamReading {
        StreamChange change = StreamChange::None;
        pa_cvolume volume{};              // relative to its output, as kept (a change only)
        Clock::time_point readAgainAt{};  // ReadAgain only
    };

    // The volume a new stream of `channels` opens at: the stream volume heard, never above
    // 100 %; 100 % while none is known. Noted as the application's own for the stream playing.
    pa_cvolume streamOpens(unsigned channels);
    // The stream playing is left behind (a move, or the output closing): what it was opened at
    // goes with it, and a reading of it is judged by that until the next one is left behind;
    // unless it never was `readable` (never ready: no reading of it can come).
    void streamRetires(bool readable);
    // A stream's own volume as the server reports it (`reported`), on the sink it plays on, read
    // at `now`: the person's change (anything but what the application opened or set it at) is
    // kept from now on; one to 0 on every channel only once a reading kSilentReadAgain after the
    // first such one still finds it there. A volume that is not valid, or no ratio to a
    // flat-volume sink, is no reading.
    StreamReading streamSeen(const pa_cvolume& reported, const OutputSeen& sink, Stream which,
                             Clock::time_point now);
    // The volume to set the stream playing at, as the server takes it on `sink` (absolute on a
    // flat-volume sink): the person's change kept since it opened that it is not at (one made on
    // the stream retiring). Noted as the application's own. None when it is at it already.
    std::optional<pa_cvolume> streamToFollow(const OutputSeen& sink);
    // A stream restore's saved volume for the application's stream: taken when nothing is
    // known of the stream's volume yet and it is at or under 100 %.
    bool streamRestoreSaved(const pa_cvolume& volume);

    State state() const { return state_; }
    // The output the tone may sound on, when one is confirmed.
    const OutputSeen* confirmed() const { return state_ == State::Confirmed ? &output_ : nullptr; }
    // The output confirmed, being levelled or refused, as last seen.
    const OutputSeen& output() const { return output_; }

private:
    bool sameOutput(const OutputSeen& output) const;
    // Each channel of `output` at the level `heard` played on the same channel (matched by
    // position; a channel `heard` lacks takes its quietest one, or half a mono one's amplitude).
    static pa_cvolume levelOn(const pa_cvolume& heard, const pa_channel_map& heardMap,
                              const OutputSeen& output);
    // Each channel's level heard, in the output's own channel order.
    static pa_cvolume targetFor(const LevelHeard::Value& heard, const OutputSeen& output);
    static bool louder(const LevelHeard::Value& heard, const OutputSeen& output);
    // Some channel under the level heard, or muted where it was heard unmuted.
    static bool quieter(const LevelHeard::Value& heard, const OutputSeen& output);
    void hear(const OutputSeen& output);
    Action refuse(const OutputSeen& output, const std::string& why);
    // What a stream of `channels` opens at now (streamOpens, not noted).
    pa_cvolume streamLevel(unsigned channels) const;

    LevelHeard& record_;
    State state_ = State::Unknown;
    // The output confirmed, levelled or refused, as last seen.
    OutputSeen output_;
    Clock::time_point deadline_;                 // levelling: refused when still louder then
    std::optional<Clock::time_point> heldFrom_;  // levelling: at no more than heard since
    bool levelLogged_ = false;                   // levelling: the first change is logged
    std::string toldAbout_;                      // the output refused that the person was told of
    bool refusedUnread_ = false;  // refused: its volume could not be read (not: it stays louder)
    // What the application opened (or set) the stream playing at, and the one left behind at.
    std::optional<pa_cvolume> streamAsked_;
    std::optional<pa_cvolume> retiringAsked_;
    // Since when the stream playing, and the one left behind, have read 0 on every channel
    // other than what the application asked, without a reading in between at anything else.
    std::optional<Clock::time_point> streamSilentSince_;
    std::optional<Clock::time_point> retiringSilentSince_;
};

}  // namespace platform
