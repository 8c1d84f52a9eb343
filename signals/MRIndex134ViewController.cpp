/*
 * Builds the 134-frequency screen around a hover view that fills the widget. Delegate calls from
 * that view go into highlightIndex. highlightIndex uses oldIndex_ to drop the view's repeated
 * reports, then calls index134Selected to play or stop the tone and post the info. It also flips
 * shown_ flags, which schedule repaints of just that highlight's area. paintEvent draws the shown
 * highlights and loads each picture into pictures_ on first use. The four state handlers update
 * their flags and recompute whether the hover view reacts.
 */
#include "signals/MRIndex134ViewController.h"

#include <QPaintEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "core/MRNotificationNames.h"
#include "signals/MRBandScreenObservers.h"
#include "signals/MRImages.h"
#include "signals/MRIndex134FrequencyInfo.h"

namespace {

// Numbers outside 1 to 134, such as -1 and 0, mean "no region".
bool isFrequency(int n) {
    return n >= 1 && n <= kMRIndex134Count;
}

}  // namespace

MRIndex134ViewController::MRIndex134ViewController(QWidget* parent)
    : MRIndex134ViewController(MRIndex134DbrSave::sharedInstance(), sharedSoundPlayer(),
                               platform::NotificationCenter::defaultCenter(), parent) {}

MRIndex134ViewController::MRIndex134ViewController(MRIndex134DbrSave& dbrSave,
                                                   MRSoundPlayer& soundPlayer,
                                                   platform::NotificationCenter& center,
                                                   QWidget* parent)
    : QWidget(parent),
      coordinates_(new MRIndex134CoordinatesView(this)),
      dbrSave_(dbrSave),
      soundPlayer_(soundPlayer),
      center_(center) {
    // The zero-margin layout makes the hover view fill this widget, so its resizes rebuild the
    // design transform that highlightArea relies on.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(coordinates_);

    // MRObserveBandScreenState is a friend, so it can reach the private handlers. The
    // registrations it returns live until destruction.
    observers_ = MRObserveBandScreenState(center_, this);
    coordinates_->delegate = this;
    // Every highlight starts hidden; the hover view stays off until a notification says
    // otherwise.
    for (int n = 1; n <= kMRIndex134Count; ++n) unhighlightIndex(n);
}

MRIndex134ViewController::~MRIndex134ViewController() {
    // The hover view is a child that QWidget deletes after this body runs, so it must not call a
    // controller that is being destroyed.
    coordinates_->delegate = nullptr;
}

void MRIndex134ViewController::updateCoordinatesState() {
    // Reacts only when all four conditions hold. For example, main screen on, headphones on and
    // signal generation off still give false if either ear button is active.
    coordinates_->is134IndexModeActive =
        isMainScreenON_ && isHeadPhoneON_ && !isSignalGenON_ &&
        leftRightButtonState_ == MROVLeftRightButtonState::MROVLeftRightInactive;
}

void MRIndex134ViewController::ovMainScreenNotification(
    const platform::Notification& notification) {
    const auto on = notification.userInfo.value<bool>(kOVMainScreenStateKey);
    // on is empty only when the key is missing; a carried false still passes this test and is
    // stored.
    if (!on) return;
    isMainScreenON_ = *on;
    updateCoordinatesState();
}

void MRIndex134ViewController::ovHeadPhoneStateNotification(
    const platform::Notification& notification) {
    const auto on = notification.userInfo.value<bool>(kOVHeadPhoneStateKey);
    if (!on) return;
    isHeadPhoneON_ = *on;
    updateCoordinatesState();
}

void MRIndex134ViewController::leftRightButtonStateNotif(
    const platform::Notification& notification) {
    const auto state =
        notification.userInfo.value<MROVLeftRightButtonState>(OVLeftRightButtonsStateKey);
    if (!state) return;
    leftRightButtonState_ = *state;
    updateCoordinatesState();
}

void MRIndex134ViewController::signalGenerationStateNotif(
    const platform::Notification& notification) {
    const auto on = notification.userInfo.value<bool>(kOVSignalGenerationStateKey);
    if (!on) return;
    isSignalGenON_ = *on;
    updateCoordinatesState();
}

void MRIndex134ViewController::ovIndex134Entered(MRIndex134CoordinatesView*, int indexNumber) {
    highlightIndex(indexNumber);
}

void MRIndex134ViewController::ovIndex134Exited(MRIndex134CoordinatesView*) {
    highlightIndex(-1);
}

void MRIndex134ViewController::highlightIndex(int indexNumber) {
    // The hover view reports the same region on every move. Moving inside region 7 plays it once,
    // and repeated exits leave oldIndex_ at -1 and return here.
    if (indexNumber == oldIndex_) return;
    // With oldIndex_ at -1 this hides all highlights; any highlight that is already hidden returns
    // early without a repaint.
    unhighlightIndex(oldIndex_);
    oldIndex_ = indexNumber;
    index134Selected(indexNumber);
    if (isFrequency(indexNumber)) {
        setHighlightShown(indexNumber, true);
    } else {
        // Any number outside 1 to 134 clears every highlight.
        unhighlightIndex(indexNumber);
    }
}

void MRIndex134ViewController::unhighlightIndex(int indexNumber) {
    if (isFrequency(indexNumber)) {
        setHighlightShown(indexNumber, false);
        return;
    }
    for (int n = 1; n <= kMRIndex134Count; ++n) setHighlightShown(n, false);
}

void MRIndex134ViewController::index134Selected(int indexNumber) {
    // 0 and -1 stop the tone.
    if (indexNumber > 0) {
        // The level is read as the number starts: a change of it is heard from the next number.
        soundPlayer_.playIndex134Sound(indexNumber, dbrSave_.dBr);
    } else {
        soundPlayer_.stopIfPlaying();
    }
    // For 20 this posts 20, "00440 Hz" and "A"; for -1 it posts -1, "00000 Hz" and "A".
    platform::UserInfo info;
    info.set<int>(kOVCurrentIndexNumber, indexNumber)
        .set<std::string>(kOVCurrentFrequency, MRIndex134FrequencyInfo::frequency(indexNumber))
        .set<std::string>(kOVCurrentSignalType, MRIndex134FrequencyInfo::signalType());
    center_.post(kOVShowIndexInfoNotification, nullptr, std::move(info));
}

bool MRIndex134ViewController::isHighlightShown(int indexNumber) const {
    return isFrequency(indexNumber) && shown_[static_cast<size_t>(indexNumber - 1)];
}

QRectF MRIndex134ViewController::highlightArea(int indexNumber) const {
    if (!isFrequency(indexNumber)) return {};
    // mapRect flips y. At the default 573 x 487 size the transform is scale 1, x + 4 and 483 - y,
    // so design y 0 lands at widget y 483. The hover view's position then shifts the result into
    // this widget's coordinates.
    return coordinates_->designToWidget()
        .mapRect(QRectF(MRIndex134HighlightArea(indexNumber)))
        .translated(coordinates_->pos());
}

void MRIndex134ViewController::setHighlightShown(int indexNumber, bool shown) {
    // There is no range check here; both callers pass only 1 to 134.
    bool& slot = shown_[static_cast<size_t>(indexNumber - 1)];
    // Unchanged flags cost no repaint, so hiding everything in the constructor is free.
    if (slot == shown) return;
    slot = shown;
    // Only this highlight's area, one pixel larger on each side, is scheduled for repainting.
    update(highlightArea(indexNumber).toAlignedRect().adjusted(-1, -1, 1, 1));
}

void MRIndex134ViewController::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    for (int n = 1; n <= kMRIndex134Count; ++n) {
        if (!shown_[static_cast<size_t>(n - 1)]) continue;
        const QRectF area = highlightArea(n);
        // Highlights outside the dirty rectangle are skipped.
        if (!event->rect().intersects(area.toAlignedRect())) continue;
        QPixmap& picture = pictures_[static_cast<size_t>(n - 1)];
        // The picture is loaded on first paint. A missing image stays null and is looked up again
        // on every paint.
        if (picture.isNull()) picture = MRImageNamed(QStringLiteral("index134-lit-%1").arg(n));
        // The whole picture is scaled into the mapped area, with smooth filtering.
        painter.drawPixmap(area, picture, QRectF(picture.rect()));
    }
}
