#include "signals/MRLeftButtonCoordinatesView.h"

QPainterPath MRLeftButtonCoordinatesView::outlineFromBottom(double w, double h) const {
    QPainterPath path;
    path.moveTo(0, 0);
    path.cubicTo(60, h - 58, 120, h - 65, w, h - 70);
    path.lineTo(w, h);
    path.lineTo(0, h);
    path.closeSubpath();
    return path;
}
