// The main window's own pictures: the maker's logo at rest ("logo-big-none") and lit
// ("logo-big-selected"), 110 x 32, and the side bar's icons, 32 x 32 (the main window's top bar
// is tall enough for both): tech support
// ("service-icon-default", a headset), change password ("change-password-default", a padlock) and
// sign out ("logout-default", an arrow leaving a door). Shapes only, no text: no font needed.
#include <QPainter>
#include <QPainterPath>

#include "ImageFamilies.h"

namespace {

QImage drawLogo(const QColor& colour) {
    QImage image = canvas(110, 32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, 4));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(4, 4, 24, 24));
    // Level bars rising to the right, as the history shows them.
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    for (int i = 0; i < 9; ++i) {
        const double height = 6 + 2.5 * i;
        p.drawRoundedRect(QRectF(38 + 8.0 * i, 30 - height, 5, height), 2, 2);
    }
    return image;
}

const QColor kIcon(210, 210, 210);

QImage drawHeadset() {
    QImage image = canvas(32, 32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(kIcon, 2.5, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(QRectF(5, 4, 22, 22), 0, 180 * 16);
    p.setBrush(kIcon);
    p.drawRoundedRect(QRectF(4, 15, 5, 9), 2, 2);
    p.drawRoundedRect(QRectF(23, 15, 5, 9), 2, 2);
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(12, 18, 14, 10), 180 * 16, 90 * 16);
    return image;
}

QImage drawPadlock() {
    QImage image = canvas(32, 32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(kIcon, 2.5));
    p.drawArc(QRectF(10, 4, 12, 14), 0, 180 * 16);
    p.drawLine(QPointF(10, 11), QPointF(10, 14));
    p.drawLine(QPointF(22, 11), QPointF(22, 14));
    p.setBrush(kIcon);
    p.drawRoundedRect(QRectF(7, 14, 18, 14), 3, 3);
    p.setPen(QPen(QColor(42, 42, 42), 2.5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(16, 19), QPointF(16, 23));
    return image;
}

QImage drawLogout() {
    QImage image = canvas(32, 32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(kIcon, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath door;
    door.moveTo(15, 6);
    door.lineTo(6, 6);
    door.lineTo(6, 26);
    door.lineTo(15, 26);
    p.drawPath(door);
    p.drawLine(QPointF(12, 16), QPointF(27, 16));
    p.drawLine(QPointF(22, 11), QPointF(27, 16));
    p.drawLine(QPointF(22, 21), QPointF(27, 16));
    return image;
}

}  // namespace

void addShellImages(ImageDrawings& drawings) {
    drawings[QStringLiteral("logo-big-none")] = [] { return drawLogo(QColor(170, 170, 170)); };
    drawings[QStringLiteral("logo-big-selected")] = [] { return drawLogo(QColor(152, 251, 152)); };
    drawings[QStringLiteral("service-icon-default")] = [] { return drawHeadset(); };
    drawings[QStringLiteral("change-password-default")] = [] { return drawPadlock(); };
    drawings[QStringLiteral("logout-default")] = [] { return drawLogout(); };
}
