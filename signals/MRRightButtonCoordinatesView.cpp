#include "signals/MRRightButtonCoordinatesView.h"

QPainterPath MRRightButtonCoordinatesView::outlineFromBottom(double w, double h) const {
    QPainterPath path;
    path.moveTo(0, 70);
    path.cubicTo(50, h - 75, 100, h - 110, w - 50, 0);
    path.lineTo(w, 0);
    path.lineTo(w, h);
    path.lineTo(0, h);
    path.closeSubpath();
    return path;
}
