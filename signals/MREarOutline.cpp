/*
 * Builds the ear from three cubic curves in design coordinates and mirrors them for the right ear;
 * the hit area joins the filled ear to its stroked line.
 */
#include "signals/MREarOutline.h"

#include <QPainterPathStroker>
#include <QTransform>

QPainterPath MREarOutline(bool left) {
    QPainterPath ear;
    ear.moveTo(120, 200);
    ear.cubicTo(40, 200, 30, 120, 40, 80);
    ear.cubicTo(50, 20, 150, 10, 155, 80);
    ear.cubicTo(158, 130, 110, 130, 115, 170);
    if (left) return ear;
    // x maps to 180 - x, so the start at x 120 lands at x 60.
    return QTransform(-1, 0, 0, 1, kMREarPictureWidth, 0).map(ear);
}

QPainterPath MREarHitArea(bool left) {
    const QPainterPath ear = MREarOutline(left);
    QPainterPathStroker line;
    line.setWidth(kMREarOutlineWidth);
    line.setCapStyle(Qt::RoundCap);
    QPainterPath area = ear;
    area.closeSubpath();  // the filled ear, which the open outline only implies
    // Winding fill keeps the inside filled where the curve crosses itself.
    area.setFillRule(Qt::WindingFill);
    return area.united(line.createStroke(ear));
}
