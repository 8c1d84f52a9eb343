// The listening controls together on one notification centre, as the main window holds them:
// headphone switch, ear buttons, nine-band and 134-frequency screens, main slider, session area,
// panels and the history page.
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QImage>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>
#include <string>

#include "app/MRSelectionLiveLevels.h"
#include "core/MRNotificationNames.h"
#include "core/MRUserInfo.h"
#include "graphs/MRLeftRightGraphViewController.h"
#include "graphs/MRWatchView.h"
#include "signals/MRHeadPhoneViewController.h"
#include "signals/MRIndex134DbrSave.h"
#include "signals/MRIndex134ViewController.h"
#include "signals/MRIndex9View.h"
#include "signals/MRIndex9ViewController.h"
#include "signals/MRLRDownButtonViewController.h"
#include "signals/MRLeftRightButtonViewController.h"
#include "signals/MRLeftSideInfoViewController.h"
#include "signals/MROVMainSliderViewController.h"
#include "signals/MROVWavesState.h"
#include "signals/MRRightSideInfoViewController.h"
#include "signals/MRSignalGenerationRootViewController.h"
#include "tests/signals/ListeningTestRig.h"
#include "tests/support/MouseEvents.h"
#include "tests/support/ScriptedAlertPresenter.h"

namespace {

using namespace std::chrono_literals;

using testsupport::clickMouse;
using Ear = MROVLeftRightButtonState;

class ListeningScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& center = platform::NotificationCenter::defaultCenter();
        window.resize(1400, 900);
        auto* rows = new QVBoxLayout(&window);
        auto* top = new QHBoxLayout;
        auto* bottomRow = new QHBoxLayout;
        auto* historyRow = new QHBoxLayout;
        rows->addLayout(top);
        rows->addLayout(bottomRow);
        rows->addLayout(historyRow);
        left = new MRLeftSideInfoViewController([] { return QStringLiteral("Ada Lovelace"); });
        headphone = new MRHeadPhoneViewController(alerts, rig.player);
        watch = new MRWatchView(headphone, &rig.clock);
        headphone->setWatchView(watch, [this](bool on) { watch->showActiveWatch(on); });
        ears = new MRLeftRightButtonViewController(rig.selection, &rig.clock);
        indicator = new MRLRDownButtonViewController;
        nineBand = new MRIndex9ViewController(rig.selection, rig.player, center);
        spiral = new MRIndex134ViewController(index134, rig.player, center);
        slider = new MROVMainSliderViewController(rig.selection, index134, rig.player, center);
        root = new MRSignalGenerationRootViewController(
            rig.selection, rig.player, [this] { rig.log.push_back("save"); }, &rig.clock);
        right = new MRRightSideInfoViewController;
        history = new MRLeftRightGraphViewController(
            {center, rig.clock, liveLevels, alerts, user, [] { return QDateTime(); }});
        for (QWidget* w : std::initializer_list<QWidget*>{left, headphone, ears, indicator})
            top->addWidget(w);
        for (QWidget* w : std::initializer_list<QWidget*>{nineBand, spiral, slider, root, right})
            bottomRow->addWidget(w);
        historyRow->addWidget(history);
        headphone->setMinimumSize(268, 104);
        ears->setMinimumSize(440, 300);
        root->setMinimumSize(300, 150);
        ASSERT_TRUE(testsupport::showActive(&window));
        testsupport::postMainScreen(true);
    }

    void headphoneOn() {
        clickMouse(headphone->hpCoordinates(), {100, 20});
        ASSERT_TRUE(headphone->isHeadPhoneON());
    }
    void clickLeftEar() { clickMouse(ears->leftBtnCoordinates(), {90, 110}); }
    void clickRightEar() { clickMouse(ears->rightBtnCoordinates(), {90, 110}); }

    // At most one picture reacts to the pointer, and with the main screen and the headphone on
    // and no session, exactly one: the nine bands for an ear, the spiral for none. The slider's
    // mode, the nine-band screen and the history page agree with the ear the buttons show.
    void expectOnePictureLive(const char* step) {
        SCOPED_TRACE(step);
        const bool bands = nineBand->index9View()->isActiveCoordinates;
        const bool single = spiral->coordinates()->is134IndexModeActive;
        EXPECT_FALSE(bands && single);
        const Ear ear = ears->leftRightButtonState();
        EXPECT_EQ(nineBand->leftRightButtonState(), ear);
        EXPECT_EQ(history->leftRightButtonState(), ear);
        if (root->sigGenVC()->isSignalGenOn()) {
            EXPECT_FALSE(bands || single) << "both locked while a session runs";
            return;
        }
        EXPECT_EQ(single, ear == Ear::MROVLeftRightInactive);
        EXPECT_EQ(bands, ear != Ear::MROVLeftRightInactive);
        EXPECT_EQ(slider->isIndex134Mode(), single);
    }
    // Moves the pointer over spiral region n; answers whether anything reached the player.
    bool hoverSpiral(int n) {
        MRIndex134CoordinatesView* view = spiral->coordinates();
        const QRectF box = MRIndex134Outline(n).boundingRect();
        for (qreal y = box.top(); y < box.bottom(); y += 1)
            for (qreal x = box.left(); x < box.right(); x += 1) {
                const QPointF p = view->designToWidget().map(QPointF(x, y));
                if (view->indexAtMouseLocation(p) != n) continue;
                rig.take();
                testsupport::moveMouse(view, p);
                return !rig.take().empty();
            }
        ADD_FAILURE() << "no point of region " << n;
        return false;
    }
    // A point of band n of the nine-band view, in the view's coordinates.
    QPointF pointInBand(int n) {
        MRIndex9View* view = nineBand->index9View();
        const QRectF box = MRIndex9View::makeIndexPath(n).boundingRect();
        for (qreal y = box.top(); y < box.bottom(); y += 2)
            for (qreal x = box.left(); x < box.right(); x += 2) {
                const QPointF p = view->designToWidget().map(QPointF(x, y));
                if (view->hitIndexNumber(p) == n) return p;
            }
        ADD_FAILURE() << "no point of band " << n;
        return {};
    }
    // Moves the pointer over band n of the nine-band view.
    void hoverBand(int n) { testsupport::moveMouse(nineBand->index9View(), pointInBand(n)); }
    // Moves the pointer over band n and clicks there.
    void clickBand(int n) {
        const QPointF p = pointInBand(n);
        testsupport::moveMouse(nineBand->index9View(), p);
        clickMouse(nineBand->index9View(), p);
    }
    void clickSessionPanel() { clickMouse(root->sigGenVC(), {10, 10}); }
    // Left band 2 at 50, right band 7 at 70: a session then plays the right ear.
    void chooseBandsThatMakeTheSessionPlayTheRightEar() {
        rig.selection.recordSliderMovement(2, 50, true);
        rig.selection.setLastSelectedIndex(true, 2);
        rig.selection.recordSliderMovement(7, 70, false);
        rig.selection.setLastSelectedIndex(false, 7);
    }

    testsupport::ListeningTestRig rig;
    testsupport::ScriptedAlertPresenter alerts;
    MRIndex134DbrSave index134;
    MRSelectionLiveLevels liveLevels{rig.selection};
    MRUserInfo user;
    QWidget window;
    MRLeftSideInfoViewController* left = nullptr;
    MRHeadPhoneViewController* headphone = nullptr;
    MRWatchView* watch = nullptr;
    MRLeftRightButtonViewController* ears = nullptr;
    MRLRDownButtonViewController* indicator = nullptr;
    MRIndex9ViewController* nineBand = nullptr;
    MRIndex134ViewController* spiral = nullptr;
    MRLeftRightGraphViewController* history = nullptr;
    MROVMainSliderViewController* slider = nullptr;
    MRSignalGenerationRootViewController* root = nullptr;
    MRRightSideInfoViewController* right = nullptr;
};

TEST_F(ListeningScreenTest, AfterASessionOnTheOtherEarEveryScreenAgreesOnIt) {
    headphoneOn();
    clickLeftEar();
    ASSERT_EQ(nineBand->leftRightButtonState(), Ear::MROVLeftButtonActive);
    ASSERT_FALSE(slider->isIndex134Mode());
    chooseBandsThatMakeTheSessionPlayTheRightEar();

    clickSessionPanel();
    ASSERT_TRUE(root->sigGenVC()->isSignalGenOn());
    EXPECT_EQ(ears->leftRightButtonState(), Ear::MROVRightButtonActive);
    EXPECT_EQ(indicator->currentImageState(), MRLRBottomButtonState::Right);
    EXPECT_EQ(right->indexNum()->text(), "007");
    EXPECT_TRUE(rig.player.isPlaying());

    clickSessionPanel();
    EXPECT_FALSE(rig.player.isPlaying()) << "nothing sounds after the session";
    EXPECT_EQ(ears->leftRightButtonState(), Ear::MROVRightButtonActive);
    EXPECT_EQ(nineBand->leftRightButtonState(), Ear::MROVRightButtonActive);
    EXPECT_TRUE(nineBand->index9View()->isActiveCoordinates);
    EXPECT_FALSE(slider->isIndex134Mode());

    // The next slider move stores the level for the ear shown, not the one active before.
    slider->ovMainSliderChanged(64, OVMainSliderCell::Phase::Release);
    EXPECT_EQ(rig.selection.getIndexDbr(false, 7), 64);
    EXPECT_EQ(rig.selection.getIndexDbr(true, 2), 50);
}

TEST_F(ListeningScreenTest, ASessionEndsSilentlyWithTheBlinkStoppedAndTheEarsInAgreement) {
    struct Case {
        const char* name;
        bool runsOut;  // else the panel is clicked
    };
    const Case cases[] = {{"countdown runs out", true}, {"panel clicked", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        headphoneOn();
        if (ears->leftRightButtonState() != Ear::MROVLeftButtonActive) clickLeftEar();
        ASSERT_EQ(ears->leftRightButtonState(), Ear::MROVLeftButtonActive);
        chooseBandsThatMakeTheSessionPlayTheRightEar();
        clickSessionPanel();
        ASSERT_TRUE(root->sigGenVC()->isSignalGenOn());
        ASSERT_TRUE(nineBand->index9View()->isTimerActive());

        rig.take();
        if (c.runsOut) {
            // The ear waves would draw 90000 frames on the hand-moved clock; still them first.
            platform::NotificationCenter::defaultCenter().post(
                kOVWavesNotification, nullptr,
                platform::UserInfo().set<MROVWavesState>(kOVWavesStateKey,
                                                         MROVWavesState::MROVWavesNone));
            rig.clock.advance(1800s);
        } else {
            clickSessionPanel();
        }
        ASSERT_FALSE(root->sigGenVC()->isSignalGenOn());
        // The session's tone stops, and nothing else reaches the player: no replayed band.
        const testsupport::EventLog heard = rig.take();
        EXPECT_EQ(heard.size(), 1u);
        for (const std::string& event : heard)
            EXPECT_TRUE(event.size() > 5 && event.substr(event.size() - 5) == " stop") << event;
        EXPECT_FALSE(rig.player.isPlaying());
        EXPECT_FALSE(nineBand->index9View()->isTimerActive()) << "the band blink stops";
        EXPECT_EQ(ears->leftRightButtonState(), Ear::MROVRightButtonActive);
        EXPECT_EQ(nineBand->leftRightButtonState(), Ear::MROVRightButtonActive);
        EXPECT_FALSE(slider->isIndex134Mode());

        // Back to the left ear for the next case, by a click as a person would.
        clickLeftEar();
        EXPECT_EQ(nineBand->leftRightButtonState(), Ear::MROVLeftButtonActive);
    }
}

// The band a person chose last, clicked again after the view cleared for an ear without a band
// (the other ear; or the same ear after signing out and in), sounds for that ear, shows in the
// panel and blinks.
struct ViewClearedCase {
    const char* name;
    bool signOut;  // else the other ear is chosen
};
void PrintTo(const ViewClearedCase& c, std::ostream* os) {
    *os << c.name;
}
class ListeningScreenViewCleared : public ListeningScreenTest,
                                   public ::testing::WithParamInterface<ViewClearedCase> {};

TEST_P(ListeningScreenViewCleared, TheBandLastChosenSoundsAndShowsWhenClickedAgain) {
    headphoneOn();
    clickLeftEar();
    ASSERT_EQ(ears->leftRightButtonState(), Ear::MROVLeftButtonActive);
    clickBand(2);
    ASSERT_TRUE(rig.player.isPlaying());
    const QString band2 = right->indexNum()->text();
    if (GetParam().signOut) {
        platform::NotificationCenter::defaultCenter().post(kOVLogOutNotification);
        ASSERT_FALSE(headphone->isHeadPhoneON());
        testsupport::postMainScreen(true);
        headphoneOn();
        clickLeftEar();
    } else {
        clickRightEar();
    }
    ASSERT_FALSE(rig.player.isPlaying()) << "the ear has no band yet";

    clickBand(2);
    EXPECT_TRUE(rig.player.isPlaying()) << "no tone";
    EXPECT_EQ(right->indexNum()->text(), band2);
    MRIndex9View* view = nineBand->index9View();
    EXPECT_TRUE(view->isTimerActive() && view->indexBlinkNum == 2) << "band 2 does not blink";
    EXPECT_EQ(rig.selection.getLastSelectedIndex(ears->leftRightButtonState() ==
                                                 Ear::MROVLeftButtonActive),
              2);
}

INSTANTIATE_TEST_SUITE_P(AfterTheViewCleared, ListeningScreenViewCleared,
                         ::testing::Values(ViewClearedCase{"OtherEar", false},
                                           ViewClearedCase{"SignedOutAndIn", true}),
                         [](const ::testing::TestParamInfo<ViewClearedCase>& param) {
                             return param.param.name;
                         });

// An ear change that leaves nothing sounding (the new ear has no band yet, or the spiral's tone
// stops as an ear is chosen) leaves the panels naming no band and no frequency either.
struct SilencingEarChange {
    const char* name;
    bool fromSpiral;  // else from band 5 of the left ear, to the right ear
};
void PrintTo(const SilencingEarChange& c, std::ostream* os) {
    *os << c.name;
}
class ListeningScreenSilencingEarChange : public ListeningScreenTest,
                                          public ::testing::WithParamInterface<SilencingEarChange> {
};

TEST_P(ListeningScreenSilencingEarChange, ThePanelsShowNothingSounds) {
    headphoneOn();
    if (GetParam().fromSpiral) {
        ASSERT_TRUE(hoverSpiral(82));
    } else {
        clickLeftEar();
        clickBand(5);
    }
    ASSERT_TRUE(rig.player.isPlaying());
    ASSERT_NE(right->indexNum()->text(), "000");
    ASSERT_NE(left->indexNum()->text(), "000");

    if (GetParam().fromSpiral) {
        clickLeftEar();
    } else {
        clickRightEar();
    }
    ASSERT_FALSE(rig.player.isPlaying()) << "the ear has no band yet";
    const QRegularExpression anyFrequency(QStringLiteral("[1-9]"));
    EXPECT_EQ(left->indexNum()->text(), "000");
    EXPECT_EQ(left->signalType()->text(), "-");
    EXPECT_FALSE(left->frequency()->text().contains(anyFrequency))
        << left->frequency()->text().toStdString();
    EXPECT_EQ(right->indexNum()->text(), "000");
    EXPECT_FALSE(right->frequencyHz()->text().contains(anyFrequency))
        << right->frequencyHz()->text().toStdString();
}

INSTANTIATE_TEST_SUITE_P(AfterAnEarChange, ListeningScreenSilencingEarChange,
                         ::testing::Values(SilencingEarChange{"OtherEarWithoutABand", false},
                                           SilencingEarChange{"EarAfterTheSpiral", true}),
                         [](const ::testing::TestParamInfo<SilencingEarChange>& param) {
                             return param.param.name;
                         });

TEST_F(ListeningScreenTest, ASessionStartedWithNoEarActiveLeavesOnePictureLive) {
    headphoneOn();
    ASSERT_TRUE(slider->isIndex134Mode());
    rig.selection.recordSliderMovement(3, 58, true);
    clickSessionPanel();
    clickSessionPanel();
    EXPECT_EQ(ears->leftRightButtonState(), Ear::MROVLeftButtonActive);
    EXPECT_EQ(nineBand->leftRightButtonState(), Ear::MROVLeftButtonActive);
    EXPECT_FALSE(slider->isIndex134Mode()) << "the 134-frequency level is not the one moved";
}

// The session flows, with no ear, the left or the right ear active, and the ear changed during
// and after a session: at every step one picture is live and every screen is on the ear shown.
TEST_F(ListeningScreenTest, EverySessionFlowLeavesOnePictureLiveAndTheScreensOnOneEar) {
    headphoneOn();
    expectOnePictureLive("headphone on, no ear");

    // No ear: the session plays left band 3 and makes the left ear the active one.
    rig.selection.recordSliderMovement(3, 58, true);
    clickSessionPanel();
    expectOnePictureLive("session from no ear");
    EXPECT_EQ(ears->leftRightButtonState(), Ear::MROVLeftButtonActive);
    clickSessionPanel();
    expectOnePictureLive("after the session from no ear");
    EXPECT_FALSE(hoverSpiral(40)) << "the spiral sounds while the left ear shows selected";
    EXPECT_FALSE(spiral->isHighlightShown(40));
    hoverBand(5);
    EXPECT_EQ(history->visibleBlinker().indexNumber, 5) << "the marker follows the band in use";
    EXPECT_TRUE(history->visibleBlinker().isLeft);
    slider->ovMainSliderChanged(61, OVMainSliderCell::Phase::Release);
    EXPECT_EQ(rig.selection.getIndexDbr(true, 3), 61) << "the slider sets the left band's level";

    // Left ear active, the loudest band on the right: the session moves every screen there.
    chooseBandsThatMakeTheSessionPlayTheRightEar();
    clickSessionPanel();
    expectOnePictureLive("session on the right from the left");
    EXPECT_EQ(history->visibleBlinker().indexNumber, 7);
    EXPECT_FALSE(history->visibleBlinker().isLeft);
    // The ears take no click while a session runs.
    clickLeftEar();
    expectOnePictureLive("left ear clicked during the session");
    EXPECT_EQ(ears->leftRightButtonState(), Ear::MROVRightButtonActive);
    clickSessionPanel();
    expectOnePictureLive("after the session on the right");
    EXPECT_EQ(ears->leftRightButtonState(), Ear::MROVRightButtonActive);
    hoverBand(4);
    EXPECT_EQ(history->visibleBlinker().indexNumber, 4);
    EXPECT_FALSE(history->visibleBlinker().isLeft) << "the right bar, as the right ear plays";

    // After the session the ears change by clicks: none, then left, then right again.
    clickRightEar();
    expectOnePictureLive("right ear clicked off after the session");
    EXPECT_TRUE(hoverSpiral(40)) << "with no ear the spiral sounds";
    clickLeftEar();
    expectOnePictureLive("left ear after the session");
    clickRightEar();
    expectOnePictureLive("right ear after the session");

    // Right ear active and the right ear loudest: the session stays on the right.
    clickSessionPanel();
    expectOnePictureLive("session on the right from the right");
    clickSessionPanel();
    expectOnePictureLive("after the session from the right");
    EXPECT_EQ(ears->leftRightButtonState(), Ear::MROVRightButtonActive);
}

TEST_F(ListeningScreenTest, HeadphoneOffDuringASessionEndsItEverywhere) {
    headphoneOn();
    clickLeftEar();
    rig.selection.recordSliderMovement(5, 66, true);
    clickSessionPanel();
    ASSERT_TRUE(rig.player.isPlaying());

    alerts.answerNext(MRHeadPhoneViewController::kOkButton);
    testsupport::NotificationRecorder rec;
    clickMouse(headphone->hpCoordinates(), {100, 20});
    EXPECT_FALSE(root->sigGenVC()->isSignalGenOn());
    EXPECT_EQ(rec.count(kOVSignalGenerationNotification), 1u);
    EXPECT_FALSE(rig.player.isPlaying());
    EXPECT_EQ(ears->leftRightButtonState(), Ear::MROVLeftRightInactive);
    EXPECT_EQ(nineBand->leftRightButtonState(), Ear::MROVLeftRightInactive);
    EXPECT_EQ(indicator->currentImageState(), MRLRBottomButtonState::None);
    EXPECT_EQ(right->indexNum()->text(), "000");
    EXPECT_FALSE(rig.selection.isAnyIndexSet());
    EXPECT_FALSE(watch->isWatchActive());
    EXPECT_FALSE(ears->leftBtnCoordinates()->isActiveCoordinates);
}

TEST_F(ListeningScreenTest, TheWholeScreenRendersOffscreen) {
    headphoneOn();
    clickLeftEar();
    rig.selection.recordSliderMovement(4, 61, true);
    rig.selection.setLastSelectedIndex(true, 4);
    clickSessionPanel();
    rig.clock.advance(1s);
    QImage image(window.size(), QImage::Format_ARGB32);
    image.fill(Qt::black);
    window.render(&image);
    // Each control draws something inside its own rectangle.
    for (QWidget* w : std::initializer_list<QWidget*>{left, headphone, ears, root, right}) {
        const QRect r = QRect(w->mapTo(&window, QPoint(0, 0)), w->size());
        int lit = 0;
        for (int y = r.top(); y <= r.bottom(); y += 2)
            for (int x = r.left(); x <= r.right(); x += 2)
                lit += image.pixelColor(x, y).lightness() > 100;
        EXPECT_GT(lit, 20) << w->metaObject()->className() << " at " << r.x() << "," << r.y();
    }
}

// A context or middle click on a listening control does nothing; the left click still acts.
// Each step needs the ones before it (headphone on, then an ear, then a session to pause).
TEST_F(ListeningScreenTest, OnlyThePrimaryButtonActs) {
    rig.selection.recordSliderMovement(2, 50, true);
    rig.selection.setLastSelectedIndex(true, 2);
    const struct {
        const char* control;
        std::function<void(Qt::MouseButton)> click;
        std::function<bool()> acted;
    } steps[] = {
        {"headphone",
         [&](Qt::MouseButton b) {
             clickMouse(headphone->hpCoordinates(), {100, 20}, b);
         },
         [&] { return headphone->isHeadPhoneON(); }},
        {"left ear",
         [&](Qt::MouseButton b) {
             clickMouse(ears->leftBtnCoordinates(), {90, 110}, b);
         },
         [&] { return ears->leftRightButtonState() == Ear::MROVLeftButtonActive; }},
        {"session panel",
         [&](Qt::MouseButton b) {
             clickMouse(root->sigGenVC(), {10, 10}, b);
         },
         [&] {
             const bool saved = std::find(rig.log.begin(), rig.log.end(), "save") != rig.log.end();
             return root->sigGenVC()->isSignalGenOn() || saved;
         }},
        {"pause",
         [&](Qt::MouseButton b) {
             clickMouse(root->pauseVC(), {10, 10}, b);
         },
         [&] { return !rig.player.isPlaying(); }},
    };
    for (const auto& step : steps) {
        if (std::string(step.control) == "pause") {
            ASSERT_TRUE(rig.player.isPlaying());
        }
        for (Qt::MouseButton other : {Qt::RightButton, Qt::MiddleButton}) {
            step.click(other);
            EXPECT_FALSE(step.acted()) << step.control << " acted on button " << other;
        }
        step.click(Qt::LeftButton);
        EXPECT_TRUE(step.acted()) << step.control;
    }
}

}  // namespace
