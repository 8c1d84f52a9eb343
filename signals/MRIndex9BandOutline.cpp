/*
 * Holds the nine band outlines as fixed tables of quadratic curves in design coordinates and turns
 * one of them into a closed QPainterPath on request. Each band is a start point plus a list of
 * curves, and each curve's end point is the start of the next, so a band is traced by moving to
 * the start and following the list in order. The table is built once and only read after that.
 */
#include "signals/MRIndex9BandOutline.h"

#include <QPointF>
#include <array>
#include <vector>

namespace {

// One quadratic segment: to is its end point and via its control point; its start is the previous
// segment's end, or the band's start for the first.
struct Curve {
    QPointF to;
    QPointF via;
};

struct BandOutline {
    QPointF start;
    std::vector<Curve> curves;
};

// Bands 1 to 4 form the inner turn (top, right, bottom, left), 5 to 9 the outer turn, clockwise
// on screen. Neighbours share an edge, or lie a point or two apart.
const std::array<BandOutline, 9>& outlines() {
    // Built on the first call and kept for the program's life; the language makes this first
    // initialisation happen once even when threads race to it.
    static const std::array<BandOutline, 9> table = {{
        {{205, 192},
         {{{305, 166}, {256, 155}},
          {{313, 158}, {310, 164}},
          {{325, 156}, {320, 156}},
          {{392, 159}, {350, 135}},
          {{428, 101}, {409, 114}},
          {{285, 72}, {350, 45}},
          {{205, 192}, {209, 98}}}},
        {{390, 159},
         {{{367, 283}, {451, 212}},
          {{387, 356}, {395, 330}},
          {{478, 210}, {480, 300}},
          {{428, 101}, {480, 140}},
          {{390, 159}, {402, 128}}}},
        {{366, 283},
         {{{386, 356}, {395, 330}},
          {{155, 265}, {218, 410}},
          {{223, 242}, {215, 248}},
          {{366, 283}, {265, 320}}}},
        {{157, 265},
         {{{222, 242}, {215, 248}},
          {{253, 88}, {175, 175}},
          {{215, 32}, {253, 72}},
          {{155, 265}, {97, 120}}}},
        {{253, 88},
         {{{215, 32}, {253, 72}},
          {{465, 32}, {329, -40}},
          {{421, 96}, {453, 55}},
          {{253, 88}, {330, 35}}}},
        {{456, 43},
         {{{421, 96}, {453, 55}},
          {{470, 262}, {500, 150}},
          {{545, 300}, {501, 270}},
          {{456, 43}, {585, 150}}}},
        {{470, 262},
         {{{545, 300}, {501, 270}},
          {{353, 462}, {505, 415}},
          {{342, 368}, {375, 420}},
          {{470, 262}, {430, 352}}}},
        {{353, 462},
         {{{342, 368}, {375, 420}},
          {{230, 356}, {258, 374}},
          {{190, 468}, {185, 400}},
          {{353, 462}, {288, 484}}}},
        {{230, 356},
         {{{190, 468}, {185, 400}},
          {{0, 358}, {50, 430}},
          {{155, 272}, {30, 304}},
          {{230, 356}, {155, 305}}}},
    }};
    return table;
}

}  // namespace

QPainterPath MRIndex9BandOutline(int indexNumber) {
    QPainterPath path;
    if (indexNumber < 1 || indexNumber > kMRIndex9BandCount) return path;
    const BandOutline& outline = outlines()[static_cast<size_t>(indexNumber - 1)];
    path.moveTo(outline.start);
    for (const Curve& c : outline.curves) path.quadTo(c.via, c.to);
    // Joins the last end point back to the start with a straight line; for band 4 that is the
    // short step from (155, 265) to (157, 265), while band 1's last curve ends exactly on its
    // start (205, 192).
    path.closeSubpath();
    // Non-zero winding makes fills and contains() count a point as inside wherever the outline
    // loops round it, whatever the direction of the loop.
    path.setFillRule(Qt::WindingFill);
    return path;
}
