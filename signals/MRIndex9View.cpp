/*
 * Draws the nine band shapes and their labels, hit-tests the pointer against them and stores each
 * band's fill and label opacity. rebuildShapes maps the outlines to widget coordinates on every
 * resize, and paintEvent only draws what paintBand stored. Pointer events pick a current band
 * through startBlinkTimer, which tells the delegate; updateIndexColors shades every band selected
 * for the view's ear, and a 250 ms timer repaints the current band through three shades.
 */
#include "signals/MRIndex9View.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <algorithm>
#include <chrono>

#include "core/MRQtScheduler.h"
#include "signals/MRIndex9BandOutline.h"
#include "signals/MRIndex9FrequencyInfo.h"
#include "signals/MRIndex9ViewDelegate.h"

namespace {

// Where band n's two labels sit in design coordinates: the top-left corners of the index and range
// frames, plus a rotation in degrees that both labels share.
struct LabelPlace {
    QPointF indexOrigin;
    QPointF freqOrigin;
    qreal rotation;
};

// Entry n - 1 belongs to band n.
constexpr std::array<LabelPlace, 9> kLabelPlaces = {{
    {{267, 90}, {267, 120}, 0},
    {{470, 178}, {440, 178}, 95},
    {{232, 288}, {230, 315}, 10},
    {{142, 185}, {172, 190}, -75},
    {{275, 12}, {275, 36}, 0},
    {{510, 115}, {488, 120}, 75},
    {{376, 372}, {390, 395}, -40},
    {{222, 388}, {220, 415}, 0},
    {{90, 320}, {80, 345}, 30},
}};

// Frame size of every label in design units; drawLabel does not clip, so longer text runs past it.
constexpr QSizeF kLabelSize(130, 32);

bool isBand(int n) {
    return n >= 1 && n <= MRIndex9View::kBandCount;
}

QFont labelFont(const char* family, int pixelSize) {
    QFont font(QString::fromLatin1(family));
    font.setPixelSize(pixelSize);
    return font;
}

}  // namespace

MRIndex9View::MRIndex9View(QWidget* parent)
    : MRIndex9View(MRSGSelectedIndexInfo::sharedInstance(), parent) {}

// Labels keep pointers to indexTagFont_ and freqTagFont_, so these fonts must live as long as the
// labels that refer to them.
MRIndex9View::MRIndex9View(MRSGSelectedIndexInfo& selectedIndexInfo, QWidget* parent)
    : QWidget(parent),
      selectedIndexInfo_(selectedIndexInfo),
      indexTagFont_(labelFont("Avenir LT 65 Medium", 21)),
      freqTagFont_(labelFont("Avenir LT 45 Book", 16)),
      indexTagTextColor_(QColor::fromRgbF(0, 0, 0, 0.8f)),
      freqTagTextColor_(QColor::fromRgbF(0, 0, 0, 0.8f)),
      blinkColors_{QColor::fromRgbF(0, 0, 0, 0.1f), QColor::fromRgbF(0, 0, 0, 0.2f),
                   QColor::fromRgbF(0, 0, 0, 0.3f)} {
    for (int n = 1; n <= kBandCount; ++n) {
        Band& band = bands_[static_cast<size_t>(n - 1)];
        band.design = makeIndexPath(n);
        band.indexTag = makeIndexTag(n);
        band.freqTag = makeFreqTag(n);
    }
    // Gives the shapes a widget mapping before the first resize event, so hit-testing works at
    // once; a zero size falls back to the design size in designTransformFor.
    rebuildShapes();
    // Delivers mouseMoveEvent without a pressed button, which the hover behaviour depends on.
    setMouseTracking(true);
}

// The design area plus the margin on both sides, 665 x 500, at which designTransformFor gives a
// scale of exactly 1.
QSize MRIndex9View::sizeHint() const {
    return {static_cast<int>(kDesignWidth) + 2 * kMRIndex9PictureMargin,
            static_cast<int>(kDesignHeight) + 2 * kMRIndex9PictureMargin};
}

QPainterPath MRIndex9View::makeIndexPath(int indexNumber) {
    return MRIndex9BandOutline(indexNumber);
}

qreal MRIndex9View::tagRotation(int indexNumber) {
    return isBand(indexNumber) ? kLabelPlaces[static_cast<size_t>(indexNumber - 1)].rotation : 0;
}

// An out-of-range number gets a label with empty text, which drawLabel skips.
MRIndex9View::Label MRIndex9View::makeIndexTag(int indexNumber) const {
    Label label;
    label.font = &indexTagFont_;
    label.color = indexTagTextColor_;
    if (!isBand(indexNumber)) return label;
    const LabelPlace& place = kLabelPlaces[static_cast<size_t>(indexNumber - 1)];
    label.text = QStringLiteral("Index No. %1").arg(indexNumber);
    label.frame = QRectF(place.indexOrigin, kLabelSize);
    label.rotation = place.rotation;
    return label;
}

MRIndex9View::Label MRIndex9View::makeFreqTag(int indexNumber) const {
    Label label;
    label.font = &freqTagFont_;
    label.color = freqTagTextColor_;
    if (!isBand(indexNumber)) return label;
    const LabelPlace& place = kLabelPlaces[static_cast<size_t>(indexNumber - 1)];
    label.text = QString::fromStdString(MRIndex9FrequencyInfo::getRange(indexNumber));
    label.frame = QRectF(place.freqOrigin, kLabelSize);
    label.rotation = place.rotation;
    return label;
}

QTransform MRIndex9View::designTransformFor(const QSizeF& size) {
    // Fit the design area with its margin into the widget, keeping its proportions, centred.
    // Without the margin band 5's top, which reaches above the design area, would be cut
    // straight by the widget's edge whenever the height decides the scale.
    const qreal margin = kMRIndex9PictureMargin;
    // A non-positive size, as before the first layout, falls back to the design size, so the scale
    // never becomes 0 and the shapes never collapse to a point.
    const qreal w = size.width() > 0 ? size.width() : kDesignWidth;
    const qreal h = size.height() > 0 ? size.height() : kDesignHeight;
    // Example: a 1330 x 500 widget gives min(1330 / 665, 500 / 500) = 1, so the picture stays at
    // design size and shifts right by (1330 - 645) / 2 = 342.5 and down by 10.
    const qreal scale = std::min(w / (kDesignWidth + 2 * margin), h / (kDesignHeight + 2 * margin));
    return QTransform::fromTranslate((w - kDesignWidth * scale) / 2,
                                     (h - kDesignHeight * scale) / 2)
        .scale(scale, scale);
}

// Maps from the stored design outlines each time, never from the previous shapes, so repeated
// resizes do not compound rounding.
void MRIndex9View::rebuildShapes() {
    designToWidget_ = designTransformFor(QSizeF(width(), height()));
    for (Band& band : bands_) {
        band.shape = designToWidget_.map(band.design);
        band.shape.setFillRule(Qt::WindingFill);
    }
}

void MRIndex9View::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    rebuildShapes();
}

// Tests bands in number order and stops at the first hit, which is how a point on a shared edge
// goes to the lower number.
int MRIndex9View::hitIndexNumber(const QPointF& point) const {
    for (int n = 1; n <= kBandCount; ++n) {
        if (bands_[static_cast<size_t>(n - 1)].shape.contains(point)) return n;
    }
    return 0;
}

QColor MRIndex9View::fillColor(int indexNumber) const {
    return isBand(indexNumber) ? bands_[static_cast<size_t>(indexNumber - 1)].fill
                               : QColor(Qt::transparent);
}

qreal MRIndex9View::labelAlpha(int indexNumber) const {
    return isBand(indexNumber) ? bands_[static_cast<size_t>(indexNumber - 1)].labelAlpha : 0;
}

QString MRIndex9View::indexTagText(int indexNumber) const {
    return isBand(indexNumber) ? bands_[static_cast<size_t>(indexNumber - 1)].indexTag.text
                               : QString();
}

QString MRIndex9View::freqTagText(int indexNumber) const {
    return isBand(indexNumber) ? bands_[static_cast<size_t>(indexNumber - 1)].freqTag.text
                               : QString();
}

// Uses the same order as drawLabel: move to the frame corner, rotate there, then apply the
// design-to-widget mapping; placed * designToWidget_ applies placed first.
QPolygonF MRIndex9View::labelArea(int indexNumber, bool indexTag) const {
    if (!isBand(indexNumber)) return {};
    const Band& band = bands_[static_cast<size_t>(indexNumber - 1)];
    const Label& label = indexTag ? band.indexTag : band.freqTag;
    QTransform placed;
    placed.translate(label.frame.x(), label.frame.y());
    placed.rotate(label.rotation);
    return (placed * designToWidget_).map(QRectF(QPointF(0, 0), label.frame.size()));
}

bool MRIndex9View::isLeftEar() const {
    return leftRightButtonState == MROVLeftRightButtonState::MROVLeftButtonActive;
}

int MRIndex9View::lastSelectedOfEar() const {
    return isLeftEar() ? selectedIndexInfo_.lastSelectedLeft()
                       : selectedIndexInfo_.lastSelectedRight();
}

// Only stores the colour and the label opacity; callers must call update() for the change to show.
void MRIndex9View::paintBand(int indexNumber, const QColor& color, qreal alpha) {
    if (!isBand(indexNumber)) return;
    Band& band = bands_[static_cast<size_t>(indexNumber - 1)];
    band.fill = color;
    band.labelAlpha = alpha;
}

// The shade counter is not touched here; stopTimer zeroes it, so a timer started after a stop
// begins with the first shade.
void MRIndex9View::startTimerIfIdle() {
    if (blinkTimer_) return;
    blinkTimer_ = MRQtScheduler::shared().every(std::chrono::milliseconds(250),
                                                [this] { triggerBlinkTimer(); });
}

void MRIndex9View::stopTimer() {
    if (!blinkTimer_) return;
    blinkTimer_.reset();
    blinkColorCounter_ = 0;
}

void MRIndex9View::startBlinkTimer(int indexNumber) {
    // Pointer moves inside the current band arrive many times; returning here keeps the delegate,
    // and so the tone, from restarting on each move.
    if (indexNumber == currentIndexNum) return;
    if (delegate != nullptr) delegate->ovIndex9Hovered(this, indexNumber);
    indexBlinkNum = indexNumber;
    startTimerIfIdle();
    currentIndexNum = indexNumber;
    // Selected bands take the darkest shade at once; the next tick then overwrites the current
    // band with its blink shade.
    updateIndexColors();
}

void MRIndex9View::showLastSelectedIndex() {
    const int last = lastSelectedOfEar();
    // If that band is already current, startBlinkTimer returns at once, and nothing is repainted
    // or reported.
    if (last > 0) {
        startBlinkTimer(last);
        return;
    }
    currentIndexNum = 0;
    indexBlinkNum = 0;
    stopTimer();
    clearAllIndexes();
    if (delegate != nullptr) delegate->ovIndex9Hovered(this, 0);
}

void MRIndex9View::blinkSelectedIndex(MROVLeftRightButtonState state) {
    leftRightButtonState = state;
    const int last =
        state == MROVLeftRightButtonState::MROVLeftRightInactive ? 0 : lastSelectedOfEar();
    if (last > 0) {
        // Mirrors startBlinkTimer without calling the delegate, and sets currentIndexNum so that
        // pointing at this band next reports nothing new.
        indexBlinkNum = last;
        startTimerIfIdle();
        currentIndexNum = last;
        updateIndexColors();
    } else {
        // Nothing of the ear shows, so no band is current: the next band pointed at, the one
        // current for the other ear included, must sound and show rather than pass unreported.
        currentIndexNum = 0;
        indexBlinkNum = 0;
        stopTimer();
        clearAllIndexes();
    }
}

// Unselected bands, the blinking one included, turn transparent with hidden labels until the next
// tick repaints the blinking band.
void MRIndex9View::updateIndexColors() {
    const bool isLeft = isLeftEar();
    for (int n = 1; n <= kBandCount; ++n) {
        const bool selected = selectedIndexInfo_.isIndexSelected(isLeft, n);
        paintBand(n, selected ? blinkColors_[2] : QColor(Qt::transparent), selected ? 1.0 : 0.0);
    }
    update();
}

void MRIndex9View::triggerBlinkTimer() {
    // The counter runs 0, 1, 2 and wraps at 3, so the shades repeat every three ticks, which is
    // 0.75 s at 250 ms per tick.
    if (blinkColorCounter_ == 3) blinkColorCounter_ = 0;
    const QColor color = blinkColors_[static_cast<size_t>(blinkColorCounter_)];
    // With no blinking band (0), the tick paints nothing but still advances the counter.
    if (isBand(indexBlinkNum)) {
        paintBand(indexBlinkNum, color, 1.0);
        update();
    }
    blinkColorCounter_ += 1;
}

// Drops the blink and repaints from the selection, so the band that blinked returns to the
// selected shade or to transparent.
void MRIndex9View::stopBlink() {
    indexBlinkNum = 0;
    stopTimer();
    updateIndexColors();
}

// Unlike clearAllIndexes, this also stops the timer and resets the shade counter.
void MRIndex9View::resetAllIndexes() {
    indexBlinkNum = 0;
    stopTimer();
    clearAllIndexes();
}

// The timer may keep running, but with indexBlinkNum at 0 its ticks paint nothing.
void MRIndex9View::clearAllIndexes() {
    indexBlinkNum = 0;
    for (int n = 1; n <= kBandCount; ++n) paintBand(n, Qt::transparent, 0.0);
    update();
}

bool MRIndex9View::reactsToHover() const {
    // Only the active window's pointer plays bands: one passing over a window in the background
    // is on its way somewhere else.
    return isActiveCoordinates && isActiveWindow();
}

void MRIndex9View::mouseMoveEvent(QMouseEvent* event) {
    QWidget::mouseMoveEvent(event);
    if (!reactsToHover()) return;
    // A point off every shape falls back to the ear's last selected band; the hand cursor set over
    // a band stays until leaveEvent sets the arrow.
    const int n = hitIndexNumber(event->position());
    if (n >= 1) {
        setCursor(Qt::PointingHandCursor);
        startBlinkTimer(n);
    } else {
        showLastSelectedIndex();
    }
}

void MRIndex9View::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (!reactsToHover()) return;
    const int n = hitIndexNumber(event->position());
    if (n >= 1) {
        setCursor(Qt::PointingHandCursor);
        startBlinkTimer(n);
    }
}

void MRIndex9View::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (!reactsToHover()) return;
    showLastSelectedIndex();
    setCursor(Qt::ArrowCursor);
}

// Needs only isActiveCoordinates, not an active window, so a click on a background window still
// selects.
void MRIndex9View::mousePressEvent(QMouseEvent* event) {
    QWidget::mousePressEvent(event);
    if (!isActiveCoordinates || event->button() != Qt::LeftButton) return;
    const int n = hitIndexNumber(event->position());
    if (n < 1) return;
    const bool isLeft = isLeftEar();
    // The band is recorded at the level already stored for it, so a click selects it without
    // changing that level.
    const int level = selectedIndexInfo_.getIndexDbr(isLeft, n);
    selectedIndexInfo_.recordSliderMovement(n, level, isLeft);
    startBlinkTimer(n);
}

// Expects the painter to be in design coordinates already; save and restore keep one label's
// translation, rotation and opacity from stacking onto the next.
void MRIndex9View::drawLabel(QPainter& painter, const Label& label, qreal alpha) {
    if (alpha <= 0 || label.text.isEmpty()) return;
    painter.save();
    painter.translate(label.frame.topLeft());
    painter.rotate(label.rotation);
    // Opacity multiplies with the text colour's own 0.8 alpha, so a fully shown label draws at
    // 0.8.
    painter.setOpacity(alpha);
    painter.setFont(*label.font);
    painter.setPen(label.color);
    painter.drawText(QRectF(QPointF(0, 0), label.frame.size()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip, label.text);
    painter.restore();
}

void MRIndex9View::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    for (const Band& band : bands_) {
        // The shapes are already in widget coordinates, so they are filled before the design
        // transform is set; fully transparent fills are skipped, and labels are drawn only after
        // all the fills.
        if (band.fill.alpha() > 0) painter.fillPath(band.shape, band.fill);
    }
    painter.setTransform(designToWidget_);
    for (const Band& band : bands_) {
        drawLabel(painter, band.indexTag, band.labelAlpha);
        drawLabel(painter, band.freqTag, band.labelAlpha);
    }
}
