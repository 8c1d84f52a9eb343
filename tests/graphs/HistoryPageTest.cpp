// The left/right history page: paging through the records to the live page, the clock, the
// markers, the weekly-graph opener and the seven notifications it follows.
#include <gtest/gtest.h>

#include <functional>

#include "core/MRAlertPresenter.h"
#include "core/MRNotificationNames.h"
#include "core/MRUserInfo.h"
#include "graphs/MRGraphVerticalSliderViewController.h"
#include "graphs/MRLeftRightGraphViewController.h"
#include "graphs/MRShowGraphDialog.h"
#include "tests/support/FakeScheduler.h"
#include "tests/support/NotificationRecorder.h"
#include "tests/support/QtTestApplication.h"
#include "tests/support/ScriptedAlertPresenter.h"

namespace {

using namespace std::chrono_literals;
using Ear = MROVLeftRightButtonState;

// Supplies the page's live levels from plain fields that the tests edit before posting. Band b (1
// to 9) reads element b - 1, so left band 1 reads 11 and right band 9 reads 29.
struct FakeLiveLevels final : MRGraphLiveLevels {
    int level(bool isLeft, int band) const override {
        return (isLeft ? left : right)[static_cast<size_t>(band - 1)];
    }
    int lastSelected(bool isLeft) const override { return isLeft ? lastLeft : lastRight; }
    MRGraphBand signalGenerationBand() const override { return sessionBand; }

    // Live levels 11 to 29 differ from the default bar level of 40 and from every record level (51
    // upward). shownLevels can therefore tell the live page, a record and reset bars apart.
    std::array<int, 9> left{11, 12, 13, 14, 15, 16, 17, 18, 19};
    std::array<int, 9> right{21, 22, 23, 24, 25, 26, 27, 28, 29};
    // Zero means no band was selected on that ear, and the tests expect no marker for it.
    int lastLeft = 0;
    int lastRight = 0;
    // Default-constructed band. The session test resets it to {} and expects no marker.
    MRGraphBand sessionBand;
};

// Record i: dated 1 March 2017 plus i days, left band b at 50 + i + b, right band b at 60 + i + b.
MRDbrDataViewModel record(int i) {
    MRDbrDataViewModel r;
    // Record 0 is dated 2017-03-01 and record 2 is dated 2017-03-03. These are the texts a history
    // page shows in place of the clock.
    r.date = QDateTime(QDate(2017, 3, 1).addDays(i), QTime(9, 30));
    for (int b = 1; b <= 9; ++b) {
        // Example: record 2, band 3 gives left 55 and right 65.
        r.left.setLevel(b, 50 + i + b);
        r.right.setLevel(b, 60 + i + b);
    }
    return r;
}

// Builds one page wired to the fixture's notification center, scheduler, live levels, scripted
// alerts and user info. A fixed "now" of 8 March 2017 14:05:09 makes the clock text predictable.
class HistoryPageTest : public ::testing::Test, public testsupport::WithQtApplication {
protected:
    HistoryPageTest()
        : page({center, clock, live, alerts, user,
                [] { return QDateTime(QDate(2017, 3, 8), QTime(14, 5, 9)); }}) {
        // Lays the page out at a fixed size and shows it, so each bar has a track height that
        // shownLevels can divide by.
        page.resize(640, 260);
        page.show();
    }

    // Posts with a null sender. The info is empty unless given, which is how the missing-value
    // test sends notifications without their key.
    void post(const char* name, platform::UserInfo info = {}) {
        center.post(name, nullptr, std::move(info));
    }
    void postBool(const char* name, const char* key, bool v) {
        post(name, platform::UserInfo().set<bool>(key, v));
    }
    // Posts the ear selection the page follows, stored under OVLeftRightButtonsStateKey.
    void setEar(Ear ear) {
        post(kOVLeftRightButtonsNotification,
             platform::UserInfo().set<Ear>(OVLeftRightButtonsStateKey, ear));
    }
    // Posts a hovered band number as an int, which is the only type the page reads for this key.
    void hover(int index) {
        post(kOVShowIndexInfoNotification,
             platform::UserInfo().set<int>(kOVCurrentIndexNumber, index));
    }
    // Replaces the user's records with records 0 to n-1, then posts the download notification the
    // page loads them from. With n = 3, pages 0 to 2 are records and page 3 is the live page.
    void loadHistory(int n) {
        user.dbrData.clear();
        for (int i = 0; i < n; ++i) user.dbrData.push_back(record(i));
        post(kOVDownloadDbrDataNotification);
    }
    // A move of the page slider by the user.
    void goToPage(int to) {
        // The slider follows the main-screen state, so it is enabled first. Without this, a move
        // could be refused while the main screen is off.
        page.graphSlider()->enableSlider(true);
        // Setting the value fires the page's slider call-back, just as a drag would.
        page.graphSlider()->lrGraphSlider()->setValue(to);
    }

    // The levels the eighteen bars show, left then right, read back from their columns.
    std::vector<int> shownLevels() {
        // Each column is scaled back to a level on an 84-step track and rounded. A column filling
        // half its track reads 42, and the default bars read 40.
        std::vector<int> out;
        for (bool isLeft : {true, false})
            for (int b = 1; b <= 9; ++b) {
                auto* bar = page.bar(isLeft, b);
                out.push_back(
                    static_cast<int>(std::lround(bar->columnHeight() * 84.0 / bar->trackHeight())));
            }
        return out;
    }
    std::vector<int> recordLevels(int i) {
        std::vector<int> out;
        // Expected levels come from the same formula as the loaded data, so the two cannot drift
        // apart.
        const auto r = record(i);
        for (int b = 1; b <= 9; ++b) out.push_back(static_cast<int>(r.left.level(b)));
        for (int b = 1; b <= 9; ++b) out.push_back(static_cast<int>(r.right.level(b)));
        return out;
    }
    std::vector<int> liveLevels() {
        // Left then right, the same order as shownLevels.
        std::vector<int> out(live.left.begin(), live.left.end());
        out.insert(out.end(), live.right.begin(), live.right.end());
        return out;
    }
    // True as soon as any one of the eighteen bars has a knob animation running.
    bool anyKnobAnimation() {
        for (bool isLeft : {true, false})
            for (int b = 1; b <= 9; ++b)
                if (page.bar(isLeft, b)->hasKnobAnimation()) return true;
        return false;
    }
    // The marker as (band, ear). Band 0 means no marker is visible.
    std::pair<int, bool> marker() {
        const MRGraphBand m = page.visibleBlinker();
        return {m.indexNumber, m.isLeft};
    }

    platform::NotificationCenter center;
    testsupport::FakeScheduler clock;
    FakeLiveLevels live;
    testsupport::ScriptedAlertPresenter alerts;
    MRUserInfo user;
    // Declared last because members are built in declaration order, and the page's constructor
    // takes the five members above.
    MRLeftRightGraphViewController page;
};

TEST_F(HistoryPageTest, StartsOnTheLivePageWithDefaultBarsAndTheClockAfterOneSecond) {
    // With no records loaded, index 0 is already the live page.
    EXPECT_TRUE(page.isCurrentPage());
    EXPECT_EQ(page.sliderPageIndex(), 0);
    EXPECT_EQ(shownLevels(), std::vector<int>(18, 40));
    EXPECT_EQ(page.visibleBlinker().indexNumber, 0);
    // Counts all observers on the center, so this relies on nothing else having registered.
    EXPECT_EQ(center.observerCount(), 7u) << "one observer per notification it follows";
    // The clock text stays empty until the 1-second repeating timer fires for the first time.
    EXPECT_EQ(page.localTimeText(), "");
    ASSERT_EQ(clock.repeating().size(), 1u);
    EXPECT_EQ(clock.repeating()[0].interval, 1000ms);
    clock.advance(1s);
    // The clock text is the fixed "now" in day-month-year order with two-digit fields.
    EXPECT_EQ(page.localTimeText(), "08-03-17 14:05:09");
}

TEST_F(HistoryPageTest, PagingRulesKeepTheIndexBetweenTheFirstRecordAndTheLivePage) {
    // Three records, so index 3 is the live page.
    loadHistory(3);
    constexpr int kLive = 3;
    enum Action { First, Previous, Next, Now };
    struct Case {
        int from;
        Action action;
        int to;
    };
    const Case cases[] = {
        {kLive, Previous, 2},  // previous on the live page shows the newest record
        {kLive, Next, kLive},  // next and now change nothing on the live page
        {kLive, Now, kLive},  {kLive, First, 0},
        {0, Previous, 0},  // nothing before the first record
        {0, First, 0},        {0, Next, 1},
        {2, Next, kLive},  // next on the newest record returns to the live page
        {1, Now, kLive},      {1, First, 0},
    };
    // Each case first moves the slider to its start index, so no case depends on where the
    // previous one ended.
    for (const Case& c : cases) {
        goToPage(c.from);
        switch (c.action) {
            case First:
                page.ovUsageGraphFirstClicked(page.firstUsageGraph());
                break;
            case Previous:
                page.ovUsageGraphPreviousButtonClicked(page.previousUsageGraph());
                break;
            case Next:
                page.ovUsageGraphNextButtonClicked(page.nextUsageGraph());
                break;
            case Now:
                page.ovUsageGraphNowButtonClicked(page.nowUsageGraph());
                break;
        }
        SCOPED_TRACE(testing::Message() << "from " << c.from << " action " << c.action);
        EXPECT_EQ(page.sliderPageIndex(), c.to);
        // The live flag must agree with the index: it is true only at index 3.
        EXPECT_EQ(page.isCurrentPage(), c.to == kLive);
        EXPECT_EQ(page.graphSlider()->lrGraphSlider()->value(), c.to)
            << "the slider follows the buttons";
        // The live page must show live levels, and any other index must show its record's levels.
        EXPECT_EQ(shownLevels(), c.to == kLive ? liveLevels() : recordLevels(c.to));
    }
}

TEST_F(HistoryPageTest, WalkingBackShowsEachRecordWithItsDateAndTheClockReturnsOnTheLivePage) {
    loadHistory(3);
    setEar(Ear::MROVLeftButtonActive);
    live.lastLeft = 4;
    // Applies lastLeft = 4 to the live page, so the walk starts from a marked live page.
    page.refreshLivePage();
    ASSERT_EQ(marker(), std::pair(4, true));

    // The dates of records 2, 1 and 0, in the order the previous button reaches them.
    const char* dates[] = {"2017-03-03", "2017-03-02", "2017-03-01"};
    for (int k = 0; k < 3; ++k) {
        page.ovUsageGraphPreviousButtonClicked(page.previousUsageGraph());
        EXPECT_EQ(page.sliderPageIndex(), 2 - k);
        EXPECT_EQ(page.localTimeText(), dates[k]);
        EXPECT_EQ(shownLevels(), recordLevels(2 - k));
        EXPECT_TRUE(anyKnobAnimation()) << "history pages move the bars animated";
        EXPECT_EQ(page.visibleBlinker().indexNumber, 0) << "no marker on a history page";
    }
    // A fourth press on record 0 stays at 0, as in the paging table.
    page.ovUsageGraphPreviousButtonClicked(page.previousUsageGraph());
    EXPECT_EQ(page.sliderPageIndex(), 0);

    // A clock tick must not overwrite a history page's date.
    clock.advance(1s);
    EXPECT_EQ(page.localTimeText(), "2017-03-01") << "a history page keeps its date";

    // Three next presses go 0 to 1, 1 to 2 and 2 to live.
    for (int k = 0; k < 3; ++k) page.ovUsageGraphNextButtonClicked(page.nextUsageGraph());
    EXPECT_TRUE(page.isCurrentPage());
    EXPECT_EQ(shownLevels(), liveLevels());
    EXPECT_EQ(marker(), std::pair(4, true)) << "the live page points at the ear's last band";
    // Returning to the live page keeps the last date until the next tick rewrites the text.
    EXPECT_EQ(page.localTimeText(), "2017-03-03") << "the live page writes no text itself";
    clock.advance(1s);
    EXPECT_EQ(page.localTimeText(), "08-03-17 14:05:09");
}

TEST_F(HistoryPageTest, SliderMovesShowTheRecordOrTheLivePage) {
    // Five records, so slider value 5 is the live page.
    loadHistory(5);
    goToPage(2);
    EXPECT_FALSE(page.isCurrentPage());
    EXPECT_EQ(shownLevels(), recordLevels(2));
    goToPage(5);
    EXPECT_TRUE(page.isCurrentPage());
    EXPECT_EQ(shownLevels(), liveLevels());
    EXPECT_FALSE(anyKnobAnimation()) << "the live page moves its bars without animation";
}

TEST_F(HistoryPageTest, EmptyHistoryPagesNowhere) {
    // With no records, index 0 is both the first page and the live page. Every button press should
    // leave it there.
    loadHistory(0);
    page.ovUsageGraphFirstClicked(page.firstUsageGraph());
    page.ovUsageGraphPreviousButtonClicked(page.previousUsageGraph());
    page.ovUsageGraphNextButtonClicked(page.nextUsageGraph());
    page.ovUsageGraphNowButtonClicked(page.nowUsageGraph());
    EXPECT_TRUE(page.isCurrentPage());
    EXPECT_EQ(page.sliderPageIndex(), 0);
    // The bars keep their default 40 instead of showing live levels 11 to 29, so returning to the
    // live page drew nothing.
    EXPECT_EQ(shownLevels(), std::vector<int>(18, 40)) << "nothing was redrawn";
}

// Each case sets all three flags and the ear before calling blinkBand, so no case inherits the
// previous one's state. In these cases the marker is hidden when no ear is chosen while the main
// screen and headphone are on and no session runs, and also for index 0 or above 9. Otherwise the
// marker appears at the requested band and ear.
TEST_F(HistoryPageTest, BlinkRules) {
    struct Case {
        const char* what;
        bool mainScreen, headphone, session;
        Ear ear;
        int index;
        bool isLeft;
        std::pair<int, bool> shown;
    };
    const Case cases[] = {
        {"left ear, band 3", true, true, false, Ear::MROVLeftButtonActive, 3, true, {3, true}},
        {"right ear, band 9", true, true, false, Ear::MROVRightButtonActive, 9, false, {9, false}},
        {"single frequencies: no ear, all on",
         true,
         true,
         false,
         Ear::MROVLeftRightInactive,
         3,
         true,
         {0, false}},
        {"no ear, headphone off",
         true,
         false,
         false,
         Ear::MROVLeftRightInactive,
         3,
         true,
         {3, true}},
        {"no ear, session running",
         true,
         true,
         true,
         Ear::MROVLeftRightInactive,
         4,
         false,
         {4, false}},
        {"no ear, main screen covered",
         false,
         true,
         false,
         Ear::MROVLeftRightInactive,
         2,
         true,
         {2, true}},
        {"index above 9", true, true, false, Ear::MROVLeftButtonActive, 10, true, {0, false}},
        {"index 0", true, true, false, Ear::MROVLeftButtonActive, 0, true, {0, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        postBool(kOVMainScreenNotification, kOVMainScreenStateKey, c.mainScreen);
        postBool(kOVHeadPhoneNotification, kOVHeadPhoneStateKey, c.headphone);
        postBool(kOVSignalGenerationNotification, kOVSignalGenerationStateKey, c.session);
        setEar(c.ear);
        page.blinkBand(5, true);  // a marker from before, which every call first hides
        page.blinkBand(c.index, c.isLeft);
        EXPECT_EQ(marker(), c.shown);
    }
}

// For 0 and for 6 records, a click on the bar area must show a single OK alert rather than the
// weekly graphs. The main screen is switched off around the alert and back on afterwards.
TEST_F(HistoryPageTest, FewerThanSevenRecordsGiveTheAlertBracketedByTheMainScreenState) {
    for (int n : {0, 6}) {
        SCOPED_TRACE(n);
        loadHistory(n);
        // Created after loadHistory, so only the notifications posted by the click are recorded.
        testsupport::NotificationRecorder recorder(nullptr, center);
        bool offWhileOpen = false;
        // Runs while the alert is open, and records whether the page then counts the main screen
        // as off.
        alerts.whileOpen([&] { offWhileOpen = !page.isMainScreenON(); });
        // Scripts the reply the alert presenter returns for the next alert.
        alerts.answerNext(1000);
        page.graphBarAreaClicked(page.barTrackingView());

        ASSERT_FALSE(alerts.shown().empty());
        const MRAlert& alert = alerts.shown().back();
        EXPECT_EQ(alert.messageText, "Notification");
        EXPECT_FALSE(alert.informativeText.isEmpty());
        EXPECT_NE(alert.informativeText, "NOT_ENOUGH_GRAPH_DATA_MSG") << "the text is a resource";
        ASSERT_EQ(alert.buttons.size(), 1u);
        EXPECT_EQ(alert.buttons[0].title, "OK");
        EXPECT_TRUE(offWhileOpen);
        const auto states = recorder.named(kOVMainScreenNotification);
        // Exactly two main-screen posts are expected: off before the alert, on after it.
        ASSERT_EQ(states.size(), 2u);
        EXPECT_EQ(states[0].userInfo.value<bool>(kOVMainScreenStateKey), false);
        EXPECT_EQ(states[1].userInfo.value<bool>(kOVMainScreenStateKey), true);
        EXPECT_EQ(page.graphDialog(), nullptr);
    }
}

// Seven records are enough: the click opens an application-modal weekly-graph dialog at week 0,
// with no alert and no notification posted.
TEST_F(HistoryPageTest, SevenRecordsOpenTheWeeklyGraphsAsAModalWindowWithoutNotifications) {
    loadHistory(7);
    testsupport::NotificationRecorder recorder(nullptr, center);
    page.graphBarAreaClicked(page.barTrackingView());
    EXPECT_TRUE(alerts.shown().empty());
    ASSERT_NE(page.graphDialog(), nullptr);
    EXPECT_TRUE(page.graphDialog()->isVisible());
    EXPECT_EQ(page.graphDialog()->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(page.graphDialog()->currentWeekIndexNum(), 0);
    EXPECT_TRUE(recorder.all().empty());
    // Closes the dialog so the modal window does not outlive the test.
    page.graphDialog()->close();
}

// Notifications

TEST_F(HistoryPageTest, MainScreenStateGatesTheButtonsTheSliderAndTheBarArea) {
    // Toggles on, off, then on, so both directions are checked. Each state must reach all four
    // buttons, the slider and the bar area.
    for (bool on : {true, false, true}) {
        postBool(kOVMainScreenNotification, kOVMainScreenStateKey, on);
        EXPECT_EQ(page.isMainScreenON(), on);
        EXPECT_EQ(page.firstUsageGraph()->isMainScreenOn, on);
        EXPECT_EQ(page.previousUsageGraph()->isMainScreenOn, on);
        EXPECT_EQ(page.nextUsageGraph()->isMainScreenOn, on);
        EXPECT_EQ(page.nowUsageGraph()->isMainScreenOn, on);
        EXPECT_EQ(page.graphSlider()->lrGraphSlider()->isEnabled(), on);
        EXPECT_EQ(page.barTrackingView()->isMainScreenOn, on);
    }
}

// Switching the headphone off on the live page clears the ear, animates the bars back to 40 and
// hides the marker. On a history page it still clears the ear but leaves the record's bars.
TEST_F(HistoryPageTest, HeadphoneOffResetsTheLivePageButLeavesAHistoryPage) {
    loadHistory(2);
    postBool(kOVHeadPhoneNotification, kOVHeadPhoneStateKey, true);
    setEar(Ear::MROVRightButtonActive);
    live.lastRight = 6;
    // Applies lastRight = 6 to the live page before the headphone is switched off.
    page.refreshLivePage();
    ASSERT_EQ(marker(), std::pair(6, false));
    EXPECT_EQ(page.leftRightButtonState(), Ear::MROVRightButtonActive)
        << "switching on changes only the flag";

    postBool(kOVHeadPhoneNotification, kOVHeadPhoneStateKey, false);
    EXPECT_FALSE(page.isHeadPhoneON());
    EXPECT_EQ(page.leftRightButtonState(), Ear::MROVLeftRightInactive);
    EXPECT_EQ(shownLevels(), std::vector<int>(18, 40));
    EXPECT_TRUE(anyKnobAnimation()) << "the reset is animated";
    EXPECT_EQ(page.visibleBlinker().indexNumber, 0);

    goToPage(1);
    // Chooses an ear again, so the second switch-off has an ear to clear.
    setEar(Ear::MROVLeftButtonActive);
    postBool(kOVHeadPhoneNotification, kOVHeadPhoneStateKey, false);
    EXPECT_EQ(page.leftRightButtonState(), Ear::MROVLeftRightInactive);
    EXPECT_EQ(shownLevels(), recordLevels(1));
}

// An ear post redraws the live page without animation and marks the ear's last band. A
// stored-level update redraws the bars and moves the marker. Choosing no ear resets the bars to
// 40.
TEST_F(HistoryPageTest, EarAndStoredLevelRefreshTheLivePage) {
    setEar(Ear::MROVLeftButtonActive);
    live.lastLeft = 7;
    // Posted a second time, so the change of lastLeft to 7 is picked up.
    setEar(Ear::MROVLeftButtonActive);
    EXPECT_EQ(shownLevels(), liveLevels());
    EXPECT_FALSE(anyKnobAnimation()) << "live levels move without animation";
    EXPECT_EQ(marker(), std::pair(7, true));

    // Element 6 is left band 7, which is also element 6 of shownLevels.
    live.left[6] = 70;
    post(kOVLastIndexDbrUpdateNotification);
    EXPECT_EQ(shownLevels()[6], 70);

    live.lastLeft = 0;
    post(kOVLastIndexDbrUpdateNotification);
    EXPECT_EQ(page.visibleBlinker().indexNumber, 0) << "no band selected, no marker";

    setEar(Ear::MROVLeftRightInactive);
    EXPECT_EQ(shownLevels(), std::vector<int>(18, 40));
}

// A hovered band moves the marker along the chosen ear, and 0 hides it. A non-int value is
// ignored. A running session freezes the marker, and a history page shows none.
TEST_F(HistoryPageTest, HoveredIndexMovesTheMarkerOnlyOnTheLivePageWithoutASession) {
    // Two records are loaded, so goToPage(0) below reaches a history page.
    loadHistory(2);
    setEar(Ear::MROVRightButtonActive);
    hover(3);
    EXPECT_EQ(marker(), std::pair(3, false));
    hover(0);
    EXPECT_EQ(page.visibleBlinker().indexNumber, 0);
    hover(5);
    post(kOVShowIndexInfoNotification,
         platform::UserInfo().set<QString>(kOVCurrentIndexNumber, QStringLiteral("2")));
    EXPECT_EQ(marker(), std::pair(5, false)) << "a value of another type is ignored";

    postBool(kOVSignalGenerationNotification, kOVSignalGenerationStateKey, true);
    const auto during = marker();
    hover(8);
    // Compared with the marker read when the session started, whatever that marker is.
    EXPECT_EQ(marker(), during) << "a session keeps its marker";
    postBool(kOVSignalGenerationNotification, kOVSignalGenerationStateKey, false);

    goToPage(0);
    hover(4);
    EXPECT_EQ(page.visibleBlinker().indexNumber, 0) << "a history page shows no marker";
}

TEST_F(HistoryPageTest, SignalGenerationPointsAtTheSessionBand) {
    live.sessionBand = {2, true};  // a tie between left 2 and right 5 goes to the left ear
    postBool(kOVSignalGenerationNotification, kOVSignalGenerationStateKey, true);
    EXPECT_TRUE(page.isSignalGenOn());
    EXPECT_EQ(shownLevels(), liveLevels());
    EXPECT_EQ(marker(), std::pair(2, true));

    postBool(kOVSignalGenerationNotification, kOVSignalGenerationStateKey, false);
    EXPECT_EQ(page.visibleBlinker().indexNumber, 0);
    // Ending a session only hides the marker; the live bars are not reset.
    EXPECT_EQ(shownLevels(), liveLevels()) << "the bars stay";

    live.sessionBand = {};
    postBool(kOVSignalGenerationNotification, kOVSignalGenerationStateKey, true);
    EXPECT_EQ(page.visibleBlinker().indexNumber, 0) << "no band selected, no marker";

    // One record is loaded, so page 0 is a history page and page 1 is the live page.
    loadHistory(1);
    goToPage(0);
    postBool(kOVSignalGenerationNotification, kOVSignalGenerationStateKey, false);
    EXPECT_FALSE(page.isSignalGenOn());
    EXPECT_EQ(shownLevels(), recordLevels(0)) << "a history page only keeps the flag";
}

TEST_F(HistoryPageTest, HistoryLoadedMovesToTheLivePageWithoutTheSliderCallingBack) {
    // No band is selected on the left ear.
    live.lastLeft = 0;
    loadHistory(12);
    EXPECT_EQ(page.lrGraphData().size(), 12u);
    EXPECT_EQ(page.sliderPageIndex(), 12);
    EXPECT_TRUE(page.isCurrentPage());
    EXPECT_EQ(page.graphSlider()->lrGraphSlider()->maximum(), 12);
    EXPECT_EQ(page.graphSlider()->lrGraphSlider()->value(), 12);
    // Loading moves the index and slider to the live page without redrawing it. The bars still
    // read 40, not the live levels 11 to 29.
    EXPECT_EQ(shownLevels(), std::vector<int>(18, 40)) << "the live page is not redrawn";

    // A reload while a record is shown (a later sign-in) brings the page to the live page
    // it now points at, instead of leaving the old record under a live index.
    goToPage(4);
    loadHistory(3);
    EXPECT_EQ(page.sliderPageIndex(), 3);
    EXPECT_TRUE(page.isCurrentPage());
    EXPECT_EQ(shownLevels(), liveLevels());
    // On this path the clock text is written at once, with no tick needed, unlike returning to the
    // live page with the next button.
    EXPECT_EQ(page.localTimeText(), "08-03-17 14:05:09");
    EXPECT_EQ(page.graphSlider()->lrGraphSlider()->value(), 3);

    // A shorter history pulls the slider down without a call-back either.
    goToPage(1);
    loadHistory(0);
    EXPECT_EQ(page.sliderPageIndex(), 0);
    EXPECT_TRUE(page.isCurrentPage());
    EXPECT_EQ(page.graphSlider()->lrGraphSlider()->value(), 0);
}

TEST_F(HistoryPageTest, EachNotificationChangesOnlyItsOwnFlags) {
    // Records are set directly without the download post, so lrGraphData stays empty until that
    // notification is posted.
    user.dbrData = {record(0), record(1)};
    struct Flags {
        bool mainScreen, headphone, session;
        Ear ear;
        size_t records;
        int index;
        // The defaulted comparison compares all six fields, so a change to any flag fails the
        // step.
        bool operator==(const Flags&) const = default;
    };
    auto flags = [this] {
        return Flags{page.isMainScreenON(),     page.isHeadPhoneON(),
                     page.isSignalGenOn(),      page.leftRightButtonState(),
                     page.lrGraphData().size(), page.sliderPageIndex()};
    };
    const Ear none = Ear::MROVLeftRightInactive;
    // Each step posts one notification and lists the six readings expected afterwards. Only the
    // fields named by that notification change.
    const std::pair<std::function<void()>, Flags> steps[] = {
        {[&] { postBool(kOVMainScreenNotification, kOVMainScreenStateKey, true); },
         {true, false, false, none, 0, 0}},
        {[&] { postBool(kOVHeadPhoneNotification, kOVHeadPhoneStateKey, true); },
         {true, true, false, none, 0, 0}},
        {[&] { setEar(Ear::MROVRightButtonActive); },
         {true, true, false, Ear::MROVRightButtonActive, 0, 0}},
        {[&] { hover(4); }, {true, true, false, Ear::MROVRightButtonActive, 0, 0}},
        {[&] { post(kOVLastIndexDbrUpdateNotification); },
         {true, true, false, Ear::MROVRightButtonActive, 0, 0}},
        {[&] { postBool(kOVSignalGenerationNotification, kOVSignalGenerationStateKey, true); },
         {true, true, true, Ear::MROVRightButtonActive, 0, 0}},
        {[&] { post(kOVDownloadDbrDataNotification); },
         {true, true, true, Ear::MROVRightButtonActive, 2, 2}},
        {[&] { postBool(kOVHeadPhoneNotification, kOVHeadPhoneStateKey, false); },
         {true, false, true, none, 2, 2}},
        {[&] { postBool(kOVMainScreenNotification, kOVMainScreenStateKey, false); },
         {false, false, true, none, 2, 2}},
    };
    int n = 0;
    // Named post_ so it does not hide the fixture's post method.
    for (const auto& [post_, want] : steps) {
        post_();
        EXPECT_TRUE(flags() == want) << "step " << n;
        ++n;
    }
}

// Each notification is posted without its value, or with a value of another type: an int for the
// headphone and ear keys, nothing for the main screen and the session. Every earlier state must
// survive.
TEST_F(HistoryPageTest, NotificationsWithoutTheirValueChangeNothing) {
    setEar(Ear::MROVLeftButtonActive);
    postBool(kOVHeadPhoneNotification, kOVHeadPhoneStateKey, true);
    post(kOVMainScreenNotification);
    post(kOVHeadPhoneNotification, platform::UserInfo().set<int>(kOVHeadPhoneStateKey, 0));
    post(kOVLeftRightButtonsNotification,
         platform::UserInfo().set<int>(OVLeftRightButtonsStateKey, 2));
    post(kOVSignalGenerationNotification);
    // The main screen was never set to on here, so it stays off.
    EXPECT_FALSE(page.isMainScreenON());
    EXPECT_TRUE(page.isHeadPhoneON());
    EXPECT_EQ(page.leftRightButtonState(), Ear::MROVLeftButtonActive);
    EXPECT_FALSE(page.isSignalGenOn());
}

}  // namespace
