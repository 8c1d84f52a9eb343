// The how-to-use block: which content shows for the user's location, the hover frame, and the
// usage link a click opens, all gated by the main-screen state.
#include <gtest/gtest.h>

#include <QLabel>

#include "core/MRNotificationNames.h"
#include "core/MRUserInfo.h"
#include "graphs/MRUsageViewController.h"
#include "tests/support/MouseEvents.h"
#include "tests/support/QtTestApplication.h"

namespace {

class UsageViewTest : public ::testing::Test, public testsupport::WithQtApplication {
protected:
    UsageViewTest()
        : usage({center, user, [this](const QString& link) { opened.push_back(link); }}) {
        usage.resize(300, 200);
        // The window is shown and made active because the block frames itself on hover only in the
        // active window, as the last test of this file checks.
        EXPECT_TRUE(testsupport::showActive(&usage));
    }
    // The location code is set before the refresh is posted because the controller reads
    // user.locationCode when the notification arrives.
    void refresh(const QString& location) {
        user.locationCode = location;
        center.post(OVUserInfoRefreshNotification);
    }
    // The state travels as a bool under kOVMainScreenStateKey, the same shape the video route in
    // the last test posts and observes; false means the main screen is covered.
    void mainScreen(bool on) {
        center.post(kOVMainScreenNotification, nullptr,
                    platform::UserInfo().set<bool>(kOVMainScreenStateKey, on));
    }
    // The logo and the stack are exclusive, so showsLogo and showsStack are never both true; both
    // false would mean the two are hidden or both shown.
    bool showsLogo() const {
        return usage.stackView()->isHidden() && !usage.quendalImage()->isHidden();
    }
    bool showsStack() const {
        return !usage.stackView()->isHidden() && usage.quendalImage()->isHidden();
    }

    platform::NotificationCenter center;
    MRUserInfo user;
    std::vector<QString> opened;
    MRUsageViewController usage;
};

// Matching is exact: lower case, a trailing space and the empty code all fall back to the stack.
// The closing "PT" checks that the logo comes back after other codes have replaced it.
TEST_F(UsageViewTest, OnlyTheExactLocationCodePTShowsThePartnerLogo) {
    EXPECT_TRUE(showsStack()) << "before any refresh";
    const std::pair<const char*, bool> cases[] = {
        {"PT", true}, {"BR", false}, {"pt", false}, {"PT ", false}, {"", false}, {"PT", true},
    };
    // Each case is refreshed in turn on the same controller, so every step also checks the switch
    // away from the previous case's content.
    for (auto [code, logo] : cases) {
        refresh(QString::fromLatin1(code));
        EXPECT_EQ(showsLogo(), logo) << '"' << code << '"';
        EXPECT_EQ(showsStack(), !logo) << '"' << code << '"';
    }
}

TEST_F(UsageViewTest, HeadingsComeFromTheStringTable) {
    usage.show();
    // The heading text is fixed. The sub-heading only has to be non-empty and differ from its
    // table key, which shows that the string lookup found an entry.
    EXPECT_EQ(usage.heading()->text(), "How to use Orvane");
    EXPECT_FALSE(usage.headingContent()->text().isEmpty());
    EXPECT_NE(usage.headingContent()->text(), "HOW_TO_USE_BLOCK_SUBHEADING");
}

TEST_F(UsageViewTest, ClickOpensTheUsageLinkAndHoverFramesTheBlockWhileTheScreenIsOn) {
    // The main-screen state starts on, so hover and click work before any notification is posted.
    EXPECT_TRUE(usage.isMainScreenOn()) << "the block reacts from the start";
    user.usageURLLink = QStringLiteral("https://www.youtube.com/watch?v=abc");
    testsupport::enterMouse(&usage, {10, 10});
    EXPECT_EQ(usage.borderColor(), MRUsageViewController::kHoverBorder);
    EXPECT_EQ(usage.cursor().shape(), Qt::PointingHandCursor);
    testsupport::clickMouse(&usage, {10, 10});
    // The open callback records what the click opened; it received the link held in user at that
    // moment.
    EXPECT_EQ(opened, std::vector<QString>{user.usageURLLink});
    EXPECT_EQ(usage.borderColor(), MRUsageViewController::kNormalBorder)
        << "a click right after a hover leaves the border black";

    // The mouse leaves and enters again so the hover while covered is a fresh one, not the frame
    // left over from before.
    mainScreen(false);
    testsupport::leaveMouse(&usage);
    testsupport::enterMouse(&usage, {10, 10});
    EXPECT_EQ(usage.borderColor(), MRUsageViewController::kNormalBorder);
    testsupport::clickMouse(&usage, {10, 10});
    EXPECT_EQ(opened.size(), 1u) << "covered: nothing opens";

    // With the screen on again, an empty link opens nothing. A link set afterwards, with no new
    // hover, opens on the next click.
    mainScreen(true);
    user.usageURLLink.clear();
    testsupport::clickMouse(&usage, {10, 10});
    EXPECT_EQ(opened.size(), 1u) << "an empty link does nothing";
    user.usageURLLink = QStringLiteral("https://www.orvane.example/how-to");
    testsupport::clickMouse(&usage, {10, 10});
    EXPECT_EQ(opened.back(), user.usageURLLink) << "the link is read at the click";
}

// The block is hovered only in the active window and opened only with the primary button.
TEST_F(UsageViewTest, HoverOnlyInTheActiveWindowAndOpensOnlyWithThePrimaryButton) {
    user.usageURLLink = QStringLiteral("https://www.orvane.example/how-to");
    // Showing the window under the pointer may have hovered it already.
    testsupport::leaveMouse(&usage);
    ASSERT_EQ(usage.borderColor(), MRUsageViewController::kNormalBorder);
    {
        testsupport::OtherActiveWindow other;
        ASSERT_TRUE(other.isActive());
        testsupport::enterMouse(&usage, {10, 10});
        EXPECT_EQ(usage.borderColor(), MRUsageViewController::kNormalBorder);
        EXPECT_NE(usage.cursor().shape(), Qt::PointingHandCursor);
    }
    ASSERT_TRUE(testsupport::showActive(&usage));
    testsupport::enterMouse(&usage, {10, 10});
    EXPECT_EQ(usage.borderColor(), MRUsageViewController::kHoverBorder);
    // Right and middle clicks neither open the link nor clear the hover frame.
    for (Qt::MouseButton other : {Qt::RightButton, Qt::MiddleButton})
        testsupport::clickMouse(&usage, {10, 10}, other);
    EXPECT_TRUE(opened.empty()) << "a context or middle click opens nothing";
    EXPECT_EQ(usage.borderColor(), MRUsageViewController::kHoverBorder);
    testsupport::clickMouse(&usage, {10, 10});
    EXPECT_EQ(opened, std::vector<QString>{user.usageURLLink});
}

// With a video window, a video link plays there and covers the main screen until the window is
// dismissed; other links still go to the browser.
TEST(UsageVideoRouteTest, VideoLinksPlayInTheVideoWindowAndCoverTheScreenUntilDismissed) {
    // This test has no fixture, so it sets up its own application, center and user, and never
    // shows or activates the controller.
    testsupport::WithQtApplication app;
    platform::NotificationCenter center;
    MRUserInfo user;
    std::vector<QString> browser, played;
    std::vector<bool> states;
    // Records every main-screen state posted with a bool value, so the test can count how often
    // the video route covers and uncovers the screen. The returned handle keeps the subscription
    // alive for the whole test.
    auto observer = center.observe(kOVMainScreenNotification, nullptr,
                                   [&](const platform::Notification& n) {
                                       if (auto v = n.userInfo.value<bool>(kOVMainScreenStateKey))
                                           states.push_back(*v);
                                   });
    // After the center, user and browser opener come a predicate that picks video links (here any
    // link containing "video.test") and the player that video links are handed to.
    MRUsageViewController usage({center, user,
                                 [&](const QString& link) { browser.push_back(link); },
                                 [](const QString& link) { return link.contains("video.test"); },
                                 [&](const QString& link) { played.push_back(link); }});
    usage.resize(300, 200);

    user.usageURLLink = QStringLiteral("https://video.test/watch?v=abc");
    testsupport::clickMouse(&usage, {10, 10});
    EXPECT_EQ(played, std::vector<QString>{user.usageURLLink});
    EXPECT_TRUE(browser.empty());
    // Playing a video posts the main screen as off exactly once, and the controller takes that
    // state on itself.
    EXPECT_EQ(states, std::vector<bool>{false});
    EXPECT_FALSE(usage.isMainScreenOn());
    testsupport::clickMouse(&usage, {10, 10});
    EXPECT_EQ(played.size(), 1u) << "covered by the video: a second click plays nothing";

    // Dismissing the video window posts the screen as on again and turns the block back on, so the
    // non-video link below goes to the browser opener and not to the player.
    usage.videoViewDismissed();
    EXPECT_EQ(states, (std::vector<bool>{false, true}));
    EXPECT_TRUE(usage.isMainScreenOn());
    user.usageURLLink = QStringLiteral("https://www.orvane.example/how-to");
    testsupport::clickMouse(&usage, {10, 10});
    EXPECT_EQ(browser, std::vector<QString>{user.usageURLLink});
    EXPECT_EQ(played.size(), 1u);
}

}  // namespace
