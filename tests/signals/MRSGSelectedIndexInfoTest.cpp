/*
 * Tests the per-ear band selection. Each ear has bands 1 to 9 at a default of 40. Recording a
 * slider movement stores the level, marks the band selected and makes it that ear's last
 * selection. The signal generator gets the loudest selected band; a tie between ears goes to the
 * left, and a tie within an ear goes to the lowest band. Further checks cover reset, ignoring
 * out-of-range band numbers, conversion into the eighteen service levels, and the shared
 * instances.
 */
#include <gtest/gtest.h>

#include <vector>

#include "signals/MRIndex134DbrSave.h"
#include "signals/MRSGSelectedIndexInfo.h"
#include "signals/MRSelectedDbrLevels.h"

namespace {

// The expected pick. Its field order differs from Record's, so each table entry must be read by
// its own struct.
struct Pick {
    bool isLeft;
    int dBr;
    int band;
};

// One recordSliderMovement call, with fields in the order of that call's arguments.
struct Record {
    int band;
    int dBr;
    bool isLeft;
};

struct SignalGenCase {
    const char* name;
    std::vector<Record> records;
    Pick expected;
};

TEST(MRSGSelectedIndexInfo, LoudestSelectedBandWithTies) {
    // In "unselected 40s never count", only band 4 at 20 is selected, so it wins over the
    // unselected bands at 40. In the last case, band 6 is recorded again at 10, which replaces 80,
    // so band 2 at 11 wins.
    const SignalGenCase cases[] = {
        {"nothing selected", {}, {false, 0, 0}},
        {"left only, lowest band wins", {{3, 50, true}, {5, 50, true}}, {true, 50, 3}},
        {"right only", {{7, 62, false}, {2, 30, false}}, {false, 62, 7}},
        {"tie between ears goes left", {{2, 50, true}, {7, 50, false}}, {true, 50, 2}},
        {"right strictly louder", {{2, 49, true}, {7, 50, false}}, {false, 50, 7}},
        {"left louder", {{9, 70, true}, {1, 69, false}}, {true, 70, 9}},
        {"unselected 40s never count", {{4, 20, true}}, {true, 20, 4}},
        {"later quieter record of same band",
         {{6, 80, false}, {6, 10, false}, {2, 11, false}},
         {false, 11, 2}},
    };
    for (const auto& c : cases) {
        MRSGSelectedIndexInfo info;
        for (const auto& r : c.records) info.recordSliderMovement(r.band, r.dBr, r.isLeft);
        const auto pick = info.getValuesForSignalGen();
        EXPECT_EQ(pick.isLeft, c.expected.isLeft) << c.name;
        EXPECT_EQ(pick.dBr, c.expected.dBr) << c.name;
        EXPECT_EQ(pick.indexNumber, c.expected.band) << c.name;
    }
}

TEST(MRSGSelectedIndexInfo, RecordingSelectsAndResetRestoresCreationState) {
    MRSGSelectedIndexInfo info;
    EXPECT_FALSE(info.isAnyIndexSet());
    EXPECT_EQ(info.getIndexDbr(true, 5), 40);

    info.recordSliderMovement(7, 62, false);
    info.recordSliderMovement(2, 30, false);
    // The last selection is the band recorded most recently, 2, not the loudest one. The left
    // ear's answer of 0 means nothing was recorded for it.
    EXPECT_EQ(info.lastSelectedRight(), 2);
    EXPECT_EQ(info.lastSelectedLeft(), 0);
    EXPECT_TRUE(info.isIndexSelected(false, 7));
    EXPECT_EQ(info.getIndexDbr(false, 7), 62);
    EXPECT_FALSE(info.isIndexSelected(true, 7));
    EXPECT_EQ(info.getIndexDbr(true, 7), 40);
    EXPECT_TRUE(info.isAnyIndexSet());

    info.resetCurrentData();
    EXPECT_FALSE(info.isAnyIndexSet());
    EXPECT_EQ(info.getIndexDbr(false, 7), 40);
    EXPECT_EQ(info.getLastSelectedIndex(false), 0);
}

TEST(MRSGSelectedIndexInfo, NumbersOutsideOneToNineAreIgnored) {
    MRSGSelectedIndexInfo info;
    for (int n : {0, 10, -1}) {
        info.recordSliderMovement(n, 70, true);
        // An out-of-range band reads as 0, not the default 40.
        EXPECT_EQ(info.getIndexDbr(true, n), 0);
        EXPECT_FALSE(info.isIndexSelected(true, n));
    }
    EXPECT_FALSE(info.isAnyIndexSet());
    EXPECT_EQ(info.lastSelectedLeft(), 0);
    // The unchecked setter stores anything.
    info.setLastSelectedIndex(true, 12);
    EXPECT_EQ(info.getLastSelectedIndex(true), 12);
}

TEST(MRSGSelectedIndexInfo, LevelsForTheServiceCarryAllEighteenBands) {
    MRSGSelectedIndexInfo info;
    info.recordSliderMovement(1, 61, true);
    info.recordSliderMovement(9, 72, true);
    info.recordSliderMovement(5, 33, false);
    // Converts the selection into left and right levels for bands 1 to 9. Bands never recorded
    // carry 40, as right band 1 shows.
    const MRDbrLevels levels = selectedDbrLevels(info);
    for (int n = 1; n <= 9; ++n) {
        EXPECT_EQ(levels.left.level(n), info.getIndexDbr(true, n)) << n;
        EXPECT_EQ(levels.right.level(n), info.getIndexDbr(false, n)) << n;
    }
    EXPECT_EQ(levels.left.index9, 72);
    EXPECT_EQ(levels.right.index5, 33);
    EXPECT_EQ(levels.right.index1, 40);
}

TEST(MRSGSelectedIndexInfo, SharedInstancesAreCreatedOnce) {
    EXPECT_EQ(&MRSGSelectedIndexInfo::sharedInstance(), &MRSGSelectedIndexInfo::sharedInstance());
    EXPECT_EQ(MRIndex134DbrSave::sharedInstance().dBr, 40);
    // The shared instance keeps this 55 for the rest of the test process.
    MRIndex134DbrSave::sharedInstance().dBr = 55;
    EXPECT_EQ(MRIndex134DbrSave::sharedInstance().dBr, 55);
}

}  // namespace
