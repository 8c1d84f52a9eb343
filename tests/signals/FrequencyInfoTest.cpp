/*
 * Checks the text labels of two frequency tables: the nine-band table's range strings and the
 * 134-entry single-frequency table, whose labels must follow a 24-steps-per-octave series with
 * number 20 at 440 Hz. Numbers outside each table give all-zero labels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "signals/MRIndex134FrequencyInfo.h"
#include "signals/MRIndex9FrequencyInfo.h"

namespace {

TEST(FrequencyInfo, BandRangesAndSignalType) {
    EXPECT_EQ(MRIndex9FrequencyInfo::signalType(), "E");
    EXPECT_EQ(MRIndex9FrequencyInfo::getRange(1), "00233 ~ 00415 Hz");
    EXPECT_EQ(MRIndex9FrequencyInfo::getRange(9), "07459 ~ 12912 Hz");
    for (int n : {0, 10, -1}) EXPECT_EQ(MRIndex9FrequencyInfo::getRange(n), "00000 ~ 00000 Hz");
    // Sixteen characters means both bounds are padded to five digits, as in "00233 ~ 00415 Hz".
    for (int n = 1; n <= 9; ++n) EXPECT_EQ(MRIndex9FrequencyInfo::getRange(n).size(), 16u);
}

TEST(FrequencyInfo, SingleFrequencyLabels) {
    EXPECT_EQ(MRIndex134FrequencyInfo::signalType(), "A");
    EXPECT_EQ(MRIndex134FrequencyInfo::frequency(1), "00254 Hz");
    EXPECT_EQ(MRIndex134FrequencyInfo::frequency(20), "00440 Hz");
    EXPECT_EQ(MRIndex134FrequencyInfo::frequency(69), "01812 Hz");
    EXPECT_EQ(MRIndex134FrequencyInfo::frequency(134), "11840 Hz");
    for (int n : {0, 135, -1}) EXPECT_EQ(MRIndex134FrequencyInfo::frequency(n), "00000 Hz");
}

TEST(FrequencyInfo, EveryLabelIsWithinOneHertzOfItsSeriesValue) {
    // Number 82 used to read 02267 while its tone is 2637 Hz; every label now names its tone.
    EXPECT_EQ(MRIndex134FrequencyInfo::frequency(82), "02637 Hz");
    for (int n = 1; n <= 134; ++n) {
        const std::string label = MRIndex134FrequencyInfo::frequency(n);
        ASSERT_EQ(label.size(), 8u);
        // The first five characters are the zero-padded value, so atof reads "02637" as 2637.
        const double shown = std::atof(label.substr(0, 5).c_str());
        // For example, n = 82 gives 440 · 2^(62/24) ≈ 2637 Hz, and n = 134 gives 440 · 2^4.75 ≈
        // 11840 Hz.
        const double series = 440.0 * std::pow(2.0, (n - 20) / 24.0);
        EXPECT_LE(std::abs(shown - series), 1.0) << n;
    }
}

}  // namespace
