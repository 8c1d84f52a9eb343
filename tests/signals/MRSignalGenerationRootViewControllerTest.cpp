/*
 * Drives the root controller that holds the signal-generation panel and its pause and resume
 * buttons through simulated clicks, hover, notifications and a fake clock. It checks the ordered
 * event log that the test rig collects from the tone player, the save callback and the session
 * notification. Each test starts from the fixture's band selection with the main screen marked on,
 * so a click on the panel starts a session. SessionPosts appends session=1 or session=0 to the
 * same log whenever the session notification is posted, which lets a test compare the order of
 * notification, tone and save.
 */
#include <gtest/gtest.h>

#include <QImage>

#include "signals/MRSignalGenerationRootViewController.h"
#include "tests/signals/ListeningTestRig.h"
#include "tests/support/MouseEvents.h"

namespace {

using namespace std::chrono_literals;

using testsupport::clickMouse;
using testsupport::EventLog;
using testsupport::postHeadPhone;
using testsupport::postMainScreen;

// "kOVSignalGenerationNotification=1" for the session posts, other names as they are.
struct SessionPosts {
    explicit SessionPosts(EventLog& log) : log_(log) {
        token_ = platform::NotificationCenter::defaultCenter().observe(
            kOVSignalGenerationNotification, nullptr, [this](const platform::Notification& n) {
                // A missing key and a key set to false both log session=0; only a present true
                // value logs session=1.
                auto on = n.userInfo.value<bool>(kOVSignalGenerationStateKey);
                log_.push_back(std::string("session=") + (on && *on ? "1" : "0"));
            });
    }
    EventLog& log_;
    // Kept as a member so the observer lasts as long as the struct; the first test resets its own
    // registration the same way to stop observing.
    platform::NotificationCenter::Registration token_;
};

class SessionRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The save callback only appends to the rig's log, so its place among the notification and
        // tone entries shows when the save runs.
        root = std::make_unique<MRSignalGenerationRootViewController>(
            rig.selection, rig.player, [this] { rig.log.push_back("saveDbrOnServer"); },
            &rig.clock);
        root->resize(300, 150);
        panel = root->sigGenVC();
        pause = root->pauseVC();
        resume = root->resumeVC();
        // Left band 2 and right band 7 both at 60 dBr: the left ear wins the tie.
        rig.selection.recordSliderMovement(7, 60, false);
        rig.selection.recordSliderMovement(2, 60, true);
        // Band 5 at 45 dBr is selected but quieter, so it is never the tone that plays.
        rig.selection.recordSliderMovement(5, 45, true);
        // Without the main screen marked on, a click on the panel does not start a session.
        postMainScreen(true);
    }
    void start() {
        clickMouse(panel, {10, 10});
        // An ASSERT in a helper returns only from the helper, so a test that calls start() goes on
        // even when the session did not start.
        ASSERT_TRUE(panel->isSignalGenOn());
    }
    // The tone at a session start comes from the nine-band screen; stand in for it.
    void playLikeTheNineBandScreen() { rig.player.playIndex9Sound(2, 60, MRSoundPlayerPan::Left); }

    testsupport::ListeningTestRig rig;
    // Declared after rig, so the log reference is bound once the rig exists, and this observer is
    // destroyed before the rig is.
    SessionPosts posts{rig.log};
    std::unique_ptr<MRSignalGenerationRootViewController> root;
    MRSignalGenerationViewController* panel = nullptr;
    MRPauseButtonViewController* pause = nullptr;
    MRResumeButtonViewController* resume = nullptr;
};

TEST_F(SessionRootTest, StartPostsThenSavesAndMakesPauseLive) {
    // Observes the start notification the way the nine-band screen would, starting the tone when
    // the posted state is true, so the test can check that the save comes after every observer.
    auto nineBand = platform::NotificationCenter::defaultCenter().observe(
        kOVSignalGenerationNotification, nullptr, [this](const platform::Notification& n) {
            if (n.userInfo.value<bool>(kOVSignalGenerationStateKey).value_or(false))
                playLikeTheNineBandScreen();
        });
    start();
    nineBand.reset();
    const EventLog log = rig.take();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "session=1");
    EXPECT_EQ(log.back(), "saveDbrOnServer") << "saved after every observer, the tone included";
    EXPECT_NE(std::find(log.begin(), log.end(), "p1 play"), log.end());
    EXPECT_TRUE(pause->isSignalGenOn());
    EXPECT_TRUE(pause->isLive());
    EXPECT_FALSE(resume->isLive());
}

TEST_F(SessionRootTest, StopPostsFalseThenStopsTheTone) {
    start();
    playLikeTheNineBandScreen();
    rig.take();
    clickMouse(panel, {10, 10});
    EXPECT_EQ(rig.take(), (EventLog{"session=0", "p1 stop"}));
    EXPECT_FALSE(pause->isSignalGenOn());
    EXPECT_FALSE(resume->isPauseON);
}

TEST_F(SessionRootTest, PauseAndResumePostNothing) {
    start();
    playLikeTheNineBandScreen();
    rig.clock.advance(5s);
    rig.take();

    clickMouse(pause, {5, 5});
    EXPECT_EQ(rig.take(), EventLog{"p1 stop"}) << "no notification: the screens stay locked";
    EXPECT_TRUE(panel->isPaused());
    EXPECT_EQ(rig.clock.liveRepeatingTimers(), 0u) << "countdown frozen";
    EXPECT_TRUE(pause->isPauseOn());
    // A paused pause button has a 4 px border on translucent green; resuming brings back the 2 px
    // border checked below.
    EXPECT_EQ(pause->containerView()->borderWidth(), 4.0);
    EXPECT_EQ(pause->containerView()->backgroundColor(), QColor(0, 100, 0, 128));
    EXPECT_TRUE(resume->isLive());
    clickMouse(pause, {5, 5});  // no longer live
    EXPECT_TRUE(rig.take().empty());

    clickMouse(resume, {5, 5});
    // The loudest selected band again (left 2 at 60), panned left: same tone, only restarted.
    EXPECT_EQ(rig.take(), (EventLog{"p1 volume 0.056786", "p1 pan -1", "p1 play"}));
    EXPECT_FALSE(panel->isPaused());
    EXPECT_EQ(rig.clock.liveRepeatingTimers(), 1u);
    rig.clock.advance(1s);
    // The count starts at 1800, loses 5 s before the pause and 1 s after the resume: 1800 - 5 - 1
    // = 1794.
    EXPECT_EQ(panel->sgTimerCount(), 1794) << "the count continues";
    EXPECT_FALSE(pause->isPauseOn());
    EXPECT_EQ(pause->containerView()->borderWidth(), 2.0);
    EXPECT_FALSE(resume->isLive());
}

TEST_F(SessionRootTest, StoppingAPausedSessionClearsEveryFlag) {
    start();
    clickMouse(pause, {5, 5});
    clickMouse(panel, {10, 10});
    EXPECT_FALSE(panel->isSignalGenOn());
    EXPECT_FALSE(panel->isPaused());
    EXPECT_FALSE(pause->isSignalGenOn());
    EXPECT_FALSE(pause->isPauseOn());
    EXPECT_EQ(pause->containerView()->borderWidth(), 2.0);
    EXPECT_FALSE(resume->isPauseON);
    rig.take();
    clickMouse(resume, {5, 5});
    EXPECT_TRUE(rig.take().empty());
}

TEST_F(SessionRootTest, HeadphoneOffEndsARunningOrPausedSession) {
    for (bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "running");
        start();
        playLikeTheNineBandScreen();
        if (paused) clickMouse(pause, {5, 5});
        // In the paused case, the pause's p1 stop stays in the log until the take after the
        // headphone-on post clears it.
        if (!paused) rig.take();
        postHeadPhone(true);  // switching on changes nothing
        EXPECT_TRUE(panel->isSignalGenOn());
        rig.take();
        postHeadPhone(false);
        // A paused session's tone has already stopped, so only the running case logs p1 stop.
        EXPECT_EQ(rig.take(), paused ? EventLog{"session=0"} : (EventLog{"session=0", "p1 stop"}));
        EXPECT_FALSE(panel->isSignalGenOn());
        EXPECT_FALSE(panel->isPaused());
        EXPECT_FALSE(pause->isSignalGenOn());
        EXPECT_FALSE(resume->isPauseON);
        // Each pass ends with the session fully reset, so the next pass can start again from the
        // same fixture.
        EXPECT_EQ(panel->sgTimerTxt()->text(), "30 : 00");
    }
    postHeadPhone(false);  // no session: nothing
    EXPECT_TRUE(rig.take().empty());
}

TEST_F(SessionRootTest, CountdownEndStopsLikeAClick) {
    start();
    playLikeTheNineBandScreen();
    rig.take();
    // The 1800th one-second tick ends the session the way a click does: the notification first,
    // then the tone stops.
    rig.clock.advance(1800s);
    EXPECT_EQ(rig.take(), (EventLog{"session=0", "p1 stop"}));
}

TEST_F(SessionRootTest, MainScreenStateReachesTheThreeControls) {
    postMainScreen(false);
    EXPECT_FALSE(root->isMainScreenON());
    EXPECT_FALSE(panel->isMainScreenON);
    EXPECT_FALSE(pause->isMainScreenON);
    EXPECT_FALSE(resume->isMainScreenON);
    clickMouse(panel, {10, 10});
    EXPECT_FALSE(panel->isSignalGenOn());
    // Posts the main-screen state as a string rather than a bool, so the test checks that only a
    // Boolean value changes the flags.
    platform::NotificationCenter::defaultCenter().post(
        kOVMainScreenNotification, nullptr,
        platform::UserInfo().set<std::string>(kOVMainScreenStateKey, "yes"));
    EXPECT_FALSE(panel->isMainScreenON) << "a value that is not a Boolean is ignored";
    postMainScreen(true);
    EXPECT_TRUE(resume->isMainScreenON);
}

TEST_F(SessionRootTest, PauseAndResumeIgnoreHoverBeforeTheFirstStart) {
    testsupport::enterMouse(pause, {5, 5});
    testsupport::enterMouse(resume, {5, 5});
    clickMouse(pause, {5, 5});
    clickMouse(resume, {5, 5});
    EXPECT_EQ(pause->containerView()->borderColor().alpha(), 0);
    EXPECT_EQ(resume->containerView()->borderColor().alpha(), 0);
    EXPECT_FALSE(pause->isPauseOn());
    EXPECT_TRUE(rig.take().empty());
    start();
    testsupport::enterMouse(pause, {5, 5});
    EXPECT_EQ(pause->containerView()->borderColor(), QColor(Qt::white));
}

TEST_F(SessionRootTest, RendersOffscreen) {
    root->show();
    start();
    // 1800 - 75 = 1725 seconds, which is 28 minutes 45 seconds.
    rig.clock.advance(75s);
    QImage image(root->size(), QImage::Format_ARGB32);
    image.fill(Qt::darkGray);
    root->render(&image);
    EXPECT_EQ(panel->sgTimerTxt()->text(), "28 : 45");
    EXPECT_EQ(pause->pauseLabel()->text(), "Pause");
    EXPECT_EQ(resume->resumeLabel()->text(), "Resume");
    // The running panel's black face and its green bar.
    EXPECT_EQ(image.pixelColor(10, 30), QColor(Qt::black));
    // The rectangle is shifted by where signGenOnView's origin lies in the root, which puts it in
    // the rendered image's coordinates.
    const QRect bar = panel->progressBar()->geometry().translated(
        panel->signGenOnView()->mapTo(root.get(), QPoint(0, 0)));
    // Samples 3 px in from the bar's left edge on its middle row, inside the filled part after 75
    // s.
    EXPECT_EQ(image.pixelColor(bar.left() + 3, bar.center().y()), QColor(152, 251, 152));
}

}  // namespace
