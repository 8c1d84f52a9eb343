/*
 * Lays out and paints one level bar and keeps its geometry in step with the level. setDBRValue and
 * applyLevel turn a dBr level into a column height and a knob origin, both measured up from the
 * track's lower edge, and paintEvent maps them to widget coordinates through the track rectangle.
 * Two animations drive repaints. The knob slide writes drawnKnobOrigin_ while knobOrigin_ already
 * holds the target, and the looping flash writes the marker's opacity. A resize recomputes
 * everything from the stored level and snaps the knob into place.
 */
#include "graphs/MRGraphVerticalSliderViewController.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <algorithm>

namespace {

const QColor kTrackColor(170, 170, 170);  // light grey
const QColor kLeftKnob(93, 188, 210);
const QColor kRightKnob(119, 78, 180);

}  // namespace

MRGraphVerticalSliderViewController::MRGraphVerticalSliderViewController(QWidget* parent)
    : QWidget(parent), flash_(std::make_unique<QVariantAnimation>()) {
    // The bar only draws, so pointer events pass through to the widgets below it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Three knob heights of room leave the track, which is the height minus one knob, at least two
    // knob heights tall.
    setMinimumSize(kKnobWidth + 4, 3 * kKnobHeight);
    // Opacity 0.1 up to 1.0 in half a second and back, for as long as the marker shows.
    flash_->setDuration(2 * kFlashHalfPeriodMs);
    flash_->setKeyValueAt(0.0, kFlashOpacityFrom);
    flash_->setKeyValueAt(0.5, kFlashOpacityTo);
    flash_->setKeyValueAt(1.0, kFlashOpacityFrom);
    // A loop count of -1 repeats until stopped. setBlinkerHidden starts and stops the flash, so it
    // stays idle while the marker is hidden, which is the initial state.
    flash_->setLoopCount(-1);
    QObject::connect(flash_.get(), &QVariantAnimation::valueChanged, this,
                     [this](const QVariant& v) {
                         flashOpacity_ = v.toDouble();
                         update();
                     });
    knobOrigin_ = drawnKnobOrigin_ = 0.0;
}

MRGraphVerticalSliderViewController::~MRGraphVerticalSliderViewController() = default;

QRectF MRGraphVerticalSliderViewController::trackRect() const {
    // The knob may stand at 0.85 of a full column; the space above the track keeps it inside.
    const double x = (width() - kTrackWidth) / 2.0;
    return QRectF(x, kKnobHeight, kTrackWidth, std::max(0, height() - kKnobHeight));
}

double MRGraphVerticalSliderViewController::trackHeight() const {
    return trackRect().height();
}

void MRGraphVerticalSliderViewController::setDBRValue(qint64 dBr, bool animate) {
    dBr_ = dBr;
    const double H = trackHeight();
    // Example on a 186-point track: 42 dBr gives 42 * 186 / 84 = 93, 100 dBr gives 221.4 and is
    // clamped to 186, and -5 gives a negative height that is clamped to 0.
    const double h = static_cast<double>(dBr) * H / kFullScaleDbr;
    columnHeight_ = std::clamp(h, 0.0, H);
    // At or below 3 dBr the knob rests at the floor height, which is 3 * 186 / 84 ≈ 6.6 on a 186
    // track, and no slide is made. The drawn position jumps there, unless an earlier slide is
    // still running; that slide then carries on to its own end value.
    if (dBr <= kKnobFloorDbr) {
        knobOrigin_ = kKnobFloorDbr * H / kFullScaleDbr;
        if (!knobAnimation_ || knobAnimation_->state() != QAbstractAnimation::Running)
            drawnKnobOrigin_ = knobOrigin_;
        update();
        return;
    }
    // Any earlier slide is destroyed here, which stops it where it stood. A new slide starts from
    // knobOrigin_, the previous target, not from where the knob was last drawn.
    knobAnimation_.reset();
    const double y = kKnobHeightFactor * columnHeight_;
    if (animate) {
        knobAnimation_ = std::make_unique<QVariantAnimation>();
        knobAnimation_->setStartValue(knobOrigin_);
        knobAnimation_->setEndValue(y);
        knobAnimation_->setDuration(kKnobMoveMs);
        QObject::connect(knobAnimation_.get(), &QVariantAnimation::valueChanged, this,
                         [this](const QVariant& v) {
                             drawnKnobOrigin_ = v.toDouble();
                             update();
                         });
        // knobOrigin_ takes the target at once, so knobOrigin() reports the final place while
        // drawnKnobOrigin_ follows the animation.
        knobOrigin_ = y;
        knobAnimation_->start();
    } else {
        knobOrigin_ = y;
        drawnKnobOrigin_ = y;
    }
    update();
}

double MRGraphVerticalSliderViewController::knobAnimationFrom() const {
    return knobAnimation_ ? knobAnimation_->startValue().toDouble() : 0.0;
}

double MRGraphVerticalSliderViewController::knobAnimationTo() const {
    return knobAnimation_ ? knobAnimation_->endValue().toDouble() : 0.0;
}

void MRGraphVerticalSliderViewController::applyLevel() {
    const double H = trackHeight();
    // This is the same mapping as in setDBRValue, redone from the stored dBr_ against the new
    // track height. Here the knob snaps instead of sliding.
    columnHeight_ = std::clamp(static_cast<double>(dBr_) * H / kFullScaleDbr, 0.0, H);
    knobOrigin_ = dBr_ <= kKnobFloorDbr ? kKnobFloorDbr * H / kFullScaleDbr
                                        : kKnobHeightFactor * columnHeight_;
    // The slide is stopped but kept, so hasKnobAnimation() and the from and to values still
    // describe the last move.
    if (knobAnimation_) knobAnimation_->stop();
    drawnKnobOrigin_ = knobOrigin_;
}

void MRGraphVerticalSliderViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    applyLevel();
}

void MRGraphVerticalSliderViewController::setColumnColors(const QList<QColor>& colors) {
    columnColors_ = colors;
    update();
}

void MRGraphVerticalSliderViewController::setKnobImage(MROVGraphSliderImages image) {
    knobImage_ = image;
    update();
}

void MRGraphVerticalSliderViewController::setBlinkerHidden(bool hidden) {
    // Repeating the current state returns early, so the flash is not restarted from its first
    // frame.
    if (blinkerHidden_ == hidden) return;
    blinkerHidden_ = hidden;
    // The flash only costs frames while someone can see it.
    if (hidden)
        flash_->stop();
    else
        flash_->start();
    update();
}

bool MRGraphVerticalSliderViewController::isFlashRunning() const {
    return flash_->state() == QAbstractAnimation::Running;
}

QRectF MRGraphVerticalSliderViewController::blinkerRect() const {
    // These are knob coordinates: x from 0 to 19 from the knob's left edge, and y from 10 to 15 up
    // from its lower edge. paintEvent converts them.
    return QRectF(0.0, kMarkerOriginY, kKnobWidth - kMarkerWidthInset, kMarkerHeight);
}

void MRGraphVerticalSliderViewController::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = trackRect();
    // Bar coordinates grow upwards from the track's lower edge.
    auto toWidgetY = [&](double up) { return track.bottom() - up; };

    p.setPen(Qt::NoPen);
    p.setBrush(kTrackColor);
    p.drawRoundedRect(track, 2.0, 2.0);

    // A column of height 0, from a level of 0 or below, paints nothing over the track.
    if (columnHeight_ > 0.0) {
        const QRectF column(track.left(), toWidgetY(columnHeight_), track.width(), columnHeight_);
        QLinearGradient gradient(column.bottomLeft(), column.topLeft());
        const auto n = columnColors_.size();
        for (qsizetype i = 0; i < n; ++i)
            gradient.setColorAt(n == 1 ? 0.0 : static_cast<double>(i) / (n - 1), columnColors_[i]);
        p.setBrush(n == 0 ? QBrush(kLeftKnob) : QBrush(gradient));
        p.drawRoundedRect(column, 2.0, 2.0);
    }

    // The knob's lower edge sits drawnKnobOrigin_ above the track's lower edge, so it follows a
    // running slide. It is centred on the widget, which is wider than the track.
    const QRectF knob((width() - kKnobWidth) / 2.0, toWidgetY(drawnKnobOrigin_) - kKnobHeight,
                      kKnobWidth, kKnobHeight);
    p.setBrush(knobImage_ == MROVGraphSliderImages::Left ? kLeftKnob : kRightKnob);
    p.setPen(QPen(Qt::white, 1.0));
    p.drawRoundedRect(knob, 3.0, 3.0);

    if (!blinkerHidden_) {
        const QRectF m = blinkerRect();
        // blinkerRect's y counts upwards from the knob's lower edge, so its widget top is the
        // knob's bottom minus its top minus its height.
        const QRectF marker(knob.left() + m.left(), knob.bottom() - m.top() - m.height(), m.width(),
                            m.height());
        QLinearGradient flash(marker.topLeft(), marker.bottomLeft());
        flash.setColorAt(0.0, QColor(170, 170, 170));
        flash.setColorAt(1.0, Qt::white);
        // The opacity is set last, so only the marker takes the flash opacity.
        p.setOpacity(flashOpacity_);
        p.setPen(Qt::NoPen);
        p.setBrush(flash);
        p.drawRoundedRect(marker, 1.0, 1.0);
    }
}
