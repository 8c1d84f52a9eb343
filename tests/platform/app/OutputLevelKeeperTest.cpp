// The keeper of the level heard, fed the sequences of what a server says that a person meets: a
// headphone plugged in (a new port on the same sink), a balance between the ears, a server
// restoring a saved volume right after our own levelling, a quieter output, an output that will
// not come down, a restarted server, an output unplugged, a move between a mono and a stereo
// output; the application's own sets of the system volume on the same record (an unmute read
// back louder than its set among them), readings of the sink under the stream, the stream's own
// volume (the desktop's per-application slider, a stream restore's saved one), and a connection
// made again going on from the record the last one handed back.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/audio/OutputLevelKeeper.h"

namespace {

using platform::LevelHeard;
using platform::OutputLevelKeeper;
using platform::OutputSeen;
using State = OutputLevelKeeper::State;

// Scales PA_VOLUME_NORM linearly, multiplying before the integer division: 50 gives half of norm
// and 100 gives norm itself.
pa_volume_t volumeOf(long percent) {
    return static_cast<pa_volume_t>(PA_VOLUME_NORM * percent / 100);
}

// A sink with one channel a percent given, front left and right (or mono).
OutputSeen sink(std::uint32_t index, const char* name, const char* port, std::vector<long> percents,
                bool mute = false) {
    // Fields not set here, such as server and flat, keep the defaults OutputSeen gives them;
    // restarted and flat change them afterwards.
    OutputSeen seen;
    seen.index = index;
    seen.name = name;
    seen.port = port;
    seen.mute = mute;
    // An empty percents list gives zero channels, which the sequences use as a volume that is not
    // valid.
    seen.volume.channels = static_cast<std::uint8_t>(percents.size());
    // The map gets the same channel count as the volume. A single channel is named mono; any other
    // count gets front left and right in its first two slots, and the rest of the map is left for
    // surround.
    seen.map.channels = seen.volume.channels;
    for (size_t c = 0; c < percents.size(); ++c) seen.volume.values[c] = volumeOf(percents[c]);
    if (percents.size() == 1) {
        seen.map.map[0] = PA_CHANNEL_POSITION_MONO;
    } else {
        seen.map.map[0] = PA_CHANNEL_POSITION_FRONT_LEFT;
        seen.map.map[1] = PA_CHANNEL_POSITION_FRONT_RIGHT;
    }
    return seen;
}

// A 5.1 sink, each channel at the percent given: front left and right, rear left and right,
// centre, subwoofer.
OutputSeen surround(std::uint32_t index, const char* name, std::vector<long> percents) {
    OutputSeen seen = sink(index, name, "", percents);
    const pa_channel_position_t positions[] = {
        PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT,
        PA_CHANNEL_POSITION_REAR_LEFT,  PA_CHANNEL_POSITION_REAR_RIGHT,
        PA_CHANNEL_POSITION_CENTER,     PA_CHANNEL_POSITION_LFE};
    // The loop stops at the channel count or at six, whichever is smaller, so a shorter list never
    // reads past the six positions.
    for (unsigned c = 0; c < seen.map.channels && c < 6; ++c) seen.map.map[c] = positions[c];
    return seen;
}

// A server's rounding of a volume it was given: a little more on every channel.
OutputSeen rounded(OutputSeen seen) {
    // Adds 20 raw units to each channel, an excess above the level asked for that the sequences
    // expect to count as no change.
    for (unsigned c = 0; c < seen.volume.channels; ++c) seen.volume.values[c] += 20;
    return seen;
}

// The same sink as a server started again shows it.
OutputSeen restarted(OutputSeen seen) {
    // Only the server count moves, so index, name and volume match the earlier sink while the
    // server field differs.
    seen.server += 1;
    return seen;
}

// What the connection's keeper is told, and what the connection itself writes in the record.
enum class Event {
    // A look at an output, passed to seen with the step's time; the returned action is checked
    // against the step.
    Seen,
    // The step's output index is passed to removed, which must answer true exactly when the step's
    // state is Unknown.
    Removed,
    // Calls lost, as when the server connection goes.
    Lost,
    // Calls tryAgain, which the refused-output sequence expects to bring levelling back.
    ToneStarts,
    ConnectionMadeAgain,   // a new connection's keeper, on the record the last one handed back
    SystemVolumeSets,      // the application's set on the output given, read back at that level
    SystemVolumeSetFails,  // the same, and the server refuses the set: nothing is recorded
    SystemVolumeSetRead,   // the application's set of `asked` read back as the output given
    SystemVolumeUnmuted,   // the application's unmute read back as the output given
    StreamSinkRead,        // the sink under the stream read anew at another level
    StreamOpens,           // a stream opens: `set` is the volume it opens at
    StreamRead,            // the stream's own volume read: the output's volume given
    StreamRestoreSaved,    // the server's stream restore saved the output's volume given
    StreamRetires,         // a move leaves the stream playing behind, once it was ready
    StreamRetiresUnread,   // the same, a stream never ready
    StreamReadRetiring,    // the own volume of the stream left behind read: the output's given
    StreamFollows,         // the stream playing is brought to what was kept: `set`; empty: not
};

// One call into the keeper and everything expected right after it. Defaults let most steps list
// only time, event, output and state; a step that needs a later field, such as asked, spells out
// every field before it.
struct Step {
    // Milliseconds after the sequence's start, turned into the time given to calls that take one.
    int atMs;
    Event event;
    OutputSeen output;              // what a look found; for Removed, the sink that went
    // Every step checks the state, including steps whose event is not about outputs at all.
    State state;                    // the keeper's state afterwards
    std::vector<long> set = {};     // the volume it asks for, per channel; empty: none
    std::optional<bool> mute = {};  // the mute it asks for
    bool tells = false;             // it has the person told why nothing sounds
    bool taken = false;             // a reading or a set read back is the level heard
    std::vector<long> asked = {};   // SystemVolumeSetRead: the volume the application set
    // A stream's reading or following: the flat-volume sink it plays on; none, another sink.
    std::optional<OutputSeen> under = {};
};

// A named run of steps on one record of the level heard. systemVolumeSet marks the record, before
// the first step, as one on which the application has set the system volume; the sequences expect
// that to bring a quieter or muted output up.
struct Sequence {
    const char* name;
    bool systemVolumeSet;
    std::vector<Step> steps;
};

// A volume of two channels at the percents given (the tone's stream's).
OutputSeen stream(std::vector<long> percents) {
    // Only the volume field matters for a stream's reading; index, name and port stay blank.
    return sink(0, "", "", std::move(percents));
}

pa_cvolume cvolume(const std::vector<long>& percents) {
    // Just the volume of such a sink, for calls that take a pa_cvolume directly.
    return sink(0, "", "", percents).volume;
}

// A flat-volume sink (its volume the loudest of its streams') at the percents given, the tone's
// stream read there absolute.
OutputSeen flat(std::vector<long> percents, bool mute = false) {
    // Always index 1 and name "a"; flat marks it as a flat-volume sink for the keeper's stream
    // readings.
    OutputSeen seen = sink(1, "a", "", std::move(percents), mute);
    seen.flat = true;
    return seen;
}

// The same with each channel at `steps` of the server's volume steps: so quiet that a stream's
// volume there is a whole number of steps off any ratio.
OutputSeen withSteps(OutputSeen seen, pa_volume_t steps) {
    // Sets raw volume units, not percents: a few hundred units at most, below 1 % of norm, so
    // percentsOf would show them as 0 or 1 %.
    for (unsigned c = 0; c < seen.volume.channels; ++c) seen.volume.values[c] = steps;
    return seen;
}

// A reading of the tone's stream (`event`: the one playing, or the one left behind) at `volume`,
// absolute, over the flat-volume output `under`; `taken`: the reading is the person's.
Step readOnFlat(int atMs, Event event, OutputSeen volume, OutputSeen under, bool taken = false) {
    // Nothing is expected to be set, no mute, and no telling; under carries the flat-volume output
    // the reading is taken over.
    Step step{atMs, event, std::move(volume), State::Unknown};
    step.taken = taken;
    step.under = std::move(under);
    return step;
}

// The speaker and headphone ports share sink index 0 and name and differ only by port. The first
// sequence expects the keeper to treat the headphones as a new output all the same.
const OutputSeen kSpeakers = sink(0, "laptop", "analog-output-speaker", {50, 50});
// At 100 % against the speakers' 50 %, so plugging the headphones in must be levelled down to 50
// %.
const OutputSeen kHeadphones = sink(0, "laptop", "analog-output-headphones", {100, 100});

// Each sequence runs on a fresh record and keeper. The steps show the timings expected. A levelled
// output is confirmed 300 ms after it first reads at the level asked: read at 40, confirmed at
// 340. An output still louder is refused by a look at 1600 ms, where one at 800 ms only asks
// again. A stream read at 0 on every channel is kept only after 300 ms: read at 1000, kept at
// 1300, not at 1299. Trailing fields follow Step's order: set, mute, tells, taken, asked, under.
const Sequence kSequences[] = {
    {"a headphone plugged in is a new output on the same sink",
     false,
     {{0, Event::Seen, kSpeakers, State::Confirmed},
      {10, Event::Seen, kHeadphones, State::Levelling, {50, 50}},
      {40, Event::Seen, sink(0, "laptop", "analog-output-headphones", {50, 50}), State::Levelling},
      {340, Event::Seen, sink(0, "laptop", "analog-output-headphones", {50, 50}),
       State::Confirmed}}},
    {"the balance between the ears goes with the tone",
     false,
     {{0, Event::Seen, sink(1, "a", "", {50, 20}), State::Confirmed},
      {10, Event::Seen, sink(2, "b", "", {100, 100}), State::Levelling, {50, 20}},
      {30, Event::Seen, sink(2, "b", "", {50, 20}), State::Levelling},
      {330, Event::Seen, sink(2, "b", "", {50, 20}), State::Confirmed},
      // The user's own balance on the output heard, then another output.
      {900, Event::Seen, sink(2, "b", "", {20, 60}), State::Confirmed},
      {1000, Event::Seen, sink(3, "c", "", {100, 40}), State::Levelling, {20, 40}}}},
    {"a mono output plays no louder than the quieter ear heard",
     false,
     {{0, Event::Seen, sink(1, "a", "", {50, 20}), State::Confirmed},
      {10, Event::Seen, sink(2, "mono", "", {100}), State::Levelling, {20}}}},
    {"a raise right after our levelling is turned down again; one after the hold is the user's",
     false,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::Seen, sink(2, "b", "", {100, 100}), State::Levelling, {50, 50}},
      {30, Event::Seen, sink(2, "b", "", {50, 50}), State::Levelling},
      {60, Event::Seen, sink(2, "b", "", {100, 100}), State::Levelling, {50, 50}},
      {80, Event::Seen, sink(2, "b", "", {50, 50}), State::Levelling},
      {300, Event::Seen, sink(2, "b", "", {50, 50}), State::Levelling},
      {380, Event::Seen, sink(2, "b", "", {50, 50}), State::Confirmed},
      {1000, Event::Seen, sink(2, "b", "", {100, 100}), State::Confirmed}}},
    {"a quieter output stays quieter while the application never set the system volume",
     false,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::Seen, sink(2, "b", "", {30, 30}), State::Levelling},
      {310, Event::Seen, sink(2, "b", "", {30, 30}), State::Confirmed},
      {400, Event::Seen, sink(3, "c", "", {100, 100}), State::Levelling, {30, 30}}}},
    {"a quieter output is brought up to the system volume's own setting before the tone",
     true,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::Seen, sink(2, "b", "", {30, 30}), State::Levelling, {50, 50}},
      {30, Event::Seen, sink(2, "b", "", {50, 50}), State::Levelling},
      {330, Event::Seen, sink(2, "b", "", {50, 50}), State::Confirmed}}},
    {"an output that will not come down is refused and told once, until the user turns it down",
     false,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::Seen, sink(2, "b", "", {100, 100}), State::Levelling, {50, 50}},
      {800, Event::Seen, sink(2, "b", "", {100, 100}), State::Levelling, {50, 50}},
      {1600, Event::Seen, sink(2, "b", "", {100, 100}), State::Refused, {}, {}, true},
      {1700, Event::Seen, sink(2, "b", "", {100, 100}), State::Refused},
      {2000, Event::Seen, sink(2, "b", "", {40, 40}), State::Levelling},
      {2300, Event::Seen, sink(2, "b", "", {40, 40}), State::Confirmed}}},
    {"a refused output is levelled again at the next tone, and the person is not told twice",
     false,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::Seen, sink(2, "b", "", {100, 100}), State::Levelling, {50, 50}},
      {1600, Event::Seen, sink(2, "b", "", {100, 100}), State::Refused, {}, {}, true},
      {1700, Event::ToneStarts, {}, State::Unknown},
      {1710, Event::Seen, sink(2, "b", "", {100, 100}), State::Levelling, {50, 50}},
      {3300, Event::Seen, sink(2, "b", "", {100, 100}), State::Refused}}},
    {"a volume that is not valid is refused, not taken as silence",
     false,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::Seen, sink(2, "b", "", {}), State::Refused, {}, {}, true}}},
    {"heard muted, a new output is muted before the tone sounds there",
     false,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}, true), State::Confirmed},
      {10, Event::Seen, sink(2, "b", "", {20, 20}), State::Levelling, {}, true}}},
    {"a restarted server's sink, back at 100 % under the same number, is levelled again",
     false,
     {{0, Event::Seen, sink(0, "a", "", {50, 50}), State::Confirmed},
      {10, Event::Lost, {}, State::Unknown},
      {900, Event::Seen, sink(0, "a", "", {100, 100}), State::Levelling, {50, 50}},
      {920, Event::Seen, sink(0, "a", "", {50, 50}), State::Levelling},
      {1220, Event::Seen, sink(0, "a", "", {50, 50}), State::Confirmed}}},
    {"an output unplugged leaves none confirmed; the next is levelled",
     false,
     {{0, Event::Seen, sink(4, "usb", "", {50, 50}), State::Confirmed},
      {10, Event::Removed, sink(9, "other", "", {}), State::Confirmed},
      {20, Event::Removed, sink(4, "usb", "", {}), State::Unknown},
      {30, Event::Seen, sink(1, "laptop", "", {100, 100}), State::Levelling, {50, 50}}}},
    {"a server's rounding of the level asked for is no change",
     false,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::Seen, rounded(sink(2, "b", "", {50, 50})), State::Levelling},
      {310, Event::Seen, rounded(sink(2, "b", "", {50, 50})), State::Confirmed}}},
    {"a silent output is brought up on every channel to the system volume's setting",
     true,
     {{0, Event::Seen, sink(1, "a", "", {50, 20}), State::Confirmed},
      {10, Event::Seen, sink(2, "b", "", {0, 0}), State::Levelling, {50, 20}}}},
    {"a muted new output stays muted while the application never set the system volume",
     false,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::Seen, sink(2, "b", "", {50, 50}, true), State::Levelling}}},
    {"a muted new output is unmuted to the system volume's own setting",
     true,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::Seen, sink(2, "b", "", {50, 50}, true), State::Levelling, {}, false}}},
    {"a connection made again goes on from the level handed back, not its output's own",
     true,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::Seen, sink(2, "b", "", {100, 100}), State::Levelling, {50, 50}},
      // Made again before the output is confirmed, a saved volume restored on it.
      {20, Event::ConnectionMadeAgain, {}, State::Unknown},
      {30, Event::Seen, sink(2, "b", "", {100, 100}), State::Levelling, {50, 50}},
      {50, Event::Seen, sink(2, "b", "", {50, 50}), State::Levelling},
      {350, Event::Seen, sink(2, "b", "", {50, 50}), State::Confirmed}}},
    {"a connection made again on the output confirmed before plays there at once",
     false,
     {{0, Event::Seen, sink(1, "a", "", {50, 20}), State::Confirmed},
      {10, Event::ConnectionMadeAgain, {}, State::Unknown},
      {20, Event::Seen, sink(1, "a", "", {50, 20}), State::Confirmed}}},
    {"the application's own setting on an output being levelled is the level heard",
     true,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::Seen, sink(2, "b", "", {100, 100}), State::Levelling, {50, 50}},
      {20, Event::Seen, sink(2, "b", "", {50, 50}), State::Levelling},
      {30, Event::SystemVolumeSets, sink(2, "b", "", {30, 30}), State::Levelling},
      {40, Event::Seen, sink(2, "b", "", {30, 30}), State::Confirmed},
      {900, Event::Seen, sink(3, "c", "", {100, 100}), State::Levelling, {30, 30}}}},
    {"a connection made again on a restarted server levels the sink under the number the record "
     "names",
     false,
     {{0, Event::Seen, sink(0, "a", "", {50, 50}), State::Confirmed},
      {10, Event::ConnectionMadeAgain, {}, State::Unknown},
      {20, Event::Seen, restarted(sink(0, "a", "", {100, 100})), State::Levelling, {50, 50}}}},
    {"the record names b at the 30 % the application asked for and b reads 100 %: levelled, "
     "not taken as heard",
     true,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::SystemVolumeSets, sink(2, "b", "", {30, 30}), State::Confirmed},
      // Another client holds b at 100 %.
      {20, Event::Seen, sink(2, "b", "", {100, 100}), State::Levelling, {30, 30}},
      {40, Event::Seen, sink(2, "b", "", {100, 100}), State::Levelling, {30, 30}},
      {1600, Event::Seen, sink(2, "b", "", {100, 100}), State::Refused, {}, {}, true}}},
    {"the application's level on b read there is confirmed at once",
     true,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::SystemVolumeSets, sink(2, "b", "", {30, 30}), State::Confirmed},
      {20, Event::Seen, sink(2, "b", "", {30, 30}), State::Confirmed},
      {900, Event::Seen, sink(3, "c", "", {100, 100}), State::Levelling, {30, 30}}}},
    {"the application's set on the output confirmed, raised by another client after it read back, "
     "is turned down again; the person's change after a look is the level heard",
     false,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::SystemVolumeSets, sink(1, "a", "", {30, 30}), State::Confirmed},
      {20, Event::Seen, sink(1, "a", "", {100, 100}), State::Levelling, {30, 30}},
      {40, Event::Seen, sink(1, "a", "", {30, 30}), State::Levelling},
      {340, Event::Seen, sink(1, "a", "", {30, 30}), State::Confirmed},
      {900, Event::Seen, sink(1, "a", "", {80, 80}), State::Confirmed},
      {1000, Event::Seen, sink(2, "b", "", {100, 100}), State::Levelling, {80, 80}}}},
    {"a set the server refused leaves the level heard as it was, not the volume it read",
     false,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::SystemVolumeSetFails, sink(2, "b", "", {30, 30}), State::Confirmed},
      {20, Event::Seen, sink(2, "b", "", {100, 100}), State::Levelling, {50, 50}}}},
    {"a muted new output raised during the hold is turned down before an unmute can play it",
     false,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::Seen, sink(2, "b", "", {50, 50}, true), State::Levelling},
      // A saved volume restored under the mute as the hold ends.
      {320, Event::Seen, sink(2, "b", "", {100, 100}, true), State::Levelling, {50, 50}},
      {340, Event::Seen, sink(2, "b", "", {50, 50}, true), State::Levelling},
      {640, Event::Seen, sink(2, "b", "", {50, 50}, true), State::Confirmed},
      {900, Event::Seen, sink(2, "b", "", {50, 50}), State::Confirmed},
      {1000, Event::Seen, sink(3, "c", "", {100, 100}), State::Levelling, {50, 50}}}},
    {"a raise still below its target when the hold would end is waited for, then held",
     true,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::Seen, sink(2, "b", "", {30, 30}), State::Levelling, {50, 50}},
      {310, Event::Seen, sink(2, "b", "", {30, 30}), State::Levelling, {50, 50}},
      {400, Event::Seen, sink(2, "b", "", {50, 50}), State::Levelling},
      {650, Event::Seen, sink(2, "b", "", {50, 50}), State::Levelling},
      {700, Event::Seen, sink(2, "b", "", {50, 50}), State::Confirmed}}},
    {"a raise that never lands leaves the output quieter, confirmed so at the bound",
     true,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::Seen, sink(2, "b", "", {30, 30}), State::Levelling, {50, 50}},
      {1000, Event::Seen, sink(2, "b", "", {30, 30}), State::Levelling, {50, 50}},
      {1600, Event::Seen, sink(2, "b", "", {30, 30}), State::Confirmed},
      {1700, Event::Seen, sink(3, "c", "", {100, 100}), State::Levelling, {30, 30}}}},
    {"a one-ear tone heard on a mono output was heard at half its amplitude: a stereo output "
     "takes that",
     false,
     {{0, Event::Seen, sink(1, "mono", "", {50}), State::Confirmed},
      // 50 % on the server's cubic scale, at half the amplitude: 50 % x 0.794.
      {10, Event::Seen, sink(2, "b", "", {50, 50}), State::Levelling, {40, 40}},
      {30, Event::Seen, sink(2, "b", "", {39, 39}), State::Levelling},
      {330, Event::Seen, sink(2, "b", "", {39, 39}), State::Confirmed}}},
    {"a stereo output after it is turned down to the level the mono one played at, no more",
     false,
     {{0, Event::Seen, sink(1, "mono", "", {50}), State::Confirmed},
      {10, Event::Seen, sink(2, "b", "", {30, 30}), State::Levelling}}},
    {"a mono output after a one-ear balance plays no louder than the quieter ear heard",
     false,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::Seen, sink(2, "mono", "", {100}), State::Levelling, {50}}}},
    {"a mono output after a mono one takes its level as it is",
     false,
     {{0, Event::Seen, sink(1, "mono", "", {50}), State::Confirmed},
      {10, Event::Seen, sink(2, "other mono", "", {100}), State::Levelling, {50}}}},
    {"a 5.1 output after a stereo balance keeps each front channel, the others the quieter",
     false,
     {{0, Event::Seen, sink(1, "a", "", {50, 20}), State::Confirmed},
      {10,
       Event::Seen,
       surround(2, "surround", {100, 100, 100, 100, 100, 100}),
       State::Levelling,
       {50, 20, 20, 20, 20, 20}}}},
    {"the speaker's port back before the headphones are confirmed, the server having restored "
     "a louder volume there, is levelled",
     false,
     {{0, Event::Seen, kSpeakers, State::Confirmed},
      {10, Event::Seen, kHeadphones, State::Levelling, {50, 50}},
      {30,
       Event::Seen,
       sink(0, "laptop", "analog-output-speaker", {100, 100}),
       State::Levelling,
       {50, 50}},
      {50, Event::Seen, kSpeakers, State::Levelling},
      {350, Event::Seen, kSpeakers, State::Confirmed}}},
    {"the speaker's port back as it was before the headphones are confirmed plays at once",
     false,
     {{0, Event::Seen, kSpeakers, State::Confirmed},
      {10, Event::Seen, kHeadphones, State::Levelling, {50, 50}},
      {30, Event::Seen, kSpeakers, State::Confirmed}}},
    {"a volume not valid on the confirmed output, then a louder valid one: levelled, not taken "
     "as heard",
     false,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::Seen, sink(1, "a", "", {}), State::Refused, {}, {}, true},
      {20, Event::Seen, sink(1, "a", "", {100, 100}), State::Levelling, {50, 50}},
      {40, Event::Seen, sink(1, "a", "", {50, 50}), State::Levelling},
      {340, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed}}},
    {"a sink number reused for a new sink is a new output",
     false,
     {{0, Event::Seen, sink(2, "usb", "", {50, 50}), State::Confirmed},
      {10, Event::Removed, sink(2, "usb", "", {}), State::Unknown},
      {20, Event::Seen, sink(2, "other usb", "", {100, 100}), State::Levelling, {50, 50}}}},
    // The application's own sets read back: taken only at no more than set.
    {"the application's unmute read back louder than its set (another client raised it) is not "
     "heard: the output is levelled again",
     false,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::SystemVolumeSets, sink(1, "a", "", {30, 30}), State::Confirmed},
      {15, Event::SystemVolumeUnmuted, sink(1, "a", "", {100, 100}), State::Confirmed},
      {20, Event::Seen, sink(1, "a", "", {100, 100}), State::Levelling, {30, 30}}}},
    {"the application's unmute read back louder than its set after a look confirmed the set "
     "there (another client raised it between the two) is not heard: the output is levelled "
     "again",
     false,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::SystemVolumeSets, sink(1, "a", "", {30, 30}), State::Confirmed},
      {12, Event::Seen, sink(1, "a", "", {30, 30}), State::Confirmed},
      {15, Event::SystemVolumeUnmuted, sink(1, "a", "", {100, 100}), State::Confirmed},
      {20, Event::Seen, sink(1, "a", "", {100, 100}), State::Levelling, {30, 30}},
      {40, Event::Seen, sink(1, "a", "", {30, 30}), State::Levelling},
      {340, Event::Seen, sink(1, "a", "", {30, 30}), State::Confirmed}}},
    {"the application's unmute read back at its set is the level heard",
     false,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::SystemVolumeSets, sink(1, "a", "", {30, 30}), State::Confirmed},
      {15,
       Event::SystemVolumeUnmuted,
       sink(1, "a", "", {30, 30}),
       State::Confirmed,
       {},
       {},
       false,
       true},
      {20, Event::Seen, sink(1, "a", "", {30, 30}), State::Confirmed},
      {900, Event::Seen, sink(2, "b", "", {100, 100}), State::Levelling, {30, 30}}}},
    {"a set read back louder than asked is not heard: the output is brought back to the set",
     false,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10,
       Event::SystemVolumeSetRead,
       sink(1, "a", "", {100, 100}),
       State::Confirmed,
       {},
       {},
       false,
       false,
       {30, 30}},
      {15, Event::SystemVolumeUnmuted, sink(1, "a", "", {100, 100}), State::Confirmed},
      {20, Event::Seen, sink(1, "a", "", {100, 100}), State::Levelling, {30, 30}}}},
    {"the first set of a process read back louder than asked, then its unmute: the output is "
     "brought back to the set",
     false,
     {{10,
       Event::SystemVolumeSetRead,
       sink(1, "a", "", {100, 100}),
       State::Unknown,
       {},
       {},
       false,
       false,
       {50, 50}},
      {15, Event::SystemVolumeUnmuted, sink(1, "a", "", {100, 100}), State::Unknown},
      {20, Event::Seen, sink(1, "a", "", {100, 100}), State::Levelling, {50, 50}}}},
    {"a set read back not valid is never the level heard",
     false,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {15,
       Event::SystemVolumeSetRead,
       sink(1, "a", "", {}),
       State::Confirmed,
       {},
       {},
       false,
       false,
       {30, 30}},
      {20, Event::Seen, sink(2, "b", "", {100, 100}), State::Levelling, {50, 50}}}},
    // The sink under the stream read anew: the keeper alone says whether it is the person's.
    {"a reading of the stream's own sink while the keeper levels that very sink is not the "
     "person's: it is levelled all the same",
     false,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::SystemVolumeSets, sink(1, "a", "", {30, 30}), State::Confirmed},
      {20, Event::Seen, sink(1, "a", "", {100, 100}), State::Levelling, {30, 30}},
      {25, Event::StreamSinkRead, sink(1, "a", "", {100, 100}), State::Levelling},
      {40, Event::Seen, sink(1, "a", "", {100, 100}), State::Levelling, {30, 30}}}},
    {"the person turning the stream's own sink down while another output is refused is the level "
     "heard",
     false,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::Seen, sink(2, "b", "", {100, 100}), State::Levelling, {50, 50}},
      {1600, Event::Seen, sink(2, "b", "", {100, 100}), State::Refused, {}, {}, true},
      {1700,
       Event::StreamSinkRead,
       sink(1, "a", "", {20, 20}),
       State::Refused,
       {},
       {},
       false,
       true},
      {1800, Event::Seen, sink(3, "c", "", {100, 100}), State::Levelling, {20, 20}}}},
    {"a reading of the stream's own sink that is not valid is never the level heard",
     false,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::Seen, sink(2, "b", "", {100, 100}), State::Levelling, {50, 50}},
      {20, Event::StreamSinkRead, sink(1, "a", "", {}), State::Levelling},
      {30, Event::Seen, sink(3, "c", "", {100, 100}), State::Levelling, {50, 50}}}},
    // The stream's own volume, the desktop's per-application slider.
    {"the person's 30 % on the stream is kept: the next stream opens at it",
     false,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::StreamOpens, {}, State::Confirmed, {100, 100}},
      {20, Event::StreamRead, stream({100, 100}), State::Confirmed},
      {30, Event::StreamRead, stream({30, 30}), State::Confirmed, {}, {}, false, true},
      {40, Event::StreamRead, stream({30, 30}), State::Confirmed},
      {50, Event::StreamOpens, {}, State::Confirmed, {30, 30}},
      {60, Event::ConnectionMadeAgain, {}, State::Unknown},
      {70, Event::StreamOpens, {}, State::Unknown, {30, 30}}}},
    {"a stream the person raised over 100 % opens the next at 100 %, a balance kept under it",
     false,
     {{10, Event::StreamOpens, {}, State::Unknown, {100, 100}},
      {20, Event::StreamRead, stream({150, 60}), State::Unknown, {}, {}, false, true},
      {30, Event::StreamOpens, {}, State::Unknown, {100, 60}},
      {40, Event::StreamRead, stream({100, 60}), State::Unknown}}},
    {"a stream restore's saved volume is taken with nothing known, at or under 100 % only",
     false,
     {{0, Event::StreamRestoreSaved, stream({150, 150}), State::Unknown},
      {0, Event::StreamRestoreSaved, stream({40, 40}), State::Unknown, {}, {}, false, true},
      {10, Event::StreamOpens, {}, State::Unknown, {40, 40}},
      {20, Event::StreamRead, stream({60, 60}), State::Unknown, {}, {}, false, true},
      {30, Event::StreamRestoreSaved, stream({40, 40}), State::Unknown},
      {40, Event::StreamOpens, {}, State::Unknown, {60, 60}}}},
    // PipeWire reports a stream just made at 0 on every channel, then at what it opened at.
    {"a stream read at 0 as it opens, then at what it opened at, keeps nothing: the next opens "
     "where it did",
     false,
     {{10, Event::StreamOpens, {}, State::Unknown, {100, 100}},
      {20, Event::StreamRead, stream({0, 0}), State::Unknown},
      {25, Event::StreamRead, stream({100, 100}), State::Unknown},
      {320, Event::StreamRead, stream({100, 100}), State::Unknown},
      {330, Event::StreamOpens, {}, State::Unknown, {100, 100}},
      {340, Event::StreamRead, stream({0, 0}), State::Unknown},
      {345, Event::StreamRead, stream({100, 100}), State::Unknown},
      {700, Event::StreamOpens, {}, State::Unknown, {100, 100}}}},
    {"the same with the person's 30 % known: it stands",
     false,
     {{10, Event::StreamOpens, {}, State::Unknown, {100, 100}},
      {20, Event::StreamRead, stream({30, 30}), State::Unknown, {}, {}, false, true},
      {30, Event::StreamOpens, {}, State::Unknown, {30, 30}},
      {40, Event::StreamRead, stream({0, 0}), State::Unknown},
      {45, Event::StreamRead, stream({30, 30}), State::Unknown},
      {340, Event::StreamRead, stream({30, 30}), State::Unknown},
      {400, Event::StreamOpens, {}, State::Unknown, {30, 30}}}},
    {"the person's 0 is kept once it still reads 0 300 ms after it first did, and the next "
     "stream opens at it",
     false,
     {{10, Event::StreamOpens, {}, State::Unknown, {100, 100}},
      {20, Event::StreamRead, stream({100, 100}), State::Unknown},
      {1000, Event::StreamRead, stream({0, 0}), State::Unknown},
      {1200, Event::StreamRead, stream({0, 0}), State::Unknown},
      {1299, Event::StreamRead, stream({0, 0}), State::Unknown},
      {1300, Event::StreamRead, stream({0, 0}), State::Unknown, {}, {}, false, true},
      {1310, Event::StreamRead, stream({0, 0}), State::Unknown},
      {1400, Event::StreamOpens, {}, State::Unknown, {0, 0}},
      {1410, Event::StreamRead, stream({0, 0}), State::Unknown},
      {2000, Event::StreamRead, stream({0, 0}), State::Unknown}}},
    {"a 0 read again at another level waits its whole 300 ms anew",
     false,
     {{10, Event::StreamOpens, {}, State::Unknown, {100, 100}},
      {20, Event::StreamRead, stream({0, 0}), State::Unknown},
      {200, Event::StreamRead, stream({50, 50}), State::Unknown, {}, {}, false, true},
      {330, Event::StreamRead, stream({0, 0}), State::Unknown},
      {600, Event::StreamRead, stream({0, 0}), State::Unknown},
      {630, Event::StreamRead, stream({0, 0}), State::Unknown, {}, {}, false, true},
      {640, Event::StreamOpens, {}, State::Unknown, {0, 0}}}},
    {"one ear at 0 is the person's balance, kept at once",
     false,
     {{10, Event::StreamOpens, {}, State::Unknown, {100, 100}},
      {20, Event::StreamRead, stream({100, 0}), State::Unknown, {}, {}, false, true},
      {30, Event::StreamOpens, {}, State::Unknown, {100, 0}}}},
    {"a 0 the stream playing read goes on waiting once a move leaves it behind, and a new "
     "stream's own 0 waits for itself",
     false,
     {{10, Event::StreamOpens, {}, State::Unknown, {100, 100}},
      {20, Event::StreamRead, stream({0, 0}), State::Unknown},
      {100, Event::StreamRetires, {}, State::Unknown},
      {110, Event::StreamOpens, {}, State::Unknown, {100, 100}},
      {120, Event::StreamRead, stream({0, 0}), State::Unknown},
      {320, Event::StreamReadRetiring, stream({0, 0}), State::Unknown, {}, {}, false, true},
      {330, Event::StreamRead, stream({0, 0}), State::Unknown},
      {340, Event::StreamFollows, {}, State::Unknown, {0, 0}}}},
    {"a stream volume that is not valid is not kept",
     false,
     {{10, Event::StreamOpens, {}, State::Unknown, {100, 100}},
      {20, Event::StreamRead, stream({}), State::Unknown},
      {30, Event::StreamOpens, {}, State::Unknown, {100, 100}}}},
    // A flat-volume server reports the stream's volume absolute: relative to the output, it is
    // the ratio of the two, which an output at 0 cannot give.
    {"the person's 40 % over a flat-volume output held at 100 % is kept as 40 %, each ear's "
     "ratio its own",
     false,
     {{10, Event::StreamOpens, {}, State::Unknown, {100, 100}},
      readOnFlat(20, Event::StreamRead, stream({40, 40}), flat({100, 100}), true),
      {30, Event::StreamOpens, {}, State::Unknown, {40, 40}},
      readOnFlat(40, Event::StreamRead, stream({40, 20}), flat({100, 50})),
      readOnFlat(50, Event::StreamRead, stream({20, 20}), flat({50, 50})),
      {60, Event::StreamOpens, {}, State::Unknown, {40, 40}}}},
    {"a flat-volume output dragged to 0 under the stream is no reading of the stream's own "
     "volume: the person's 40 % stands",
     false,
     {{10, Event::StreamOpens, {}, State::Unknown, {100, 100}},
      readOnFlat(20, Event::StreamRead, stream({40, 40}), flat({100, 100}), true),
      readOnFlat(30, Event::StreamRead, stream({0, 0}), flat({0, 0})),
      readOnFlat(35, Event::StreamRead, stream({0, 0}), flat({0, 0}, true)),
      readOnFlat(40, Event::StreamRead, stream({0, 0}), flat({0, 100})),
      readOnFlat(50, Event::StreamRead, withSteps(stream({0, 0}), 1), withSteps(flat({0, 0}), 1)),
      readOnFlat(60, Event::StreamRead, withSteps(stream({0, 0}), 300),
                 withSteps(flat({0, 0}), 400)),
      {70, Event::StreamOpens, {}, State::Unknown, {40, 40}},
      readOnFlat(80, Event::StreamRead, stream({40, 40}), flat({100, 100}))}},
    {"the first stream's reading over a flat-volume output at 0 is no reading: nothing is kept",
     false,
     {{10, Event::StreamOpens, {}, State::Unknown, {100, 100}},
      readOnFlat(20, Event::StreamRead, stream({0, 0}), flat({0, 0})),
      {30, Event::StreamOpens, {}, State::Unknown, {100, 100}}}},
    // A move: the stream before falls on its output while the next opens on the new one.
    {"the person's change on the stream left behind by a move is kept, and the stream playing "
     "brought to it",
     false,
     {{10, Event::StreamOpens, {}, State::Unknown, {100, 100}},
      {20, Event::StreamRetires, {}, State::Unknown},
      {30, Event::StreamOpens, {}, State::Unknown, {100, 100}},
      {40, Event::StreamReadRetiring, stream({30, 30}), State::Unknown, {}, {}, false, true},
      {50, Event::StreamFollows, {}, State::Unknown, {30, 30}},
      {60, Event::StreamRead, stream({30, 30}), State::Unknown},
      {70, Event::StreamFollows, {}, State::Unknown},
      {80, Event::StreamReadRetiring, stream({30, 30}), State::Unknown},
      {90, Event::StreamOpens, {}, State::Unknown, {30, 30}}}},
    {"a reading of the stream left behind at what it opened at is nothing, whatever the person "
     "made of the stream playing",
     false,
     {{10, Event::StreamOpens, {}, State::Unknown, {100, 100}},
      {20, Event::StreamRetires, {}, State::Unknown},
      {30, Event::StreamOpens, {}, State::Unknown, {100, 100}},
      {40, Event::StreamRead, stream({50, 50}), State::Unknown, {}, {}, false, true},
      {50, Event::StreamReadRetiring, stream({100, 100}), State::Unknown},
      {60, Event::StreamFollows, {}, State::Unknown},
      {70, Event::StreamOpens, {}, State::Unknown, {50, 50}}}},
    {"a stream never ready leaves the one before it the stream left behind",
     false,
     {{10, Event::StreamOpens, {}, State::Unknown, {100, 100}},
      {20, Event::StreamRetires, {}, State::Unknown},
      {30, Event::StreamOpens, {}, State::Unknown, {100, 100}},
      {40, Event::StreamRetiresUnread, {}, State::Unknown},
      {50, Event::StreamReadRetiring, stream({30, 30}), State::Unknown, {}, {}, false, true},
      {60, Event::StreamOpens, {}, State::Unknown, {30, 30}}}},
    {"on a flat-volume output the stream playing is brought to the change as an absolute volume "
     "under the output's own",
     false,
     {{10, Event::StreamOpens, {}, State::Unknown, {100, 100}},
      {20, Event::StreamRetires, {}, State::Unknown},
      {30, Event::StreamOpens, {}, State::Unknown, {100, 100}},
      readOnFlat(40, Event::StreamReadRetiring, stream({15, 15}), flat({50, 50}), true),
      {50,
       Event::StreamFollows,
       {},
       State::Unknown,
       {15, 15},
       {},
       false,
       false,
       {},
       flat({50, 50})},
      readOnFlat(60, Event::StreamRead, stream({15, 15}), flat({50, 50}))}},
    {"the person's raise over 100 % on the stream playing is left as it is",
     false,
     {{10, Event::StreamOpens, {}, State::Unknown, {100, 100}},
      {20, Event::StreamRead, stream({150, 150}), State::Unknown, {}, {}, false, true},
      {30, Event::StreamFollows, {}, State::Unknown}}},
};

// Each channel becomes the nearest whole percent of norm, so a rounded volume 20 units over 50 %
// still reads 50. An empty volume gives an empty list, which matches a step's empty set.
std::vector<long> percentsOf(const pa_cvolume& volume) {
    std::vector<long> percents;
    for (unsigned c = 0; c < volume.channels; ++c) {
        // Dividing in floating point before rounding: kNorm / 4 gives exactly 25, and 20 extra
        // units add about 0.03, which rounds away.
        percents.push_back(std::lround(100.0 * volume.values[c] / PA_VOLUME_NORM));
    }
    return percents;
}

// Plays every sequence in order and checks each step's state, action and taking before the next
// step runs.
TEST(OutputLevelKeeper, SequencesOfWhatTheServerSays) {
    for (const Sequence& sequence : kSequences) {
        SCOPED_TRACE(sequence.name);
        // The record outlives any one keeper, so a keeper made again on it starts from what the
        // last one left there.
        LevelHeard record;
        if (sequence.systemVolumeSet) record.systemVolumeHeld(true);
        // Held in an optional so emplace can destroy the keeper and build a new one in place on
        // the same record.
        std::optional<OutputLevelKeeper> keeper(std::in_place, record);
        // One hour past the clock's zero keeps every step's time clear of a default-constructed
        // time_point.
        const auto start = OutputLevelKeeper::Clock::time_point{} + std::chrono::hours(1);
        for (const Step& step : sequence.steps) {
            SCOPED_TRACE("at " + std::to_string(step.atMs) + " ms");
            const auto at = start + std::chrono::milliseconds(step.atMs);
            // Only Seen fills the action. Every other event leaves it default, so its expected
            // mute and tells must be empty, and so must its set, except for stream opens and
            // follows.
            OutputLevelKeeper::Action action;
            // Stays empty for events that report no taking, so the taken check below runs only
            // when a call answered it.
            std::optional<bool> taken;
            switch (step.event) {
                case Event::Seen:
                    action = keeper->seen(step.output, at);
                    break;
                case Event::Removed:
                    EXPECT_EQ(keeper->removed(step.output.index), step.state == State::Unknown)
                        << "an unplugged output heard is told from another sink going";
                    break;
                case Event::Lost:
                    keeper->lost();
                    break;
                case Event::ToneStarts:
                    keeper->tryAgain();
                    break;
                case Event::ConnectionMadeAgain:
                    // Destroys the old keeper and makes a new one on the same record, as a new
                    // connection would.
                    keeper.emplace(record);
                    break;
                case Event::SystemVolumeSets:
                    // The volume read back is passed as the volume asked, with no mute, so the set
                    // reads back at exactly what was asked.
                    EXPECT_TRUE(keeper->applicationSetRead(step.output, step.output.volume, {}))
                        << "a set read back at what was asked is the level heard";
                    break;
                case Event::SystemVolumeSetFails:
                    // Nothing is called: the refused set reaches neither keeper nor record.
                    break;
                case Event::SystemVolumeSetRead:
                    // The volume asked is passed apart from the output read back, so the keeper
                    // can judge a read-back louder than the set.
                    taken = keeper->applicationSetRead(step.output, cvolume(step.asked), {});
                    break;
                case Event::SystemVolumeUnmuted:
                    // No volume and a mute of false: the unmute alone, given with the output as it
                    // was read afterwards.
                    taken = keeper->applicationSetRead(step.output, {}, false);
                    break;
                case Event::StreamSinkRead:
                    // The keeper's answer here, not the caller's, decides whether the sink reading
                    // counts as the person's.
                    taken = keeper->streamSinkChanged(step.output);
                    break;
                case Event::StreamOpens:
                    // Two channels are asked for, and the volume to open at is compared in
                    // percents with the step's set.
                    EXPECT_EQ(percentsOf(keeper->streamOpens(2)), step.set);
                    break;
                case Event::StreamRead:
                case Event::StreamReadRetiring: {
                    using Change = OutputLevelKeeper::StreamChange;
                    // A missing under becomes a default OutputSeen, a sink that is not
                    // flat-volume. The event picks the stream playing or the one left behind.
                    const Change change =
                        keeper
                            ->streamSeen(step.output.volume, step.under.value_or(OutputSeen{}),
                                         step.event == Event::StreamRead
                                             ? OutputLevelKeeper::Stream::Playing
                                             : OutputLevelKeeper::Stream::Retiring,
                                         at)
                            .change;
                    // Only Persons and FirstKnown count as taken; ReadAgain, or any other change,
                    // does not.
                    taken = change == Change::Persons || change == Change::FirstKnown;
                    break;
                }
                case Event::StreamRestoreSaved:
                    // A saved volume is taken only as the sequences show: with nothing yet known,
                    // and at or under 100 %.
                    taken = keeper->streamRestoreSaved(step.output.volume);
                    break;
                case Event::StreamRetires:
                case Event::StreamRetiresUnread:
                    // true for a stream that had been ready, false for one that never was.
                    keeper->streamRetires(step.event == Event::StreamRetires);
                    break;
                case Event::StreamFollows: {
                    // The volume to bring the playing stream to, or nothing; nothing compares as
                    // an empty list against the step's set.
                    const std::optional<pa_cvolume> set =
                        keeper->streamToFollow(step.under.value_or(OutputSeen{}));
                    EXPECT_EQ(set ? percentsOf(*set) : std::vector<long>{}, step.set);
                    break;
                }
            }
            if (taken) {
                EXPECT_EQ(*taken, step.taken) << "taken as the level heard";
            }
            // confirmed() must give an output exactly when the state is Confirmed, never in
            // Levelling, Refused or Unknown.
            EXPECT_EQ(keeper->state(), step.state);
            EXPECT_EQ(keeper->confirmed() != nullptr, step.state == State::Confirmed);
            // Opens and follows carry their volume in the return value checked inside the switch,
            // so the action's set is not compared for them.
            if (step.event != Event::StreamOpens && step.event != Event::StreamFollows) {
                EXPECT_EQ(action.volume ? percentsOf(*action.volume) : std::vector<long>{},
                          step.set);
            }
            EXPECT_EQ(action.mute, step.mute);
            // The tell text is streamed on failure, so an unexpected message shows in the output.
            EXPECT_EQ(!action.tell.empty(), step.tells) << action.tell;
            // Until confirmed, the keeper looks again by itself: a server that sends no event
            // (the level held) still gets the output confirmed.
            if (step.state == State::Levelling && step.event == Event::Seen) {
                EXPECT_TRUE(action.lookAt.has_value());
            }
        }
    }
}

// The first value known of the stream's own volume is not called the person's change: on
// PipeWire the session manager sets a run's first stream to the volume it saved. A change from
// a known volume is the person's.
TEST(OutputLevelKeeper, TheFirstStreamVolumeKnownIsNotCalledThePersons) {
    using Change = OutputLevelKeeper::StreamChange;
    LevelHeard record;
    OutputLevelKeeper keeper(record);
    // Opens a two-channel stream before any reading, as every stream sequence does.
    keeper.streamOpens(2);
    const auto playing = OutputLevelKeeper::Stream::Playing;
    const auto t = OutputLevelKeeper::Clock::time_point{} + std::chrono::hours(1);
    // No reading has come before, so even a plain 30 % is only the first volume known.
    EXPECT_EQ(keeper.streamSeen(cvolume({30, 30}), OutputSeen{}, playing, t).change,
              Change::FirstKnown);
    const OutputLevelKeeper::StreamReading persons =
        keeper.streamSeen(cvolume({60, 60}), flat({50, 50}), playing, t);
    EXPECT_EQ(persons.change, Change::Persons);
    EXPECT_EQ(percentsOf(persons.volume), (std::vector<long>{120, 120}))
        << "the volume kept is relative to the output";
}

// A reading at 0 on every channel has the stream read again when its wait ends, and says so
// each time it comes before then; at the end of the wait, it is what any other reading would be.
TEST(OutputLevelKeeper, AStreamReadAtZeroIsReadAgainWhenItsWaitEnds) {
    using Change = OutputLevelKeeper::StreamChange;
    LevelHeard record;
    OutputLevelKeeper keeper(record);
    keeper.streamOpens(2);
    const auto playing = OutputLevelKeeper::Stream::Playing;
    const auto t = OutputLevelKeeper::Clock::time_point{} + std::chrono::hours(1);
    // Both 0 ms and 299 ms fall inside the wait. Each asks for a read at the same time, the first
    // reading's time plus kSilentReadAgain, so a later zero does not restart the wait.
    for (const auto after : {std::chrono::milliseconds(0), std::chrono::milliseconds(299)}) {
        const OutputLevelKeeper::StreamReading reading =
            keeper.streamSeen(cvolume({0, 0}), OutputSeen{}, playing, t + after);
        EXPECT_EQ(reading.change, Change::ReadAgain);
        EXPECT_EQ(reading.readAgainAt, t + OutputLevelKeeper::kSilentReadAgain);
    }
    const OutputLevelKeeper::StreamReading held =
        keeper.streamSeen(cvolume({0, 0}), OutputSeen{}, playing, t + std::chrono::seconds(1));
    EXPECT_EQ(held.change, Change::FirstKnown);
    EXPECT_EQ(percentsOf(held.volume), (std::vector<long>{0, 0}));
}

// What the person is told names the output and why; the log says each refusal once.
TEST(OutputLevelKeeper, RefusalSaysWhichOutputAndWhy) {
    LevelHeard record;
    OutputLevelKeeper keeper(record);
    const auto t = OutputLevelKeeper::Clock::time_point{} + std::chrono::hours(1);
    // a confirms at 50 % and 20 %; b, seen at the same time at 100 %, starts levelling.
    keeper.seen(sink(1, "a", "", {50, 20}), t);
    keeper.seen(sink(2, "b", "headphones", {100, 100}), t);
    // Two seconds later b still reads 100 %, and this look refuses it.
    const auto refused =
        keeper.seen(sink(2, "b", "headphones", {100, 100}), t + std::chrono::seconds(2));
    // The text names the sink and its port in brackets, the level it stays at, and each channel of
    // the level heard before.
    EXPECT_EQ(refused.tell,
              "No sound: b (headphones) stays at 100 %, louder than the 50 % / 20 % heard before");
    EXPECT_NE(refused.log, "");
    // A later look at b, still louder at 90 %, logs nothing more for the same refusal.
    EXPECT_EQ(keeper.seen(sink(2, "b", "headphones", {90, 90}), t + std::chrono::seconds(3)).log,
              "");
}

}  // namespace
