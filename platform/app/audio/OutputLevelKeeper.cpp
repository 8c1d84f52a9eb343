#include "platform/app/audio/OutputLevelKeeper.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace platform {

OutputSeen OutputSeen::of(const pa_sink_info& sink, std::uint32_t server) {
    OutputSeen seen;
    seen.server = server;
    seen.index = sink.index;
    seen.name = sink.name != nullptr ? sink.name : "";
    seen.port = sink.active_port != nullptr && sink.active_port->name != nullptr
                    ? sink.active_port->name
                    : "";
    seen.volume = sink.volume;
    seen.map = sink.channel_map;
    seen.mute = sink.mute != 0;
    seen.flat = (sink.flags & PA_SINK_FLAT_VOLUME) != 0;
    seen.latencyUs = std::max(sink.latency, sink.configured_latency);
    return seen;
}

namespace {

bool volumeValid(const pa_cvolume& volume) {
    if (volume.channels == 0 || volume.channels > PA_CHANNELS_MAX) return false;
    return std::all_of(volume.values, volume.values + volume.channels,
                       [](pa_volume_t v) { return PA_VOLUME_IS_VALID(v); });
}

// Whether some channel of volume is over the same channel of bound (by more than a server's
// rounding). Both have the same channels.
bool overOnAChannel(const pa_cvolume& volume, const pa_cvolume& bound) {
    for (unsigned c = 0; c < volume.channels; ++c) {
        if (volume.values[c] > bound.values[c] + OutputLevelKeeper::kTolerance) return true;
    }
    return false;
}

long percentOf(pa_volume_t volume) {
    return std::lround(100.0 * static_cast<double>(volume) / PA_VOLUME_NORM);
}

// "50 %", or "50 % / 20 %" where the channels differ.
std::string percents(const pa_cvolume& volume) {
    const bool even = std::all_of(volume.values, volume.values + volume.channels,
                                  [&](pa_volume_t v) { return v == volume.values[0]; });
    if (even) return fmt::format("{} %", percentOf(volume.values[0]));
    std::string text;
    for (unsigned c = 0; c < volume.channels; ++c) {
        text += fmt::format("{}{} %", c == 0 ? "" : " / ", percentOf(volume.values[c]));
    }
    return text;
}

std::string describe(const OutputSeen& output) {
    return output.port.empty() ? output.name : fmt::format("{} ({})", output.name, output.port);
}

LevelHeard::Output idOf(const OutputSeen& output) {
    return {output.server, output.index, output.name, output.port};
}

}  // namespace

bool OutputLevelKeeper::sameOutput(const OutputSeen& output) const {
    return output.server == output_.server && output.index == output_.index &&
           output.name == output_.name && output.port == output_.port;
}

namespace {

// A volume on the server's scale (cubic in amplitude) of a sound `amplitude` times as loud.
pa_volume_t scaled(pa_volume_t volume, double amplitude) {
    return static_cast<pa_volume_t>(
        std::lround(static_cast<double>(volume) * std::cbrt(amplitude)));
}

// What an ear heard on an output with one channel: the server mixes the tone's two channels into
// it, each at half its amplitude, so a tone in one ear was heard at half the channel's level
// (a tone in both at the whole of it; the quieter of the two is the one kept).
constexpr double kMonoShareOfOneEar = 0.5;

// The level heard on a channel the output heard before did not have.
pa_volume_t levelElsewhere(const pa_cvolume& heard) {
    if (heard.channels == 1) return scaled(heard.values[0], kMonoShareOfOneEar);
    // Never louder than any ear heard.
    return *std::min_element(heard.values, heard.values + heard.channels);
}

pa_volume_t levelAt(const pa_cvolume& heard, const pa_channel_map& heardMap,
                    pa_channel_position_t position) {
    if (heardMap.channels == heard.channels) {
        for (unsigned c = 0; c < heard.channels; ++c) {
            if (heardMap.map[c] == position) return heard.values[c];
        }
    }
    return levelElsewhere(heard);
}

}  // namespace

pa_cvolume OutputLevelKeeper::levelOn(const pa_cvolume& heard, const pa_channel_map& heardMap,
                                      const OutputSeen& output) {
    pa_cvolume target = output.volume;
    if (heard.channels == 0) return target;
    const bool mapped =
        output.map.channels == output.volume.channels && heardMap.channels == heard.channels;
    for (unsigned c = 0; c < target.channels; ++c) {
        if (mapped) {
            target.values[c] = levelAt(heard, heardMap, output.map.map[c]);
        } else {
            target.values[c] =
                output.volume.channels == heard.channels ? heard.values[c] : levelElsewhere(heard);
        }
    }
    return target;
}

pa_cvolume OutputLevelKeeper::targetFor(const LevelHeard::Value& heard, const OutputSeen& output) {
    return levelOn(heard.volume, heard.map, output);
}

// A muted output is judged by its volume all the same: what it is muted at is what an unmute
// plays.
bool OutputLevelKeeper::louder(const LevelHeard::Value& heard, const OutputSeen& output) {
    if (heard.mute && !output.mute) return true;  // nothing was heard: any sound is louder
    return overOnAChannel(output.volume, targetFor(heard, output));
}

bool OutputLevelKeeper::quieter(const LevelHeard::Value& heard, const OutputSeen& output) {
    if (output.mute && !heard.mute) return true;
    const pa_cvolume target = targetFor(heard, output);
    for (unsigned c = 0; c < output.volume.channels; ++c) {
        if (output.volume.values[c] + kTolerance < target.values[c]) return true;
    }
    return false;
}

void OutputLevelKeeper::hear(const OutputSeen& output) {
    record_.hear(output.volume, output.map, output.mute, idOf(output));
}

OutputLevelKeeper::Action OutputLevelKeeper::refuse(const OutputSeen& output,
                                                    const std::string& why) {
    Action action;
    const bool first = state_ != State::Refused || !sameOutput(output);
    state_ = State::Refused;
    output_ = output;
    if (first)
        action.log = fmt::format("{} {}: the tone stays silent there", describe(output), why);
    if (toldAbout_ != describe(output)) {
        toldAbout_ = describe(output);
        action.tell = fmt::format("No sound: {} {}", describe(output), why);
    }
    return action;
}

OutputLevelKeeper::Action OutputLevelKeeper::seen(const OutputSeen& output, Clock::time_point now) {
    if (!volumeValid(output.volume)) {
        // Nothing is known of what it plays at now, the output heard included: the next valid
        // read of it is levelled as a new output's, not taken at whatever it reads.
        record_.forgetOutput(output.index);
        Action action = refuse(output, "reports a volume that is not valid");
        refusedUnread_ = true;
        return action;
    }
    const LevelHeard::Value heard = record_.value();
    if (!heard.known) {
        // The first output of the process: what it plays at is what the listener hears.
        hear(output);
        output_ = output;
        state_ = State::Confirmed;
        return {};
    }
    const bool again = state_ == State::Levelling && sameOutput(output);
    const bool stillRefused = state_ == State::Refused && sameOutput(output) && !refusedUnread_;
    const bool recordOn = heard.on && *heard.on == idOf(output);
    // Confirmed here and named by the record (or by none since a loss); or named by the record
    // as heard elsewhere than by this keeper: by the application's own set read back there, by
    // the person's change where the stream plays, or by the keeper this connection took over
    // from. An output the record names is levelled as a new one instead when it reads louder
    // than recorded while the application's set there is unlooked at (another client raised
    // it after the read-back), or once this keeper has moved on from it to level another (the
    // speaker's port back before the headphones were confirmed, the server having restored a
    // volume of its own there).
    const bool confirmedHere =
        state_ == State::Confirmed && sameOutput(output) && (!heard.on || recordOn);
    const bool leftIt =
        (state_ == State::Levelling || state_ == State::Refused) && !sameOutput(output);
    const bool notAsRecorded = recordOn && (heard.setNotLooked || leftIt) && louder(heard, output);
    // One being levelled here is held as any other, unless the application set it since.
    const bool recordTakes = recordOn && (!again || heard.setNotLooked);
    if (recordOn) record_.looked();
    if ((confirmedHere || recordTakes) && !notAsRecorded) {
        hear(output);  // the user's own change on the output heard
        output_ = output;
        state_ = State::Confirmed;
        return {};
    }
    if (stillRefused && louder(heard, output)) {
        output_ = output;
        return {};  // levelled again at the next tone or change
    }
    if (!again) {
        // Another sink, another port, the first output after a loss, a refused one the user
        // turned down, or one whose volume could not be read: levelled and held before anything
        // plays there.
        state_ = State::Levelling;
        deadline_ = now + kConfirmBound;
        heldFrom_.reset();
        levelLogged_ = false;
        refusedUnread_ = false;
    }
    output_ = output;
    const bool mayRaise = heard.systemVolumeSet;
    if (louder(heard, output)) {
        heldFrom_.reset();
        if (now >= deadline_) {
            return refuse(output,
                          fmt::format("stays at {}, louder than the {} heard before",
                                      percents(output.volume), percents(targetFor(heard, output))));
        }
    } else if (mayRaise && quieter(heard, output)) {
        // A raise asked for has not landed: the hold starts once it has, so that a slow server
        // does not have the quieter level confirmed and the raise land under the tone. One that
        // never lands (another client holds the output lower) leaves it quieter: confirmed so
        // at the bound, never louder than heard.
        heldFrom_.reset();
        if (now >= deadline_) {
            Action quieterAction;
            quieterAction.log = fmt::format(
                "{} stays at {}, under the {} heard before: the tone plays there so",
                describe(output), percents(output.volume), percents(targetFor(heard, output)));
            hear(output);
            state_ = State::Confirmed;
            toldAbout_.clear();
            return quieterAction;
        }
    } else if (!heldFrom_) {
        heldFrom_ = now;
    } else if (now - *heldFrom_ >= kHoldTime) {
        hear(output);
        state_ = State::Confirmed;
        toldAbout_.clear();
        return {};
    }

    Action action;
    const pa_cvolume target = targetFor(heard, output);
    pa_cvolume set = output.volume;
    bool changed = false;
    for (unsigned c = 0; c < set.channels; ++c) {
        const pa_volume_t is = output.volume.values[c];
        if (is > target.values[c] + kTolerance ||
            (mayRaise && is + kTolerance < target.values[c])) {
            set.values[c] = target.values[c];
            changed = true;
        }
    }
    if (changed) action.volume = set;
    if (heard.mute && !output.mute) {
        action.mute = true;
    } else if (mayRaise && output.mute && !heard.mute) {
        action.mute = false;
    }
    if (action.volume || action.mute) {
        action.level = fmt::format("{}{}", percents(target), heard.mute ? ", muted" : "");
    }
    if ((action.volume || action.mute) && !levelLogged_) {
        levelLogged_ = true;
        action.log = fmt::format("{} set at {} as heard before the tone plays on it",
                                 describe(output), action.level);
    }
    action.lookAt = heldFrom_ ? *heldFrom_ + kHoldTime : now + kReadBackPause;
    return action;
}

bool OutputLevelKeeper::removed(std::uint32_t index) {
    record_.forgetOutput(index);
    if (state_ == State::Unknown || output_.index != index) return false;
    const bool heard = state_ == State::Confirmed;
    state_ = State::Unknown;
    return heard;
}

void OutputLevelKeeper::lost() {
    state_ = State::Unknown;
    record_.forgetOutput();
}

bool OutputLevelKeeper::applicationSetRead(const OutputSeen& readBack,
                                           const std::optional<pa_cvolume>& volumeAsked,
                                           std::optional<bool> muteAsked) {
    if (!volumeValid(readBack.volume)) return false;
    auto atMost = [&](const pa_cvolume& bound) {
        return bound.channels == readBack.volume.channels &&
               !overOnAChannel(readBack.volume, bound);
    };
    if (volumeAsked && !atMost(*volumeAsked)) {
        // Another client raised it at once: what the application asked for is what the person
        // wants heard there, and the keeper's next look brings the output back to it.
        if (volumeAsked->channels == readBack.volume.channels) {
            record_.applicationSet(*volumeAsked, readBack.map, readBack.mute, idOf(readBack));
        }
        return false;
    }
    if (muteAsked) {
        if (readBack.mute != *muteAsked) return false;
        // The volume it unmutes is what the last set there left, or the level heard before:
        // another client's raise since is not the application's.
        const LevelHeard::Value heard = record_.value();
        if (!volumeAsked && heard.known) {
            const pa_cvolume level = targetFor(heard, readBack);
            if (!atMost(level)) {
                // Raised after the set's own read-back, and after a look may have confirmed
                // the set there: the level heard is what the person wants there all the same,
                // and the keeper's next look brings the output back to it.
                record_.applicationSet(level, readBack.map, readBack.mute, idOf(readBack));
                return false;
            }
        }
    }
    record_.applicationSet(readBack.volume, readBack.map, readBack.mute, idOf(readBack));
    tryAgain();
    return true;
}

bool OutputLevelKeeper::streamSinkChanged(const OutputSeen& now) {
    if (!volumeValid(now.volume)) return false;
    // The keeper's own output: its look takes the change as the person's once confirmed there,
    // and levels it while it brings it to the level heard or holds it refused.
    if (state_ != State::Unknown && output_.server == now.server && output_.index == now.index &&
        output_.name == now.name) {
        return false;
    }
    hear(now);
    return true;
}

pa_cvolume OutputLevelKeeper::streamLevel(unsigned channels) const {
    pa_cvolume volume{};
    volume.channels =
        static_cast<std::uint8_t>(std::clamp(channels, 1u, unsigned{PA_CHANNELS_MAX}));
    const std::optional<pa_cvolume> heard = record_.value().stream;
    for (unsigned c = 0; c < volume.channels; ++c) {
        // A channel the stream heard before lacks takes its quietest one.
        const pa_volume_t was =
            !heard ? PA_VOLUME_NORM
            : c < heard->channels
                ? heard->values[c]
                : *std::min_element(heard->values, heard->values + heard->channels);
        volume.values[c] = std::min<pa_volume_t>(was, PA_VOLUME_NORM);
    }
    return volume;
}

pa_cvolume OutputLevelKeeper::streamOpens(unsigned channels) {
    streamAsked_ = streamLevel(channels);
    streamSilentSince_.reset();
    return *streamAsked_;
}

void OutputLevelKeeper::streamRetires(bool readable) {
    if (readable) {
        retiringAsked_ = streamAsked_;
        retiringSilentSince_ = streamSilentSince_;
    }
    streamAsked_.reset();
    streamSilentSince_.reset();
}

namespace {

bool sameVolume(const pa_cvolume& a, const pa_cvolume& b) {
    if (a.channels != b.channels) return false;
    for (unsigned c = 0; c < a.channels; ++c) {
        if (a.values[c] > b.values[c] + OutputLevelKeeper::kTolerance ||
            b.values[c] > a.values[c] + OutputLevelKeeper::kTolerance) {
            return false;
        }
    }
    return true;
}

// The sink's volume under each of `channels`: its own channel where the layouts match, else its
// loudest.
pa_volume_t sinkUnder(const OutputSeen& sink, unsigned channels, unsigned c) {
    if (sink.volume.channels == channels) return sink.volume.values[c];
    return *std::max_element(sink.volume.values, sink.volume.values + sink.volume.channels);
}

// The quietest sink volume a ratio is told by: a stream's volume there is a whole number of the
// server's steps, and half a step of it over the sink's volume moves the ratio by no more than
// the tolerance. Under it (at 0 above all, where every stream reads 0 and the ratio is 0/0) the
// server's rounding, not the person, decides what the ratio reads.
constexpr pa_volume_t kQuietestRatioSink = PA_VOLUME_NORM / (2 * OutputLevelKeeper::kTolerance);

// The stream's volume relative to its sink, from what the server reports: as it is, or, on a
// flat-volume sink (whose volume multiplies the stream's), over the sink's. None when it cannot
// be a ratio.
std::optional<pa_cvolume> relativeVolume(const pa_cvolume& reported, const OutputSeen& sink) {
    if (!sink.flat) return reported;
    if (!volumeValid(sink.volume)) return std::nullopt;
    pa_cvolume volume = reported;
    for (unsigned c = 0; c < volume.channels; ++c) {
        const pa_volume_t under = sinkUnder(sink, volume.channels, c);
        if (under < kQuietestRatioSink) return std::nullopt;
        volume.values[c] = static_cast<pa_volume_t>(
            std::min<double>(std::round(static_cast<double>(volume.values[c]) * PA_VOLUME_NORM /
                                        static_cast<double>(under)),
                             PA_VOLUME_MAX));
    }
    return volume;
}

}  // namespace

OutputLevelKeeper::StreamReading OutputLevelKeeper::streamSeen(const pa_cvolume& reported,
                                                               const OutputSeen& sink, Stream which,
                                                               Clock::time_point now) {
    if (!volumeValid(reported)) return {};
    const std::optional<pa_cvolume> volume = relativeVolume(reported, sink);
    std::optional<pa_cvolume>& asked = which == Stream::Playing ? streamAsked_ : retiringAsked_;
    std::optional<Clock::time_point>& silentSince =
        which == Stream::Playing ? streamSilentSince_ : retiringSilentSince_;
    if (!volume || !asked) return {};
    if (sameVolume(*volume, *asked)) {
        silentSince.reset();
        return {};
    }
    if (std::all_of(volume->values, volume->values + volume->channels,
                    [](pa_volume_t v) { return v == PA_VOLUME_MUTED; })) {
        // A new stream on PipeWire reads so before its own volume: a 0 the person meant is still
        // there when read again.
        if (!silentSince) silentSince = now;
        if (now - *silentSince < kSilentReadAgain) {
            StreamReading again;
            again.change = StreamChange::ReadAgain;
            again.readAgainAt = *silentSince + kSilentReadAgain;
            return again;
        }
    } else {
        silentSince.reset();
    }
    StreamReading reading;
    reading.change = record_.value().stream ? StreamChange::Persons : StreamChange::FirstKnown;
    reading.volume = *volume;
    record_.hearStream(*volume);
    asked = volume;
    return reading;
}

std::optional<pa_cvolume> OutputLevelKeeper::streamToFollow(const OutputSeen& sink) {
    if (!streamAsked_ || !record_.value().stream) return std::nullopt;
    // The person's own raise over 100 % on this very stream stays: only what the next stream
    // would open at is compared.
    pa_cvolume asked = *streamAsked_;
    for (unsigned c = 0; c < asked.channels; ++c) {
        asked.values[c] = std::min<pa_volume_t>(asked.values[c], PA_VOLUME_NORM);
    }
    const pa_cvolume level = streamLevel(asked.channels);
    if (sameVolume(asked, level)) return std::nullopt;
    pa_cvolume set = level;
    if (sink.flat) {
        // Absolute there: never over the sink's own volume, which stays as it is.
        if (!volumeValid(sink.volume)) return std::nullopt;
        for (unsigned c = 0; c < set.channels; ++c) {
            set.values[c] = static_cast<pa_volume_t>(
                std::lround(static_cast<double>(level.values[c]) *
                            sinkUnder(sink, set.channels, c) / PA_VOLUME_NORM));
        }
    }
    streamAsked_ = level;
    return set;
}

bool OutputLevelKeeper::streamRestoreSaved(const pa_cvolume& volume) {
    if (record_.value().stream || !volumeValid(volume)) return false;
    if (std::any_of(volume.values, volume.values + volume.channels,
                    [](pa_volume_t v) { return v > PA_VOLUME_NORM; })) {
        return false;
    }
    record_.hearStream(volume);
    return true;
}

void OutputLevelKeeper::tryAgain() {
    // The next look finds it as a new output; the person was told already (toldAbout_).
    if (state_ == State::Refused) state_ = State::Unknown;
}

}  // namespace platform
