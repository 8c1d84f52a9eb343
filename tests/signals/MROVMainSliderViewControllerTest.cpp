/*
 * Tests the main level slider's controller. The controller is built on a notification center, the
 * per-ear band selection, the single-frequency level store and a sound player whose recording
 * engine writes to an event log. Headphone, ear, session and band-level notifications posted to
 * the center switch the slider between modes. With no ear chosen, a move writes only the
 * single-frequency level. With an ear and a chosen band, a move stores the band's level, posts
 * kOVLastIndexDbrUpdateNotification and plays that band's tone. A recording observer writes posted
 * notification names into the same log as the engine, so one log shows the order across both.
 * take() clears the log between phases.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <QWheelEvent>
#include <algorithm>
#include <functional>

#include "core/MRNotificationNames.h"
#include "signals/MROVMainSliderViewController.h"
#include "tests/support/QtTestApplication.h"
#include "tests/support/RecordingAudioEngine.h"
#include "tests/support/RecordingObserver.h"

namespace {

using testsupport::EventLog;
using Ear = MROVLeftRightButtonState;

class MainSlider : public ::testing::Test {
protected:
    // The player maps a tone name to "/tones/<name>.mp3", which is why band 3 shows up in the log
    // as "p1 load /tones/index3.mp3".
    MainSlider()
        : engine(log), player(engine, [](const std::string& name) -> std::optional<std::string> {
              return "/tones/" + name + ".mp3";
          }) {
        testsupport::ensureQtApplication();
        controller = std::make_unique<MROVMainSliderViewController>(info, level134, player, center);
        // A fixed 400-pixel height makes the value-to-y mapping in userMovesTo the same on every
        // run.
        controller->ovMainSlider()->setFixedSize(106, 400);
        controller->resize(140, 460);
        // The controller is shown so that mouse, key and wheel events reach the slider.
        controller->show();
        observer = std::make_unique<testsupport::RecordingObserver>(center, log);
    }

    void headphone(bool on) {
        center.post(kOVHeadPhoneNotification, nullptr,
                    platform::UserInfo().set<bool>(kOVHeadPhoneStateKey, on));
    }
    void ear(Ear state) {
        center.post(kOVLeftRightButtonsNotification, nullptr,
                    platform::UserInfo().set<Ear>(OVLeftRightButtonsStateKey, state));
    }
    void session(bool on) {
        center.post(kOVSignalGenerationNotification, nullptr,
                    platform::UserInfo().set<bool>(kOVSignalGenerationStateKey, on));
    }
    void showBand(int dBr) {
        center.post(kOVSetMainDbrValueFromIndex9SelectionNotification, nullptr,
                    platform::UserInfo().set<int>(kOVSetMainSliderValueKey, dBr));
    }

    // Drags the knob with the mouse to the given value: press, release.
    void userMovesTo(int value) {
        OVMainSliderCell* slider = controller->ovMainSlider();
        // f is the value's fraction of the slider's range, from 0 at the minimum to 1 at the
        // maximum.
        const double f = static_cast<double>(value - slider->minimum()) /
                         (slider->maximum() - slider->minimum());
        // The knob is 42 pixels high (0.9 × 42 = 37.8, as the geometry test checks), so its centre
        // travels over 400 − 37.8 = 362.2 pixels, offset by 21. At the maximum, y = 21. At the
        // minimum, y = round(383.2) = 383.
        const int y = static_cast<int>(
            std::lround((1.0 - f) * (slider->height() - 0.9 * OVMainSliderCell::KNOB_HEIGHT) +
                        OVMainSliderCell::KNOB_HEIGHT / 2));
        QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(50, y));
        // The cursor turns into a pointing hand while the knob is held and goes back to an arrow
        // on release.
        EXPECT_EQ(slider->cursor().shape(), Qt::PointingHandCursor);
        QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(50, y));
        EXPECT_EQ(slider->cursor().shape(), Qt::ArrowCursor);
    }

    QString text() const { return controller->dbrValue()->text(); }
    bool enabled() const { return controller->ovMainSlider()->isEnabled(); }

    // Swapping leaves the shared log empty and returns what was recorded so far.
    EventLog take() {
        EventLog out;
        out.swap(log);
        return out;
    }

    // Members are built in the order they are declared. The log comes before the engine and the
    // observer that write to it, and the center before the controller and observer. Destruction
    // runs in reverse, so the observer goes away before the center does.
    EventLog log;
    platform::NotificationCenter center;
    MRSGSelectedIndexInfo info;
    MRIndex134DbrSave level134;
    testsupport::RecordingAudioEngine engine;
    MRSoundPlayer player;
    std::unique_ptr<MROVMainSliderViewController> controller;
    std::unique_ptr<testsupport::RecordingObserver> observer;
};

TEST_F(MainSlider, StartsAt40Disabled) {
    EXPECT_EQ(text(), "40");
    EXPECT_EQ(controller->ovMainSlider()->value(), 40);
    EXPECT_FALSE(enabled());
    EXPECT_FALSE(controller->isIndex134Mode());
}

TEST_F(MainSlider, WithNoEarItSetsTheSingleFrequencyLevelOnly) {
    // Headphones on with no ear chosen shows this stored single-frequency level, 55, instead of
    // the default 40.
    level134.dBr = 55;
    headphone(true);
    EXPECT_EQ(text(), "55");
    EXPECT_TRUE(enabled());
    EXPECT_TRUE(controller->isIndex134Mode());
    // Clears whatever the setup posted or played, so the check below sees only what the move
    // caused.
    take();

    userMovesTo(60);
    EXPECT_EQ(level134.dBr, 60);
    EXPECT_EQ(text(), "60");
    EXPECT_TRUE(take().empty()) << "posts nothing, plays nothing";
    EXPECT_FALSE(info.isAnyIndexSet());
}

TEST_F(MainSlider, WithAnEarItStoresAnnouncesAndPlaysTheLastBand) {
    headphone(true);
    ear(Ear::MROVLeftButtonActive);
    // Marks the left ear's band 3 as chosen at 40. This makes the band whose level the move stores
    // and whose tone it plays.
    info.recordSliderMovement(3, 40, true);
    take();

    userMovesTo(62);
    EXPECT_EQ(info.getIndexDbr(true, 3), 62);
    EXPECT_TRUE(info.isIndexSelected(true, 3));
    const EventLog events = take();
    // Press and release both arrive at 62: the first loads and starts, the second only sets
    // the volume again.
    const EventLog expected = {"kOVLastIndexDbrUpdateNotification",
                               "p1 load /tones/index3.mp3",
                               "p1 prepare",
                               "p1 loops -1",
                               "p1 volume 0.07151",
                               "p1 pan -1",
                               "p1 play",
                               "kOVLastIndexDbrUpdateNotification",
                               "p1 volume 0.07151",
                               "p1 pan -1"};
    // Pan -1 follows the left ear. The volume is derived from the level 62 in code not shown here.
    EXPECT_EQ(events, expected);
}

TEST_F(MainSlider, WithAnEarButNoBandOnlyTheTextChanges) {
    headphone(true);
    ear(Ear::MROVRightButtonActive);
    take();
    userMovesTo(70);
    EXPECT_EQ(text(), "70");
    EXPECT_TRUE(take().empty());
    EXPECT_FALSE(info.isAnyIndexSet());
}

TEST_F(MainSlider, FollowsSessionAndHeadphone) {
    headphone(true);
    ear(Ear::MROVLeftButtonActive);
    showBand(66);
    EXPECT_EQ(text(), "66");
    // Showing a band's level only changes the text. Band 1 was never recorded, so it still holds
    // the default 40.
    EXPECT_TRUE(info.getIndexDbr(true, 1) == 40) << "showing a band's level stores nothing";

    session(true);
    // During a session the slider is disabled but still follows band-level notifications.
    EXPECT_FALSE(enabled());
    EXPECT_EQ(text(), "66");
    showBand(72);
    EXPECT_EQ(text(), "72");
    session(false);
    EXPECT_TRUE(enabled());
    EXPECT_EQ(text(), "72");

    // Taking the headphones off resets the text to 40, disables the slider and leaves
    // single-frequency mode.
    headphone(false);
    EXPECT_EQ(text(), "40");
    EXPECT_FALSE(enabled());
    EXPECT_FALSE(controller->isIndex134Mode());
}

TEST_F(MainSlider, InSingleFrequencyModeABandLevelShowsTheSingleFrequencyLevel) {
    level134.dBr = 33;
    headphone(true);
    showBand(70);
    // In single-frequency mode the stored level 33 wins over the posted band level 70.
    EXPECT_EQ(text(), "33");
}

TEST_F(MainSlider, IgnoresNotificationsWithoutTheKeyOrOfAnotherType) {
    // The first post carries no user info. The next three carry the key with the wrong type (int
    // for bool, int for the ear state, bool for int), and all of them must leave the slider as it
    // was.
    center.post(kOVHeadPhoneNotification);
    center.post(kOVHeadPhoneNotification, nullptr,
                platform::UserInfo().set<int>(kOVHeadPhoneStateKey, 1));
    center.post(kOVLeftRightButtonsNotification, nullptr,
                platform::UserInfo().set<int>(OVLeftRightButtonsStateKey, 0));
    center.post(kOVSetMainDbrValueFromIndex9SelectionNotification, nullptr,
                platform::UserInfo().set<bool>(kOVSetMainSliderValueKey, true));
    EXPECT_FALSE(enabled());
    EXPECT_EQ(text(), "40");
}

TEST_F(MainSlider, TwoDigitTextAndKnobGeometry) {
    showBand(5);
    // The level is always shown as two digits, so 5 reads "05".
    EXPECT_EQ(text(), "05");

    OVMainSliderCell* slider = controller->ovMainSlider();
    slider->setValue(slider->maximum());
    // At the maximum the knob's top is at 0. At the minimum it is at height − 37.8, so the
    // 42-pixel knob hangs 4.2 pixels past the bottom edge.
    EXPECT_DOUBLE_EQ(slider->knobRectFlipped(true).y(), 0.0);
    slider->setValue(slider->minimum());
    EXPECT_DOUBLE_EQ(slider->knobRectFlipped(true).y(), slider->height() - 37.8);
    EXPECT_EQ(slider->knobRectFlipped(true).size(), QSizeF(106, 42));
}

TEST_F(MainSlider, DrawsTheKnobImageAndTheLevelBar) {
    headphone(true);
    OVMainSliderCell* slider = controller->ovMainSlider();
    slider->setValue(42);
    QImage image(slider->size(), QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        // Renders into an offscreen image, so the check needs no real window paint.
        slider->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    }
    // The knob image (drawn at build time, shipped as a resource) covers its rectangle's middle.
    const QRect knob = slider->knobRectFlipped(true).toRect();
    EXPECT_NE(image.pixel(knob.center()), QColor(Qt::white).rgb());
    // Below the knob the bar shows the level colour, above it the light grey track.
    const int barX = static_cast<int>(0.1 * (slider->width() - 2)) + 1;
    // Near the bottom, below the knob at 42, the bar shows the level colour.
    EXPECT_EQ(QColor(image.pixel(barX, slider->height() - 2)), QColor(152, 161, 228));
    EXPECT_EQ(QColor(image.pixel(barX, 2)).red(), QColor(Qt::lightGray).red());
}

// Each way a person can move the knob, from 50 with the left ear's band 3 chosen.
struct MoveCase {
    const char* name;
    // The input action applied to the slider, starting from the value 50.
    std::function<void(OVMainSliderCell*)> move;
    // The value, text and stored band level expected after the move.
    int expected;
};

void wheel(OVMainSliderCell* slider, int notches) {
    const QPointF at(50, 100);
    // 120 units of angle delta is one wheel notch in Qt; a positive y turns the wheel up.
    QWheelEvent event(at, slider->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(slider, &event);
}

// Builds a single key press and release on the slider.
std::function<void(OVMainSliderCell*)> key(Qt::Key k) {
    return [k](OVMainSliderCell* slider) { QTest::keyClick(slider, k); };
}

// Runs the same checks for each MoveCase listed below.
class MainSliderMoves : public MainSlider, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(MainSliderMoves, StoreShowAndPlayTheNewLevel) {
    headphone(true);
    ear(Ear::MROVLeftButtonActive);
    // Band 3 on the left ear is recorded at 50, and showing 50 puts the knob there before the
    // move.
    info.recordSliderMovement(3, 50, true);
    showBand(50);
    take();

    OVMainSliderCell* slider = controller->ovMainSlider();
    GetParam().move(slider);
    const int level = GetParam().expected;
    EXPECT_EQ(slider->value(), level);
    EXPECT_EQ(text(), QString::asprintf("%02d", level));
    EXPECT_EQ(info.getIndexDbr(true, 3), level);
    const EventLog events = take();
    EXPECT_NE(std::find(events.begin(), events.end(), "kOVLastIndexDbrUpdateNotification"),
              events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "p1 play"), events.end());
}

INSTANTIATE_TEST_SUITE_P(
    EveryWay, MainSliderMoves,
    ::testing::Values(
        MoveCase{"WheelUpFiveNotches",
                 [](OVMainSliderCell* s) {
                     // Five separate one-notch events, 3 each, take 50 to 65; one notch down gives
                     // 47.
                     for (int i = 0; i < 5; ++i) wheel(s, 1);
                 },
                 65},
        MoveCase{"WheelDownOneNotch", [](OVMainSliderCell* s) { wheel(s, -1); }, 47},
        MoveCase{"ArrowUp", key(Qt::Key_Up), 51}, MoveCase{"ArrowDown", key(Qt::Key_Down), 49},
        MoveCase{"ArrowRight", key(Qt::Key_Right), 51},
        MoveCase{"ArrowLeft", key(Qt::Key_Left), 49}, MoveCase{"PageUp", key(Qt::Key_PageUp), 55},
        MoveCase{"PageDown", key(Qt::Key_PageDown), 45},
        MoveCase{"Home", key(Qt::Key_Home), MROVMainSliderViewController::kMinimumDbr},
        MoveCase{"End", key(Qt::Key_End), MROVMainSliderViewController::kMaximumDbr},
        MoveCase{"ClickOnTheTrack",
                 [](OVMainSliderCell* s) {
                     // The middle of the knob's place at 70.
                     const int y = static_cast<int>(std::lround(
                         (1.0 - 70.0 / 84.0) * (s->height() - 0.9 * OVMainSliderCell::KNOB_HEIGHT) +
                         OVMainSliderCell::KNOB_HEIGHT / 2));
                     // A click on the track at the knob's place for 70 moves straight to 70, not
                     // by a page step.
                     QTest::mouseClick(s, Qt::LeftButton, {}, QPoint(50, y));
                 },
                 70}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
