/*
 * Gives the left ear's hit outline; true selects the left ear.
 */
#include "signals/MRLeftButtonCoordinatesView.h"

#include "signals/MREarOutline.h"

QPainterPath MRLeftButtonCoordinatesView::outline() const {
    return MREarHitArea(true);
}
