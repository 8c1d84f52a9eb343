// A lazily read picture on a panel backdrop: where a copy made ahead of time has the size the
// picture is laid out at, the copy is drawn and the full picture never read; any other size
// reads the full picture, once, and scales it.

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "app/MRPanelBackdrop.h"
#include "tests/support/QtTestApplication.h"

namespace {

QPixmap filled(QSize size, Qt::GlobalColor colour) {
    QPixmap pixmap(size);
    pixmap.fill(colour);
    return pixmap;
}

class PanelBackdropTest : public ::testing::Test, testsupport::WithQtApplication {
protected:
    PanelBackdropTest() {
        window.resize(400, 300);
        panel = new QWidget(&window);
        panel->setGeometry(0, 0, 400, 300);
        anchor = new QWidget(panel);
        backdrop = new MRPanelBackdrop(panel);
        // Full picture red, the one copy (half its size) green: the colour tells which was drawn.
        backdrop->addPicture(MRPanelBackdrop::LazyPicture{{200, 100},
                                                          [this] {
                                                              ++fullLoads;
                                                              return filled({200, 100}, Qt::red);
                                                          },
                                                          {{{100, 50},
                                                            [this] {
                                                                ++copyLoads;
                                                                return filled({100, 50}, Qt::green);
                                                            }}}},
                             anchor, [](const QWidget& w) { return QRectF(w.rect()); });
        window.show();
    }

    // The colour at the middle of the picture as the window shows it with the anchor at that
    // size.
    QColor drawnAt(QSize size) {
        anchor->setGeometry(QRect(QPoint(10, 10), size));
        QCoreApplication::processEvents();
        QImage image(window.size(), QImage::Format_RGB32);
        image.fill(Qt::black);
        window.render(&image);
        const QRect area = backdrop->pictureArea(0);
        EXPECT_EQ(area.size(), size);
        return image.pixelColor(area.center());
    }

    QWidget window;
    QWidget* panel = nullptr;
    QWidget* anchor = nullptr;
    MRPanelBackdrop* backdrop = nullptr;
    int fullLoads = 0;
    int copyLoads = 0;
};

TEST_F(PanelBackdropTest, ACopyOfTheLaidOutSizeIsDrawnAndTheFullPictureReadOnlyForOtherSizes) {
    struct Step {
        QSize size;
        QColor colour;
        int fullLoads;
        int copyLoads;
    };
    const std::vector<Step> steps = {
        {{100, 50}, Qt::green, 0, 1},  // the copy's size: the full picture is never read
        {{60, 30}, Qt::red, 1, 1},     // another size: read and scaled
        {{100, 50}, Qt::green, 1, 1},  // back again: the copy, not read a second time
        {{160, 80}, Qt::red, 1, 1},    // the full picture stays read
    };
    for (const Step& step : steps) {
        EXPECT_EQ(drawnAt(step.size), step.colour)
            << step.size.width() << "x" << step.size.height();
        EXPECT_EQ(fullLoads, step.fullLoads) << step.size.width() << "x" << step.size.height();
        EXPECT_EQ(copyLoads, step.copyLoads) << step.size.width() << "x" << step.size.height();
    }
}

TEST_F(PanelBackdropTest, ACopyOfTheWrongSizeIsNotDrawnStretched) {
    // A copy that claims one size and holds another: the full picture is scaled instead.
    auto* other = new MRPanelBackdrop(panel);
    int fullRead = 0;
    other->addPicture(MRPanelBackdrop::LazyPicture{{200, 100},
                                                   [&fullRead] {
                                                       ++fullRead;
                                                       return filled({200, 100}, Qt::red);
                                                   },
                                                   {{{100, 50},
                                                     [] {
                                                         return filled({90, 45}, Qt::green);
                                                     }}}},
                      anchor, [](const QWidget& w) { return QRectF(w.rect()); });
    delete backdrop;
    backdrop = other;
    EXPECT_EQ(drawnAt({100, 50}), QColor(Qt::red));
    EXPECT_EQ(fullRead, 1);
}

}  // namespace
