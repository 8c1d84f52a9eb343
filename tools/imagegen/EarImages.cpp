// The ear buttons ("left-hovered", "left-selected", "right-hovered", "right-selected",
// 180 x 220) and the bottom ear indicator ("lr-bottom-left-selected",
// "lr-bottom-right-selected", 120 x 40).
#include <QPainter>
#include <QPainterPath>

#include "ImageFamilies.h"

namespace {

QImage drawEar(bool left, bool selected) {
    QImage image(180, 220, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    if (!left) {  // the right ear is the mirror image of the left one
        p.translate(180, 0);
        p.scale(-1, 1);
    }
    QPainterPath ear;
    ear.moveTo(120, 200);
    ear.cubicTo(40, 200, 30, 120, 40, 80);
    ear.cubicTo(50, 20, 150, 10, 155, 80);
    ear.cubicTo(158, 130, 110, 130, 115, 170);
    const QColor colour = selected ? QColor(152, 251, 152) : QColor(230, 230, 230);
    p.setPen(QPen(colour, selected ? 8 : 5, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(ear);
    if (selected) {
        p.setPen(Qt::NoPen);
        QColor fill = colour;
        fill.setAlpha(90);
        p.fillPath(ear, fill);
    }
    return image;
}

QImage drawIndicator(bool left) {
    QImage image(120, 40, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(200, 200, 200), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(2, 2, 116, 36), 10, 10);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(152, 251, 152));
    p.drawRoundedRect(left ? QRectF(6, 6, 52, 28) : QRectF(62, 6, 52, 28), 8, 8);
    return image;
}

}  // namespace

void addEarImages(ImageDrawings& drawings) {
    drawings[QStringLiteral("left-hovered")] = [] { return drawEar(true, false); };
    drawings[QStringLiteral("left-selected")] = [] { return drawEar(true, true); };
    drawings[QStringLiteral("right-hovered")] = [] { return drawEar(false, false); };
    drawings[QStringLiteral("right-selected")] = [] { return drawEar(false, true); };
    drawings[QStringLiteral("lr-bottom-left-selected")] = [] { return drawIndicator(true); };
    drawings[QStringLiteral("lr-bottom-right-selected")] = [] { return drawIndicator(false); };
}
