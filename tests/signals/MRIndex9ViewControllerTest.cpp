/*
 * Checks the nine-band screen controller end to end by driving it with notifications and synthetic
 * mouse events and comparing one ordered log. The fixture wires a notification center, a recording
 * observer and a recording audio engine to the same `log`, so the posts the screen makes and the
 * calls it sends to the sound player interleave in the order they happen. Helpers post the main
 * screen, headphone, session and ear states the controller listens for, and send mouse events
 * straight to its view. `take()` empties the log between steps, so each expectation covers only
 * what followed the last step.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMouseEvent>
#include <algorithm>

#include "core/MRNotificationNames.h"
#include "signals/MRIndex9ViewController.h"
#include "tests/support/MouseEvents.h"
#include "tests/support/QtTestApplication.h"
#include "tests/support/RecordingAudioEngine.h"
#include "tests/support/RecordingObserver.h"

namespace {

using testsupport::EventLog;
using Ear = MROVLeftRightButtonState;

// One log for the notifications the screen posts and for what it sends to the player.
class NineBandScreen : public ::testing::Test {
protected:
    // Members are built in declaration order, so `log` exists before the engine that records into
    // it, and the engine exists before the player that uses it.
    NineBandScreen()
        : engine(log), player(engine, [](const std::string& name) -> std::optional<std::string> {
              // Every tone name resolves to a path, so the player never gets an empty result here;
              // expected lines such as "load /tones/index3.mp3" come from this mapping.
              return "/tones/" + name + ".mp3";
          }) {
        testsupport::ensureQtApplication();
        // Registered first, so it sees each post before the posts its observers make.
        observer = std::make_unique<testsupport::RecordingObserver>(center, log);
        controller = std::make_unique<MRIndex9ViewController>(info, player, center);
        // Sized at the view's design width and height, so the design points from `inside()` map
        // onto the widget without scaling.
        controller->resize(static_cast<int>(MRIndex9View::kDesignWidth),
                           static_cast<int>(MRIndex9View::kDesignHeight));
        // The view reacts to the pointer only while its window is active, so every test depends on
        // this succeeding.
        EXPECT_TRUE(testsupport::showActive(controller.get()));
    }

    MRIndex9View* view() const { return controller->index9View(); }

    // The screen reads these states only as bool values; the first test shows that an int value or
    // a missing key changes nothing.
    void post(const char* name, const char* key, bool value) {
        center.post(name, nullptr, platform::UserInfo().set<bool>(key, value));
    }
    void mainScreen(bool on) { post(kOVMainScreenNotification, kOVMainScreenStateKey, on); }
    void headphone(bool on) { post(kOVHeadPhoneNotification, kOVHeadPhoneStateKey, on); }
    void session(bool on) {
        post(kOVSignalGenerationNotification, kOVSignalGenerationStateKey, on);
    }
    // The ear state travels as the enum itself, not as a bool.
    void ear(Ear state) {
        center.post(kOVLeftRightButtonsNotification, nullptr,
                    platform::UserInfo().set<Ear>(OVLeftRightButtonsStateKey, state));
    }

    // A point inside band n and no other, in the view's coordinates.
    QPointF inside(int n) const {
        const QPainterPath own = MRIndex9View::makeIndexPath(n);
        const QRectF box = own.boundingRect();
        // Scans downward from the vertical centre of the band's box in 2-unit steps and takes the
        // first point in band n that lies in no other band; if none qualifies, a default point
        // comes back.
        for (qreal y = box.center().y(); y < box.bottom(); y += 2) {
            for (qreal x = box.left(); x < box.right(); x += 2) {
                const QPointF p(x, y);
                bool alone = own.contains(p);
                // The inner loop stops as soon as another band also contains the point.
                for (int o = 1; o <= 9 && alone; ++o) {
                    if (o != n && MRIndex9View::makeIndexPath(o).contains(p)) alone = false;
                }
                // Returned in widget coordinates, so it can go straight into a mouse event.
                if (alone) return view()->designToWidget().map(p);
            }
        }
        return {};
    }
    // `sendEvent` delivers the event synchronously, so everything it causes is already in the log
    // when `hover` returns.
    void hover(QPointF p) {
        QMouseEvent e(QEvent::MouseMove, p, view()->mapToGlobal(p), Qt::NoButton, Qt::NoButton,
                      Qt::NoModifier);
        QCoreApplication::sendEvent(view(), &e);
    }
    // Only a press is sent; no release follows it.
    void click(QPointF p) {
        QMouseEvent e(QEvent::MouseButtonPress, p, view()->mapToGlobal(p), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(view(), &e);
    }
    void leave() {
        QEvent e(QEvent::Leave);
        QCoreApplication::sendEvent(view(), &e);
    }

    // Main screen on, headphone on, the given ear active; the log starts empty.
    void liveWith(Ear state) {
        mainScreen(true);
        headphone(true);
        ear(state);
        // Drops the posts made during setup, so the expected logs start with the step under test.
        take();
    }

    EventLog take() {
        EventLog out;
        out.swap(log);
        return out;
    }

    EventLog log;
    platform::NotificationCenter center;
    MRSGSelectedIndexInfo info;
    testsupport::RecordingAudioEngine engine;
    MRSoundPlayer player;
    std::unique_ptr<testsupport::RecordingObserver> observer;
    std::unique_ptr<MRIndex9ViewController> controller;
};

// The coordinates are active only while the main screen and headphone are on, an ear is chosen and
// no session runs.
TEST_F(NineBandScreen, ActiveOnlyWithMainScreenHeadphoneAnEarAndNoSession) {
    EXPECT_FALSE(view()->isActiveCoordinates);
    mainScreen(true);
    headphone(true);
    EXPECT_FALSE(view()->isActiveCoordinates) << "no ear yet";
    ear(Ear::MROVRightButtonActive);
    EXPECT_TRUE(view()->isActiveCoordinates);
    session(true);
    EXPECT_FALSE(view()->isActiveCoordinates);
    session(false);
    EXPECT_TRUE(view()->isActiveCoordinates);
    mainScreen(false);
    EXPECT_FALSE(view()->isActiveCoordinates);

    // A value of another type changes nothing.
    center.post(kOVMainScreenNotification, nullptr,
                platform::UserInfo().set<int>(kOVMainScreenStateKey, 1));
    EXPECT_FALSE(view()->isActiveCoordinates);
    // A post with no user info at all is ignored as well.
    center.post(kOVMainScreenNotification);
    EXPECT_FALSE(view()->isActiveCoordinates);
}

// Band 3 has 58 stored for the left ear, so hovering it posts the band, that level and the left
// wave, then loads its tone, loops it forever and pans it fully left.
TEST_F(NineBandScreen, HoverAnnouncesInOrderThenPlaysPannedToTheEar) {
    liveWith(Ear::MROVLeftButtonActive);
    info.recordSliderMovement(3, 58, true);
    hover(inside(3));
    const EventLog expected = {
        "kOVShowIndexInfoNotification 3 00554 ~ 00988 Hz E",
        "kOVSetMainDbrValueFromIndex9SelectionNotification 58",
        "kOVWavesNotification left",
        "p1 load /tones/index3.mp3",
        "p1 prepare",
        "p1 loops -1",
        "p1 volume 0.04512",
        "p1 pan -1",
        "p1 play",
    };
    EXPECT_EQ(take(), expected);

    // Another band: the playing tone is stopped first.
    hover(inside(6));
    // Band 6 has nothing stored, so the slider falls back to 40. Each new tone gets a new player,
    // so "p1" stops before "p2" loads.
    const EventLog next = {
        "kOVShowIndexInfoNotification 6 02034 ~ 03623 Hz E",
        "kOVSetMainDbrValueFromIndex9SelectionNotification 40",
        "kOVWavesNotification left",
        "p1 stop",
        "p2 load /tones/index6.mp3",
        "p2 prepare",
        "p2 loops -1",
        "p2 volume 0.012637",
        "p2 pan -1",
        "p2 play",
    };
    EXPECT_EQ(take(), next);
}

// With no band selected for the ear, leaving posts band 0, slider 40 and no waves, then stops the
// tone.
TEST_F(NineBandScreen, LeavingWithoutASelectedBandClearsEverything) {
    liveWith(Ear::MROVRightButtonActive);
    hover(inside(1));
    take();
    leave();
    const EventLog expected = {
        "kOVShowIndexInfoNotification 0 00000 ~ 00000 Hz E",
        "kOVSetMainDbrValueFromIndex9SelectionNotification 40",
        "kOVWavesNotification none",
        "p1 stop",
    };
    EXPECT_EQ(take(), expected);
}

// The `false` ear flag means the right ear here, as `lastSelectedRight` confirms. With no stored
// level, band 7 is recorded at 40.
TEST_F(NineBandScreen, ClickRecordsTheBandForTheEarAtItsStoredLevel) {
    liveWith(Ear::MROVRightButtonActive);
    hover(inside(7));
    click(inside(7));
    EXPECT_TRUE(info.isIndexSelected(false, 7));
    EXPECT_EQ(info.lastSelectedRight(), 7);
    EXPECT_EQ(info.getIndexDbr(false, 7), 40);
    EXPECT_FALSE(info.isIndexSelected(true, 7));
}

TEST_F(NineBandScreen, EarChangePlaysThatEarsLastBandOrStops) {
    // Stored for the right ear before the screen goes live, so the switch to the right ear has a
    // last band to replay.
    info.recordSliderMovement(5, 66, false);
    liveWith(Ear::MROVLeftButtonActive);  // no left band: slider 40, nothing to stop yet
    ear(Ear::MROVRightButtonActive);
    // The ear post comes first because the observer was registered before the controller. Band 5
    // then plays at its stored 66, panned fully right.
    const EventLog toRight = {
        "kOVLeftRightButtonsNotification ear 1",
        "kOVShowIndexInfoNotification 5 01319 ~ 02349 Hz E",
        "kOVSetMainDbrValueFromIndex9SelectionNotification 66",
        "p1 load /tones/index5.mp3",
        "p1 prepare",
        "p1 loops -1",
        "p1 volume 0.22687",
        "p1 pan 1",
        "p1 play",
    };
    EXPECT_EQ(take(), toRight);
    EXPECT_EQ(view()->currentIndexNum, 5);

    // To an ear without selection: the panels show no band, slider 40 and the tone stops.
    ear(Ear::MROVLeftButtonActive);
    const EventLog toLeft = {
        "kOVLeftRightButtonsNotification ear 0",
        "kOVShowIndexInfoNotification 0 00000 ~ 00000 Hz E",
        "kOVSetMainDbrValueFromIndex9SelectionNotification 40",
        "p1 stop",
    };
    EXPECT_EQ(take(), toLeft);

    // Back to the right ear first, so the change to inactive below has a playing tone to stop.
    ear(Ear::MROVRightButtonActive);
    take();
    ear(Ear::MROVLeftRightInactive);
    const EventLog inactive = {
        "kOVLeftRightButtonsNotification ear 2",
        "kOVShowIndexInfoNotification 0 00000 ~ 00000 Hz E",
        "kOVSetMainDbrValueFromIndex9SelectionNotification 40",
        "p1 stop",
    };
    EXPECT_EQ(take(), inactive);
    // An inactive ear also disables the coordinates and hides band 5's labels.
    EXPECT_FALSE(view()->isActiveCoordinates);
    EXPECT_EQ(view()->labelAlpha(5), 0.0);
}

// Band 2 is chosen for the left ear, then the view clears for an ear without a band: the other
// ear, or the same ear after the headphone went off and on (as signing out and in does). Band 2,
// pointed at next, must sound for the new ear, show in the panel and blink, whether the pointer
// hovers it first or the click comes alone.
enum class EarChange { OtherEar, HeadphoneOffAndOn };
// One parameter row: the name that labels the case, how the ear changes, and whether a hover comes
// before the click.
struct EarChangeCase {
    const char* name;
    EarChange change;
    bool hoverFirst;
};
// gtest prints a parameter with this overload, so failure messages show the case name.
void PrintTo(const EarChangeCase& c, std::ostream* os) {
    *os << c.name;
}

class NineBandEarChange : public NineBandScreen,
                          public ::testing::WithParamInterface<EarChangeCase> {};

// Selects band 2 for the left ear, empties the current ear by one of two routes, then checks that
// pointing at band 2 again sounds it for that ear and selects it.
TEST_P(NineBandEarChange, TheBandPointedAtNextSoundsAndShows) {
    const EarChangeCase& c = GetParam();
    liveWith(Ear::MROVLeftButtonActive);
    hover(inside(2));
    click(inside(2));
    ASSERT_EQ(info.lastSelectedLeft(), 2);
    Ear now = Ear::MROVRightButtonActive;
    // Turning the headphone off clears every selection, as a later test shows, so the left ear
    // starts empty again.
    if (c.change == EarChange::HeadphoneOffAndOn) {
        headphone(false);
        headphone(true);
        now = Ear::MROVLeftButtonActive;
    }
    ear(now);
    const bool isLeft = now == Ear::MROVLeftButtonActive;
    // A precondition: without it, the case would not test an ear without a band.
    ASSERT_EQ(info.getLastSelectedIndex(isLeft), 0) << "the ear starts without a band";
    take();

    if (c.hoverFirst) hover(inside(2));
    click(inside(2));
    const EventLog heard = take();
    ASSERT_FALSE(heard.empty()) << "band 2 passed silently";
    // `rfind` with position 0 only matches at the start, so this checks that the line begins with
    // band 2.
    EXPECT_EQ(heard.front().rfind("kOVShowIndexInfoNotification 2 ", 0), 0u) << heard.front();
    const auto endsWith = [](const std::string& line, const std::string& tail) {
        return line.size() >= tail.size() &&
               line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    };
    // The ear is known from the pan: -1 for left and 1 for right.
    const std::string pan = isLeft ? " pan -1" : " pan 1";
    EXPECT_NE(std::find_if(heard.begin(), heard.end(),
                           [&](const std::string& line) { return endsWith(line, pan); }),
              heard.end())
        << "not panned to the ear";
    EXPECT_TRUE(endsWith(heard.back(), " play")) << heard.back();
    EXPECT_TRUE(info.isIndexSelected(isLeft, 2));
    EXPECT_EQ(info.getLastSelectedIndex(isLeft), 2);
    // The blink's next tick paints band 2 with its labels.
    view()->triggerBlinkTimer();
    EXPECT_EQ(view()->labelAlpha(2), 1.0);
    EXPECT_GT(view()->fillColor(2).alphaF(), 0.0);
}

// The third function argument names each instantiated case after its `name` field.
INSTANTIATE_TEST_SUITE_P(
    AfterAnEarChange, NineBandEarChange,
    ::testing::Values(EarChangeCase{"OtherEarHovered", EarChange::OtherEar, true},
                      EarChangeCase{"OtherEarClicked", EarChange::OtherEar, false},
                      EarChangeCase{"HeadphoneOffAndOnClicked", EarChange::HeadphoneOffAndOn,
                                    false}),
    [](const ::testing::TestParamInfo<EarChangeCase>& param) { return param.param.name; });

// Turning the headphone off posts band 0 but stops no tone. It also clears both ears' selections,
// resets band 2's stored 70 back to 40, sets the ear to inactive and stops the blink.
TEST_F(NineBandScreen, HeadphoneOffClearsTheViewAndTheWholeSelection) {
    liveWith(Ear::MROVLeftButtonActive);
    info.recordSliderMovement(2, 70, true);
    info.recordSliderMovement(8, 30, false);
    hover(inside(2));
    take();

    headphone(false);
    const EventLog expected = {
        "kOVHeadPhoneNotification false",
        "kOVShowIndexInfoNotification 0 00000 ~ 00000 Hz E",
    };
    EXPECT_EQ(take(), expected) << "the screen itself does not stop the tone";
    EXPECT_FALSE(info.isAnyIndexSet());
    EXPECT_EQ(info.getIndexDbr(true, 2), 40);
    EXPECT_EQ(controller->leftRightButtonState(), Ear::MROVLeftRightInactive);
    EXPECT_FALSE(view()->isActiveCoordinates);
    EXPECT_FALSE(view()->isTimerActive());
    for (int n = 1; n <= 9; ++n) EXPECT_EQ(view()->labelAlpha(n), 0.0);
}

// Bands 2 (left) and 7 (right) both stand at 60. The tie goes to the left band, so the session
// switches the ear to left and plays band 2 panned -1. Hovering is ignored while the session runs.
// Stopping the session stops the tone and the blink, keeps the selected shade and re-enables the
// coordinates.
TEST_F(NineBandScreen, SessionPlaysTheLoudestBandLeftWinningATieAndStopEndsIt) {
    liveWith(Ear::MROVRightButtonActive);
    info.recordSliderMovement(2, 60, true);
    info.recordSliderMovement(7, 60, false);

    session(true);
    const EventLog started = {
        "kOVSignalGenerationNotification true",
        "kOVShowIndexInfoNotification 2 00359 ~ 00640 Hz E",
        "kOVSetMainDbrValueFromIndex9SelectionNotification 60",
        "p1 load /tones/index2.mp3",
        "p1 prepare",
        "p1 loops -1",
        "p1 volume 0.056786",
        "p1 pan -1",
        "p1 play",
    };
    EXPECT_EQ(take(), started);
    EXPECT_EQ(controller->leftRightButtonState(), Ear::MROVLeftButtonActive);
    EXPECT_EQ(view()->currentIndexNum, 2);
    EXPECT_TRUE(view()->isTimerActive());
    EXPECT_FALSE(view()->isActiveCoordinates);
    hover(inside(4));
    EXPECT_TRUE(take().empty()) << "locked during the session";

    session(false);
    const EventLog stopped = {"kOVSignalGenerationNotification false", "p1 stop"};
    EXPECT_EQ(take(), stopped);
    EXPECT_FALSE(view()->isTimerActive());
    EXPECT_NEAR(view()->fillColor(2).alphaF(), 0.3, 0.01) << "selected shade stays";
    EXPECT_TRUE(view()->isActiveCoordinates);
}

}  // namespace
