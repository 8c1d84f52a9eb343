#include "platform/app/audio/TonePlacement.h"

#include <algorithm>

namespace platform {

namespace {

bool sameLevel(const OutputSeen& a, const OutputSeen& b) {
    return a.mute == b.mute && a.volume.channels == b.volume.channels &&
           std::equal(a.volume.values, a.volume.values + a.volume.channels, b.volume.values);
}

}  // namespace

bool TonePlacement::sameSink(const OutputSeen& a, const OutputSeen& b) {
    return a.server == b.server && a.index == b.index && a.name == b.name;
}

TonePlacement::Answer TonePlacement::decide(Event event, const Situation& at) {
    using State = OutputLevelKeeper::State;
    const bool confirmed = at.keeper == State::Confirmed && at.keeperOutput.has_value();
    if (event == Event::StreamSinkRead) {
        if (!at.stream || !at.streamSinkNow || !sameSink(*at.stream, *at.streamSinkNow)) {
            return Answer::Keep;  // a reading of another sink, or of a stream gone since
        }
        // Another port: the server restored that port's volume under the stream.
        if (at.streamSinkNow->port != at.stream->port) return Answer::Retire;
        return sameLevel(*at.stream, *at.streamSinkNow) ? Answer::Keep : Answer::Hear;
    }

    if (event == Event::ToneStarts && !at.stream) return confirmed ? Answer::Open : Answer::Look;
    if (!at.stream) return confirmed && at.wanted ? Answer::Open : Answer::Keep;
    if (!at.keeperOutput || at.keeper == State::Unknown) return Answer::Keep;
    if (confirmed) {
        const bool there =
            sameSink(*at.keeperOutput, *at.stream) && at.keeperOutput->port == at.stream->port;
        return there ? Answer::Keep : Answer::Retire;
    }
    // Levelling or held: the stream stays where it is heard, unless that very sink turned into
    // the new output (another port). Refused there: nothing plays on it.
    const bool sink = sameSink(*at.keeperOutput, *at.stream);
    const bool portChanged = sink && at.keeperOutput->port != at.stream->port;
    const bool refusedThere = sink && !portChanged && at.keeper == State::Refused;
    return portChanged || refusedThere ? Answer::Retire : Answer::Keep;
}

}  // namespace platform
