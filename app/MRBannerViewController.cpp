/*
 * Fetches the banner list through the signed-in user service, keeps each entry that has both
 * "image" and "webpage", then downloads the pictures one at a time in list order, each completion
 * starting the next. Once every download has answered, it shows the first banner whose picture
 * decoded and starts a timer that turns to the next decoded banner, skipping the ones that failed.
 * Hovering pauses the rotation, and a left click opens the link, but both only while the
 * main-screen notification last said the screen is on. A video-site link opens the video window
 * and posts the main screen off; dismissing that window posts it back on. viewDidLoad starts all
 * of this and must be called once the strip is shown.
 */
#include "app/MRBannerViewController.h"

#include <QBuffer>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QUrl>
#include <QVBoxLayout>

#include "app/MRSignedInUserService.h"
#include "core/MRNotificationNames.h"
#include "core/MRWebPage.h"
#include "platform/app/AppLog.h"

namespace {

// The video site's hosts: links to them play in the video window.
const char* const kVideoSiteDomains[] = {"youtube.com", "youtu.be"};

// Both states draw a 2px border, so turning the hover highlight on or off never changes the
// strip's size. The selector matches the object name set in the constructor.
QString borderStyle(bool on) {
    return on ? QStringLiteral("#MRBannerViewController { border: 2px solid rgb(152, 251, 152); }")
              : QStringLiteral("#MRBannerViewController { border: 2px solid transparent; }");
}

}  // namespace

MRBannerViewController::MRBannerViewController(Services services, QWidget* parent)
    : QWidget(parent),
      services_(services),
      bannerImageView_(new QLabel(this)),
      spinner_(new QProgressBar(this)) {
    // The stylesheet selector depends on this name. WA_StyledBackground lets a plain QWidget paint
    // the border.
    setObjectName("MRBannerViewController");
    setAttribute(Qt::WA_StyledBackground, true);
    bannerImageView_->setObjectName("bannerImageView");
    bannerImageView_->setAlignment(Qt::AlignCenter);
    // Lets enter, leave and press events reach the strip itself rather than stopping at the label.
    bannerImageView_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    spinner_->setObjectName("spinner");
    // A range of (0, 0) makes the bar indeterminate, so it shows activity rather than progress.
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    // A short bar in the middle of the strip, not a line across the whole top bar.
    spinner_->setFixedSize(kSpinnerWidth, 4);
    // It turns from viewDidLoad on, after the first paint; an indeterminate bar repaints for as
    // long as it shows.
    spinner_->hide();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(0);
    layout->addWidget(bannerImageView_, 1);
    layout->addWidget(spinner_, 0, Qt::AlignHCenter);
}

// The video window outlives the strip in the application; it must not call a strip that is gone.
MRBannerViewController::~MRBannerViewController() {
    // Clears the delegate only if it still points here, so a strip that took it over later keeps
    // it.
    if (services_.videoView.delegate == this) services_.videoView.delegate = nullptr;
}

void MRBannerViewController::viewDidLoad() {
    // A non-empty observer list means the strip has already loaded. A second call would download
    // again and observe the notification twice.
    if (!observers_.empty()) return;
    downloadBanners();
    observers_.push_back(services_.center.observe(
        kOVMainScreenNotification, nullptr,
        [this](const platform::Notification& n) { ovMainScreenNotification(n); }));
    spinner_->show();
    setStyleSheet(borderStyle(false));
    services_.videoView.delegate = this;
}

void MRBannerViewController::downloadBanners() {
    downloadBannerCounter_ = 0;
    currentBannerCounter_ = 0;
    // If the strip is destroyed before the reply arrives, the reply is dropped.
    QPointer<MRBannerViewController> self(this);
    services_.user.downloadBannerData([self](const platform::Json& reply) {
        if (self != nullptr) self->parseBanners(reply);
    });
}

void MRBannerViewController::parseBanners(const platform::Json& reply) {
    const auto elements = reply.array();
    if (!elements) {
        platform::appLog("orvane: the banner reply is not a list; no banners");
        return;
    }
    for (const platform::Json& element : *elements) {
        // Entries missing either key are skipped, so positions in bannerData_ may not match
        // positions in the reply.
        if (!element["image"].exists() || !element["webpage"].exists()) continue;
        bannerData_.emplace_back(element["image"].stringValue(), element["webpage"].stringValue());
    }
    if (!bannerData_.empty()) downloadNextBannerImage();
}

void MRBannerViewController::downloadNextBannerImage() {
    // With 3 banners, pictures 0, 1 and 2 are fetched in turn, and the call made when the counter
    // reaches 3 finishes loading.
    if (downloadBannerCounter_ >= bannerData_.size()) {
        finishBannerLoading();
        return;
    }
    const size_t index = downloadBannerCounter_;
    QPointer<MRBannerViewController> self(this);
    services_.user.fetchImage(QUrl(bannerData_[index].imageURL), kMaxImageBytes,
                              [self, index](const std::optional<QByteArray>& bytes) {
                                  if (self != nullptr) self->bannerImageDownloaded(index, bytes);
                              });
}

void MRBannerViewController::bannerImageDownloaded(size_t index,
                                                   const std::optional<QByteArray>& bytes) {
    // Ignores an answer for an index other than the one awaited, so the counter cannot advance
    // twice.
    if (index != downloadBannerCounter_ || index >= bannerData_.size()) return;
    if (bytes) bannerData_[index].imageData = decodeBannerImage(*bytes);
    // One picture that fails is left out; the rest still load and turn.
    if (bannerData_[index].imageData.isNull()) {
        platform::appLog("orvane: banner {} has no usable picture; left out", index + 1);
    }
    ++downloadBannerCounter_;
    downloadNextBannerImage();
}

QImage MRBannerViewController::decodeBannerImage(const QByteArray& bytes) {
    // Rejects oversized input, and reads only the header's dimensions before decoding, so a huge
    // picture is refused without being decoded.
    if (bytes.isEmpty() || bytes.size() > kMaxImageBytes) return {};
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > kMaxImageSide || size.height() > kMaxImageSide) {
        return {};
    }
    QImage image;
    if (!reader.read(&image)) return {};
    return image;
}

void MRBannerViewController::finishBannerLoading() {
    // Finds the first decoded picture. If there is none, no banner shows and no rotation timer
    // starts.
    int first = -1;
    for (size_t i = 0; i < bannerData_.size(); ++i) {
        if (!bannerData_[i].imageData.isNull()) {
            first = static_cast<int>(i);
            break;
        }
    }
    if (first < 0) {
        platform::appLog("orvane: no banner picture loaded");
        return;
    }
    // The first banner shows at once; the timer turns to the next ones.
    showBanner(first);
    bannerTimer_ = services_.scheduler.every(kBannerTimerLimit, [this] { showBannerImage(); });
    std::weak_ptr<bool> alive = alive_;
    // The delayed hide touches spinner_ only while alive_ can still be locked.
    services_.scheduler.after(kSpinnerStopDelay, [this, alive] {
        if (alive.lock()) spinner_->hide();
    });
}

void MRBannerViewController::showBannerImage() {
    if (pauseHover_ || bannerData_.empty()) return;
    const int count = static_cast<int>(bannerData_.size());
    // Walks forward with wrap-around, skipping failed pictures. With 4 banners and the current one
    // at 2, step 1 tries 3; if it is null, step 2 shows 0. If only the current banner has a
    // picture, step 4 shows it again.
    for (int step = 1; step <= count; ++step) {
        const int next = (currentBannerCounter_ + step) % count;
        if (!bannerData_[static_cast<size_t>(next)].imageData.isNull()) {
            showBanner(next);
            return;
        }
    }
}

void MRBannerViewController::showBanner(int index) {
    currentBannerCounter_ = index;
    const QImage& image = bannerData_[static_cast<size_t>(index)].imageData;
    // Before the layout has sized the label, its size is empty, so the picture's own size is used
    // instead.
    const QSize room = bannerImageView_->size().isEmpty() ? image.size() : bannerImageView_->size();
    bannerImageView_->setPixmap(
        QPixmap::fromImage(image.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

void MRBannerViewController::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    // While the main screen is off, the pointer neither pauses the rotation nor highlights the
    // strip.
    if (!isMainScreenON_) return;
    pauseHover_ = true;
    setCursor(Qt::PointingHandCursor);
    setHoverBorder(true);
}

void MRBannerViewController::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (!isMainScreenON_) return;
    pauseHover_ = false;
    setCursor(Qt::ArrowCursor);
    setHoverBorder(false);
}

void MRBannerViewController::mousePressEvent(QMouseEvent* event) {
    QWidget::mousePressEvent(event);
    if (isMainScreenON_ && event->button() == Qt::LeftButton) openBanner();
}

bool MRBannerViewController::isVideoLink(const QString& link) {
    // StrictMode rejects malformed links. Only http and https links can count as video links.
    const QUrl url(link, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        return false;
    }
    const QString host = url.host().toLower();
    for (const char* domain : kVideoSiteDomains) {
        const QString site = QString::fromLatin1(domain);
        // Matches the exact host or a subdomain of it. "m.youtube.com" matches; "notyoutube.com"
        // does not, because a dot must come before the site name.
        if (host == site || host.endsWith(QLatin1Char('.') + site)) return true;
    }
    return false;
}

void MRBannerViewController::openBanner() {
    // Returns when there are no banners, which is the case while the list is still loading or came
    // back empty.
    if (currentBannerCounter_ < 0 ||
        static_cast<size_t>(currentBannerCounter_) >= bannerData_.size())
        return;
    const MRBannerDataViewModel& banner = bannerData_[static_cast<size_t>(currentBannerCounter_)];
    // Nothing shows yet (or this banner's picture failed): a click on it opens nothing.
    if (banner.webPageURL.isEmpty() || banner.imageData.isNull()) return;
    if (isVideoLink(banner.webPageURL)) {
        const QString link = banner.webPageURL;
        // Takes the delegate again so that the window's dismissal reaches this strip.
        services_.videoView.delegate = this;
        services_.videoView.presentAsModalWindow();
        services_.videoView.showYoutubePlayer(link);
        // Posting the main screen off also reaches this strip's own observer, which clears the
        // hover pause, the border and the cursor.
        services_.center.post(kOVMainScreenNotification, nullptr,
                              platform::UserInfo().set(kOVMainScreenStateKey, false));
        setHoverBorder(false);
        return;
    }
    MRWebPage::openWebPage(banner.webPageURL);
}

void MRBannerViewController::setHoverBorder(bool isOn) {
    hoverBorder_ = isOn;
    setStyleSheet(borderStyle(isOn));
}

void MRBannerViewController::videoViewDismissed(MRVideoViewController*) {
    services_.center.post(kOVMainScreenNotification, nullptr,
                          platform::UserInfo().set(kOVMainScreenStateKey, true));
}

void MRBannerViewController::ovMainScreenNotification(const platform::Notification& n) {
    const std::optional<bool> on = n.userInfo.value<bool>(kOVMainScreenStateKey);
    // A notification without the state key leaves the current state unchanged.
    if (!on) return;
    isMainScreenON_ = *on;
    // Covered by a sheet, alert or window, the strip gets no leave event for the pointer that
    // rested on it: it would hold the rotation for good.
    if (!*on) {
        pauseHover_ = false;
        setHoverBorder(false);
        unsetCursor();
    }
}
