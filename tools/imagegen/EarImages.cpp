// The ear buttons at rest ("left", "right", shown beneath the others), hovered ("left-hovered",
// "right-hovered") and selected ("left-selected", "right-selected"), 180 x 220; and the bottom
// ear indicator at rest ("lr-bottom") and with an ear selected ("lr-bottom-left-selected",
// "lr-bottom-right-selected"), 120 x 40.
#include <QPainter>
#include <QPainterPath>

#include "ImageFamilies.h"
#include "signals/MREarOutline.h"

namespace {

const QColor kSelected(152, 251, 152);

// A capital L or R in the box, drawn as strokes so the images need no fonts at build time.
void drawLetter(QPainter& p, char letter, const QRectF& box) {
    const qreal x = box.x();
    const qreal y = box.y();
    const qreal w = box.width();
    const qreal h = box.height();
    QPainterPath path;
    if (letter == 'L') {
        path.moveTo(x, y);
        path.lineTo(x, y + h);
        path.lineTo(x + w, y + h);
    } else {
        path.moveTo(x, y + h);
        path.lineTo(x, y);
        path.lineTo(x + w * 0.5, y);
        path.cubicTo(x + w, y, x + w, y + h * 0.5, x + w * 0.5, y + h * 0.5);
        path.lineTo(x, y + h * 0.5);
        path.moveTo(x + w * 0.45, y + h * 0.5);
        path.lineTo(x + w, y + h);
    }
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
}

QImage drawEar(bool left, bool selected) {
    QImage image = canvas(kMREarPictureWidth, kMREarPictureHeight);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    if (!left) {  // the right ear is the mirror image of the left one
        p.translate(kMREarPictureWidth, 0);
        p.scale(-1, 1);
    }
    const QPainterPath ear = MREarOutline(true);
    const QColor colour = selected ? kSelected : QColor(230, 230, 230);
    p.setPen(QPen(colour, selected ? kMREarOutlineWidth : 5, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(ear);
    if (selected) {
        p.setPen(Qt::NoPen);
        QColor fill = colour;
        fill.setAlpha(90);
        p.fillPath(ear, fill);
    }
    return image;
}

// At rest: the ear's outline dimmer than when hovered, under the same stroke so the hovered and
// selected pictures cover it, with the side's letter beside the lobe.
QImage drawRestingEar(bool left) {
    QImage image = canvas(kMREarPictureWidth, kMREarPictureHeight);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QPen letterPen(QColor(170, 170, 170), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(letterPen);
    drawLetter(p, left ? 'L' : 'R', left ? QRectF(148, 180, 14, 22) : QRectF(18, 180, 14, 22));
    if (!left) {
        p.translate(kMREarPictureWidth, 0);
        p.scale(-1, 1);
    }
    p.setPen(QPen(QColor(150, 150, 150), 5, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(MREarOutline(true));
    // The fold inside the ear, which stays in every state.
    QPainterPath fold;
    fold.moveTo(78, 160);
    fold.cubicTo(62, 120, 72, 62, 108, 60);
    fold.cubicTo(134, 60, 136, 96, 114, 108);
    p.setPen(QPen(QColor(120, 120, 120), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(fold);
    return image;
}

const QRectF kIndicatorHalf[2] = {QRectF(6, 6, 52, 28), QRectF(62, 6, 52, 28)};

void drawIndicatorLetters(QPainter& p, const QColor& colour) {
    p.setPen(QPen(colour, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    drawLetter(p, 'L', QRectF(27, 12, 10, 16));
    drawLetter(p, 'R', QRectF(84, 12, 11, 16));
}

// At rest: the frame and both letters; a selected side's pad covers its half.
QImage drawRestingIndicator() {
    QImage image = canvas(120, 40);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(120, 120, 120), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(2, 2, 116, 36), 10, 10);
    drawIndicatorLetters(p, QColor(170, 170, 170));
    return image;
}

QImage drawIndicator(bool left) {
    QImage image = canvas(120, 40);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(200, 200, 200), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(2, 2, 116, 36), 10, 10);
    p.setPen(Qt::NoPen);
    p.setBrush(kSelected);
    p.drawRoundedRect(kIndicatorHalf[left ? 0 : 1], 8, 8);
    // The selected side's letter, dark on its pad.
    p.setClipRect(kIndicatorHalf[left ? 0 : 1]);
    drawIndicatorLetters(p, QColor(30, 60, 30));
    return image;
}

}  // namespace

void addEarImages(ImageDrawings& drawings) {
    drawings[QStringLiteral("left")] = [] { return drawRestingEar(true); };
    drawings[QStringLiteral("right")] = [] { return drawRestingEar(false); };
    drawings[QStringLiteral("left-hovered")] = [] { return drawEar(true, false); };
    drawings[QStringLiteral("left-selected")] = [] { return drawEar(true, true); };
    drawings[QStringLiteral("right-hovered")] = [] { return drawEar(false, false); };
    drawings[QStringLiteral("right-selected")] = [] { return drawEar(false, true); };
    drawings[QStringLiteral("lr-bottom")] = [] { return drawRestingIndicator(); };
    drawings[QStringLiteral("lr-bottom-left-selected")] = [] { return drawIndicator(true); };
    drawings[QStringLiteral("lr-bottom-right-selected")] = [] { return drawIndicator(false); };
}
