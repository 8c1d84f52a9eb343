// The main screen as the application builds it, rendered offscreen: at rest every control shows
// its resting picture (headphone, ears, ear indicator, nine band shapes, readable slider value),
// the pictures lie beneath the controls' own images and never take the pointer. Nothing is cut:
// every band keeps its outline, and the ear waves stay whole in their own place beside the ears,
// leaving nothing behind on screen when they move on.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QPainterPath>
#include <QScopeGuard>
#include <QScreen>
#include <QSlider>
#include <QWindow>
#include <algorithm>
#include <optional>

#include "app/MRMainWindow.h"
#include "app/MRMirethLogoViewController.h"
#include "app/MRPanelBackdrop.h"
#include "app/MRSideBarViewController.h"
#include "core/MRNotificationNames.h"
#include "core/MRUserInfo.h"
#include "graphs/MRGraphVerticalSliderViewController.h"
#include "graphs/MRLeftRightGraphViewController.h"
#include "graphs/MRUsageViewController.h"
#include "signals/MREarOutline.h"
#include "signals/MRHeadPhoneViewController.h"
#include "signals/MRIndex134Outline.h"
#include "signals/MRIndex134ViewController.h"
#include "signals/MRIndex9BandOutline.h"
#include "signals/MRIndex9View.h"
#include "signals/MRIndex9ViewController.h"
#include "signals/MRLRDownButtonViewController.h"
#include "signals/MRLeftRightButtonViewController.h"
#include "signals/MRLeftRightWaves.h"
#include "signals/MRLeftSideInfoViewController.h"
#include "signals/MROVMainSliderViewController.h"
#include "signals/MRSGSelectedIndexInfo.h"
#include "tests/app/MainScreenWindow.h"
#include "tests/support/FakeSignedInUserService.h"
#include "tests/support/MouseEvents.h"
#include "tests/support/QtTestApplication.h"
#include "tests/support/ScriptedAlertPresenter.h"
#include "tests/support/ShownToolTip.h"

namespace {

template <typename T>
T* only(QWidget& root) {
    T* found = nullptr;
    for (QWidget* w : root.findChildren<QWidget*>()) {
        if (auto* t = dynamic_cast<T*>(w)) {
            EXPECT_EQ(found, nullptr) << "more than one";
            found = t;
        }
    }
    EXPECT_NE(found, nullptr);
    return found;
}

class MainScreenRenderTest : public ::testing::Test, testsupport::WithQtApplication {
protected:
    MainScreenRenderTest() : built(alerts), window(built.window()) {
        window.show();
        QCoreApplication::processEvents();
        headphone = only<MRHeadPhoneViewController>(window);
        ears = only<MRLeftRightButtonViewController>(window);
        indicator = only<MRLRDownButtonViewController>(window);
        bands = only<MRIndex9ViewController>(window);
        slider = only<MROVMainSliderViewController>(window);
        spiral = only<MRIndex134ViewController>(window);
        opening = window.size();
    }

    // The window as it opens, larger and smaller (the history row below the controls keeps its
    // height, so the sizes are taken from the opening size).
    std::vector<QSize> windowSizes() const {
        return {opening, opening + QSize(220, 140), opening - QSize(180, 60)};
    }

    ~MainScreenRenderTest() override {
        // The controls follow the shared notifications; leave them as found.
        clickHeadphoneOffIfOn();
    }

    void clickHeadphoneOffIfOn() {
        if (headphone == nullptr || !headphone->isHeadPhoneON()) return;
        alerts.answerNext(MRHeadPhoneViewController::kOkButton);
        testsupport::clickMouse(headphone->hpCoordinates(), {100, 20});
    }

    QImage render() {
        QCoreApplication::processEvents();
        QImage image(window.size(), QImage::Format_RGB32);
        image.fill(Qt::black);
        window.render(&image);
        return image;
    }

    // What the window shows as it stands, without letting timers run first (the waves' timer
    // would move the animation on).
    QImage renderNow() {
        QImage image(window.size(), QImage::Format_RGB32);
        image.fill(Qt::black);
        window.render(&image);
        return image;
    }

    QRect inWindow(const QWidget* w, const QRect& r) const {
        return r.translated(w->mapTo(&window, QPoint(0, 0)));
    }

    // Pixels of r (every second one) at least that light.
    static int lit(const QImage& image, const QRect& r, int lightness) {
        int count = 0;
        for (int y = r.top(); y <= r.bottom(); y += 2)
            for (int x = r.left(); x <= r.right(); x += 2)
                count += image.pixelColor(x, y).lightness() >= lightness;
        return count;
    }
    static int samples(const QRect& r) { return ((r.width() + 1) / 2) * ((r.height() + 1) / 2); }

    // The spiral's design area in the spiral screen's coordinates.
    QRect spiralDesignArea() const {
        MRIndex134CoordinatesView* view = spiral->coordinates();
        return view->designToWidget()
            .mapRect(QRectF(0, 0, kMRIndex134DesignWidth, kMRIndex134DesignHeight))
            .toRect()
            .translated(view->pos());
    }

    testsupport::ScriptedAlertPresenter alerts;
    MainScreenWindow built;
    QWidget& window;
    MRHeadPhoneViewController* headphone = nullptr;
    MRLeftRightButtonViewController* ears = nullptr;
    MRLRDownButtonViewController* indicator = nullptr;
    MRIndex9ViewController* bands = nullptr;
    MROVMainSliderViewController* slider = nullptr;
    MRIndex134ViewController* spiral = nullptr;
    QSize opening;
};

TEST_F(MainScreenRenderTest, AtRestEveryControlShowsItsPicture) {
    ASSERT_FALSE(headphone->isHeadPhoneON());
    // The controls' own images are empty at rest: what shows is the resting artwork.
    ASSERT_TRUE(headphone->headPhoneImage()->pixmap().isNull());
    ASSERT_TRUE(ears->leftBtnImage()->pixmap().isNull());
    ASSERT_TRUE(indicator->lrDownButton()->pixmap().isNull());
    const QImage image = render();
    const QString path = QString::fromUtf8(ORVANE_RENDER_PATH);
    QDir().mkpath(QFileInfo(path).path());
    image.save(path, "PNG");

    struct Area {
        const char* name;
        QRect rect;
        int lightness;
        double share;  // of the area's pixels at least that light
    };
    MRIndex9View* view = bands->index9View();
    const QRect design =
        view->designToWidget()
            .mapRect(QRectF(0, 0, MRIndex9View::kDesignWidth, MRIndex9View::kDesignHeight))
            .toRect();
    const std::vector<Area> areas = {
        {"headphone", inWindow(headphone->headPhoneImage(), headphone->headPhoneImage()->rect()),
         120, 0.04},
        {"left ear", inWindow(ears->leftBtnImage(), ears->leftBtnImage()->rect()), 120, 0.04},
        {"right ear", inWindow(ears->rightBtnImage(), ears->rightBtnImage()->rect()), 120, 0.04},
        {"ear indicator", inWindow(indicator->lrDownButton(), indicator->lrDownButton()->rect()),
         100, 0.002},
        // The band shapes cover about half their design area, in light shades.
        {"nine bands", inWindow(view, design), 170, 0.35},
        {"slider value", inWindow(slider->dbrValue(), slider->dbrValue()->rect()), 180, 0.01},
        // The spiral's regions cover about half of its design area, in light shades.
        {"134 frequencies", inWindow(spiral, spiralDesignArea()), 170, 0.3},
    };
    for (const Area& a : areas) {
        ASSERT_FALSE(a.rect.isEmpty()) << a.name;
        EXPECT_GT(lit(image, a.rect, a.lightness), a.share * samples(a.rect))
            << a.name << " looks blank at rest, at " << a.rect.x() << "," << a.rect.y() << " "
            << a.rect.width() << "x" << a.rect.height();
    }
}

// At several window sizes the drawn band shapes cover the hit shapes: well inside a band the
// picture is light, well outside every band it is the dark tile.
TEST_F(MainScreenRenderTest, TheBandPictureLinesUpWithTheHitShapesAtEverySize) {
    MRIndex9View* view = bands->index9View();
    for (const QSize size : windowSizes()) {
        window.resize(size);
        const QImage image = render();
        const auto bandAround = [view](QPointF p) {
            const int n = view->hitIndexNumber(view->designToWidget().map(p));
            for (const QPointF d : {QPointF(6, 0), QPointF(-6, 0), QPointF(0, 6), QPointF(0, -6)})
                if (view->hitIndexNumber(view->designToWidget().map(p + d)) != n) return -1;
            return n;
        };
        int inside = 0;
        int outside = 0;
        int wrong = 0;
        for (qreal y = 4; y < MRIndex9View::kDesignHeight; y += 12) {
            for (qreal x = 4; x < MRIndex9View::kDesignWidth; x += 12) {
                const int n = bandAround(QPointF(x, y));
                if (n < 0) continue;  // near an edge
                const QPoint at =
                    view->mapTo(&window, view->designToWidget().map(QPointF(x, y)).toPoint());
                const int lightness = image.pixelColor(at).lightness();
                if (n > 0) {
                    ++inside;
                    wrong += lightness < 150;
                } else {
                    ++outside;
                    wrong += lightness > 80;
                }
            }
        }
        EXPECT_GT(inside, 300) << size.width() << "x" << size.height();
        EXPECT_GT(outside, 300) << size.width() << "x" << size.height();
        EXPECT_EQ(wrong, 0) << size.width() << "x" << size.height();
    }
}

// The window opens with the band picture laid out at the size the build drew its copies for, so
// the first paint draws a copy as it is; and the copy paints what scaling the full picture would.
TEST_F(MainScreenRenderTest, AtTheOpeningSizeTheBandCopyPaintsAsTheFullPictureWould) {
    MRPanelBackdrop* bandsRest = nullptr;
    for (QWidget* w : window.findChildren<QWidget*>()) {
        auto* b = dynamic_cast<MRPanelBackdrop*>(w);
        if (b != nullptr && b->geometry() == bands->geometry() && b != bandsRest) bandsRest = b;
    }
    ASSERT_NE(bandsRest, nullptr);
    const QRect area = bandsRest->pictureArea(0);
    const QSize full = QImageReader(QStringLiteral(":/images/index9.png")).size();
    EXPECT_EQ(QImageReader(QStringLiteral(":/images/index9-1x.png")).size(),
              full.scaled(area.size(), Qt::KeepAspectRatio))
        << "laid out at " << area.width() << "x" << area.height();
    EXPECT_EQ(QImageReader(QStringLiteral(":/images/index9-2x.png")).size(),
              full.scaled(area.size() * 2, Qt::KeepAspectRatio));

    // The same area painted from the full picture alone, on a second backdrop of the panel.
    MRPanelBackdrop fromFull(bands);
    fromFull.addPicture(QPixmap(QStringLiteral(":/images/index9.png")), bands->index9View(),
                        [area, this](const QWidget& anchor) {
                            return QRectF(area.translated(-anchor.mapTo(bands, QPoint(0, 0))));
                        });
    QCoreApplication::processEvents();
    ASSERT_EQ(fromFull.pictureArea(0), area);
    const QImage withCopy = bandsRest->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage scaled = fromFull.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(withCopy.size(), scaled.size());
    int worst = 0;
    int differing = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb a = withCopy.pixel(x, y);
            const QRgb b = scaled.pixel(x, y);
            const int d =
                std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                          std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
            worst = std::max(worst, d);
            differing += d > 0;
        }
    }
    // The copy went through a PNG file, which keeps colours unpremultiplied: edge pixels of low
    // opacity may come back a step or two off.
    EXPECT_LE(worst, 3);
    EXPECT_LT(differing, area.width() * area.height() / 100);
}

// Likewise the spiral: the window opens with it laid out at the size of the build's copies.
// The top bar holds the logo and the side bar's icons whole, above the panels: nothing of them
// lies under the first row of tiles, and each is as tall as its picture.
TEST_F(MainScreenRenderTest, TheTopBarShowsTheLogoAndTheSideBarIconsWhole) {
    auto* main = dynamic_cast<MRMainWindow*>(&window);
    ASSERT_NE(main, nullptr);
    platform::NotificationCenter center;
    testsupport::FakeSignedInUserService user;
    auto* logo = new MRMirethLogoViewController();
    auto* sideBar = new MRSideBarViewController({user, center, alerts});
    // The side bar observes this test's centre: it goes first.
    const auto removeItems = qScopeGuard([logo, sideBar] {
        delete sideBar;
        delete logo;
    });
    main->addTopBarItem(logo);
    main->addTopBarItem(new QWidget(), 1);  // where the banners go
    main->addTopBarItem(sideBar);
    logo->viewDidLoad();
    sideBar->viewDidLoad();
    window.resize(opening);
    QCoreApplication::processEvents();

    const QWidget* bar = window.findChild<QWidget*>(QStringLiteral("topBar"));
    ASSERT_NE(bar, nullptr);
    const QRect barRect = inWindow(bar, bar->rect());
    int panelsTop = window.height();
    for (const QWidget* tile : window.findChildren<QWidget*>(QStringLiteral("panelTile")))
        panelsTop = std::min(panelsTop, inWindow(tile, tile->rect()).top());
    EXPECT_LT(barRect.bottom(), panelsTop) << "the bar runs under the panels";

    struct Item {
        const char* name;
        QWidget* widget;
        QSize picture;
    };
    const Item items[] = {
        {"logo", logo, logo->pixmap().size()},
        {"tech support", sideBar->techSupportTrackView(),
         sideBar->techSupportTrackView()->image()->pixmap().size()},
        {"change password", sideBar->changePasswdTrackView(),
         sideBar->changePasswdTrackView()->image()->pixmap().size()},
        {"sign out", sideBar->logOutTrackView(),
         sideBar->logOutTrackView()->image()->pixmap().size()},
    };
    for (const Item& item : items) {
        SCOPED_TRACE(item.name);
        ASSERT_FALSE(item.picture.isEmpty());
        const QRect shown = inWindow(item.widget, item.widget->rect());
        EXPECT_TRUE(barRect.contains(shown))
            << "at " << shown.y() << " to " << shown.bottom() << " in a bar from " << barRect.y()
            << " to " << barRect.bottom();
        EXPECT_GE(shown.height(), item.picture.height());
        EXPECT_GE(shown.width(), item.picture.width());
    }
}

// The signed-in user's name comes from the service as it was registered. However long, it leaves
// the window at its size, the columns where they were and every control on screen; the name
// panel shows what fits and the whole name in its tooltip.
TEST_F(MainScreenRenderTest, ALongNameLeavesTheWindowItsColumnsAndEveryControlInPlace) {
    auto* main = dynamic_cast<MRMainWindow*>(&window);
    ASSERT_NE(main, nullptr);
    platform::NotificationCenter center;
    testsupport::FakeSignedInUserService signedIn;
    auto* sideBar = new MRSideBarViewController({signedIn, center, alerts});
    const auto removeSideBar = qScopeGuard([sideBar] { delete sideBar; });
    main->addTopBarItem(new QWidget(), 1);
    main->addTopBarItem(sideBar);
    sideBar->viewDidLoad();
    MRLeftSideInfoViewController* namePanel = only<MRLeftSideInfoViewController>(window);
    ASSERT_NE(namePanel, nullptr);

    MRUserInfo& user = MRUserInfo::sharedInstance();
    const auto restoreUser = qScopeGuard([&user, first = user.firstName, last = user.lastName] {
        user.firstName = first;
        user.lastName = last;
        platform::NotificationCenter::defaultCenter().post(OVUserInfoRefreshNotification);
    });
    auto showName = [&](const QString& first, const QString& last) {
        user.firstName = first;
        user.lastName = last;
        platform::NotificationCenter::defaultCenter().post(OVUserInfoRefreshNotification);
        // Each layout passes a new size to the one above it on the next turn of the event loop:
        // enough turns for the panel's layout, its tile's, the grid's and the window's.
        for (int turn = 0; turn < 10; ++turn) QCoreApplication::processEvents();
    };
    auto tiles = [&] {
        std::vector<QRect> rects;
        for (const QWidget* tile : window.findChildren<QWidget*>(QStringLiteral("panelTile")))
            rects.push_back(inWindow(tile, tile->rect()));
        return rects;
    };
    showName(QStringLiteral("Ada"), QStringLiteral("Lovelace"));
    const QSize size = window.size();
    const std::vector<QRect> shortNameTiles = tiles();
    ASSERT_FALSE(shortNameTiles.empty());

    const struct {
        const char* name;
        QString first;
        QString last;
    } cases[] = {
        {"a real 73-character name", QStringLiteral("Maria Aparecida da Concei\u00e7\u00e3o"),
         QStringLiteral("Albuquerque Cavalcanti de Vasconcelos Moraes")},
        {"10,000 characters", QString(10000, QLatin1Char('W')), QStringLiteral("Lovelace")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        showName(c.first, c.last);
        const QString whole = c.first + QLatin1Char(' ') + c.last;
        EXPECT_EQ(window.size(), size);
        EXPECT_LE(window.minimumSizeHint().width(), size.width());
        EXPECT_EQ(tiles(), shortNameTiles) << "the panels' columns moved";
        const QRect windowRect = window.rect();
        for (const QWidget* control : std::initializer_list<const QWidget*>{
                 headphone, ears, indicator, bands, spiral, slider, sideBar->techSupportTrackView(),
                 sideBar->changePasswdTrackView(), sideBar->logOutTrackView()}) {
            const QRect shown = inWindow(control, control->rect());
            EXPECT_TRUE(windowRect.contains(shown)) << control->metaObject()->className() << " at "
                                                    << shown.x() << ", " << shown.right();
        }
        const QLabel* label = namePanel->userName();
        EXPECT_EQ(label->text(), whole);
        // The tooltip holds the whole name, or as much of it as the screen holds.
        const std::optional<testsupport::ShownToolTip> tip = testsupport::hoverForToolTip(
            namePanel->userName(), namePanel->userName()->rect().center());
        ASSERT_TRUE(tip.has_value());
        EXPECT_TRUE(tip->text == whole ||
                    (tip->text.endsWith(QChar(0x2026)) && whole.startsWith(tip->text.chopped(1))))
            << tip->text.left(80).toStdString();
        EXPECT_TRUE(
            inWindow(namePanel, namePanel->rect()).contains(inWindow(label, label->rect())));
    }
    // The name panel shows the start of the name it cannot hold.
    const QLabel* label = namePanel->userName();
    EXPECT_LT(label->contentsRect().width(), label->fontMetrics().horizontalAdvance(label->text()));
}

// However small a person makes the window, it stops at a size that shows every panel whole: the
// headphone and both ears (side by side, not over each other), the slider's track at its
// least, every text of the screen (the how-to steps wrapped in their tile of fixed height).
TEST_F(MainScreenRenderTest, AtItsSmallestTheWindowShowsEveryPanelWhole) {
    window.resize(800, 600);
    const QImage image = render();
    const QString folder = QFileInfo(QString::fromUtf8(ORVANE_RENDER_PATH)).path();
    QDir().mkpath(folder);
    image.save(folder + QStringLiteral("/main-screen-offscreen-smallest.png"), "PNG");
    SCOPED_TRACE(::testing::Message() << "at " << window.width() << "x" << window.height());
    const auto inside = [&](const QWidget* w, const QWidget* panel) {
        return inWindow(panel, panel->rect()).contains(inWindow(w, w->rect()));
    };
    EXPECT_TRUE(inside(headphone->headPhoneImage(), headphone)) << "the headphone is cut";
    EXPECT_TRUE(inside(ears->leftBtnImage(), ears)) << "the left ear is cut";
    EXPECT_TRUE(inside(ears->rightBtnImage(), ears)) << "the right ear is cut";
    EXPECT_FALSE(ears->leftBtnImage()->geometry().intersects(ears->rightBtnImage()->geometry()))
        << "the ears lie over each other";
    QWidget* track = slider->findChild<QSlider*>();
    ASSERT_NE(track, nullptr);
    EXPECT_TRUE(inside(track, slider)) << "the slider's track is cut";
    EXPECT_GE(track->height(), track->minimumSizeHint().height()) << "the slider's track is cut";
    // Every text shows whole: a wrapped one as tall as its lines, another as wide as its text.
    // The name is left out: it is cut to its room with an ellipsis by design.
    int texts = 0;
    for (QLabel* label : window.findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty() ||
            label == only<MRLeftSideInfoViewController>(window)->userName()) {
            continue;
        }
        SCOPED_TRACE(label->text().toStdString());
        ++texts;
        if (label->wordWrap()) {
            EXPECT_GE(label->height(), label->heightForWidth(label->width()));
        } else {
            EXPECT_GE(label->width(), label->minimumSizeHint().width());
        }
        const QRect shown = inWindow(label, label->rect());
        for (QWidget* above = label->parentWidget(); above != &window;
             above = above->parentWidget()) {
            EXPECT_TRUE(inWindow(above, above->rect()).contains(shown))
                << "cut by " << above->metaObject()->className();
        }
    }
    EXPECT_GT(texts, 10);
}

TEST_F(MainScreenRenderTest, AtTheOpeningSizeTheSpiralIsLaidOutAtItsCopiesSize) {
    MRPanelBackdrop* spiralRest = nullptr;
    for (QWidget* w : window.findChildren<QWidget*>()) {
        auto* b = dynamic_cast<MRPanelBackdrop*>(w);
        if (b != nullptr && b->geometry() == spiral->geometry()) spiralRest = b;
    }
    ASSERT_NE(spiralRest, nullptr);
    const QRect area = spiralRest->pictureArea(0);
    const QSize full = QImageReader(QStringLiteral(":/images/index134.png")).size();
    EXPECT_EQ(QImageReader(QStringLiteral(":/images/index134-1x.png")).size(),
              full.scaled(area.size(), Qt::KeepAspectRatio))
        << "laid out at " << area.width() << "x" << area.height();
    EXPECT_EQ(QImageReader(QStringLiteral(":/images/index134-2x.png")).size(),
              full.scaled(area.size() * 2, Qt::KeepAspectRatio));
}

TEST_F(MainScreenRenderTest, RestingPicturesLieBeneathAndLetThePointerThrough) {
    // Hit areas are still what the pointer meets.
    const auto hit = [this](QWidget* w, QPoint p) { return window.childAt(w->mapTo(&window, p)); };
    EXPECT_EQ(hit(headphone->hpCoordinates(), {100, 20}), headphone->hpCoordinates());
    EXPECT_EQ(hit(ears->leftBtnCoordinates(), {90, 110}), ears->leftBtnCoordinates());
    EXPECT_EQ(hit(ears->rightBtnCoordinates(), {90, 110}), ears->rightBtnCoordinates());
    MRIndex9View* view = bands->index9View();
    EXPECT_EQ(hit(view, view->designToWidget().map(QPointF(300, 110)).toPoint()), view);
    MRIndex134CoordinatesView* spiralView = spiral->coordinates();
    EXPECT_EQ(hit(spiralView, spiralView->designToWidget().map(QPointF(100, 100)).toPoint()),
              spiralView);
    int backdrops = 0;
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (dynamic_cast<MRPanelBackdrop*>(w) == nullptr) continue;
        ++backdrops;
        EXPECT_TRUE(w->testAttribute(Qt::WA_TransparentForMouseEvents));
    }
    EXPECT_EQ(backdrops, 5);

    // The controls' own pictures cover the resting ones: hovered, the headphone's band turns
    // lighter; switched on, its cups turn green; a hovered ear's outline turns lighter.
    platform::NotificationCenter::defaultCenter().post(
        kOVMainScreenNotification, nullptr,
        platform::UserInfo().set<bool>(kOVMainScreenStateKey, true));
    const QPoint band = headphone->headPhoneImage()->mapTo(&window, QPoint(149, 10));
    const QPoint cup = headphone->headPhoneImage()->mapTo(&window, QPoint(102, 72));
    const QPoint earEdge = ears->leftBtnImage()->mapTo(&window, QPoint(99, 31));
    QImage image = render();
    const QColor restingCup = image.pixelColor(cup);
    const int restingBand = image.pixelColor(band).lightness();
    EXPECT_EQ(restingCup.green(), restingCup.red()) << "grey at rest";
    EXPECT_GT(restingBand, 110);

    testsupport::moveMouse(headphone->hpCoordinates(), {100, 20});
    ASSERT_EQ(headphone->currentImageState(), MROVHeadphoneImageState::MROVHeadphoneImageHover);
    EXPECT_GT(render().pixelColor(band).lightness(), restingBand + 40);

    testsupport::clickMouse(headphone->hpCoordinates(), {100, 20});
    ASSERT_TRUE(headphone->isHeadPhoneON());
    image = render();
    const QColor on = image.pixelColor(cup);
    EXPECT_GT(on.green(), on.red() + 60) << "the switched-on picture is on top";

    const int restingEar = image.pixelColor(earEdge).lightness();
    EXPECT_GT(restingEar, 110);
    testsupport::moveMouse(ears->leftBtnCoordinates(), {90, 110});
    ASSERT_EQ(ears->currentLeftImageState(), MROVLeftButtonImageState::MROVLeftButtonImageHover);
    EXPECT_GT(render().pixelColor(earEdge).lightness(), restingEar + 40);
}

TEST_F(MainScreenRenderTest, AChosenBandsLabelsReadOnThePicture) {
    MRIndex9View* view = bands->index9View();
    const QRect label = view->labelArea(1, true).boundingRect().toRect().translated(
        view->mapTo(&window, QPoint(0, 0)));
    const auto dark = [&](const QImage& image) { return samples(label) - lit(image, label, 100); };
    const int atRest = dark(render());

    platform::NotificationCenter::defaultCenter().post(
        kOVMainScreenNotification, nullptr,
        platform::UserInfo().set<bool>(kOVMainScreenStateKey, true));
    testsupport::clickMouse(headphone->hpCoordinates(), {100, 20});
    testsupport::clickMouse(ears->leftBtnCoordinates(), {90, 110});
    ASSERT_TRUE(view->isActiveCoordinates);
    testsupport::clickMouse(view, view->designToWidget().map(QPointF(300, 110)));
    ASSERT_EQ(view->currentIndexNum, 1);
    ASSERT_EQ(view->labelAlpha(1), 1.0);
    const QImage chosen = render();
    chosen.save(QString::fromUtf8(ORVANE_RENDER_PATH).replace(".png", "-band.png"), "PNG");
    // The black label text shows on the band's light shade.
    EXPECT_GT(dark(chosen), atRest + 40);
}

// The bands' outline colour: a dark blue grey, unlike the light fills and the grey tiles.
bool isBandOutline(const QColor& c) {
    return c.lightness() >= 60 && c.lightness() <= 165 && c.blue() >= c.red() + 10;
}

// Along every band's outline the picture shows the outline, inside the window: a band cut
// straight by the edge of its view shows fill meeting the tile there instead.
TEST_F(MainScreenRenderTest, EveryBandIsDrawnWholeWithItsOutline) {
    MRIndex9View* view = bands->index9View();
    for (const QSize size : windowSizes()) {
        window.resize(size);
        const QImage image = render();
        const QTransform toWindow =
            view->designToWidget() *
            QTransform::fromTranslate(view->mapTo(&window, QPoint(0, 0)).x(),
                                      view->mapTo(&window, QPoint(0, 0)).y());
        for (int n = 1; n <= kMRIndex9BandCount; ++n) {
            const QPainterPath outline = toWindow.map(MRIndex9BandOutline(n));
            // The topmost point of the outline, where a cut at the view's top would show first.
            QPointF top = outline.pointAtPercent(0);
            int missing = 0;
            int points = 0;
            for (qreal t = 0; t < 1; t += 0.005) {
                const QPointF p = outline.pointAtPercent(t);
                if (p.y() < top.y()) top = p;
                ++points;
                const QPoint at = p.toPoint();
                bool found = false;
                for (int dy = -2; dy <= 2 && !found; ++dy)
                    for (int dx = -2; dx <= 2 && !found; ++dx)
                        found = image.rect().contains(at + QPoint(dx, dy)) &&
                                isBandOutline(image.pixelColor(at + QPoint(dx, dy)));
                missing += !found;
            }
            // A label's or a neighbour's edge may hide a few points; a cut hides a run of them.
            EXPECT_LT(missing, points / 20)
                << "band " << n << " at " << size.width() << "x" << size.height() << ": " << missing
                << " of " << points << " outline points not drawn";
            bool topDrawn = false;
            for (int dy = -2; dy <= 2 && !topDrawn; ++dy)
                for (int dx = -2; dx <= 2 && !topDrawn; ++dx) {
                    const QPoint at = top.toPoint() + QPoint(dx, dy);
                    topDrawn = image.rect().contains(at) && isBandOutline(image.pixelColor(at));
                }
            EXPECT_TRUE(topDrawn) << "band " << n << "'s top at " << top.x() << "," << top.y()
                                  << " is cut (" << size.width() << "x" << size.height() << ")";
        }
    }
}

// The ear waves, found as what changes when they are shown (each side, frames through the
// cycle, several window sizes): visible, whole (no drawn pixel on the edge of the frame image or
// of the panel, which is where a cut shows), and clear of both ears' outlines.
TEST_F(MainScreenRenderTest, TheWavesStayWholeBesideTheEars) {
    MRLeftRightWaves* waves = ears->waves();
    for (const QSize size : windowSizes()) {
        window.resize(size);
        render();
        QPainterPath earAreas;
        for (const bool left : {true, false}) {
            const QLabel* picture = left ? ears->leftBtnImage() : ears->rightBtnImage();
            const QPoint at = picture->mapTo(&window, QPoint(0, 0));
            earAreas.addPath(MREarHitArea(left).translated(at));
        }
        const QRect panel = inWindow(ears, ears->rect());
        for (const bool left : {true, false}) {
            waves->startWavesWithActivateLeft(left);
            for (const int frame : {0, 9, 18, 27, 36, 45, 53}) {
                waves->showPulseImage(frame);
                waves->setHidden(true);
                const QImage without = renderNow();
                waves->setHidden(false);
                const QImage with = renderNow();
                if (frame == 27 && size == opening)  // kept for a look
                    with.save(QString::fromUtf8(ORVANE_RENDER_PATH)
                                  .replace(".png", left ? "-waves-left.png" : "-waves-right.png"),
                              "PNG");
                const QRect image = inWindow(waves->wavesView(), waves->wavesView()->rect());
                int drawn = 0;
                int onEdge = 0;
                int onEar = 0;
                for (int y = 0; y < with.height(); ++y) {
                    for (int x = 0; x < with.width(); ++x) {
                        if (with.pixel(x, y) == without.pixel(x, y)) continue;
                        ++drawn;
                        const QRect whole = image.intersected(panel).adjusted(1, 1, -1, -1);
                        onEdge += !whole.contains(x, y);
                        onEar += earAreas.contains(QPointF(x + 0.5, y + 0.5));
                    }
                }
                const std::string where =
                    std::string(left ? "left" : "right") + " side, frame " + std::to_string(frame) +
                    ", " + std::to_string(size.width()) + "x" + std::to_string(size.height());
                EXPECT_GT(drawn, 100) << where << ": the waves do not show";
                EXPECT_EQ(onEdge, 0) << where << ": the waves are cut at an edge";
                EXPECT_EQ(onEar, 0) << where << ": the waves cover an ear";
            }
        }
        waves->stopWaves();
    }
}

// On screen a frame replaces the last one only where the window is painted again: what shows
// after the waves moved on (the window's own backing store) is what a fresh drawing shows.
TEST_F(MainScreenRenderTest, TheWavesLeaveNothingBehindWhenTheyMoveOn) {
    MRLeftRightWaves* waves = ears->waves();
    QScreen* screen = window.windowHandle()->screen();
    const auto shownOnScreen = [&] {
        // Paint what is pending; the frames change only below, not from the timer.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
        window.repaint();
        return screen->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    };
    struct Step {
        bool left;
        int from;
        int to;
    };
    for (const Step step :
         {Step{true, 53, 0}, Step{true, 10, 40}, Step{false, 53, 1}, Step{false, 5, 30}}) {
        waves->startWavesWithActivateLeft(!step.left);  // from the other side, as a switch does
        waves->showPulseImage(step.from);
        shownOnScreen();
        waves->startWavesWithActivateLeft(step.left);
        waves->showPulseImage(step.to);
        const QImage shown = shownOnScreen();
        const QImage fresh = renderNow();
        ASSERT_EQ(shown.size(), fresh.size());
        int stale = 0;
        for (int y = 0; y < fresh.height(); ++y)
            for (int x = 0; x < fresh.width(); ++x) stale += shown.pixel(x, y) != fresh.pixel(x, y);
        EXPECT_EQ(stale, 0) << (step.left ? "left" : "right") << " side, frame " << step.from
                            << " then " << step.to;
    }
    waves->stopWaves();
}

}  // namespace

// With no ear active the spiral is live: the pointer over a region lights that region (its
// picture over the resting spiral, where the hit shape is) and nothing else.
TEST_F(MainScreenRenderTest, AHoveredFrequencyLightsItsRegion) {
    MRIndex134CoordinatesView* view = spiral->coordinates();
    platform::NotificationCenter::defaultCenter().post(
        kOVMainScreenNotification, nullptr,
        platform::UserInfo().set<bool>(kOVMainScreenStateKey, true));
    testsupport::clickMouse(headphone->hpCoordinates(), {100, 20});
    ASSERT_TRUE(view->is134IndexModeActive);
    const int lit = 71;
    const QPainterPath shape = view->shapeInWidget(lit);
    // The middle of the region, well inside it.
    const QPointF centre = shape.boundingRect().center();
    ASSERT_EQ(view->indexAtMouseLocation(centre), lit);
    const QImage atRest = render();
    testsupport::moveMouse(view, centre);
    ASSERT_TRUE(spiral->isHighlightShown(lit));
    const QImage hovered = render();
    hovered.save(QString::fromUtf8(ORVANE_RENDER_PATH).replace(".png", "-spiral.png"), "PNG");

    const QPoint origin = view->mapTo(&window, QPoint(0, 0));
    QPainterPathStroker stroker;
    stroker.setWidth(6);
    const QPainterPath edges = stroker.createStroke(shape);
    int changedInside = 0;
    int insideSamples = 0;
    int changedOutside = 0;
    const QRect spiralArea = inWindow(spiral, spiralDesignArea());
    for (int y = spiralArea.top(); y <= spiralArea.bottom(); y += 2) {
        for (int x = spiralArea.left(); x <= spiralArea.right(); x += 2) {
            const QPointF p = QPointF(x + 0.5, y + 0.5) - QPointF(origin);
            const bool changed = atRest.pixel(x, y) != hovered.pixel(x, y);
            // Clear of the outline's stroke on either side (and of region 71's short closing
            // side, a spike no wider than the stroke).
            const bool inside = shape.contains(p);
            const bool nearEdge = edges.contains(p);
            if (nearEdge) continue;
            if (inside) {
                ++insideSamples;
                changedInside += changed;
            } else if (changed) {
                ++changedOutside;
                ADD_FAILURE() << "changed outside the region at " << p.x() << "," << p.y()
                              << " (design " << view->designToWidget().inverted().map(p).x() << ","
                              << view->designToWidget().inverted().map(p).y() << ")";
            }
        }
    }
    ASSERT_GT(insideSamples, 20);
    EXPECT_GT(changedInside, insideSamples * 9 / 10) << "the region is not lit";
    EXPECT_EQ(changedOutside, 0) << "something besides the region changed";

    // Leaving the regions puts the spiral back at rest.
    testsupport::moveMouse(view, view->designToWidget().map(QPointF(312, 250)));
    EXPECT_FALSE(spiral->isHighlightShown(lit));
    EXPECT_EQ(render().copy(spiralArea), atRest.copy(spiralArea));
}

// The history row below the controls: its live page follows the band the user chooses.
TEST_F(MainScreenRenderTest, TheHistoryPagePointsAtTheBandChosenOnTheMainScreen) {
    auto* history = only<MRLeftRightGraphViewController>(window);
    ASSERT_NE(history, nullptr);
    EXPECT_TRUE(history->isCurrentPage());
    EXPECT_EQ(history->visibleBlinker().indexNumber, 0);

    platform::NotificationCenter::defaultCenter().post(
        kOVMainScreenNotification, nullptr,
        platform::UserInfo().set<bool>(kOVMainScreenStateKey, true));
    testsupport::clickMouse(headphone->hpCoordinates(), {100, 20});
    testsupport::clickMouse(ears->leftBtnCoordinates(), {90, 110});
    MRIndex9View* view = bands->index9View();
    testsupport::clickMouse(view, view->designToWidget().map(QPointF(300, 110)));
    ASSERT_EQ(view->currentIndexNum, 1);

    const MRGraphBand marker = history->visibleBlinker();
    EXPECT_EQ(marker.indexNumber, 1);
    EXPECT_TRUE(marker.isLeft);
    auto* bar = history->bar(true, 1);
    EXPECT_NEAR(bar->columnHeight() * 84.0 / bar->trackHeight(),
                MRSGSelectedIndexInfo::sharedInstance().getIndexDbr(true, 1), 0.01);
    EXPECT_TRUE(history->graphSlider()->lrGraphSlider()->isEnabled());
}

// As the application builds it: the row's tiles are laid out with the screen, and the history
// page and the how-to-use block arrive once the row is filled, without moving anything.
TEST(MainScreenHistoryRowTest, ADeferredRowFillsItsTilesOnceWithoutMovingTheWindow) {
    testsupport::WithQtApplication app;
    testsupport::ScriptedAlertPresenter alerts;
    MainScreenWindow built(alerts, /*deferHistoryRow=*/true);
    QWidget& window = built.window();
    window.show();
    QCoreApplication::processEvents();
    auto count = [&window](auto* typed) {
        int n = 0;
        for (QWidget* w : window.findChildren<QWidget*>()) {
            n += dynamic_cast<decltype(typed)>(w) != nullptr;
        }
        return n;
    };
    EXPECT_EQ(count(static_cast<MRLeftRightGraphViewController*>(nullptr)), 0);
    EXPECT_EQ(count(static_cast<MRUsageViewController*>(nullptr)), 0);
    const QSize size = window.size();
    const QRect controls = only<MRIndex9ViewController>(window)->geometry();

    built.fillHistoryRow();
    built.fillHistoryRow();  // the second call adds nothing
    QCoreApplication::processEvents();
    EXPECT_EQ(count(static_cast<MRLeftRightGraphViewController*>(nullptr)), 1);
    EXPECT_EQ(count(static_cast<MRUsageViewController*>(nullptr)), 1);
    auto* history = only<MRLeftRightGraphViewController>(window);
    EXPECT_TRUE(history->isVisible());
    EXPECT_GT(history->height(), 100);
    EXPECT_EQ(window.size(), size);
    EXPECT_EQ(only<MRIndex9ViewController>(window)->geometry(), controls);
}
