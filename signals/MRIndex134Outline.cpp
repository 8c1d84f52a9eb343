#include "signals/MRIndex134Outline.h"

#include <cmath>

QPainterPath MRIndex134Outline(int indexNumber) {
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    if (indexNumber < 1 || indexNumber > kMRIndex134Count) return path;
    const MRIndex134OutlineRecord& record =
        kMRIndex134Outlines[static_cast<size_t>(indexNumber - 1)];
    path.moveTo(record.start.x, record.start.y);
    for (size_t i = 0; i < record.sideCount; ++i) {
        const MRIndex134OutlineSide& side = record.sides[i];
        if (side.curve) {
            path.quadTo(side.control.x, side.control.y, side.to.x, side.to.y);
        } else {
            path.lineTo(side.to.x, side.to.y);
        }
    }
    // Where the last side stops short of the start, closing adds the short straight side back.
    path.closeSubpath();
    return path;
}

QRect MRIndex134HighlightArea(int indexNumber) {
    const QRectF box = MRIndex134Outline(indexNumber).boundingRect();
    if (box.isEmpty()) return {};
    // Curves are kept as cubic ones, so an extreme on a whole point may come out a hair beyond.
    constexpr double slack = 1e-6;
    const int m = kMRIndex134HighlightMargin;
    const int left = static_cast<int>(std::floor(box.left() + slack)) - m;
    const int bottom = static_cast<int>(std::floor(box.top() + slack)) - m;
    const int right = static_cast<int>(std::ceil(box.right() - slack)) + m;
    const int top = static_cast<int>(std::ceil(box.bottom() - slack)) + m;
    return {left, bottom, right - left, top - bottom};
}
