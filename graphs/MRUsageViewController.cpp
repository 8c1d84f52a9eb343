/*
 * Builds the how-to-use block, keeps it in step with two notifications and opens the usage link on
 * a primary press. The constructor nests the labels inside a frame whose border carries the hover
 * state. One observer copies the main-screen flag into isMainScreenOn_, and every pointer handler
 * reads that flag. A second observer swaps the how-to stack for the logo when the user info is
 * refreshed. openVideo and videoViewDismissed post that same flag, so this block stops reacting
 * while a video is up.
 */
#include "graphs/MRUsageViewController.h"

#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "core/MRNotificationNames.h"
#include "core/MRUserInfo.h"
#include "platform/app/LocalizedStrings.h"

namespace {

// Every label is made transparent to the mouse, so hovering or pressing over text still reaches
// the block itself.
QLabel* whiteLabel(const QString& text, QWidget* parent, int pointSize, bool bold) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont f = label->font();
    f.setPointSize(pointSize);
    f.setBold(bold);
    label->setFont(f);
    label->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    return label;
}

}  // namespace

// The members are initialised in their header order, so containerView_ exists before the labels
// and panels that take it as parent; reordering the fields would pass them a null parent.
MRUsageViewController::MRUsageViewController(Services services, QWidget* parent)
    : QWidget(parent),
      services_(std::move(services)),
      containerView_(new QFrame(this)),
      heading_(whiteLabel({}, containerView_, 14, true)),
      headingContent_(whiteLabel({}, containerView_, 10, false)),
      stackView_(new QWidget(containerView_)),
      quendalImage_(new QWidget(containerView_)) {
    containerView_->setObjectName(QStringLiteral("usageContainer"));
    // This gives the frame its black border before the first paint, and records that colour in
    // border_.
    setHoverBorder(false);

    auto* stack = new QVBoxLayout(stackView_);
    stack->setContentsMargins(0, 0, 0, 0);
    // The three step texts are looked up only once, here; unlike the headings, they are not
    // refreshed on show.
    for (const char* key : {"HOW_TO_USE_STEP_1", "HOW_TO_USE_STEP_2", "HOW_TO_USE_STEP_3"})
        stack->addWidget(
            whiteLabel(platform::localizedString(QString::fromLatin1(key)), stackView_, 10, false));
    auto* logo = new QVBoxLayout(quendalImage_);
    logo->setContentsMargins(0, 0, 0, 0);
    logo->addWidget(whiteLabel(platform::localizedString(QStringLiteral("HOW_TO_USE_PARTNER")),
                               quendalImage_, 16, true),
                    0, Qt::AlignCenter);
    // The logo stays hidden until updateUsageBlockInfo finds the partner location code.
    quendalImage_->setHidden(true);

    auto* inner = new QVBoxLayout(containerView_);
    inner->addWidget(heading_);
    inner->addWidget(headingContent_);
    inner->addWidget(stackView_);
    inner->addWidget(quendalImage_);
    inner->addStretch();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(containerView_);
    stackView_->setAttribute(Qt::WA_TransparentForMouseEvents);
    quendalImage_->setAttribute(Qt::WA_TransparentForMouseEvents);

    using platform::Notification;
    observers_.push_back(
        services_.center.observe(kOVMainScreenNotification, nullptr, [this](const Notification& n) {
            // Only a bool under kOVMainScreenStateKey changes the flag; a notification without one
            // leaves it as it was.
            if (const auto v = n.userInfo.value<bool>(kOVMainScreenStateKey)) isMainScreenOn_ = *v;
        }));
    observers_.push_back(
        services_.center.observe(OVUserInfoRefreshNotification, nullptr,
                                 [this](const Notification&) { updateUsageBlockInfo(); }));
}

MRUsageViewController::~MRUsageViewController() = default;

void MRUsageViewController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The headings are set again on every show, so each time they use the current localized
    // strings.
    heading_->setText(platform::localizedString(QStringLiteral("HOW_TO_USE_BLOCK_HEADING")));
    headingContent_->setText(
        platform::localizedString(QStringLiteral("HOW_TO_USE_BLOCK_SUBHEADING")));
}

void MRUsageViewController::setHoverBorder(bool isOn) {
    border_ = isOn ? kHoverBorder : kNormalBorder;
    // The object-name selector keeps the border on the frame alone, so child widgets inherit no
    // border; with the hover colour the rule reads "border: 2px solid #98fb98".
    containerView_->setStyleSheet(
        QStringLiteral("QFrame#usageContainer { background: black; border: %1px solid %2; }")
            .arg(kBorderWidth)
            .arg(border_.name()));
}

void MRUsageViewController::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    // If the main screen is covered or the window is inactive, the block keeps both its cursor and
    // its border.
    if (!isMainScreenOn_ || !isActiveWindow()) return;
    setCursor(Qt::PointingHandCursor);
    setHoverBorder(true);
}

void MRUsageViewController::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (!isMainScreenOn_ || !isActiveWindow()) return;
    setCursor(Qt::ArrowCursor);
    setHoverBorder(false);
}

void MRUsageViewController::mousePressEvent(QMouseEvent* event) {
    QWidget::mousePressEvent(event);
    if (!isMainScreenOn_ || event->button() != Qt::LeftButton) return;
    openVideo();
    // The border is reset without checking the flag, because openVideo may just have set
    // isMainScreenOn_ to false, and after that leaveEvent returns early and would leave the green
    // border on.
    setHoverBorder(false);
}

void MRUsageViewController::openVideo() {
    const QString link = services_.userInfo.usageURLLink;
    if (link.isEmpty()) return;
    // Both callbacks must be present and the link must be recognised; failing any of these, the
    // link falls through to the browser.
    if (services_.isVideoLink && services_.playVideo && services_.isVideoLink(link)) {
        services_.playVideo(link);
        // Reaches this block's own observer at once: hover and clicks stop while the video is up.
        postMainScreenState(false);
        return;
    }
    // When no openLink callback is given, a link that is not a video does nothing.
    if (services_.openLink) services_.openLink(link);
}

void MRUsageViewController::videoViewDismissed() { postMainScreenState(true); }

void MRUsageViewController::postMainScreenState(bool isOn) {
    // The post goes through the shared center, so this block's own observer and any other listener
    // of the notification both get the new state.
    services_.center.post(kOVMainScreenNotification, nullptr,
                          platform::UserInfo().set(kOVMainScreenStateKey, isOn));
}

void MRUsageViewController::updateUsageBlockInfo() {
    // An exact, case-sensitive comparison, so "pt" or an empty code shows the how-to stack.
    const bool partner = services_.userInfo.locationCode == kPartnerLocationCode;
    stackView_->setHidden(partner);
    quendalImage_->setHidden(!partner);
}
