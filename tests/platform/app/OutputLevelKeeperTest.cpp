// The keepers of the level heard, fed the sequences of what a server says that a person meets: a
// headphone plugged in (a new port on the same sink), a balance between the ears, a server
// restoring a saved volume right after our own levelling, a quieter output, an output that will
// not come down, a restarted server, an output unplugged; and the two keepers of one process (the
// tone output's and the system volume's) taking over from each other on one record.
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

pa_volume_t volumeOf(long percent) {
    return static_cast<pa_volume_t>(PA_VOLUME_NORM * percent / 100);
}

// A sink with one channel a percent given, front left and right (or mono).
OutputSeen sink(std::uint32_t index, const char* name, const char* port, std::vector<long> percents,
                bool mute = false) {
    OutputSeen seen;
    seen.index = index;
    seen.name = name;
    seen.port = port;
    seen.mute = mute;
    seen.volume.channels = static_cast<std::uint8_t>(percents.size());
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

// A server's rounding of a volume it was given: a little more on every channel.
OutputSeen rounded(OutputSeen seen) {
    for (unsigned c = 0; c < seen.volume.channels; ++c) seen.volume.values[c] += 20;
    return seen;
}

// The same sink as a server started again shows it.
OutputSeen restarted(OutputSeen seen) {
    seen.server += 1;
    return seen;
}

// What the tone output's keeper is told, and what the system volume's (on another connection,
// the same record) is told: it looks while no tone output exists and stands aside while one does.
enum class Event {
    Seen,
    Removed,
    Lost,
    ToneStarts,
    ToneOutputComes,  // a new tone output, with a keeper of its own
    SystemVolumeSees,
    SystemVolumeLoses,
    SystemVolumeStandsAside,
    SystemVolumeSets,  // the application sets the system volume on the output given
};

struct Step {
    int atMs;
    Event event;
    OutputSeen output;              // what a look found; for Removed, the sink that went
    State state;                    // the keeper's state afterwards
    std::vector<long> set = {};     // the volume it asks for, per channel; empty: none
    std::optional<bool> mute = {};  // the mute it asks for
    bool tells = false;             // it has the person told why nothing sounds
};

struct Sequence {
    const char* name;
    bool systemVolumeSet;
    std::vector<Step> steps;
};

const OutputSeen kSpeakers = sink(0, "laptop", "analog-output-speaker", {50, 50});
const OutputSeen kHeadphones = sink(0, "laptop", "analog-output-headphones", {100, 100});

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
    {"the system volume goes on from the balance the tone's keeper heard last",
     true,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::SystemVolumeStandsAside, {}, State::Unknown},
      {500, Event::Seen, sink(1, "a", "", {50, 20}), State::Confirmed},
      // The tone output goes; the user's balance on the output it confirmed is the one heard.
      {900, Event::SystemVolumeSees, sink(1, "a", "", {50, 20}), State::Confirmed},
      {1000, Event::SystemVolumeSees, sink(2, "b", "", {100, 100}), State::Levelling, {50, 20}},
      {1020, Event::SystemVolumeSees, sink(2, "b", "", {50, 20}), State::Levelling},
      {1320, Event::SystemVolumeSees, sink(2, "b", "", {50, 20}), State::Confirmed}}},
    {"the system volume, back from standing aside, takes the user's change on the output the "
     "tone's keeper confirmed",
     false,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::SystemVolumeStandsAside, {}, State::Unknown},
      {20, Event::Seen, sink(2, "b", "", {100, 100}), State::Levelling, {50, 50}},
      {40, Event::Seen, sink(2, "b", "", {50, 50}), State::Levelling},
      {340, Event::Seen, sink(2, "b", "", {50, 50}), State::Confirmed},
      {900, Event::SystemVolumeSees, sink(2, "b", "", {80, 80}), State::Confirmed},
      {1000, Event::SystemVolumeSees, sink(3, "c", "", {100, 100}), State::Levelling, {80, 80}}}},
    {"a tone output that comes goes on from the system volume's level, not its output's own",
     true,
     {{0, Event::SystemVolumeSees, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::SystemVolumeSees, sink(2, "b", "", {100, 100}), State::Levelling, {50, 50}},
      // The tone output comes before the output is confirmed, a saved volume restored on it.
      {20, Event::ToneOutputComes, {}, State::Unknown},
      {21, Event::SystemVolumeStandsAside, {}, State::Unknown},
      {30, Event::Seen, sink(2, "b", "", {100, 100}), State::Levelling, {50, 50}},
      {50, Event::Seen, sink(2, "b", "", {50, 50}), State::Levelling},
      {350, Event::Seen, sink(2, "b", "", {50, 50}), State::Confirmed}}},
    {"a tone output that comes on the output the system volume confirmed plays there at once",
     false,
     {{0, Event::SystemVolumeSees, sink(1, "a", "", {50, 20}), State::Confirmed},
      {10, Event::ToneOutputComes, {}, State::Unknown},
      {20, Event::Seen, sink(1, "a", "", {50, 20}), State::Confirmed}}},
    {"an output a keeper confirmed that the other has moved on from is levelled again",
     false,
     {{0, Event::SystemVolumeSees, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {20, Event::Seen, sink(2, "b", "", {100, 100}), State::Levelling, {50, 50}},
      {40, Event::Seen, sink(2, "b", "", {50, 50}), State::Levelling},
      {340, Event::Seen, sink(2, "b", "", {50, 50}), State::Confirmed},
      {400, Event::Seen, sink(2, "b", "", {30, 30}), State::Confirmed},
      // The system volume, never told to stand aside, still holds the first output confirmed.
      {900, Event::SystemVolumeSees, sink(1, "a", "", {50, 50}), State::Levelling, {30, 30}}}},
    {"the application's own setting on an output being levelled is the level heard",
     true,
     {{0, Event::Seen, sink(1, "a", "", {50, 50}), State::Confirmed},
      {10, Event::Seen, sink(2, "b", "", {100, 100}), State::Levelling, {50, 50}},
      {20, Event::Seen, sink(2, "b", "", {50, 50}), State::Levelling},
      {30, Event::SystemVolumeSets, sink(2, "b", "", {30, 30}), State::Levelling},
      {40, Event::Seen, sink(2, "b", "", {30, 30}), State::Confirmed},
      {900, Event::SystemVolumeSees, sink(3, "c", "", {100, 100}), State::Levelling, {30, 30}}}},
    {"a tone output that comes on a restarted server, before the system volume has seen it go, "
     "levels the sink under the number the record names again",
     false,
     {{0, Event::SystemVolumeSees, sink(0, "a", "", {50, 50}), State::Confirmed},
      {10, Event::ToneOutputComes, {}, State::Unknown},
      {20, Event::Seen, restarted(sink(0, "a", "", {100, 100})), State::Levelling, {50, 50}}}},
    {"a restarted server's sink under the number the other keeper confirmed is levelled again",
     false,
     {{0, Event::Seen, sink(0, "a", "", {50, 50}), State::Confirmed},
      {10, Event::SystemVolumeLoses, {}, State::Unknown},
      {900, Event::SystemVolumeSees, sink(0, "a", "", {100, 100}), State::Levelling, {50, 50}}}},
};

TEST(OutputLevelKeeper, SequencesOfWhatTheServerSays) {
    for (const Sequence& sequence : kSequences) {
        SCOPED_TRACE(sequence.name);
        LevelHeard record;
        if (sequence.systemVolumeSet) record.systemVolumeHeld(true);
        std::optional<OutputLevelKeeper> tone(std::in_place, record);
        OutputLevelKeeper systemVolume(record);
        const auto start = OutputLevelKeeper::Clock::time_point{} + std::chrono::hours(1);
        for (const Step& step : sequence.steps) {
            SCOPED_TRACE("at " + std::to_string(step.atMs) + " ms");
            const auto at = start + std::chrono::milliseconds(step.atMs);
            OutputLevelKeeper* keeper = &*tone;
            OutputLevelKeeper::Action action;
            switch (step.event) {
                case Event::Seen:
                    action = tone->seen(step.output, at);
                    break;
                case Event::Removed:
                    EXPECT_EQ(tone->removed(step.output.index), step.state == State::Unknown)
                        << "an unplugged output heard is told from another sink going";
                    break;
                case Event::Lost:
                    tone->lost();
                    break;
                case Event::ToneStarts:
                    tone->tryAgain();
                    break;
                case Event::ToneOutputComes:
                    tone.emplace(record);
                    break;
                case Event::SystemVolumeSees:
                    keeper = &systemVolume;
                    action = systemVolume.seen(step.output, at);
                    break;
                case Event::SystemVolumeLoses:
                    keeper = &systemVolume;
                    systemVolume.lost();
                    break;
                case Event::SystemVolumeStandsAside:
                    keeper = &systemVolume;
                    systemVolume.standAside();
                    break;
                case Event::SystemVolumeSets:
                    record.hear(step.output.volume, step.output.map, step.output.mute,
                                {step.output.server, step.output.index, step.output.name,
                                 step.output.port});
                    break;
            }
            EXPECT_EQ(keeper->state(), step.state);
            EXPECT_EQ(keeper->confirmed() != nullptr, step.state == State::Confirmed);
            std::vector<long> set;
            if (action.volume) {
                for (unsigned c = 0; c < action.volume->channels; ++c) {
                    set.push_back(std::lround(100.0 * action.volume->values[c] / PA_VOLUME_NORM));
                }
            }
            EXPECT_EQ(set, step.set);
            EXPECT_EQ(action.mute, step.mute);
            EXPECT_EQ(!action.tell.empty(), step.tells) << action.tell;
            // Until confirmed, the keeper looks again by itself: a server that sends no event
            // (the level held) still gets the output confirmed.
            if (step.state == State::Levelling &&
                (step.event == Event::Seen || step.event == Event::SystemVolumeSees)) {
                EXPECT_TRUE(action.lookAt.has_value());
            }
        }
    }
}

// What the person is told names the output and why; the log says each refusal once.
TEST(OutputLevelKeeper, RefusalSaysWhichOutputAndWhy) {
    LevelHeard record;
    OutputLevelKeeper keeper(record);
    const auto t = OutputLevelKeeper::Clock::time_point{} + std::chrono::hours(1);
    keeper.seen(sink(1, "a", "", {50, 20}), t);
    keeper.seen(sink(2, "b", "headphones", {100, 100}), t);
    const auto refused =
        keeper.seen(sink(2, "b", "headphones", {100, 100}), t + std::chrono::seconds(2));
    EXPECT_EQ(refused.tell,
              "No sound: b (headphones) stays at 100 %, louder than the 50 % / 20 % heard before");
    EXPECT_NE(refused.log, "");
    EXPECT_EQ(keeper.seen(sink(2, "b", "headphones", {90, 90}), t + std::chrono::seconds(3)).log,
              "");
}

}  // namespace
