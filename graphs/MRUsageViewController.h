#pragma once
// The how-to-use block of the main window: a framed area with a heading, a sub-heading and,
// by the signed-in user's location, a stack of how-to texts or (for "PT") the partner
// organisation's logo. The whole block is one target of the primary button that opens the user's
// usage link: a link of the video site plays in the video window, which covers the main screen
// until it is dismissed; any other link opens in the browser. The pointer frames the block in
// pale green while its window is the active one. It reacts to the pointer from the start, and
// stops while the main screen is covered (kOVMainScreenNotification false) until it is
// uncovered again.
//
// Thread: main thread only. The services are not owned and must outlive the block.

#include <QColor>
#include <QWidget>
#include <functional>
#include <vector>

#include "platform/runtime/NotificationCenter.h"

class MRUserInfo;
class QFrame;
class QLabel;

class MRUsageViewController final : public QWidget {
public:
    static inline const QColor kHoverBorder{152, 251, 152};
    static inline const QColor kNormalBorder{Qt::black};
    static constexpr int kBorderWidth = 2;
    static inline const QString kPartnerLocationCode = QStringLiteral("PT");

    struct Services {
        platform::NotificationCenter& center;
        const MRUserInfo& userInfo;
        std::function<void(const QString&)> openLink;  // the usage link, in the browser
        // Whether a link plays in the video window, and playing it there; without them every
        // link opens in the browser.
        std::function<bool(const QString&)> isVideoLink = {};
        std::function<void(const QString&)> playVideo = {};
    };

    explicit MRUsageViewController(Services services, QWidget* parent = nullptr);
    ~MRUsageViewController() override;

    // Opens the usage link; an empty link does nothing. A video covers the main screen
    // (kOVMainScreenNotification false) until videoViewDismissed.
    void openVideo();
    // The video window closed: the main screen is uncovered again.
    void videoViewDismissed();
    // Stack for every location but "PT", which shows the logo (exact, case-sensitive).
    void updateUsageBlockInfo();

    bool isMainScreenOn() const { return isMainScreenOn_; }
    QColor borderColor() const { return border_; }
    QLabel* heading() const { return heading_; }
    QLabel* headingContent() const { return headingContent_; }
    QWidget* stackView() const { return stackView_; }
    QWidget* quendalImage() const { return quendalImage_; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void setHoverBorder(bool isOn);
    void postMainScreenState(bool isOn);

    Services services_;
    QFrame* containerView_;
    QLabel* heading_;
    QLabel* headingContent_;
    QWidget* stackView_;
    QWidget* quendalImage_;
    bool isMainScreenOn_ = true;
    QColor border_ = kNormalBorder;
    std::vector<platform::NotificationCenter::Registration> observers_;
};
