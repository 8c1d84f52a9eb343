#pragma once
// The outline of the ear pictures, in their design coordinates (kMREarPictureWidth x
// kMREarPictureHeight, origin top left, y down). Shared by the ear hit areas and by the build-time
// drawing of the ear pictures, so the area that reacts is the ear that is drawn. Needs QtGui
// only. Any thread.

#include <QPainterPath>

inline constexpr int kMREarPictureWidth = 180;
inline constexpr int kMREarPictureHeight = 220;
// The widest line the pictures draw the outline with (the selected ear's).
inline constexpr double kMREarOutlineWidth = 8;

// The ear's outline as the pictures stroke it: one open curve from the lobe round the helix back
// into the concha; filled, it closes across the lobe. The right ear is the left one's mirror image.
QPainterPath MREarOutline(bool left);

// What reacts to the pointer over an ear: the inside of its outline and the drawn line round it.
QPainterPath MREarHitArea(bool left);
