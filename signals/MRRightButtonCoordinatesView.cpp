/*
 * Gives the right ear button the outline that MREarHitArea(false) builds.
 */
#include "signals/MRRightButtonCoordinatesView.h"

#include "signals/MREarOutline.h"

QPainterPath MRRightButtonCoordinatesView::outline() const {
    return MREarHitArea(false);
}
