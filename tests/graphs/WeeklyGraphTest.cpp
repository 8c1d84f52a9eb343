// The weekly graphs: how the history divides into weeks, paging between them, and the line
// graph each ear's week is drawn in.
#include <gtest/gtest.h>

#include <QCategoryAxis>
#include <QChart>
#include <QPointer>
#include <QSplineSeries>
#include <QVariantAnimation>

#include "graphs/MRLineGraphViewController.h"
#include "graphs/MRShowGraphDialog.h"
#include "tests/support/QtTestApplication.h"

namespace {

using Week = MRShowGraphDialog::Week;

// Record i: dated 1 March 2017 plus i days; left band b at i + b, right band b at 40 + i + b.
MRDbrDataViewModel record(int i, int dayOffset = -1) {
    MRDbrDataViewModel r;
    r.date = QDateTime(QDate(2017, 3, 1).addDays(dayOffset < 0 ? i : dayOffset), QTime(12, 0));
    for (int b = 1; b <= 9; ++b) {
        r.left.setLevel(b, i + b);
        r.right.setLevel(b, 40 + i + b);
    }
    return r;
}

std::vector<MRDbrDataViewModel> history(int n) {
    std::vector<MRDbrDataViewModel> out;
    for (int i = 0; i < n; ++i) out.push_back(record(i));
    return out;
}

// The band-1 left level of each shown record tells which records they are (level = i + 1).
std::vector<int> shownRecordIndices(const MRShowGraphDialog& dialog) {
    std::vector<int> out;
    for (const auto& r : dialog.shownRecords()) out.push_back(static_cast<int>(r.left.index1 - 1));
    return out;
}

std::vector<int> span(int from, int to) {
    std::vector<int> out;
    for (int i = from; i <= to; ++i) out.push_back(i);
    return out;
}

TEST(WeekArithmeticTest, WeeksCountBackFromTheNewestRecordWithAShorterFirstWeek) {
    const std::pair<int, std::vector<Week>> cases[] = {
        {0, {}},
        {6, {}},  // fewer than seven records: no week at all
        {7, {{0, 7}}},
        {13, {{0, 6}, {6, 7}}},  // the six oldest make a week of their own, not dropped
        {14, {{0, 7}, {7, 7}}},
        {22, {{0, 1}, {1, 7}, {8, 7}, {15, 7}}},
    };
    for (const auto& [n, weeks] : cases) {
        EXPECT_EQ(MRShowGraphDialog::weeksFor(n), weeks) << n << " records";
        if (weeks.empty()) continue;
        EXPECT_EQ(weeks.back().start + weeks.back().count, n) << "the last week ends on the newest";
    }
}

class WeeklyDialogTest : public ::testing::Test, public testsupport::WithQtApplication {};

TEST_F(WeeklyDialogTest, OpensOnTheNewestWeekAndPagesWithoutWrapping) {
    MRShowGraphDialog dialog(history(22));
    dialog.show();
    EXPECT_EQ(dialog.indexWeekMax(), 3);
    EXPECT_EQ(shownRecordIndices(dialog), span(15, 21));
    EXPECT_EQ(dialog.selectedRangeText(), "2017-03-16 ~ 2017-03-22");

    dialog.graphNextDataButtonCliked();
    dialog.graphLastDataButtonCliked();
    EXPECT_EQ(dialog.currentWeekIndexNum(), 3) << "no step past the newest week";

    dialog.graphPreviousDataButtonCliked();
    EXPECT_EQ(shownRecordIndices(dialog), span(8, 14));
    dialog.graphFirstDataButtonCliked();
    EXPECT_EQ(dialog.currentWeekIndexNum(), 0);
    EXPECT_EQ(shownRecordIndices(dialog), std::vector<int>{0}) << "the partial first week";
    EXPECT_EQ(dialog.selectedRangeText(), "2017-03-01 ~ 2017-03-01");
    dialog.graphPreviousDataButtonCliked();
    EXPECT_EQ(dialog.currentWeekIndexNum(), 0) << "no step before the first week";

    dialog.graphNextDataButtonCliked();
    EXPECT_EQ(shownRecordIndices(dialog), span(1, 7));
    dialog.graphLastDataButtonCliked();
    EXPECT_EQ(shownRecordIndices(dialog), span(15, 21));
}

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
    const int days[] = {3, 0, 6, 1, 5, 2, 4};
    for (int i = 0; i < 7; ++i) records.push_back(record(i, days[i]));
    MRShowGraphDialog dialog(records);
    dialog.show();

    EXPECT_EQ(dialog.selectedRangeText(), "2017-03-01 ~ 2017-03-07");
    // x = 0 is the earliest date: record 1 (day 0), then 3 (day 1), 5, 0, 6, 4, 2.
    const std::vector<int> byDate{1, 3, 5, 0, 6, 4, 2};
    EXPECT_EQ(shownRecordIndices(dialog), byDate);
    const auto& left = dialog.graphViewL()->graphData();
    const auto& right = dialog.graphViewR()->graphData();
    ASSERT_EQ(left.size(), 7u);
    ASSERT_EQ(right.size(), 7u);
    for (size_t x = 0; x < 7; ++x) {
        EXPECT_EQ(left[x], records[static_cast<size_t>(byDate[x])].left);
        EXPECT_EQ(right[x], records[static_cast<size_t>(byDate[x])].right);
    }
}

TEST_F(WeeklyDialogTest, GraphsKeepTheEarColoursTheyAreGivenAndTheLegendShowsTheBands) {
    MRShowGraphDialog dialog(history(7));
    dialog.show();
    EXPECT_EQ(dialog.graphViewL()->titleString(), "L");
    EXPECT_EQ(dialog.graphViewR()->titleString(), "R");
    EXPECT_EQ(dialog.graphViewL()->titleColor(), QColor(93, 188, 210));
    EXPECT_EQ(dialog.graphViewR()->titleColor(), QColor(119, 78, 180));
    ASSERT_NE(dialog.graphViewL()->chart(), nullptr);
    EXPECT_EQ(dialog.graphViewL()->chart()->titleBrush().color(), QColor(93, 188, 210));
    EXPECT_EQ(dialog.graphViewR()->chart()->titleBrush().color(), QColor(119, 78, 180));
    for (int band = 1; band <= 9; ++band)
        EXPECT_EQ(dialog.legendColor(band), MRLineGraphViewController::bandColor(band)) << band;
}

class LineGraphTest : public ::testing::Test, public testsupport::WithQtApplication {
protected:
    LineGraphTest() {
        for (int i = 0; i < 7; ++i) week.push_back(record(i).left);
    }
    std::vector<MRDbrIndexData> week;
};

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
    EXPECT_EQ(graph.levelTickLocations(), (std::vector<double>{0, 42, 85}));
    EXPECT_EQ(graph.levelAxis()->titleText(), "dBr");
    ASSERT_NE(graph.levelRangeAnimation(), nullptr);
    EXPECT_EQ(graph.levelRangeAnimation()->duration(), 250);
    EXPECT_EQ(graph.levelRangeAnimation()->endValue().toPointF(), QPointF(-2.125, 87.125));
    EXPECT_EQ(graph.recordRangeAnimation()->endValue().toPointF(), QPointF(-0.15, 6.15));

    // Shown again, it is built afresh from the records it holds.
    QPointer<QSplineSeries> before = graph.plot(1);
    graph.hide();
    std::vector<MRDbrIndexData> three(week.begin(), week.begin() + 3);
    graph.refreshData(three);
    graph.show();
    EXPECT_TRUE(before.isNull()) << "the old curves are gone";
    ASSERT_NE(graph.plot(1), nullptr);
    EXPECT_EQ(graph.plot(1)->count(), 3) << "a short first week draws the records it has";
}

}  // namespace
