#include "app/MRMainScreen.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QImage>
#include <QImageReader>
#include <QMetaObject>
#include <QPointer>
#include <QStringList>
#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <utility>

#include "api/MRSessionManager.h"
#include "app/MRBannerViewController.h"
#include "app/MRMainWindow.h"
#include "app/MRPanelBackdrop.h"
#include "app/MRSelectionLiveLevels.h"
#include "app/MRVideoViewController.h"
#include "core/MRQtScheduler.h"
#include "core/MRUserInfo.h"
#include "core/MRWebPage.h"
#include "graphs/MRLeftRightGraphViewController.h"
#include "graphs/MRUsageViewController.h"
#include "graphs/MRWatchView.h"
#include "platform/app/EnvironmentSetting.h"
#include "signals/MRHeadPhoneViewController.h"
#include "signals/MRImages.h"
#include "signals/MRIndex134CoordinatesView.h"
#include "signals/MRIndex134Outline.h"
#include "signals/MRIndex134ViewController.h"
#include "signals/MRIndex9BandOutline.h"
#include "signals/MRIndex9View.h"
#include "signals/MRIndex9ViewController.h"
#include "signals/MRLRDownButtonViewController.h"
#include "signals/MRLeftRightButtonViewController.h"
#include "signals/MRLeftSideInfoViewController.h"
#include "signals/MROVMainSliderViewController.h"
#include "signals/MRRightSideInfoViewController.h"
#include "signals/MRSGSelectedIndexInfo.h"
#include "signals/MRSelectedDbrLevels.h"
#include "signals/MRSignalGenerationRootViewController.h"
#include "signals/MRSoundPlayer.h"

namespace {

// The full picture, and copies the build scales from it for the size the bands are shown at in
// the window as it opens, at one and two device pixels a pixel.
const QString kBandsPicture = QStringLiteral(":/images/index9.png");
const QString kBandsPictureAtOpeningSize = QStringLiteral(":/images/index9-1x.png");
const QString kBandsPictureAtOpeningSize2x = QStringLiteral(":/images/index9-2x.png");

// The decode begun by MRPrepareMainScreenPictures(), taken by the build.
std::future<QImage>& bandsPictureDecode() {
    static std::future<QImage> decode;
    return decode;
}

// The resting pictures of the headphone, the ears, the ear indicator and the spiral (its copy
// for the opening size), decoded by MRPrepareMainScreenPictures() beside the band picture and
// taken, each once, when first painted.
const QString kSpiralPictureAtOpeningSize = QStringLiteral("index134-1x");
const QStringList kRestingPictures = {QStringLiteral("headphone"), QStringLiteral("left"),
                                      QStringLiteral("right"), QStringLiteral("lr-bottom"),
                                      kSpiralPictureAtOpeningSize};

QString restingPicturePath(const QString& name) {
    return QStringLiteral(":/images/") + name + QStringLiteral(".png");
}

std::future<std::map<QString, QImage>>& restingPicturesDecode() {
    static std::future<std::map<QString, QImage>> decode;
    return decode;
}

QPixmap decodedRestingPicture(const QString& name) {
    static std::map<QString, QImage> decoded;
    std::future<std::map<QString, QImage>>& decode = restingPicturesDecode();
    if (decode.valid()) decoded = decode.get();
    const auto found = decoded.find(name);
    if (found == decoded.end() || found->second.isNull()) return MRImageNamed(name);
    QPixmap picture = QPixmap::fromImage(std::move(found->second));
    decoded.erase(found);
    return picture;
}

// Known by its size (read from the file's header) until painted.
MRPanelBackdrop::LazyPicture restingPicture(const QString& name) {
    return {QImageReader(restingPicturePath(name)).size(),
            [name] { return decodedRestingPicture(name); },
            {}};
}

QPixmap bandsPictureAtOpeningSize() {
    std::future<QImage>& decode = bandsPictureDecode();
    if (!decode.valid()) return QPixmap(kBandsPictureAtOpeningSize);
    return QPixmap::fromImage(decode.get());
}

// Only the copy the first paint draws is read before it; the others wait until a size needs
// them (the full picture's decode and smooth scale took an eighth of the start-up's CPU).
MRPanelBackdrop::LazyPicture bandsPicture() {
    const auto sizeOf = [](const QString& path) { return QImageReader(path).size(); };
    return {sizeOf(kBandsPicture),
            [] { return QPixmap(kBandsPicture); },
            {{sizeOf(kBandsPictureAtOpeningSize), bandsPictureAtOpeningSize},
             {sizeOf(kBandsPictureAtOpeningSize2x),
              [] { return QPixmap(kBandsPictureAtOpeningSize2x); }}}};
}

// The spiral at rest: read when first painted, from the copy made for the opening size when the
// window is laid out at that size.
MRPanelBackdrop::LazyPicture spiralPicture() {
    const QString full = QStringLiteral(":/images/index134.png");
    const QString copy1x = restingPicturePath(kSpiralPictureAtOpeningSize);
    const QString copy2x = QStringLiteral(":/images/index134-2x.png");
    const auto sizeOf = [](const QString& path) { return QImageReader(path).size(); };
    return {sizeOf(full),
            [full] { return QPixmap(full); },
            {{sizeOf(copy1x), [] { return decodedRestingPicture(kSpiralPictureAtOpeningSize); }},
             {sizeOf(copy2x), [copy2x] { return QPixmap(copy2x); }}}};
}

// Plays the how-to-use block's video links in the shared video window and hands the window's
// dismissal back to the block. The window is the banners' too: whoever opens it last is its
// delegate. It may be destroyed before the block, hence the guarded pointer.
class UsageVideoRoute final : public MRVideoViewControllerDelegate {
public:
    explicit UsageVideoRoute(MRVideoViewController& video) : video_(&video) {}
    UsageVideoRoute(const UsageVideoRoute&) = delete;
    UsageVideoRoute& operator=(const UsageVideoRoute&) = delete;
    ~UsageVideoRoute() {
        if (video_ && video_->delegate == this) video_->delegate = nullptr;
    }

    void play(const QString& link) {
        if (!video_) return;
        video_->delegate = this;
        video_->presentAsModalWindow();
        video_->showYoutubePlayer(link);
    }
    void videoViewDismissed(MRVideoViewController*) override {
        if (usage) usage->videoViewDismissed();
    }

    QPointer<MRUsageViewController> usage;

private:
    QPointer<MRVideoViewController> video_;
};

// The history row's two tiles, laid out with the rest of the screen, and the work that puts the
// history page and the how-to-use block into them. The contents cost more to lay out than the
// rest of the screen together (eighteen bars, wrapped texts), so the application fills the tiles
// after the first paint; the tiles' fixed height keeps the window from moving when it does.
class HistoryRowFiller final : public QObject {
public:
    HistoryRowFiller(QWidget& window, std::function<void()> fill)
        : QObject(&window), fill_(std::move(fill)) {
        setObjectName(QStringLiteral("historyRowFiller"));
    }
    void fill() {
        if (auto work = std::exchange(fill_, nullptr)) work();
    }

private:
    std::function<void()> fill_;
};

// Keeps a tile of fixed height at least as wide as the wrapped text of its panel needs to show
// whole. The panel sets its texts as it is shown, so the width is found again after each show.
class WholeTextWidth final : public QObject {
public:
    WholeTextWidth(QWidget& panel, QFrame& tile) : QObject(&tile), panel_(panel), tile_(tile) {
        panel_.installEventFilter(this);
        fit();
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &panel_ && event->type() == QEvent::Show) {
            QMetaObject::invokeMethod(this, &WholeTextWidth::fit, Qt::QueuedConnection);
        }
        return false;
    }

private:
    // The narrowest width whose wrapped text fits the tile's height.
    void fit() {
        const QMargins margins = tile_.layout()->contentsMargins();
        const int room = tile_.contentsRect().height() - margins.top() - margins.bottom();
        int narrowest = std::max(panel_.minimumSizeHint().width(), 1);
        int widest = std::max({narrowest, tile_.width(), kWidestSearched});
        if (panel_.heightForWidth(widest) > room) return;  // no width would do: left as laid out
        while (narrowest < widest) {
            const int middle = (narrowest + widest) / 2;
            if (panel_.heightForWidth(middle) <= room) {
                widest = middle;
            } else {
                narrowest = middle + 1;
            }
        }
        tile_.setMinimumWidth(narrowest + margins.left() + margins.right());
    }

    static constexpr int kWidestSearched = 1200;
    QWidget& panel_;
    QFrame& tile_;
};

// The history page and the how-to-use block, in a row of their own below the listening
// controls; the window grows by the row, so the controls keep the size their pictures were
// drawn for.
void addHistoryRow(MRMainWindow& window, MRAlertPresenter& alerts, MRVideoViewController* video,
                   bool fillNow) {
    auto* outer = qobject_cast<QBoxLayout*>(window.centralWidget()->layout());
    if (!outer) return;
    constexpr int kRowHeight = 230;
    auto* row = new QHBoxLayout;
    auto tile = [&](int stretch) {
        auto* frame = new QFrame(window.centralWidget());
        frame->setObjectName("panelTile");  // styled by the window's sheet
        frame->setFixedHeight(kRowHeight);
        auto* layout = new QVBoxLayout(frame);
        layout->setContentsMargins(6, 6, 6, 6);
        row->addWidget(frame, stretch);
        return QPointer<QFrame>(frame);
    };
    const QPointer<QFrame> historyTile = tile(14);
    const QPointer<QFrame> usageTile = tile(6);
    outer->addLayout(row);
    window.resize(window.width(), window.height() + kRowHeight + outer->spacing());

    QPointer<MRVideoViewController> videoWindow(video);
    auto* filler = new HistoryRowFiller(window, [&alerts, videoWindow, historyTile, usageTile] {
        if (!historyTile || !usageTile) return;
        static const MRSelectionLiveLevels liveLevels(MRSGSelectedIndexInfo::sharedInstance());
        auto& center = platform::NotificationCenter::defaultCenter();
        auto* history = new MRLeftRightGraphViewController({center,
                                                            MRQtScheduler::shared(),
                                                            liveLevels,
                                                            alerts,
                                                            MRUserInfo::sharedInstance(),
                                                            {}});
        MRUsageViewController::Services usageServices{
            center, MRUserInfo::sharedInstance(),
            [](const QString& link) { MRWebPage::openWebPage(link); }};
        std::shared_ptr<UsageVideoRoute> videoRoute;
        if (videoWindow) {
            videoRoute = std::make_shared<UsageVideoRoute>(*videoWindow);
            usageServices.isVideoLink = &MRBannerViewController::isVideoLink;
            usageServices.playVideo = [videoRoute](const QString& link) { videoRoute->play(link); };
        }
        auto* usage = new MRUsageViewController(std::move(usageServices));
        if (videoRoute) videoRoute->usage = usage;
        for (auto [panel, frame] : {std::pair<QWidget*, QFrame*>{history, historyTile},
                                    std::pair<QWidget*, QFrame*>{usage, usageTile}}) {
            panel->setParent(frame);
            frame->layout()->addWidget(panel);
            panel->show();
        }
        // The how-to text wraps in a tile of fixed height: narrower than its whole text needs,
        // the last steps would be cut off, so the tile (and the window) never is.
        new WholeTextWidth(*usage, *usageTile);
    });
    if (fillNow) filler->fill();
}

}  // namespace

void MRPrepareMainScreenPictures() {
    // Decoding on a worker while the application object is being made is not safe: the
    // worker's image reader read Qt's library paths while the constructor replaced them, and
    // about one start in thirty crashed. Hence after it.
    Q_ASSERT(QCoreApplication::instance() != nullptr);
    std::future<std::map<QString, QImage>>& resting = restingPicturesDecode();
    if (!resting.valid())
        resting = std::async(std::launch::async, [] {
            std::map<QString, QImage> pictures;
            for (const QString& name : kRestingPictures) {
                pictures[name] = QImage(restingPicturePath(name))
                                     .convertToFormat(QImage::Format_ARGB32_Premultiplied);
            }
            return pictures;
        });
    std::future<QImage>& decode = bandsPictureDecode();
    // QImage, unlike QPixmap, may be made on any thread. It is brought here to the format a
    // pixmap of a picture with transparency keeps, so that the main thread only wraps it: the
    // conversion of the whole picture would otherwise run there, before the first paint.
    if (!decode.valid())
        decode = std::async(std::launch::async, [] {
            return QImage(kBandsPictureAtOpeningSize)
                .convertToFormat(QImage::Format_ARGB32_Premultiplied);
        });
}

void MRBuildMainScreen(MRMainWindow& window, MRAlertPresenter& alerts, MRVideoViewController* video,
                       MRHistoryRow historyRow) {
    MRSGSelectedIndexInfo& selection = MRSGSelectedIndexInfo::sharedInstance();
    MRSoundPlayer& player = sharedSoundPlayer();

    auto* leftInfo =
        new MRLeftSideInfoViewController([] { return MRUserInfo::sharedInstance().getName(); });
    auto* headphone = new MRHeadPhoneViewController(alerts, player);
    auto* watch = new MRWatchView(headphone);
    headphone->setWatchView(watch, [watch](bool on) { watch->showActiveWatch(on); });
    auto* rightInfo = new MRRightSideInfoViewController();
    auto* bands = new MRIndex9ViewController();
    auto* spiral = new MRIndex134ViewController();
    auto* slider = new MROVMainSliderViewController();
    auto* ears = new MRLeftRightButtonViewController(selection);
    auto* earIndicator = new MRLRDownButtonViewController();
    auto* session = new MRSignalGenerationRootViewController(
        selection, player, [] { MRSessionManager::sharedInstance().saveDbrOnServer(); });
    session->sigGenVC()->setSessionSeconds(platform::environmentIntSetting(
        "ORVANE_SESSION_SECONDS", MRSignalGenerationViewController::kSessionSeconds));

    // The switch and the ears keep their whole pictures; the nine bands take what is left.
    headphone->setMinimumSize(headphone->sizeHint());
    // The session's title and its two buttons side by side need the width they were drawn for.
    session->setMinimumWidth(session->sizeHint().width());
    earIndicator->lrDownButton()->setAlignment(Qt::AlignCenter);
    window.addPanel(leftInfo, 0, 0);
    window.addPanel(headphone, 0, 1);
    window.addPanel(rightInfo, 0, 2);
    // The two pictures side by side: the nine bands live while an ear is active, the 134
    // single frequencies while none is.
    window.addPanel(bands, 1, 0);
    window.addPanel(spiral, 1, 1);
    window.addPanel(slider, 1, 2);
    window.addPanel(ears, 2, 0);
    window.addPanel(earIndicator, 2, 1);
    window.addPanel(session, 2, 2);
    // The columns keep the widths they had with the nine bands alone across the first two: the
    // left one room for the waves between the ears, the right one for the session's timer.
    window.setPanelColumnStretch(0, 8);
    window.setPanelColumnStretch(1, 6);
    window.setPanelColumnStretch(2, 6);
    addHistoryRow(window, alerts, video, historyRow == MRHistoryRow::Now);

    // The resting pictures, beneath the controls' own hover and selected images: the
    // headphone, both ears, the ear indicator's frame, the nine band shapes and the spiral.
    auto* headphoneRest = new MRPanelBackdrop(headphone);
    headphoneRest->addPicture(restingPicture(QStringLiteral("headphone")),
                              headphone->headPhoneImage());
    auto* earsRest = new MRPanelBackdrop(ears);
    earsRest->addPicture(restingPicture(QStringLiteral("left")), ears->leftBtnImage());
    earsRest->addPicture(restingPicture(QStringLiteral("right")), ears->rightBtnImage());
    auto* indicatorRest = new MRPanelBackdrop(earIndicator);
    indicatorRest->addPicture(restingPicture(QStringLiteral("lr-bottom")),
                              earIndicator->lrDownButton());
    auto* bandsRest = new MRPanelBackdrop(bands);
    bandsRest->addPicture(bandsPicture(), bands->index9View(), [](const QWidget& view) {
        // The design area and the picture's margin round it.
        return MRIndex9View::designTransformFor(view.size())
            .mapRect(QRectF(0, 0, MRIndex9View::kDesignWidth, MRIndex9View::kDesignHeight)
                         .adjusted(-kMRIndex9PictureMargin, -kMRIndex9PictureMargin,
                                   kMRIndex9PictureMargin, kMRIndex9PictureMargin));
    });
    auto* spiralRest = new MRPanelBackdrop(spiral);
    spiralRest->addPicture(spiralPicture(), spiral->coordinates(), [](const QWidget& view) {
        const int m = kMRIndex134PictureMargin;
        return MRIndex134CoordinatesView::designTransformFor(view.size())
            .mapRect(
                QRectF(-m, -m, kMRIndex134DesignWidth + 2 * m, kMRIndex134DesignHeight + 2 * m));
    });
}

void MRFillHistoryRow(MRMainWindow& window) {
    auto* filler = dynamic_cast<HistoryRowFiller*>(
        window.findChild<QObject*>(QStringLiteral("historyRowFiller"), Qt::FindDirectChildrenOnly));
    if (filler) filler->fill();
}

void MRInstallDbrLevelsProvider() {
    MRSessionManager::sharedInstance().setDbrLevelsProvider(selectedDbrLevelsProvider());
}
