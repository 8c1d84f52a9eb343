/*
 * Runs the two ear buttons from a small state machine fed by four notifications and by the
 * hit-area views, which call back through the delegate methods. The main-screen, headphone and
 * session flags decide whether hovers and clicks act at all. Clicks change the ear pictures and
 * leftRightButtonState_, which is posted to the other screens and then drives the waves through
 * updateWaves. resizeEvent places the ears at the panel's sides, and placeWaves fits the waves
 * into the gap between them.
 */
#include "signals/MRLeftRightButtonViewController.h"

#include <algorithm>
#include <cmath>

#include "core/MRNotificationNames.h"
#include "signals/MREarOutline.h"
#include "signals/MRImages.h"
#include "signals/MROVWavesState.h"
#include "signals/MRSGSelectedIndexInfo.h"

using LeftImage = MROVLeftButtonImageState;
using RightImage = MROVRightButtonImageState;
using Ear = MROVLeftRightButtonState;

// A null scheduler makes the waves use the application's scheduler.
MRLeftRightButtonViewController::MRLeftRightButtonViewController(QWidget* parent)
    : MRLeftRightButtonViewController(MRSGSelectedIndexInfo::sharedInstance(), {}, parent) {}

// The selection is held by reference and must outlive this widget.
MRLeftRightButtonViewController::MRLeftRightButtonViewController(
    MRSGSelectedIndexInfo& selectedIndexInfo, MRScheduler* scheduler, QWidget* parent)
    : QWidget(parent), selectedIndexInfo_(selectedIndexInfo) {
    leftBtnImage_ = new QLabel(this);
    rightBtnImage_ = new QLabel(this);
    waves_ = new MRLeftRightWaves(this, scheduler);
    // The waves stay hidden until started; startWavesWithActivateLeft shows them.
    waves_->setHidden(true);
    leftBtnCoordinates_ = new MRLeftButtonCoordinatesView(this);
    rightBtnCoordinates_ = new MRRightButtonCoordinatesView(this);

    auto& center = platform::NotificationCenter::defaultCenter();
    observers_.push_back(
        center.observe(kOVMainScreenNotification, nullptr,
                       [this](const platform::Notification& n) { ovMainScreenNotification(n); }));
    observers_.push_back(center.observe(
        kOVHeadPhoneNotification, nullptr,
        [this](const platform::Notification& n) { ovHeadPhoneStateNotification(n); }));
    observers_.push_back(
        center.observe(kOVWavesNotification, nullptr,
                       [this](const platform::Notification& n) { processOVWaves(n); }));
    observers_.push_back(
        center.observe(kOVSignalGenerationNotification, nullptr,
                       [this](const platform::Notification& n) { signalGenerationState(n); }));

    // Hovers and clicks on either hit area arrive here and are told apart by comparing the sender
    // with these two pointers.
    leftBtnCoordinates_->delegate = this;
    rightBtnCoordinates_->delegate = this;
    // Stacking: pictures at the bottom, the waves over them, the hit areas on top.
    leftBtnImage_->lower();
    rightBtnImage_->lower();
    leftBtnCoordinates_->raise();
    rightBtnCoordinates_->raise();
    resize(sizeHint());
}

// Qt deletes the hit areas in ~QWidget, after this body has run, so their delegate is cleared
// first; until then they would still point at this half-destroyed object.
MRLeftRightButtonViewController::~MRLeftRightButtonViewController() {
    leftBtnCoordinates_->delegate = nullptr;
    rightBtnCoordinates_->delegate = nullptr;
}

void MRLeftRightButtonViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The ears sit 40 below the top when there is room, higher in a shorter panel.
    const int top = std::clamp(height() - kEarHeight, 0, 40);
    // The picture and the hit area of each ear share one rectangle, so the outline lines up with
    // the drawn ear.
    const QRect left(0, top, kEarWidth, kEarHeight);
    const QRect right(width() - kEarWidth, top, kEarWidth, kEarHeight);
    leftBtnImage_->setGeometry(left);
    leftBtnCoordinates_->setGeometry(left);
    rightBtnImage_->setGeometry(right);
    rightBtnCoordinates_->setGeometry(right);
    placeWaves(left, right);
}

void MRLeftRightButtonViewController::placeWaves(const QRect& left, const QRect& right) {
    // The waves fill the room between the two ears' outlines, a few pixels clear of each, with
    // the frame's middle level with the ears' middle; scaled down (never up) until the whole
    // frame fits the panel, so no arc lies over an ear or is cut by the panel's edge.
    constexpr int kClearance = 6;
    // The outlines' bounding boxes, not the whole 180-wide pictures, mark where the waves may
    // begin and end.
    const QRectF leftEar = MREarHitArea(true).boundingRect().translated(left.topLeft());
    const QRectF rightEar = MREarHitArea(false).boundingRect().translated(right.topLeft());
    const qreal from = leftEar.right() + kClearance;
    const qreal to = rightEar.left() - kClearance;
    const qreal middle = (leftEar.center().y() + rightEar.center().y()) / 2;
    using Waves = MRLeftRightWaves;
    // At scale s the frame is 256 * s square, so halfFrame * s is the distance from the frame's
    // middle to its top or bottom.
    const qreal halfFrame = Waves::kFrameSize / 2.0;
    // At scale s the view is kDesignWidth * s wide and the frame's middle sits
    // (kFrameBottom + halfFrame) * s above the view's bottom; the view's top is the panel's.
    const qreal scale =
        std::max(0.0, std::min({1.0, (to - from) / Waves::kDesignWidth,
                                middle / (Waves::kDesignHeight - Waves::kFrameBottom - halfFrame),
                                middle / halfFrame, (height() - middle) / halfFrame}));
    // Flooring keeps the width inside the gap. In the example it is 172 and the view height is
    // lround(150 + 150 * 0.5) = 225.
    const int width = static_cast<int>(std::floor(Waves::kDesignWidth * scale));
    const int viewHeight =
        static_cast<int>(std::lround(middle + (Waves::kFrameBottom + halfFrame) * scale));
    // The view is centred in the gap; with the 172 gap it starts exactly at from.
    waves_->setGeometry(static_cast<int>(std::lround((from + to - width) / 2)), 0, width,
                        viewHeight);
}

void MRLeftRightButtonViewController::updateCoordinatesActive() {
    // The hit areas take a single flag between them: true only while the main screen and the
    // headphones are on and no session runs.
    const bool active = isMainScreenON_ && isHeadPhoneON_ && !isSignalGenON_;
    leftBtnCoordinates_->isActiveCoordinates = active;
    rightBtnCoordinates_->isActiveCoordinates = active;
}

void MRLeftRightButtonViewController::setLeftImage(LeftImage state) {
    // The picture is set even when the state is unchanged; callers compare first so as not to
    // reload an image that is already shown.
    currentLeftImageState_ = state;
    switch (state) {
        case LeftImage::MROVLeftButtonImageNone:
            leftBtnImage_->setPixmap(QPixmap());
            break;
        case LeftImage::MROVLeftButtonImageHover:
            leftBtnImage_->setPixmap(MRImageNamed(QStringLiteral("left-hovered")));
            break;
        case LeftImage::MROVLeftButtonImageSelected:
            leftBtnImage_->setPixmap(MRImageNamed(QStringLiteral("left-selected")));
            break;
    }
}

void MRLeftRightButtonViewController::setRightImage(RightImage state) {
    currentRightImageState_ = state;
    switch (state) {
        case RightImage::MROVRightButtonImageNone:
            rightBtnImage_->setPixmap(QPixmap());
            break;
        case RightImage::MROVRightButtonImageHover:
            rightBtnImage_->setPixmap(MRImageNamed(QStringLiteral("right-hovered")));
            break;
        case RightImage::MROVRightButtonImageSelected:
            rightBtnImage_->setPixmap(MRImageNamed(QStringLiteral("right-selected")));
            break;
    }
}

void MRLeftRightButtonViewController::ovMainScreenNotification(const platform::Notification& n) {
    const auto on = n.userInfo.value<bool>(kOVMainScreenStateKey);
    // A post without the key changes nothing. Turning the main screen on or off leaves the
    // pictures and the ear state as they are.
    if (!on) return;
    isMainScreenON_ = *on;
    updateCoordinatesActive();
}

void MRLeftRightButtonViewController::ovHeadPhoneStateNotification(
    const platform::Notification& n) {
    const auto on = n.userInfo.value<bool>(kOVHeadPhoneStateKey);
    if (!on) return;
    isHeadPhoneON_ = *on;
    updateCoordinatesActive();
    // Turning the headphones on only re-enables the hit areas. Turning them off also clears both
    // pictures and the active ear, stops the waves and sets the bottom indicator to None.
    if (*on) return;
    leftRightButtonState_ = Ear::MROVLeftRightInactive;
    if (currentLeftImageState_ != LeftImage::MROVLeftButtonImageNone)
        setLeftImage(LeftImage::MROVLeftButtonImageNone);
    if (currentRightImageState_ != RightImage::MROVRightButtonImageNone)
        setRightImage(RightImage::MROVRightButtonImageNone);
    updateWaves();
    postBottomButtonsState();
}

void MRLeftRightButtonViewController::signalGenerationState(const platform::Notification& n) {
    const auto on = n.userInfo.value<bool>(kOVSignalGenerationStateKey);
    if (!on) return;
    isSignalGenON_ = *on;
    updateCoordinatesActive();
    // When a session starts, the ear from getValuesForSignalGen is shown as selected and the other
    // one is cleared, whatever the user had picked. Only the bottom indicator is posted here; the
    // header says the session root announces the ear.
    if (*on) {
        const MRSelectedIndexToPlay pick = selectedIndexInfo_.getValuesForSignalGen();
        if (pick.isLeft) {
            if (currentRightImageState_ != RightImage::MROVRightButtonImageNone)
                setRightImage(RightImage::MROVRightButtonImageNone);
            if (currentLeftImageState_ != LeftImage::MROVLeftButtonImageSelected)
                setLeftImage(LeftImage::MROVLeftButtonImageSelected);
            leftRightButtonState_ = Ear::MROVLeftButtonActive;
        } else {
            if (currentLeftImageState_ != LeftImage::MROVLeftButtonImageNone)
                setLeftImage(LeftImage::MROVLeftButtonImageNone);
            if (currentRightImageState_ != RightImage::MROVRightButtonImageSelected)
                setRightImage(RightImage::MROVRightButtonImageSelected);
            leftRightButtonState_ = Ear::MROVRightButtonActive;
        }
        // The waves run only if that ear also has a band selected.
        updateWaves();
        postBottomButtonsState();
        return;
    }
    // The session's ear was announced at its start (by the session root), so nothing is
    // announced here: an announcement now would replay that ear's band and restart its blink
    // after the session's end.
    waves_->stopWaves();
}

void MRLeftRightButtonViewController::processOVWaves(const platform::Notification& n) {
    const auto state = n.userInfo.value<MROVWavesState>(kOVWavesStateKey);
    if (!state) return;
    // Whoever posts this drives the waves directly, whatever ear is active here; a post without
    // the key is ignored.
    switch (*state) {
        case MROVWavesState::MROVWavesLeft:
            waves_->startWavesWithActivateLeft(true);
            break;
        case MROVWavesState::MROVWavesRight:
            waves_->startWavesWithActivateLeft(false);
            break;
        case MROVWavesState::MROVWavesNone:
            waves_->stopWaves();
            break;
    }
}

void MRLeftRightButtonViewController::updateWaves() {
    // A band number above 0 counts as a selected band. With none, the waves stop even though the
    // ear stays active.
    switch (leftRightButtonState_) {
        case Ear::MROVLeftButtonActive:
            if (selectedIndexInfo_.lastSelectedLeft() > 0)
                waves_->startWavesWithActivateLeft(true);
            else
                waves_->stopWaves();
            break;
        case Ear::MROVRightButtonActive:
            if (selectedIndexInfo_.lastSelectedRight() > 0)
                waves_->startWavesWithActivateLeft(false);
            else
                waves_->stopWaves();
            break;
        case Ear::MROVLeftRightInactive:
            waves_->stopWaves();
            break;
    }
}

void MRLeftRightButtonViewController::postLeftRightButtonState() {
    platform::NotificationCenter::defaultCenter().post(
        kOVLeftRightButtonsNotification, nullptr,
        platform::UserInfo().set<MROVLeftRightButtonState>(OVLeftRightButtonsStateKey,
                                                           leftRightButtonState_));
}

void MRLeftRightButtonViewController::postBottomButtonsState() {
    // No ear active maps to None.
    MRLRBottomButtonState state = MRLRBottomButtonState::None;
    if (leftRightButtonState_ == Ear::MROVLeftButtonActive) state = MRLRBottomButtonState::Left;
    if (leftRightButtonState_ == Ear::MROVRightButtonActive) state = MRLRBottomButtonState::Right;
    platform::NotificationCenter::defaultCenter().post(
        kOVButtonsButtonsNotificationKey, nullptr,
        platform::UserInfo().set<MRLRBottomButtonState>(kOVBottomButtonsStateKey, state));
}

void MRLeftRightButtonViewController::earCoordinatesEntered(MREarCoordinatesView* sender) {
    // Hovers are gated here only by the headphones and the main screen. A selected ear keeps its
    // selected picture, because only a None picture becomes Hover.
    if (!isHeadPhoneON_ || !isMainScreenON_) return;
    if (sender == leftBtnCoordinates_) {
        if (currentLeftImageState_ == LeftImage::MROVLeftButtonImageNone)
            setLeftImage(LeftImage::MROVLeftButtonImageHover);
    } else if (currentRightImageState_ == RightImage::MROVRightButtonImageNone) {
        setRightImage(RightImage::MROVRightButtonImageHover);
    }
}

void MRLeftRightButtonViewController::earCoordinatesExited(MREarCoordinatesView* sender) {
    if (!isHeadPhoneON_ || !isMainScreenON_) return;
    if (sender == leftBtnCoordinates_) {
        // Only a hover picture is cleared on exit, so an ear selected while the pointer was over
        // it stays selected.
        if (currentLeftImageState_ == LeftImage::MROVLeftButtonImageHover)
            setLeftImage(LeftImage::MROVLeftButtonImageNone);
    } else if (currentRightImageState_ == RightImage::MROVRightButtonImageHover) {
        setRightImage(RightImage::MROVRightButtonImageNone);
    }
}

void MRLeftRightButtonViewController::earCoordinatesClicked(MREarCoordinatesView* sender) {
    // Any sender that is not the left hit area counts as the right one.
    if (sender == leftBtnCoordinates_)
        leftButtonClicked();
    else
        rightButtonClicked();
}

void MRLeftRightButtonViewController::leftButtonClicked() {
    if (!isHeadPhoneON_ || !isMainScreenON_) return;
    // A click on an ear that is not selected makes it the active ear; a click on the selected ear
    // leaves no ear active. For example, with the right ear selected, a click on the left ear
    // selects the left picture, posts Left to both listeners and clears the right picture. The
    // waves then move to the left side if the left ear has a band, and stop if it has none.
    if (currentLeftImageState_ != LeftImage::MROVLeftButtonImageSelected) {
        setLeftImage(LeftImage::MROVLeftButtonImageSelected);
        leftRightButtonState_ = Ear::MROVLeftButtonActive;
        postLeftRightButtonState();
        postBottomButtonsState();
        // A right ear that is only hovered keeps its hover picture.
        if (currentRightImageState_ == RightImage::MROVRightButtonImageSelected)
            setRightImage(RightImage::MROVRightButtonImageNone);
    } else {
        leftRightButtonState_ = Ear::MROVLeftRightInactive;
        setLeftImage(LeftImage::MROVLeftButtonImageNone);
        postLeftRightButtonState();
        postBottomButtonsState();
    }
    // Runs after the posts, so the waves follow the state that was just announced.
    updateWaves();
}

void MRLeftRightButtonViewController::rightButtonClicked() {
    if (!isHeadPhoneON_ || !isMainScreenON_) return;
    // This mirrors leftButtonClicked with the sides swapped.
    if (currentRightImageState_ != RightImage::MROVRightButtonImageSelected) {
        setRightImage(RightImage::MROVRightButtonImageSelected);
        leftRightButtonState_ = Ear::MROVRightButtonActive;
        postLeftRightButtonState();
        postBottomButtonsState();
        if (currentLeftImageState_ == LeftImage::MROVLeftButtonImageSelected)
            setLeftImage(LeftImage::MROVLeftButtonImageNone);
    } else {
        leftRightButtonState_ = Ear::MROVLeftRightInactive;
        setRightImage(RightImage::MROVRightButtonImageNone);
        postLeftRightButtonState();
        postBottomButtonsState();
    }
    // Runs after the posts, as on the left.
    updateWaves();
}
