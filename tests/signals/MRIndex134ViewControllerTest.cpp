// The 134-frequency screen under offscreen pointer events: when its hover view reacts, what it
// plays (centred, at the shared level read as each number starts), what it posts for the
// information panels and which highlight shows.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/MRNotificationNames.h"
#include "signals/MRIndex134ViewController.h"
#include "tests/support/MouseEvents.h"
#include "tests/support/QtTestApplication.h"
#include "tests/support/RecordingAudioEngine.h"
#include "tests/support/RecordingObserver.h"

namespace {

using testsupport::EventLog;
using Ear = MROVLeftRightButtonState;

class Index134Screen : public ::testing::Test {
protected:
    Index134Screen()
        : engine(log), player(engine, [](const std::string& name) -> std::optional<std::string> {
              return "/tones/" + name + ".mp3";
          }) {
        testsupport::ensureQtApplication();
        observer = std::make_unique<testsupport::RecordingObserver>(center, log);
        controller = std::make_unique<MRIndex134ViewController>(level, player, center);
        controller->resize(controller->coordinates()->sizeHint());
        EXPECT_TRUE(testsupport::showActive(controller.get()));
    }

    MRIndex134CoordinatesView* view() const { return controller->coordinates(); }

    void post(const char* name, const char* key, bool value) {
        center.post(name, nullptr, platform::UserInfo().set<bool>(key, value));
    }
    void mainScreen(bool on) { post(kOVMainScreenNotification, kOVMainScreenStateKey, on); }
    void headphone(bool on) { post(kOVHeadPhoneNotification, kOVHeadPhoneStateKey, on); }
    void session(bool on) {
        post(kOVSignalGenerationNotification, kOVSignalGenerationStateKey, on);
    }
    void ear(Ear state) {
        center.post(kOVLeftRightButtonsNotification, nullptr,
                    platform::UserInfo().set<Ear>(OVLeftRightButtonsStateKey, state));
    }
    void live() {
        mainScreen(true);
        headphone(true);
        take();
    }

    // The widget point over the middle of region n's own area (found once per number).
    QPointF over(int n) const {
        const QPainterPath own = MRIndex134CoordinatesView::makeIndexShapeLayer(n);
        const QRectF box = own.boundingRect();
        for (qreal y = box.center().y(); y < box.bottom(); y += 1)
            for (qreal x = box.left(); x < box.right(); x += 1) {
                const QPointF p(x + 0.5, y + 0.5);
                const QPointF w = view()->designToWidget().map(p);
                if (view()->indexAtMouseLocation(w) == n) return w;
            }
        ADD_FAILURE() << "no point of " << n;
        return {};
    }
    QPointF overNothing() const { return view()->designToWidget().map(QPointF(312, 250)); }
    void hover(QPointF p) { testsupport::moveMouse(view(), p); }

    static std::string volume(int dBr) {
        return fmt::format("{:.5g}", MRSoundPlayer::index134Volume(dBr));
    }
    int shownCount() const {
        int shown = 0;
        for (int n = 1; n <= 134; ++n) shown += controller->isHighlightShown(n);
        return shown;
    }

    EventLog take() {
        EventLog out;
        out.swap(log);
        return out;
    }

    EventLog log;
    platform::NotificationCenter center;
    MRIndex134DbrSave level;
    testsupport::RecordingAudioEngine engine;
    MRSoundPlayer player;
    std::unique_ptr<testsupport::RecordingObserver> observer;
    std::unique_ptr<MRIndex134ViewController> controller;
};

TEST_F(Index134Screen, LiveOnlyWithMainScreenHeadphoneNoEarAndNoSession) {
    EXPECT_FALSE(view()->is134IndexModeActive);
    mainScreen(true);
    EXPECT_FALSE(view()->is134IndexModeActive) << "headphone off";
    headphone(true);
    EXPECT_TRUE(view()->is134IndexModeActive);
    ear(Ear::MROVLeftButtonActive);
    EXPECT_FALSE(view()->is134IndexModeActive) << "the nine bands take an ear";
    ear(Ear::MROVLeftRightInactive);
    EXPECT_TRUE(view()->is134IndexModeActive);
    session(true);
    EXPECT_FALSE(view()->is134IndexModeActive);
    session(false);
    EXPECT_TRUE(view()->is134IndexModeActive);
    mainScreen(false);
    EXPECT_FALSE(view()->is134IndexModeActive);
    mainScreen(true);

    // Without the key, or with a value of another type, nothing changes.
    center.post(kOVHeadPhoneNotification);
    center.post(kOVHeadPhoneNotification, nullptr,
                platform::UserInfo().set<int>(kOVHeadPhoneStateKey, 0));
    EXPECT_TRUE(view()->is134IndexModeActive);
    // The handlers touch neither the player nor the highlights, and post nothing of their own.
    EXPECT_EQ(shownCount(), 0);
    for (const std::string& line : take())
        EXPECT_EQ(line.find("kOVShowIndexInfoNotification"), std::string::npos) << line;

    // Switched off, the pointer does nothing.
    headphone(false);
    hover(over(12));
    EXPECT_EQ(controller->oldIndex(), -1);
    EXPECT_EQ(shownCount(), 0);
}

TEST_F(Index134Screen, AHoverPlaysCentredAtTheSharedLevelThenPostsThenLights) {
    live();
    level.dBr = 60;
    hover(over(12));
    const EventLog expected = {
        "p1 load /tones/index134mp3-12.mp3",
        "p1 prepare",
        "p1 loops -1",
        "p1 volume " + volume(60),
        "p1 pan 0",
        "p1 play",
        "kOVShowIndexInfoNotification 12 00349 Hz A",
    };
    EXPECT_EQ(take(), expected);
    EXPECT_TRUE(controller->isHighlightShown(12));
    EXPECT_EQ(shownCount(), 1);
    EXPECT_EQ(controller->oldIndex(), 12);

    // More moves within 12 do nothing at all.
    hover(over(12));
    hover(over(12) + QPointF(0.5, 0));
    EXPECT_TRUE(take().empty());

    // Straight on to 13: 12 goes dark, the tone changes to 13 without a stop of our own, 13 is
    // posted and lit. The level is read as 13 starts.
    level.dBr = 40;
    hover(over(13));
    const EventLog next = take();
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.back(), "kOVShowIndexInfoNotification 13 00359 Hz A");
    EXPECT_NE(std::find(next.begin(), next.end(), "p2 load /tones/index134mp3-13.mp3"), next.end());
    EXPECT_NE(std::find(next.begin(), next.end(), "p2 volume " + volume(40)), next.end());
    EXPECT_FALSE(controller->isHighlightShown(12));
    EXPECT_TRUE(controller->isHighlightShown(13));
    EXPECT_EQ(shownCount(), 1);
}

TEST_F(Index134Screen, LeavingTheRegionsStopsPostsMinusOneAndDarkensOnce) {
    live();
    hover(over(100));
    take();
    hover(overNothing());
    const EventLog expected = {"p1 stop", "kOVShowIndexInfoNotification -1 00000 Hz A"};
    EXPECT_EQ(take(), expected);
    EXPECT_EQ(shownCount(), 0);
    EXPECT_EQ(controller->oldIndex(), -1);
    // Further moves over nothing, and leaving the view, do nothing more.
    hover(overNothing());
    testsupport::leaveMouse(view());
    EXPECT_TRUE(take().empty());

    // Back on the same region: it plays and posts again.
    hover(over(100));
    const EventLog again = take();
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.back(), "kOVShowIndexInfoNotification 100 04435 Hz A");
    EXPECT_NE(std::find(again.begin(), again.end(), "p1 play"), again.end());
    EXPECT_TRUE(controller->isHighlightShown(100));

    // Leaving the view straight from a region counts as leaving the regions.
    testsupport::leaveMouse(view());
    EXPECT_EQ(take(), expected);
}

TEST_F(Index134Screen, ZeroBehavesLikeAnExitButIsRemembered) {
    live();
    hover(over(5));
    take();
    controller->highlightIndex(0);
    EXPECT_EQ(take(), (EventLog{"p1 stop", "kOVShowIndexInfoNotification 0 00000 Hz A"}));
    EXPECT_EQ(shownCount(), 0);
    hover(overNothing());
    // The tone is already stopped; the post goes out again.
    EXPECT_EQ(take(), EventLog{"kOVShowIndexInfoNotification -1 00000 Hz A"});
}

TEST_F(Index134Screen, TurningOffKeepsTheHoverUntilTheNextReport) {
    live();
    hover(over(60));
    take();
    // Switched off: the pointer's moves reach nothing, so 60 stays lit and sounding.
    ear(Ear::MROVRightButtonActive);
    hover(overNothing());
    hover(over(61));
    testsupport::leaveMouse(view());
    EXPECT_EQ(take(), EventLog{"kOVLeftRightButtonsNotification ear 1"});
    EXPECT_TRUE(player.isPlaying());
    EXPECT_TRUE(controller->isHighlightShown(60));
    EXPECT_EQ(shownCount(), 1);
    EXPECT_EQ(controller->oldIndex(), 60);

    // Switched on again, nothing changes until the pointer reports; its first report ends it.
    ear(Ear::MROVLeftRightInactive);
    EXPECT_TRUE(controller->isHighlightShown(60));
    take();
    hover(overNothing());
    EXPECT_EQ(take(), (EventLog{"p1 stop", "kOVShowIndexInfoNotification -1 00000 Hz A"}));
    EXPECT_FALSE(player.isPlaying());
    EXPECT_EQ(shownCount(), 0);
}

}  // namespace
