/*
 * Drives the ear selector and the bottom indicator only through the default notification center
 * and synthetic mouse events. The rig supplies the shared selection and a manual clock, `EarPosts`
 * records every ear and bottom post in the order it is made, and the fixture's `bottom` controller
 * reacts to the bottom posts that `ears` makes. Clicks only take effect after `unlock()` has
 * posted both the main-screen and the headphone state. Each test reads the posts it expects with
 * `take()`, so earlier posts never leak into a later check.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <string>

#include "signals/MRImages.h"
#include "signals/MRLRDownButtonViewController.h"
#include "signals/MRLeftRightButtonViewController.h"
#include "signals/MROVWavesState.h"
#include "tests/signals/ListeningTestRig.h"
#include "tests/support/MouseEvents.h"

namespace {

using namespace std::chrono_literals;

using testsupport::clickMouse;
using testsupport::moveMouse;
using testsupport::postHeadPhone;
using testsupport::postMainScreen;
using testsupport::postSignalGeneration;
using Ear = MROVLeftRightButtonState;
using LeftImage = MROVLeftButtonImageState;
using RightImage = MROVRightButtonImageState;

// The ear posts in order, as "ear=Left", "bottom=None", ...
struct EarPosts {
    EarPosts() {
        // The callback filters by name itself, so ear and bottom posts land in one log,
        // interleaved in posting order. Any other name is dropped.
        token = platform::NotificationCenter::defaultCenter().observe(
            "", nullptr, [this](const platform::Notification& n) {
                if (n.name == kOVLeftRightButtonsNotification) {
                    // Any state other than the two active ones is logged as "None", including
                    // `MROVLeftRightInactive`.
                    const auto s = n.userInfo.value<Ear>(OVLeftRightButtonsStateKey);
                    log.push_back(std::string("ear=") + (s == Ear::MROVLeftButtonActive ? "Left"
                                                         : s == Ear::MROVRightButtonActive
                                                             ? "Right"
                                                             : "None"));
                } else if (n.name == kOVButtonsButtonsNotificationKey) {
                    // Bottom states other than Left and Right are likewise logged as "None".
                    const auto s =
                        n.userInfo.value<MRLRBottomButtonState>(kOVBottomButtonsStateKey);
                    log.push_back(std::string("bottom=") +
                                  (s == MRLRBottomButtonState::Left    ? "Left"
                                   : s == MRLRBottomButtonState::Right ? "Right"
                                                                       : "None"));
                }
            });
    }
    // Returns the log and empties it, so each comparison sees only the posts made since the
    // previous call.
    std::vector<std::string> take() {
        auto out = log;
        log.clear();
        return out;
    }
    std::vector<std::string> log;
    platform::NotificationCenter::Registration token;
};

using Posts = std::vector<std::string>;

// Members are built in declaration order, so the rig exists before `ears` borrows its selection
// and clock.
class EarControlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ears = std::make_unique<MRLeftRightButtonViewController>(rig.selection, &rig.clock);
        ears->show();  // delivers the pending resize events that lay the children out
        // The coordinate views are read only after `show()`, once layout has placed them.
        left = ears->leftBtnCoordinates();
        right = ears->rightBtnCoordinates();
    }
    // Both posts are needed: the main screen alone leaves the areas inactive, as the activity test
    // checks. Their posts are then discarded so tests start with an empty log.
    void unlock() {
        postMainScreen(true);
        postHeadPhone(true);
        posts.take();
    }
    // The inside points share coordinates but lie in each view's own frame. `leftOutside` lies
    // inside the left view's rectangle but outside its outline.
    const QPointF leftInside{90, 110}, leftOutside{170, 200};
    const QPointF rightInside{90, 110}, rightOutside{10, 210};

    testsupport::ListeningTestRig rig;
    std::unique_ptr<MRLeftRightButtonViewController> ears;
    MRLRDownButtonViewController bottom;
    MRLeftButtonCoordinatesView* left = nullptr;
    MRRightButtonCoordinatesView* right = nullptr;
    EarPosts posts;
};

TEST_F(EarControlsTest, OutlinesFollowTheirCurves) {
    struct Case {
        MREarCoordinatesView* view;
        QPointF p;
        bool inside;
    };
    // The helix at the top, the concha, the lobe; the corners beside the ear.
    const Case cases[] = {
        {left, leftInside, true},     {left, {100, 40}, true},    {left, {60, 150}, true},
        {left, {100, 185}, true},     {left, leftOutside, false}, {left, {10, 210}, false},
        {left, {170, 20}, false},     {left, {10, 20}, false},    {right, rightInside, true},
        {right, {80, 40}, true},      {right, {120, 150}, true},  {right, {80, 185}, true},
        {right, rightOutside, false}, {right, {170, 210}, false}, {right, {10, 20}, false},
        {right, {170, 20}, false},
    };
    // `area()` is tested directly, without clicks, so these cases hold even while the areas are
    // inactive.
    for (const auto& c : cases)
        EXPECT_EQ(c.view->area().contains(c.p), c.inside)
            << (c.view == left ? "left " : "right ") << c.p.x() << "," << c.p.y();
}

// Every point of the drawn ear (read from the selected picture, whose fill and line cover the
// whole ear) takes a left click, and no point clearly beside it does; the anti-aliased rim is
// left out.
TEST_F(EarControlsTest, TheWholeDrawnEarTakesClicksAndNothingBesideIt) {
    // Clicks must change state here, so the areas are unlocked first.
    unlock();
    const struct {
        const char* name;
        MREarCoordinatesView* view;
    } sides[] = {{"left-selected", left}, {"right-selected", right}};
    for (const auto& side : sides) {
        const QImage picture = MRImageNamed(QString::fromUtf8(side.name))
                                   .toImage()
                                   .convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(picture.size(), side.view->size()) << side.name;
        // Pixels off the picture count as transparent, so samples near the border can still
        // qualify as clear.
        const auto alpha = [&picture](int x, int y) {
            return picture.valid(x, y) ? qAlpha(picture.pixel(x, y)) : 0;
        };
        // Clear means the whole 5x5 block around the point is fully transparent, i.e. at least two
        // pixels away from any drawing.
        const auto clear = [&alpha](int x, int y) {
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx)
                    if (alpha(x + dx, y + dy) != 0) return false;
            return true;
        };
        int inside = 0, outside = 0, wrong = 0;
        std::string examples;
        // Samples every fourth pixel from (1,1). For example, a 200-pixel-wide picture gives x =
        // 1, 5, ..., 197, which is 50 columns.
        for (int y = 1; y < picture.height(); y += 4) {
            for (int x = 1; x < picture.width(); x += 4) {
                // The fill is a third opaque, the line solid; a pixel counts when it and its
                // neighbours are drawn, so the anti-aliased rim is left out.
                const bool drawn = alpha(x, y) >= 80 && alpha(x - 1, y) >= 80 &&
                                   alpha(x + 1, y) >= 80 && alpha(x, y - 1) >= 80 &&
                                   alpha(x, y + 1) >= 80;
                // Rim points (drawn too faintly, yet not clear) are skipped, so they count neither
                // way.
                if (!drawn && !clear(x, y)) continue;
                // A hit toggles the ear on or off, so a change in either direction counts as a
                // reaction. Comparing against the state just before each click keeps that true
                // however many hits came earlier.
                const Ear before = ears->leftRightButtonState();
                // The click lands on the pixel's centre.
                clickMouse(side.view, QPointF(x + 0.5, y + 0.5));
                const bool reacted = ears->leftRightButtonState() != before;
                ++(drawn ? inside : outside);
                // Every mismatch is counted, but only the first eight are listed, to keep the
                // failure message short.
                if (reacted != drawn && ++wrong <= 8)
                    examples += " (" + std::to_string(x) + "," + std::to_string(y) + ")";
            }
        }
        // More than 500 samples on each side proves the grid really covered both the ear and its
        // surroundings.
        EXPECT_GT(inside, 500) << side.name;
        EXPECT_GT(outside, 500) << side.name;
        EXPECT_EQ(wrong, 0) << side.name << " first wrong points:" << examples;
    }
}

// Each step depends on the one before: the headphone completes the unlock, a running session
// deactivates the areas, and after the main screen goes away a click posts nothing and selects
// nothing.
TEST_F(EarControlsTest, AreasAreLiveOnlyWithMainScreenAndHeadphoneAndNoSession) {
    EXPECT_FALSE(left->isActiveCoordinates);
    postMainScreen(true);
    EXPECT_FALSE(left->isActiveCoordinates);
    postHeadPhone(true);
    EXPECT_TRUE(left->isActiveCoordinates);
    EXPECT_TRUE(right->isActiveCoordinates);
    postSignalGeneration(true);
    EXPECT_FALSE(right->isActiveCoordinates);
    postSignalGeneration(false);
    postMainScreen(false);
    EXPECT_FALSE(left->isActiveCoordinates);
    posts.take();
    clickMouse(left, leftInside);
    EXPECT_TRUE(posts.take().empty());
    EXPECT_NE(ears->currentLeftImageState(), LeftImage::MROVLeftButtonImageSelected);
}

// The ear post always comes before the matching bottom post, and clicking the active ear again
// turns both off.
TEST_F(EarControlsTest, ClicksMakeAnEarActiveAndToggleItOff) {
    unlock();
    clickMouse(left, leftInside);
    EXPECT_EQ(posts.take(), (Posts{"ear=Left", "bottom=Left"}));
    EXPECT_EQ(ears->leftRightButtonState(), Ear::MROVLeftButtonActive);
    EXPECT_EQ(ears->currentLeftImageState(), LeftImage::MROVLeftButtonImageSelected);
    EXPECT_FALSE(ears->leftBtnImage()->pixmap().isNull());
    EXPECT_FALSE(ears->waves()->isActive()) << "no band selected on the left yet";
    EXPECT_EQ(bottom.currentImageState(), MRLRBottomButtonState::Left);

    // A right hover stays when the left ear is clicked; a right selection is cleared.
    rig.selection.setLastSelectedIndex(false, 4);
    moveMouse(right, rightInside);
    EXPECT_EQ(ears->currentRightImageState(), RightImage::MROVRightButtonImageHover);
    clickMouse(left, leftInside);  // the active ear again: none active
    EXPECT_EQ(posts.take(), (Posts{"ear=None", "bottom=None"}));
    EXPECT_EQ(ears->currentRightImageState(), RightImage::MROVRightButtonImageHover);
    clickMouse(right, rightInside);
    EXPECT_EQ(posts.take(), (Posts{"ear=Right", "bottom=Right"}));
    EXPECT_TRUE(ears->waves()->isActive()) << "the right ear has a last selected band";
    EXPECT_FALSE(ears->waves()->isLeft());

    clickMouse(left, leftInside);  // moving to the left ear clears the right selection
    EXPECT_EQ(posts.take(), (Posts{"ear=Left", "bottom=Left"}));
    EXPECT_EQ(ears->currentRightImageState(), RightImage::MROVRightButtonImageNone);
    EXPECT_FALSE(ears->waves()->isActive()) << "left has no last band: the waves stop";
    // The click hits the rectangle but not the outline, so nothing is posted.
    clickMouse(left, leftOutside);  // inside the rectangle, outside the outline
    EXPECT_TRUE(posts.take().empty());
}

TEST_F(EarControlsTest, HoverHighlightsOnceAndNeverTouchesASelectedEar) {
    unlock();
    // Five moves over the same point still leave a single hover state.
    for (int i = 0; i < 5; ++i) moveMouse(left, leftInside);
    EXPECT_EQ(ears->currentLeftImageState(), LeftImage::MROVLeftButtonImageHover);
    EXPECT_EQ(left->cursor().shape(), Qt::PointingHandCursor);
    moveMouse(left, leftOutside);
    EXPECT_EQ(ears->currentLeftImageState(), LeftImage::MROVLeftButtonImageNone);
    EXPECT_EQ(left->cursor().shape(), Qt::ArrowCursor);
    clickMouse(left, leftInside);
    moveMouse(left, leftOutside);
    testsupport::leaveMouse(left);
    // Neither moving off nor leaving the view clears a selected ear's image.
    EXPECT_EQ(ears->currentLeftImageState(), LeftImage::MROVLeftButtonImageSelected);

    // A hover shown when a sheet covers the screen stays until the first move outside after.
    moveMouse(right, rightInside);
    // While the main screen is covered, moves and leaves do not clear the hover. The first move
    // outside after it returns does.
    postMainScreen(false);
    moveMouse(right, rightOutside);
    testsupport::leaveMouse(right);
    EXPECT_EQ(ears->currentRightImageState(), RightImage::MROVRightButtonImageHover);
    postMainScreen(true);
    moveMouse(right, rightOutside);
    EXPECT_EQ(ears->currentRightImageState(), RightImage::MROVRightButtonImageNone);
}

// Turning the headphone off resets both ears, stops the waves and clears both pixmaps. Of all
// these changes, only the bottom state is announced.
TEST_F(EarControlsTest, HeadphoneOffClearsBothEarsAndPostsOnlyTheBottomState) {
    unlock();
    rig.selection.setLastSelectedIndex(true, 2);
    clickMouse(left, leftInside);
    moveMouse(right, rightInside);
    ASSERT_TRUE(ears->waves()->isActive());
    posts.take();
    postHeadPhone(false);
    EXPECT_EQ(posts.take(), Posts{"bottom=None"});
    EXPECT_EQ(ears->leftRightButtonState(), Ear::MROVLeftRightInactive);
    EXPECT_EQ(ears->currentLeftImageState(), LeftImage::MROVLeftButtonImageNone);
    EXPECT_EQ(ears->currentRightImageState(), RightImage::MROVRightButtonImageNone);
    EXPECT_TRUE(ears->leftBtnImage()->pixmap().isNull());
    EXPECT_FALSE(ears->waves()->isActive());
    EXPECT_EQ(bottom.currentImageState(), MRLRBottomButtonState::None);
    EXPECT_TRUE(bottom.lrDownButton()->pixmap().isNull());
}

// The session picks the ear from the selection. The right band at 70 outweighs the left band at
// 50, so the right ear is shown even though the left was announced. Only the bottom state is
// posted during the session.
TEST_F(EarControlsTest, SessionShowsItsEarAndEndsWithoutAnnouncingIt) {
    unlock();
    clickMouse(left, leftInside);  // the other screens now believe in the left ear
    EXPECT_EQ(posts.take(), (Posts{"ear=Left", "bottom=Left"}));
    rig.selection.recordSliderMovement(7, 70, false);  // loudest band is on the right
    rig.selection.setLastSelectedIndex(false, 7);
    rig.selection.recordSliderMovement(2, 50, true);

    postSignalGeneration(true);
    EXPECT_EQ(posts.take(), Posts{"bottom=Right"}) << "no ear notification during the session";
    EXPECT_EQ(ears->leftRightButtonState(), Ear::MROVRightButtonActive);
    EXPECT_EQ(ears->currentRightImageState(), RightImage::MROVRightButtonImageSelected);
    EXPECT_EQ(ears->currentLeftImageState(), LeftImage::MROVLeftButtonImageNone);
    EXPECT_TRUE(ears->waves()->isActive());
    EXPECT_FALSE(left->isActiveCoordinates);

    // Ending the session keeps the right ear, stops the waves and makes the areas active again,
    // without an ear post.
    postSignalGeneration(false);
    EXPECT_TRUE(posts.take().empty()) << "the other screens took the session's ear themselves";
    EXPECT_EQ(ears->leftRightButtonState(), Ear::MROVRightButtonActive);
    EXPECT_FALSE(ears->waves()->isActive());
    EXPECT_TRUE(left->isActiveCoordinates);

    // A session on the ear already announced ends without an ear notification.
    postSignalGeneration(true);
    postSignalGeneration(false);
    EXPECT_EQ(posts.take(), Posts{"bottom=Right"});
}

TEST_F(EarControlsTest, WavesNotificationDrivesTheWavesWhateverTheEar) {
    // These posts bypass the ears entirely, so no unlock is needed.
    const auto postWaves = [](MROVWavesState s) {
        platform::NotificationCenter::defaultCenter().post(
            kOVWavesNotification, nullptr,
            platform::UserInfo().set<MROVWavesState>(kOVWavesStateKey, s));
    };
    postWaves(MROVWavesState::MROVWavesRight);
    EXPECT_TRUE(ears->waves()->isActive());
    EXPECT_FALSE(ears->waves()->isLeft());
    postWaves(MROVWavesState::MROVWavesLeft);
    EXPECT_TRUE(ears->waves()->isLeft());
    // The value is read with the waves-state type, so an int under the same key is ignored and the
    // left waves keep running.
    platform::NotificationCenter::defaultCenter().post(
        kOVWavesNotification, nullptr, platform::UserInfo().set<int>(kOVWavesStateKey, 2));
    EXPECT_TRUE(ears->waves()->isActive()) << "a raw integer is not a waves state";
    postWaves(MROVWavesState::MROVWavesNone);
    EXPECT_FALSE(ears->waves()->isActive());
}

TEST_F(EarControlsTest, BottomIndicatorIgnoresARepeatedState) {
    unlock();
    clickMouse(left, leftInside);
    // The count is taken after the click's own bottom post, so only the repeated post is measured.
    const int changes = bottom.imageChanges();
    platform::NotificationCenter::defaultCenter().post(
        kOVButtonsButtonsNotificationKey, nullptr,
        platform::UserInfo().set<MRLRBottomButtonState>(kOVBottomButtonsStateKey,
                                                        MRLRBottomButtonState::Left));
    EXPECT_EQ(bottom.imageChanges(), changes);
    EXPECT_FALSE(bottom.lrDownButton()->pixmap().isNull());
}

TEST_F(EarControlsTest, RendersOffscreenWithTheActiveEarAndItsWaves) {
    unlock();
    rig.selection.setLastSelectedIndex(true, 3);
    clickMouse(left, leftInside);
    // Advances the rig's clock by 200 ms so the waves have moved from their first frame before
    // rendering.
    rig.clock.advance(10 * 20ms);
    QImage image(ears->size(), QImage::Format_ARGB32);
    image.fill(Qt::black);
    ears->render(&image);
    int green = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // A pixel counts as green when its green channel exceeds 120 and its red is at least
            // 40 lower. For example, (152, 251, 152) counts, since 152 < 211.
            green += c.green() > 120 && c.red() < c.green() - 40;
        }
    EXPECT_GT(green, 500) << "the selected left ear and its waves";
    QImage indicator(bottom.size(), QImage::Format_ARGB32);
    indicator.fill(Qt::black);
    bottom.render(&indicator);
    // One pixel in the indicator's left half must carry exactly that pale green when the left ear
    // is active.
    EXPECT_EQ(indicator.pixelColor(30, 20), QColor(152, 251, 152)) << "left half lit";
}

}  // namespace
