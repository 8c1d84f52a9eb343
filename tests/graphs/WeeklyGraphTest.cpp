// The weekly graphs: how the history divides into weeks, paging between them, and the line
// graph each ear's week is drawn in.
#include <gtest/gtest.h>

#include <QCategoryAxis>
#include <QChart>
#include <QPointer>
#include <QPushButton>
#include <QSplineSeries>
#include <QVariantAnimation>
#include <cmath>

#include "graphs/MRLineGraphViewController.h"
#include "graphs/MRShowGraphDialog.h"
#include "tests/support/QtTestApplication.h"

namespace {

// Record i: dated 1 March 2017 plus i days; left band b at i + b, right band b at 40 + i + b.
MRDbrDataViewModel record(int i, int dayOffset = -1) {
    MRDbrDataViewModel r;
    // A non-negative dayOffset sets the date apart from i, so a record can sit out of date order
    // while its levels still name it. For example, record(0, 3) is dated 4 March with left band 1
    // at level 1.
    r.date = QDateTime(QDate(2017, 3, 1).addDays(dayOffset < 0 ? i : dayOffset), QTime(12, 0));
    for (int b = 1; b <= 9; ++b) {
        r.left.setLevel(b, i + b);
        // Right levels start at 41, so for the record counts used here (under 31) no right level
        // equals a left level, and a swapped ear would fail the comparisons.
        r.right.setLevel(b, 40 + i + b);
    }
    return r;
}

// Records are dated on consecutive days in list order, so each record's index is also its day
// offset from 1 March.
std::vector<MRDbrDataViewModel> history(int n) {
    std::vector<MRDbrDataViewModel> out;
    for (int i = 0; i < n; ++i) out.push_back(record(i));
    return out;
}

// The band-1 left level of each shown record tells which records they are (level = i + 1).
std::vector<int> shownRecordIndices(const MRShowGraphDialog& dialog) {
    std::vector<int> out;
    // Band 1's left level is i + 1 (index1 is read as band 1's level), so subtracting 1 recovers
    // the record index; this holds only for records built by record().
    for (const auto& r : dialog.shownRecords()) out.push_back(static_cast<int>(r.left.index1 - 1));
    return out;
}

// Both ends are inclusive, so span(15, 21) has seven entries and a span with from > to is empty.
std::vector<int> span(int from, int to) {
    std::vector<int> out;
    for (int i = from; i <= to; ++i) out.push_back(i);
    return out;
}

class WeeklyDialogTest : public ::testing::Test, public testsupport::WithQtApplication {};

// Weeks are whole sevens counted back from the newest record; the n mod 7 oldest records are on
// no week and no paging ever shows them.
TEST_F(WeeklyDialogTest, WeeksAreWholeSevensAndTheOldestRemainderIsNeverShown) {
    // indexWeekMax is the index of the newest week (the number of whole weeks minus one) and
    // indexDaysRemainder is n mod 7. For 22 records: three weeks, a maximum of 2 and a remainder
    // of 1, so week 0 covers records 1 to 7.
    struct Case {
        int records;
        int indexWeekMax;
        int indexDaysRemainder;
    };
    const Case cases[] = {
        {7, 0, 0}, {8, 0, 1}, {13, 0, 6}, {14, 1, 0}, {20, 1, 6}, {22, 2, 1}, {28, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.records << " records");
        MRShowGraphDialog dialog(history(c.records));
        dialog.show();
        EXPECT_EQ(dialog.indexWeekMax(), c.indexWeekMax);
        EXPECT_EQ(dialog.indexDaysRemainder(), c.indexDaysRemainder);
        EXPECT_EQ(shownRecordIndices(dialog), span(c.records - 7, c.records - 1))
            << "opens on the newest seven";

        // Every week from the first on, paged forward: whole sevens, together the records from
        // the remainder on, each once.
        dialog.graphFirstDataButtonCliked();
        // Paging forward from week 0 must give seven records per week. The extra Next after the
        // last week is a step past the newest week, which the next test shows is ignored.
        std::vector<int> seen;
        for (int week = 0; week <= c.indexWeekMax; ++week) {
            EXPECT_EQ(dialog.currentWeekIndexNum(), week);
            const std::vector<int> shown = shownRecordIndices(dialog);
            EXPECT_EQ(shown.size(), 7u);
            seen.insert(seen.end(), shown.begin(), shown.end());
            dialog.graphNextDataButtonCliked();
        }
        // The concatenation equals the records from the remainder onward in order, so every
        // week-covered record appears once and none is skipped or repeated.
        EXPECT_EQ(seen, span(c.indexDaysRemainder, c.records - 1));
    }
}

TEST_F(WeeklyDialogTest, OpensOnTheNewestWeekAndPagesWithoutWrapping) {
    MRShowGraphDialog dialog(history(22));
    dialog.show();
    EXPECT_EQ(dialog.indexWeekMax(), 2);
    EXPECT_EQ(shownRecordIndices(dialog), span(15, 21));
    // The range text joins the first and last shown dates as yyyy-MM-dd with " ~ ". Record 15 is 1
    // March plus 15 days, which is 16 March.
    EXPECT_EQ(dialog.selectedRangeText(), "2017-03-16 ~ 2017-03-22");

    // Next at the newest week and Last both leave the dialog on week 2.
    dialog.graphNextDataButtonCliked();
    dialog.graphLastDataButtonCliked();
    EXPECT_EQ(dialog.currentWeekIndexNum(), 2) << "no step past the newest week";

    dialog.graphPreviousDataButtonCliked();
    EXPECT_EQ(shownRecordIndices(dialog), span(8, 14));
    dialog.graphFirstDataButtonCliked();
    EXPECT_EQ(dialog.currentWeekIndexNum(), 0);
    EXPECT_EQ(shownRecordIndices(dialog), span(1, 7)) << "record 0 is on no week";
    // Week 0 runs from record 1 (2 March) to record 7 (8 March).
    EXPECT_EQ(dialog.selectedRangeText(), "2017-03-02 ~ 2017-03-08");
    dialog.graphPreviousDataButtonCliked();
    EXPECT_EQ(dialog.currentWeekIndexNum(), 0) << "no step before the first week";

    dialog.graphNextDataButtonCliked();
    EXPECT_EQ(shownRecordIndices(dialog), span(8, 14));
    dialog.graphLastDataButtonCliked();
    EXPECT_EQ(shownRecordIndices(dialog), span(15, 21));
}

// Zero, one and six records make no whole week. Every paging button and showSelectedWeek must
// leave the dialog empty, with no range text and no graph data.
TEST_F(WeeklyDialogTest, WithFewerThanSevenRecordsItShowsNothingAndItsButtonsDoNothing) {
    for (int n : {0, 1, 6}) {
        MRShowGraphDialog dialog(history(n));
        dialog.show();
        dialog.graphFirstDataButtonCliked();
        dialog.graphPreviousDataButtonCliked();
        dialog.graphNextDataButtonCliked();
        dialog.graphLastDataButtonCliked();
        dialog.showSelectedWeek();
        EXPECT_TRUE(dialog.shownRecords().empty()) << n;
        EXPECT_EQ(dialog.selectedRangeText(), "") << n;
        EXPECT_TRUE(dialog.graphViewL()->graphData().empty()) << n;
    }
}

TEST_F(WeeklyDialogTest, AWeekIsPlottedInDateOrderEachEarOnItsOwnGraph) {
    // Seven records whose dates are out of order in the list.
    std::vector<MRDbrDataViewModel> records;
    // Record i is dated days[i] days after 1 March, so its position in the list and its date order
    // differ.
    const int days[] = {3, 0, 6, 1, 5, 2, 4};
    for (int i = 0; i < 7; ++i) records.push_back(record(i, days[i]));
    MRShowGraphDialog dialog(records);
    dialog.show();

    // The range runs from the earliest to the latest date whatever the list order: days 0 to 6, so
    // 1 to 7 March.
    EXPECT_EQ(dialog.selectedRangeText(), "2017-03-01 ~ 2017-03-07");
    // x = 0 is the earliest date: record 1 (day 0), then 3 (day 1), 5, 0, 6, 4, 2.
    const std::vector<int> byDate{1, 3, 5, 0, 6, 4, 2};
    EXPECT_EQ(shownRecordIndices(dialog), byDate);
    const auto& left = dialog.graphViewL()->graphData();
    const auto& right = dialog.graphViewR()->graphData();
    ASSERT_EQ(left.size(), 7u);
    ASSERT_EQ(right.size(), 7u);
    for (size_t x = 0; x < 7; ++x) {
        // Point x on each graph carries the ear data of the record dated x days after 1 March.
        EXPECT_EQ(left[x], records[static_cast<size_t>(byDate[x])].left);
        EXPECT_EQ(right[x], records[static_cast<size_t>(byDate[x])].right);
    }
}

TEST_F(WeeklyDialogTest, TitlesAreBlueTheEarColoursAreKeptAndTheLegendShowsTheBands) {
    MRShowGraphDialog dialog(history(7));
    dialog.show();
    EXPECT_EQ(dialog.graphViewL()->titleString(), "L");
    EXPECT_EQ(dialog.graphViewR()->titleString(), "R");
    // titleColor reports the colour each ear's graph was given, while the chart title itself is
    // painted blue, as the loop below checks.
    EXPECT_EQ(dialog.graphViewL()->titleColor(), QColor(93, 188, 210));
    EXPECT_EQ(dialog.graphViewR()->titleColor(), QColor(119, 78, 180));
    for (MRLineGraphViewController* graph : {dialog.graphViewL(), dialog.graphViewR()}) {
        ASSERT_NE(graph->chart(), nullptr);
        EXPECT_EQ(graph->chart()->titleBrush().color(), QColor(0, 0, 255)) << "drawn in blue";
    }
    // Each legend swatch must match the line colour of its band.
    for (int band = 1; band <= 9; ++band)
        EXPECT_EQ(dialog.legendColor(band), MRLineGraphViewController::bandColor(band)) << band;
}

// The lines are one pixel wide on the chart's black ground: each band colour must stand out from
// it (a contrast ratio of 3 to 1, as for large text and graphics), and no two bands share one.
TEST(BandColourTest, EveryBandLineShowsOnTheBlackChart) {
    // Converts the sRGB channels to linear values and weights them into relative luminance; black
    // has luminance 0.
    const auto luminance = [](const QColor& c) {
        const auto linear = [](double v) {
            return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    for (int band = 1; band <= 9; ++band) {
        const QColor colour = MRLineGraphViewController::bandColor(band);
        // Against black, the ratio is (L + 0.05) / 0.05, so 3 to 1 needs L of at least 0.1. For
        // example, L = 0.1 gives 0.15 / 0.05 = 3.
        const double contrast = (luminance(colour) + 0.05) / 0.05;
        EXPECT_GE(contrast, 3.0) << "band " << band << " " << colour.name().toStdString();
        // Each band is compared only with the bands before it, so every pair is checked once.
        for (int other = 1; other < band; ++other)
            EXPECT_NE(colour, MRLineGraphViewController::bandColor(other)) << band << other;
    }
}

TEST_F(WeeklyDialogTest, ItsCloseButtonClosesIt) {
    MRShowGraphDialog dialog(history(7));
    dialog.show();
    ASSERT_NE(dialog.closeButton(), nullptr);
    EXPECT_TRUE(dialog.closeButton()->isVisible());
    EXPECT_EQ(dialog.closeButton()->text(), "Close");
    dialog.closeButton()->click();
    EXPECT_FALSE(dialog.isVisible());
}

class LineGraphTest : public ::testing::Test, public testsupport::WithQtApplication {
protected:
    LineGraphTest() {
        // The fixture holds the left-ear data of records 0 to 6, so band b of record i has level i
        // + b.
        for (int i = 0; i < 7; ++i) week.push_back(record(i).left);
    }
    std::vector<MRDbrIndexData> week;
};

// Field 0 is the record index and field 1 is the band level. Only the exact identifiers
// "Index1Plot" to "Index9Plot" name a band; any other identifier, or an index past the records
// given, yields 40.
TEST_F(LineGraphTest, PointsAreTheRecordIndexAndTheBandLevelOr40ForAnUnknownPlot) {
    MRLineGraphViewController graph;
    graph.refreshData(week);
    EXPECT_EQ(graph.numberOfRecordsForPlot(), 7);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(graph.numberForPlot(QStringLiteral("Index4Plot"), 0, i), i);
        EXPECT_EQ(graph.numberForPlot(QStringLiteral("Index4Plot"), 1, i), i + 4);
        EXPECT_EQ(graph.numberForPlot(QStringLiteral("Index9Plot"), 1, i), i + 9);
        for (const QString& other :
             {QString(), QStringLiteral("Index10Plot"), QStringLiteral("index1plot")})
            EXPECT_EQ(graph.numberForPlot(other, 1, i), 40.0) << other.toStdString();
    }
    EXPECT_EQ(graph.numberForPlot(QStringLiteral("Index1Plot"), 1, 7), 40.0)
        << "past the records given";
}

TEST_F(LineGraphTest, EachShowingBuildsNineCurvesAndTheFixedAxesWithTheirRangeSlide) {
    MRLineGraphViewController graph;
    graph.graphTitle(QStringLiteral("L"), QColor(93, 188, 210));
    graph.refreshData(week);
    graph.show();
    ASSERT_NE(graph.chart(), nullptr);
    EXPECT_EQ(graph.chart()->title(), "L");
    EXPECT_EQ(graph.chart()->series().size(), 9);
    for (int band = 1; band <= 9; ++band) {
        QSplineSeries* s = graph.plot(band);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->name(), QStringLiteral("Index%1Plot").arg(band));
        EXPECT_EQ(s->pen().color(), MRLineGraphViewController::bandColor(band));
        ASSERT_EQ(s->count(), 7);
        for (int i = 0; i < 7; ++i) EXPECT_EQ(s->at(i), QPointF(i, i + band));
    }
    // The level axis has fixed ticks at 0, 42 and 85 with the title dBr.
    EXPECT_EQ(graph.levelTickLocations(), (std::vector<double>{0, 42, 85}));
    EXPECT_EQ(graph.levelAxis()->titleText(), "dBr");
    ASSERT_NE(graph.levelRangeAnimation(), nullptr);
    EXPECT_EQ(graph.levelRangeAnimation()->duration(), 250);
    // The animated ranges pad each axis by 2.5% of its span on each side: 85 × 0.025 = 2.125 gives
    // -2.125 to 87.125, and the record axis 0 to 6 gets 0.15 on each side.
    EXPECT_EQ(graph.levelRangeAnimation()->endValue().toPointF(), QPointF(-2.125, 87.125));
    EXPECT_EQ(graph.recordRangeAnimation()->endValue().toPointF(), QPointF(-0.15, 6.15));

    // Shown again, it is built afresh from the records it holds.
    QPointer<QSplineSeries> before = graph.plot(1);
    // The QPointer taken above goes null only once the old series object is destroyed, so this
    // shows that showing again rebuilds the curves rather than updating them.
    graph.hide();
    std::vector<MRDbrIndexData> three(week.begin(), week.begin() + 3);
    graph.refreshData(three);
    graph.show();
    EXPECT_TRUE(before.isNull()) << "the old curves are gone";
    ASSERT_NE(graph.plot(1), nullptr);
    EXPECT_EQ(graph.plot(1)->count(), 3) << "a short first week draws the records it has";
}

}  // namespace
