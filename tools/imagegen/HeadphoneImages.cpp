// The headphone switch at rest ("headphone", shown beneath the others), with the pointer over it
// ("headphone-hover") and switched on ("headphone-selected"). 268 x 104, the size of the switch's
// hit area; the band is centred on the hub of the watch that runs inside it (149, 66).
#include <QPainter>
#include <QPainterPath>

#include "ImageFamilies.h"

namespace {

QImage drawHeadphone(const QColor& band, const QColor& cups, bool filled,
                     const QColor& cushion = Qt::transparent) {
    QImage image(268, 104, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(band, 6, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(99, 10, 100, 110), 20 * 16, 140 * 16);
    p.setPen(QPen(cups, 4));
    p.setBrush(filled ? QBrush(cups) : QBrush(cushion));
    p.drawRoundedRect(QRectF(91, 52, 22, 40), 8, 8);
    p.drawRoundedRect(QRectF(185, 52, 22, 40), 8, 8);
    return image;
}

}  // namespace

void addHeadphoneImages(ImageDrawings& drawings) {
    // At rest: the same outline, dimmer, with dark cushions, so the hover and switched-on
    // pictures drawn over it cover it exactly.
    drawings[QStringLiteral("headphone")] = [] {
        return drawHeadphone(QColor(150, 150, 150), QColor(150, 150, 150), false,
                             QColor(70, 70, 70));
    };
    drawings[QStringLiteral("headphone-hover")] = [] {
        return drawHeadphone(QColor(220, 220, 220), QColor(220, 220, 220), false);
    };
    drawings[QStringLiteral("headphone-selected")] = [] {
        return drawHeadphone(QColor(152, 251, 152), QColor(152, 251, 152), true);
    };
}
