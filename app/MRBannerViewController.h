#pragma once
// The banner strip of the main window: asks the service for the distributor's banners, loads
// their pictures one after another, shows the first at once and then the next every three
// seconds. While the pointer rests on it (main screen on) it is framed in pale green and the
// rotation holds; a click opens the shown banner's link: a link of the video site plays in the
// video window, any other http or https link opens in the browser. A picture that fails is left
// out of the rotation; the others still turn.
//
// Thread: main thread only. The services and the video window are not owned and must outlive the
// strip.

#include <QString>
#include <QWidget>
#include <memory>
#include <vector>

#include "app/MRBannerDataViewModel.h"
#include "app/MRVideoViewController.h"
#include "core/MRScheduler.h"
#include "platform/app/Json.h"
#include "platform/runtime/NotificationCenter.h"

class MRSignedInUserService;
class QLabel;
class QProgressBar;

class MRBannerViewController final : public QWidget, public MRVideoViewControllerDelegate {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kBannerTimerLimit{3000};
    static constexpr std::chrono::milliseconds kSpinnerStopDelay{2000};
    // Limits on a banner picture: bytes on the wire and pixels once decoded.
    static constexpr qint64 kMaxImageBytes = 4 * 1024 * 1024;
    static constexpr int kSpinnerWidth = 48;  // the loading indicator's width
    static constexpr int kMaxImageSide = 4096;

    struct Services {
        MRSignedInUserService& user;
        MRScheduler& scheduler;
        platform::NotificationCenter& center;
        MRVideoViewController& videoView;
    };

    explicit MRBannerViewController(Services services, QWidget* parent = nullptr);
    ~MRBannerViewController() override;

    // Requests the banners and registers the main-screen observer; once.
    void viewDidLoad();

    // Whether a link goes to the video window: an http or https link whose host is the video
    // site or one of its subdomains.
    static bool isVideoLink(const QString& link);
    // A banner picture's bytes decoded, within the size limits; null when they are not one.
    static QImage decodeBannerImage(const QByteArray& bytes);

    void videoViewDismissed(MRVideoViewController* sender) override;

    const std::vector<MRBannerDataViewModel>& bannerData() const { return bannerData_; }
    int currentBannerCounter() const { return currentBannerCounter_; }
    bool pauseHover() const { return pauseHover_; }
    bool isMainScreenON() const { return isMainScreenON_; }
    bool isRotating() const { return bannerTimer_ != nullptr; }
    QLabel* bannerImageView() const { return bannerImageView_; }
    QProgressBar* spinner() const { return spinner_; }
    bool hasHoverBorder() const { return hoverBorder_; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void downloadBanners();
    void parseBanners(const platform::Json& reply);
    void downloadNextBannerImage();
    void bannerImageDownloaded(size_t index, const std::optional<QByteArray>& bytes);
    void finishBannerLoading();
    void showBannerImage();
    void showBanner(int index);
    void openBanner();
    void setHoverBorder(bool isOn);
    void ovMainScreenNotification(const platform::Notification& notification);

    Services services_;
    QLabel* bannerImageView_;
    QProgressBar* spinner_;
    int currentBannerCounter_ = 0;
    size_t downloadBannerCounter_ = 0;
    std::unique_ptr<MRScheduledTimer> bannerTimer_;
    bool pauseHover_ = false;
    bool hoverBorder_ = false;
    bool isMainScreenON_ = false;
    std::vector<MRBannerDataViewModel> bannerData_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for the scheduler's work
    std::vector<platform::NotificationCenter::Registration> observers_;
};
