#pragma once
// The outlines of the 134-frequency spiral's regions, in the spiral picture's design space:
// 565 x 479 points, origin at the bottom-left corner, y growing upward. Shared by the hover view,
// whose hit shapes they are, and by the build-time drawing of the spiral and its highlight
// pictures, so that what lights up is what reacts to the pointer. Needs QtGui only. Any thread.

#include <QPainterPath>
#include <QRect>

#include "signals/MRIndex134OutlineTable.h"

inline constexpr int kMRIndex134DesignWidth = 565;
inline constexpr int kMRIndex134DesignHeight = 479;
// The spiral picture covers the design area with this margin all round, so that the outlines'
// strokes along its edges are drawn whole.
inline constexpr int kMRIndex134PictureMargin = 4;

// The closed outline of region n (1 to 134), one subpath of three or four straight or quadratic
// sides, non-zero winding; an empty path (containing no point) for any other number.
QPainterPath MRIndex134Outline(int indexNumber);

// Where region n's highlight picture lies, in design space (x, y its left and bottom edge): the
// outline's bounding box widened to whole points, with this margin for the outline's stroke.
inline constexpr int kMRIndex134HighlightMargin = 2;
QRect MRIndex134HighlightArea(int indexNumber);
