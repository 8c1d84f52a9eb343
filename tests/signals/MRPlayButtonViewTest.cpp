/*
 * Checks that painting the play button sets its circle layer up: it starts with an empty path and
 * a width of 1, and after each of three renders it is an unfilled white stroke 2 wide, drawn onto
 * the image.
 */
#include <gtest/gtest.h>

#include <QImage>

#include "signals/MRPlayButtonView.h"
#include "tests/support/QtTestApplication.h"

namespace {

TEST(PlayButtonViewTest, EveryPaintLeavesAWhiteUnfilledRingTwoWide) {
    testsupport::ensureQtApplication();
    MRPlayButtonView view;
    view.resize(60, 60);
    EXPECT_TRUE(view.circleLayer().path.isEmpty()) << "a fresh outline before the first paint";
    EXPECT_EQ(view.circleLayer().lineWidth, 1.0);

    QImage image(60, 60, QImage::Format_ARGB32);
    // Three passes show that repainting keeps the same outline settings rather than piling changes
    // onto them.
    for (int pass = 0; pass < 3; ++pass) {
        image.fill(Qt::black);
        view.render(&image);
        EXPECT_EQ(view.circleLayer().fillColor.alpha(), 0);
        EXPECT_EQ(view.circleLayer().strokeColor, QColor(Qt::white));
        EXPECT_EQ(view.circleLayer().lineWidth, 2.0);
    }
    EXPECT_GT(image.pixelColor(30, 1).red(), 200) << "ring at the top edge";
    EXPECT_EQ(image.pixelColor(30, 30), QColor(Qt::black)) << "no fill";
}

}  // namespace
