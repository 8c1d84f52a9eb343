#pragma once
// The outlines of the nine frequency bands, in the nine-band picture's design coordinates
// (645 x 480, origin top left, y down). Shared by the nine-band view, whose hit shapes they are,
// and by the build-time drawing of the picture's resting artwork, so both line up exactly.
// Needs QtGui only. Any thread.

#include <QPainterPath>

inline constexpr int kMRIndex9BandCount = 9;
// The resting picture of the bands covers the design area with this margin all round (the outer
// turn's top bulges a few points above the design area).
inline constexpr int kMRIndex9PictureMargin = 10;

// The closed outline of band n (1 to 9), non-zero winding; an empty path for other numbers.
QPainterPath MRIndex9BandOutline(int indexNumber);
