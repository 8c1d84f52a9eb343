// Where the tone's stream may play: the stream on X, the keeper's state and its output (the
// default, Y), and an event, to keep, retire, open, look or hear.
#include <gtest/gtest.h>

#include <string>

#include "platform/app/audio/TonePlacement.h"

namespace {
// Its own room: the unit tests are built as one unit, beside tables of the same names.
namespace placement {

using platform::OutputLevelKeeper;
using platform::OutputSeen;
using platform::TonePlacement;
using Answer = TonePlacement::Answer;
using Event = TonePlacement::Event;
using State = OutputLevelKeeper::State;

// Builds a two-channel front-left/front-right sink, so rows differ only in index, name, port,
// level and mute; by default it has an empty port, half of PA_VOLUME_NORM on both channels and no
// mute.
OutputSeen sink(std::uint32_t index, const char* name, const char* port = "",
                pa_volume_t level = PA_VOLUME_NORM / 2, bool mute = false) {
    OutputSeen seen;
    // Every sink gets this same server number, so no row tells sinks apart by server.
    seen.server = 7;
    seen.index = index;
    seen.name = name;
    seen.port = port;
    seen.volume.channels = 2;
    seen.volume.values[0] = seen.volume.values[1] = level;
    seen.map.channels = 2;
    seen.map.map[0] = PA_CHANNEL_POSITION_FRONT_LEFT;
    seen.map.map[1] = PA_CHANNEL_POSITION_FRONT_RIGHT;
    seen.mute = mute;
    return seen;
}

// The variants of kA keep index 0 and name "a" and change one kind of thing each: kAHeadphones the
// port (and the level, to PA_VOLUME_NORM), kAQuieter the level to a quarter of PA_VOLUME_NORM,
// kAMuted only the mute.
const OutputSeen kA = sink(0, "a", "speaker");
const OutputSeen kAHeadphones = sink(0, "a", "headphones", PA_VOLUME_NORM);
const OutputSeen kAQuieter = sink(0, "a", "speaker", PA_VOLUME_NORM / 4);
const OutputSeen kAMuted = sink(0, "a", "speaker", PA_VOLUME_NORM / 2, true);
const OutputSeen kB = sink(1, "b");
// A sink number the server handed to a new sink after "a" went (PipeWire does).
const OutputSeen kReusedNumber = sink(0, "c", "speaker");

// One row: the event, the Situation fields decide() is given (copied one for one below), and the
// Answer expected.
struct Case {
    const char* name;
    Event event;
    // With an output confirmed and no stream, a look ends in Open only when this is true, and in
    // Keep otherwise.
    bool wanted;
    std::optional<OutputSeen> stream;  // X
    State keeper;
    std::optional<OutputSeen> keeperOutput;  // Y
    // Set only in StreamSinkRead rows. Read against stream, it gives Retire for a port change,
    // Hear for a level or mute change, and Keep for no change or for another name under the same
    // index.
    std::optional<OutputSeen> streamSinkNow;
    Answer answer;
};

// Rows are grouped by event. After a look, a stream stays on its sink unless the keeper confirms
// another output, or refuses its own sink, or levels or confirms another port of it; a sink with
// A's index but another name counts as another output.
const Case kCases[] = {
    // A tone starts.
    {"starts with an output confirmed: opens there",
     Event::ToneStarts,
     true,
     {},
     State::Confirmed,
     kA,
     {},
     Answer::Open},
    {"starts while the default is levelled: looks",
     Event::ToneStarts,
     true,
     {},
     State::Levelling,
     kB,
     {},
     Answer::Look},
    {"starts before any look: looks",
     Event::ToneStarts,
     true,
     {},
     State::Unknown,
     {},
     {},
     Answer::Look},
    {"starts with the default refused: looks",
     Event::ToneStarts,
     true,
     {},
     State::Refused,
     kB,
     {},
     Answer::Look},
    // A look ended.
    {"no stream, confirmed, wanted: opens",
     Event::Looked,
     true,
     {},
     State::Confirmed,
     kA,
     {},
     Answer::Open},
    {"no stream, confirmed, at rest: nothing",
     Event::Looked,
     false,
     {},
     State::Confirmed,
     kA,
     {},
     Answer::Keep},
    {"no stream, levelling: waits for the keeper",
     Event::Looked,
     true,
     {},
     State::Levelling,
     kB,
     {},
     Answer::Keep},
    {"on A, A confirmed: stays", Event::Looked, true, kA, State::Confirmed, kA, {}, Answer::Keep},
    {"on A, B confirmed: retires (and opens on B)",
     Event::Looked,
     true,
     kA,
     State::Confirmed,
     kB,
     {},
     Answer::Retire},
    {"on A, B levelled: stays where it is heard",
     Event::Looked,
     true,
     kA,
     State::Levelling,
     kB,
     {},
     Answer::Keep},
    {"on A, B refused: stays where it is heard",
     Event::Looked,
     true,
     kA,
     State::Refused,
     kB,
     {},
     Answer::Keep},
    {"on A, A refused: retires, nothing plays where the person is told there is no sound",
     Event::Looked,
     true,
     kA,
     State::Refused,
     kA,
     {},
     Answer::Retire},
    {"on A, A levelled again (same port): stays while it comes down",
     Event::Looked,
     true,
     kA,
     State::Levelling,
     kA,
     {},
     Answer::Keep},
    {"on A, nothing known (lost): stays until told",
     Event::Looked,
     true,
     kA,
     State::Unknown,
     {},
     {},
     Answer::Keep},
    {"on A's speaker, A's headphones levelled: retires",
     Event::Looked,
     true,
     kA,
     State::Levelling,
     kAHeadphones,
     {},
     Answer::Retire},
    {"on A's speaker, A's headphones confirmed: retires (and opens there)",
     Event::Looked,
     true,
     kA,
     State::Confirmed,
     kAHeadphones,
     {},
     Answer::Retire},
    {"on A, a new sink under A's number confirmed: retires",
     Event::Looked,
     true,
     kA,
     State::Confirmed,
     kReusedNumber,
     {},
     Answer::Retire},
    // The stream's own sink read anew.
    {"A's port changes while B is refused: retires", Event::StreamSinkRead, true, kA,
     State::Refused, kB, kAHeadphones, Answer::Retire},
    {"A's port changes while B is levelled: retires", Event::StreamSinkRead, true, kA,
     State::Levelling, kB, kAHeadphones, Answer::Retire},
    {"A's port changes while A is confirmed: retires at once", Event::StreamSinkRead, true, kA,
     State::Confirmed, kA, kAHeadphones, Answer::Retire},
    {"A turned down by the person while B is refused: heard", Event::StreamSinkRead, true, kA,
     State::Refused, kB, kAQuieter, Answer::Hear},
    {"A muted by the person while B is held: heard", Event::StreamSinkRead, true, kA,
     State::Levelling, kB, kAMuted, Answer::Hear},
    {"A turned down while A is confirmed: the keeper judges it (its look hears it)",
     Event::StreamSinkRead, true, kA, State::Confirmed, kA, kAQuieter, Answer::Hear},
    {"A turned down while the keeper levels A itself: the keeper judges it (not the person's)",
     Event::StreamSinkRead, true, kA, State::Levelling, kA, kAQuieter, Answer::Hear},
    {"A read unchanged: stays", Event::StreamSinkRead, true, kA, State::Refused, kB, kA,
     Answer::Keep},
    {"another sink under A's number: not the stream's", Event::StreamSinkRead, true, kA,
     State::Refused, kB, kReusedNumber, Answer::Keep},
    {"no stream any more: nothing",
     Event::StreamSinkRead,
     true,
     {},
     State::Refused,
     kB,
     kAHeadphones,
     Answer::Keep},
};

// Each row gets a fresh Situation, so no row's fields carry into the next. EXPECT_EQ lets the
// remaining rows run after one fails.
TEST(TonePlacement, WhereTheStreamMayPlay) {
    for (const Case& c : kCases) {
        // All rows share one test, so this names the row behind any failure.
        SCOPED_TRACE(c.name);
        TonePlacement::Situation at;
        at.wanted = c.wanted;
        at.stream = c.stream;
        at.keeper = c.keeper;
        at.keeperOutput = c.keeperOutput;
        at.streamSinkNow = c.streamSinkNow;
        EXPECT_EQ(TonePlacement::decide(c.event, at), c.answer);
    }
}

}  // namespace placement
}  // namespace
