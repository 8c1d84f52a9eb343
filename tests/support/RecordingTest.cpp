// What the output tests count as a dropout of the tone's own: a silence of the tone while a pilot
// (another program's stream beside it, on the same server) plays through it. Where the pilot falls
// silent too at the same moment, the server missed its periods: also where each stream ran dry at
// its own frame, where the tone rounds to zero for a few frames next to them, or where the server
// played the pilot alone for a period between two it missed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/PrivatePulseServer.h"
#include "tests/support/ScratchDirectory.h"

namespace {

constexpr size_t kFrames = 4410;
constexpr size_t kGapAt = 2000;

struct Case {
    const char* name;
    size_t toneSilent;  // frames of the tone's silence from kGapAt
    // The pilot's silences, in frames from kGapAt: [first, end).
    std::vector<std::pair<long, long>> besideSilent;
    size_t own;  // dropouts of the tone's own
};

TEST(Recording, ADropoutOfItsOwnIsOneThePilotPlaysThrough) {
    const Case cases[] = {
        {"the tone alone falls silent", 442, {}, 1},
        {"the whole sink falls silent", 442, {{0, 442}}, 0},
        // The tone rounds to zero for 3 frames before the sink's silence, or after it.
        {"the tone is silent a little before the sink", 442, {{3, 442}}, 0},
        {"the tone is silent a little after the sink", 442, {{0, 437}}, 0},
        // Each stream's buffer ran dry at its own frame while the server was late.
        {"the pilot is silent in the middle of the tone's silence only", 442, {{100, 200}}, 0},
        {"the pilot is silent at one end of the tone's silence only", 442, {{0, 200}}, 0},
        {"the pilot falls silent just after the tone's silence", 442, {{446, 600}}, 0},
        // The pilot played through the tone's silence: silent only well before and after it.
        {"the pilot is silent only apart from the tone's silence",
         442,
         {{-200, -20}, {470, 600}},
         1},
        // A loaded server misses a period for both, plays one for the other stream alone, and
        // misses another for both.
        {"the pilot plays alone between two silences of the sink",
         1380,
         {{0, 438}, {943, 1380}},
         0},
        {"the tone's silence is too short to count", 40, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchDirectory dir;
        const std::string path = dir.sub("monitor.raw");
        {
            std::ofstream out(path, std::ios::binary);
            for (size_t i = 0; i < kFrames; ++i) {
                const bool toneSilent = i >= kGapAt && i < kGapAt + c.toneSilent;
                bool besideSilent = false;
                const long at = static_cast<long>(i) - static_cast<long>(kGapAt);
                for (auto [first, end] : c.besideSilent)
                    besideSilent = besideSilent || (at >= first && at < end);
                // A tone that never rounds to zero by itself, and a sine beside it that never
                // does either (it is offset by half a sample).
                const auto tone = static_cast<std::int16_t>(toneSilent ? 0 : 1000);
                const auto beside = static_cast<std::int16_t>(
                    besideSilent
                        ? 0
                        : std::lround(3000 * std::sin(2 * std::numbers::pi * 300 * i / 44100.0)) |
                              1);
                out.write(reinterpret_cast<const char*>(&tone), sizeof tone);
                out.write(reinterpret_cast<const char*>(&beside), sizeof beside);
            }
        }
        testsupport::Recording recording(path);
        ASSERT_EQ(recording.update(), kFrames);
        EXPECT_EQ(recording.dropoutsOfItsOwn(0, 1, 0, kFrames), c.own);
        EXPECT_EQ(recording.dropouts(0, 0, kFrames), c.toneSilent > 44 ? 1u : 0u);
    }
}

}  // namespace
