/*
 * Tests for the headphone switch. Each test builds a controller over a scripted alert presenter
 * and the rig's sound player, and attaches a watch view together with a callback that the
 * controller uses to show or hide the watch. The switch reacts only after the main screen has been
 * posted as on. A click turns it on. A later click asks for confirmation, and only OK turns it off
 * and stops the tone. Recorders check the order of posts, and sharing the rig's log lets them also
 * check sound events in the same order.
 */
#include <gtest/gtest.h>

#include <QImage>

#include "core/MRNotificationNames.h"
#include "graphs/MRWatchView.h"
#include "signals/MRHeadPhoneViewController.h"
#include "tests/signals/ListeningTestRig.h"
#include "tests/support/MouseEvents.h"
#include "tests/support/NotificationRecorder.h"
#include "tests/support/ScriptedAlertPresenter.h"

namespace {

using namespace std::chrono_literals;

using testsupport::clickMouse;
using testsupport::moveMouse;
using State = MROVHeadphoneImageState;

// Sends the Boolean main-screen state. Until true has been posted, the hit area ignores clicks, so
// most tests call this first.
void postMainScreen(bool on) {
    platform::NotificationCenter::defaultCenter().post(
        kOVMainScreenNotification, nullptr,
        platform::UserInfo().set<bool>(kOVMainScreenStateKey, on));
}

// "name=value" for the Boolean posts of a recorder, in order.
std::vector<std::string> boolPosts(const testsupport::NotificationRecorder& rec) {
    // Only headphone and main-screen posts are kept, so their interleaving can be compared
    // directly. std::to_string on a bool gives "1" or "0", so an OK answer reads mainscreen=0,
    // headphone=0, mainscreen=1.
    std::vector<std::string> out;
    for (const auto& n : rec.all()) {
        if (n.name == kOVHeadPhoneNotification)
            out.push_back("headphone=" +
                          std::to_string(*n.userInfo.value<bool>(kOVHeadPhoneStateKey)));
        if (n.name == kOVMainScreenNotification)
            out.push_back("mainscreen=" +
                          std::to_string(*n.userInfo.value<bool>(kOVMainScreenStateKey)));
    }
    return out;
}

class HeadPhoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        controller = std::make_unique<MRHeadPhoneViewController>(alerts, rig.player);
        watch = new MRWatchView(controller.get(), &rig.clock);
        // The callback is how the controller switches the watch's active display when the
        // headphone turns on or off.
        controller->setWatchView(watch, [this](bool on) { watch->showActiveWatch(on); });
        area = controller->hpCoordinates();
    }
    // Lies inside the headphone polygon, as the hit test below confirms. {10, 90} is used
    // throughout as a point outside it.
    const QPointF inside{100, 20};
    testsupport::ListeningTestRig rig;
    testsupport::ScriptedAlertPresenter alerts;
    std::unique_ptr<MRHeadPhoneViewController> controller;
    MRWatchView* watch = nullptr;
    MRHeadPhoneCoordinatesView* area = nullptr;
};

TEST(HeadPhoneAreaTest, PolygonHitTest) {
    const QPainterPath area = MRHeadPhoneCoordinatesView::makeHeadPhoneArea();
    struct Case {
        QPointF p;
        bool inside;
    };
    // Three points lie inside the path and three lie outside it. (10, 90) and (260, 100) are below
    // or beside the outline, and (20, 60) is to its left.
    const Case cases[] = {{{100, 20}, true}, {{260, 60}, true},   {{200, 95}, true},
                          {{10, 90}, false}, {{260, 100}, false}, {{20, 60}, false}};
    for (const auto& c : cases)
        EXPECT_EQ(area.contains(c.p), c.inside) << c.p.x() << "," << c.p.y();
}

TEST_F(HeadPhoneTest, StartsOffWithTheWatchHiddenAndTheAreaLocked) {
    EXPECT_FALSE(controller->isHeadPhoneON());
    EXPECT_TRUE(watch->isHidden());
    EXPECT_FALSE(area->isMainScreenON);
    // Stacking: picture, then watch, then hit area on top.
    const auto kids = controller->children();
    EXPECT_LT(kids.indexOf(controller->headPhoneImage()), kids.indexOf(watch));
    EXPECT_LT(kids.indexOf(watch), kids.indexOf(area));
}

TEST_F(HeadPhoneTest, FirstClickSwitchesOn) {
    postMainScreen(true);
    testsupport::NotificationRecorder rec;
    clickMouse(area, inside);
    EXPECT_TRUE(controller->isHeadPhoneON());
    EXPECT_EQ(controller->currentImageState(), State::MROVHeadphoneImageSelected);
    EXPECT_FALSE(controller->headPhoneImage()->pixmap().isNull());
    EXPECT_TRUE(watch->isWatchActive());
    EXPECT_FALSE(watch->isHidden());
    EXPECT_EQ(boolPosts(rec), std::vector<std::string>{"headphone=1"});
    EXPECT_TRUE(alerts.shown().empty());
}

TEST_F(HeadPhoneTest, ConfirmationFlowWithOkAndWithCancel) {
    postMainScreen(true);
    clickMouse(area, inside);
    ASSERT_TRUE(controller->isHeadPhoneON());

    // Cancel: stays on; the main screen is reported covered while the alert is open.
    bool areaLockedWhileOpen = false;
    // Runs while the alert is open and records whether the area had stopped treating the main
    // screen as on.
    alerts.whileOpen([&] { areaLockedWhileOpen = !area->isMainScreenON; });
    alerts.answerNext(MRHeadPhoneViewController::kCancelButton);
    {
        testsupport::NotificationRecorder rec;
        clickMouse(area, inside);
        // Cancel only covers and uncovers the main screen. No headphone post happens.
        EXPECT_EQ(boolPosts(rec), (std::vector<std::string>{"mainscreen=0", "mainscreen=1"}));
    }
    EXPECT_TRUE(areaLockedWhileOpen);
    EXPECT_TRUE(controller->isHeadPhoneON());
    EXPECT_TRUE(watch->isWatchActive());
    ASSERT_EQ(alerts.shown().size(), 1u);
    const MRAlert& alert = alerts.shown()[0];
    EXPECT_EQ(alert.messageText, "Notification");
    ASSERT_EQ(alert.buttons.size(), 2u);
    EXPECT_EQ(alert.buttons[0].title, "OK");
    EXPECT_EQ(alert.buttons[1].title, "Cancel");
    EXPECT_TRUE(alert.buttons[1].cancels);

    // Closed without a button (Esc): also stays on.
    clickMouse(area, inside);
    EXPECT_TRUE(controller->isHeadPhoneON());

    // OK: off, posted while the main screen is still reported covered; the tone stops.
    rig.player.playIndex9Sound(4, 60, MRSoundPlayerPan::Left);
    rig.take();
    alerts.answerNext(MRHeadPhoneViewController::kOkButton);
    // Passing the rig's log makes the recorder write notification names into the same list as the
    // audio engine. The comparison below then shows the headphone post coming before the tone's
    // stop event.
    testsupport::NotificationRecorder rec(&rig.log);
    clickMouse(area, inside);
    EXPECT_EQ(boolPosts(rec),
              (std::vector<std::string>{"mainscreen=0", "headphone=0", "mainscreen=1"}));
    EXPECT_EQ(rig.take(),
              (testsupport::EventLog{kOVMainScreenNotification, kOVHeadPhoneNotification, "p1 stop",
                                     kOVMainScreenNotification}));
    EXPECT_FALSE(controller->isHeadPhoneON());
    EXPECT_EQ(controller->currentImageState(), State::MROVHeadphoneImageNone);
    EXPECT_FALSE(watch->isWatchActive());
    EXPECT_TRUE(watch->isHidden());
    // The pointer is back over the switch: the next move shows the hover picture.
    moveMouse(area, inside);
    EXPECT_EQ(controller->currentImageState(), State::MROVHeadphoneImageHover);
}

// While off, the picture follows the pointer between the hover and none states. After a click
// selects it, pointer moves leave the selected picture as it is.
TEST_F(HeadPhoneTest, HoverAlternatesThePictureOnlyWhileOff) {
    postMainScreen(true);
    moveMouse(area, inside);
    EXPECT_EQ(controller->currentImageState(), State::MROVHeadphoneImageHover);
    moveMouse(area, {10, 90});
    EXPECT_EQ(controller->currentImageState(), State::MROVHeadphoneImageNone);
    moveMouse(area, inside);
    clickMouse(area, inside);
    moveMouse(area, {10, 90});
    EXPECT_EQ(controller->currentImageState(), State::MROVHeadphoneImageSelected);
    moveMouse(area, inside);
    EXPECT_EQ(controller->currentImageState(), State::MROVHeadphoneImageSelected);
}

TEST_F(HeadPhoneTest, CoveredMainScreenOrAClickOutsideDoesNothing) {
    testsupport::NotificationRecorder rec;
    // Three separate attempts are made: a click before any main-screen post, a click after a false
    // post, and a click outside the polygon. Each must leave the switch off without posting a
    // headphone notification.
    clickMouse(area, inside);  // main screen not yet reported on
    moveMouse(area, inside);
    EXPECT_EQ(controller->currentImageState(), State::MROVHeadphoneImageNone);
    postMainScreen(true);
    postMainScreen(false);
    clickMouse(area, inside);
    postMainScreen(true);
    clickMouse(area, {10, 90});
    EXPECT_FALSE(controller->isHeadPhoneON());
    EXPECT_EQ(rec.count(kOVHeadPhoneNotification), 0u);
    // A main-screen post without a Boolean leaves the area as it was.
    platform::NotificationCenter::defaultCenter().post(
        kOVMainScreenNotification, nullptr,
        platform::UserInfo().set<int>(kOVMainScreenStateKey, 0));
    // The int value under the key is not read as a Boolean, so the true posted earlier still
    // holds.
    EXPECT_TRUE(area->isMainScreenON);
}

TEST_F(HeadPhoneTest, SignOutSwitchesOffEvenWhenAlreadyOff) {
    // Sign-out always posts headphone=0, even when the switch was never on. With nothing playing,
    // no sound event is logged.
    postMainScreen(true);
    moveMouse(area, inside);  // hover picture while off
    {
        testsupport::NotificationRecorder rec;
        platform::NotificationCenter::defaultCenter().post(kOVLogOutNotification);
        EXPECT_EQ(boolPosts(rec), std::vector<std::string>{"headphone=0"});
        EXPECT_TRUE(rig.take().empty()) << "nothing playing, nothing stopped";
    }
    EXPECT_EQ(controller->currentImageState(), State::MROVHeadphoneImageNone);
    EXPECT_TRUE(watch->isHidden());

    clickMouse(area, inside);
    ASSERT_TRUE(controller->isHeadPhoneON());
    // With a tone playing, sign-out stops it exactly once and turns the switch off without showing
    // an alert.
    rig.player.playIndex9Sound(2, 40, MRSoundPlayerPan::Right);
    rig.take();
    testsupport::NotificationRecorder rec;
    platform::NotificationCenter::defaultCenter().post(kOVLogOutNotification);
    EXPECT_EQ(boolPosts(rec), std::vector<std::string>{"headphone=0"});
    EXPECT_EQ(rig.take(), testsupport::EventLog{"p1 stop"});
    EXPECT_FALSE(rig.player.isPlaying());
    EXPECT_FALSE(controller->isHeadPhoneON());
    EXPECT_FALSE(watch->isWatchActive());
    EXPECT_TRUE(alerts.shown().empty()) << "sign-out asks nothing";
}

TEST_F(HeadPhoneTest, RendersOffscreenWithPictureAndWatch) {
    postMainScreen(true);
    clickMouse(area, inside);
    // The fake clock moves only when advanced, so this fixes the needle's position before the
    // picture is rendered.
    rig.clock.advance(4s);  // needle pointing up
    QImage image(controller->size(), QImage::Format_ARGB32);
    image.fill(Qt::black);
    controller->render(&image);
    // A strongly green pixel, with green above 200 and red below 180, is counted as part of the
    // selected headphone picture. More than 100 of them are expected.
    int green = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            green += c.green() > 200 && c.red() < 180;
        }
    EXPECT_GT(green, 100) << "the selected headphone picture";
    // The needle is drawn bright, so high lightness at this point shows that the watch was
    // rendered above the picture.
    EXPECT_GT(image.pixelColor(148, 45).lightness(), 200) << "the watch's needle";
}

}  // namespace
