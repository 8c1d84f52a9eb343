#pragma once
// Where the tone's stream may play, decided from what the keeper of the level heard says
// (OutputLevelKeeper.h) and what the server says of the sink the stream plays on: the one place
// the tone output's rules about its stream live, tested by a table of cases. No call into
// libpulse: the output engine (AudioEngine_libpulse.cpp) asks it and carries out its answer.
//
// - The tone plays only on an output confirmed at the level heard. Once the keeper confirms
//   another output, the stream there is retired (it falls from the soonest frame a write can
//   reach) and a new one opens on the confirmed output.
// - While the keeper levels, holds or refuses a new default, the stream stays where it is heard,
//   and its own sink is watched as well: another port there (headphones plugged into its jack:
//   the server restores that port's own volume) retires the stream at once, since what it plays
//   there is no longer at the level heard; a new volume or mute on the same port is the keeper's
//   to judge (the person's own change, the desktop's slider, unless the keeper's look is on
//   that very sink), never this class's.
// - An output the keeper refuses plays nothing: a stream on it (the same sink and port) retires,
//   as the person is told there is no sound.
// - Without a stream, one opens once an output is confirmed and the output is wanted; a tone
//   that starts with none confirmed has the server looked at.
//
// Thread: a plain function of its arguments; any thread.
#include <optional>

#include "platform/app/audio/OutputLevelKeeper.h"

namespace platform {

class TonePlacement {
public:
    enum class Event {
        ToneStarts,      // the output opens for a tone (with the server there)
        Looked,          // a look at the default sink ended, and the keeper answered
        StreamSinkRead,  // the sink the stream plays on was read anew
    };
    enum class Answer {
        Keep,    // the stream stays as it is (or none opens yet)
        Retire,  // the stream falls and goes; a new one opens once an output is confirmed
        Open,    // a stream opens on the output confirmed
        Look,    // nothing is known yet: look at the server
        Hear,    // the stream stays; its sink read at another level goes to the keeper
    };

    struct Situation {
        bool wanted = false;  // the output is open (a tone sounds or is asked for)
        // The output the stream was opened on (X), while a stream exists.
        std::optional<OutputSeen> stream;
        // The keeper's state and its output (the default sink, Y, as last seen).
        OutputLevelKeeper::State keeper = OutputLevelKeeper::State::Unknown;
        std::optional<OutputSeen> keeperOutput;
        // For StreamSinkRead: the stream's sink as read now.
        std::optional<OutputSeen> streamSinkNow;
    };

    static Answer decide(Event event, const Situation& situation);

    // The same sink (a number on the same server, under the same name), whatever its port.
    static bool sameSink(const OutputSeen& a, const OutputSeen& b);
};

}  // namespace platform
