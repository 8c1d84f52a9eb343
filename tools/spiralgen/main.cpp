// Build-time generator of the 134-frequency spiral's region outlines.
//
// The spiral picture is one band that winds twice round its inner end, cut into 134 regions,
// number 1 at the inner end and 134 at the outer end. What is fixed for each region is its
// bounding box (tight, curves included, widened to whole points), the kinds of its three or four
// sides (straight or quadratic curve) and, for five regions, every point. This tool lays the band
// out from those facts and writes the outline table as C++ source:
//
// 1. The band is cut by "rungs": the side a region shares with the next one, from a point of the
//    band's outer edge to a point of its inner edge. Two neighbouring regions both hold their
//    shared rung, so its ends lie where their boxes overlap, at two opposite corners of that
//    overlap. Which two, and which end is outer, is chosen for the whole band at once so that
//    every piece between two rungs is a proper four-sided piece winding the band's way (clockwise
//    on screen), preferring outer ends far from the inner end. The five given regions fix the
//    rungs they touch.
// 2. Each region is the piece between its two rungs (the six innermost are wedges whose inner
//    rung ends meet at the inner end): outer edge, rung inward, inner edge, rung outward. Curved
//    outer and inner edges bow away from the inner end; curved rungs start straight.
// 3. Each region is then fitted to its box: a side of the box that no corner reaches is reached
//    by bowing the nearest curved side of the region until its extreme, rounded outward, is that
//    side, or, with no curved side to bow, by moving the nearest corner onto it. A curve that
//    would leave the box is bowed back onto it.
// 4. Where both neighbours hold their shared rung as a curve, they take the same curve when
//    their boxes allow. Then the few deliberate irregularities of the picture the band follows:
//    region 39 bows its rung into 40 (their overlap is the largest of the band), and 121 and
//    126, like the given 71, stop their last side two points short of the start.
// 5. Consecutive regions then meet along their shared side without a crack: the side is made one
//    line where both boxes allow it, else one region's side is bowed (and its ends moved by a
//    point or two) until it covers the other's, an overlap the hit test gives to the lower
//    number. The side is checked along its whole length, ends included: a pointer crossing it
//    must go from the one region straight into the other, never through a stretch in neither.
// 6. Regions of neighbouring turns meet where their boxes do: the corners the regions hold in
//    common move a point at a time while that closes cracks between the turns and keeps every
//    other fact.
// 7. Every fact is checked again on the result; the tool fails (and writes nothing) if one does
//    not hold.
//
// Usage: orvane_spiralgen <output.cpp>            writes the table
//        orvane_spiralgen --report                 prints how the band came out
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "signals/MRIndex134Boxes.h"

namespace {

constexpr int kCount = 134;
// The inner end of the band, where the wedges' tips meet.
constexpr double kCentreX = 312;
constexpr double kCentreY = 319;
// Every coordinate, control points included, stays in this area.
constexpr int kMinX = 0, kMaxX = 565, kMinY = 3, kMaxY = 479;
// How far a region may start from the end of the previous one's outer edge.
constexpr double kJoinTolerance = 5;

using Box = MRIndex134Box;
constexpr const std::array<Box, kCount>& kBoxes = kMRIndex134Boxes;

// The kinds of each region's sides after the move to its start (L straight, Q quadratic).
constexpr std::array<const char*, kCount> kSides = {
    "LQQ",  "QQQ",  "QQQ",  "LQQ",  "LQQ",  "QQQ",  "LLLL", "LQLL", "LQLQ", "LQLQ", "LQLQ", "QQQQ",
    "LQLQ", "LQLQ", "LLLQ", "LLLL", "LLLL", "LLLL", "LLLL", "LQLL", "LLLQ", "LQLL", "LQLQ", "LQLL",
    "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LLLQ", "LQLL", "LLLQ", "LLLL", "LLLL", "LQLL", "LQLL",
    "LQLQ", "LQLQ", "LQLQ", "LLLL", "LQLL", "LLLL", "LQLL", "LQLQ", "LQLL", "LQLQ", "LQLQ", "LQLL",
    "LLLL", "LLLL", "LLLL", "LQLL", "LLLQ", "LQLL", "LQLQ", "LQLQ", "LLLQ", "LLLL", "LLLL", "LLLL",
    "LLLL", "LLLL", "LQLL", "LQLL", "LQLL", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ",
    "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LLLQ",
    "LLLL", "LQLL", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ",
    "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ",
    "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ",
    "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ", "LQLQ",
    "LQLQ", "LQLQ",
};

struct P {
    int x = 0, y = 0;
};

struct Seg {
    bool quad = false;
    P to;
    P ctrl;  // quadratic only
};

struct Outline {
    P start;
    std::vector<Seg> segs;
};

Outline given(P start, std::vector<Seg> segs) {
    return {start, std::move(segs)};
}
Seg L(int x, int y) {
    return {false, {x, y}, {}};
}
Seg Q(int x, int y, int cx, int cy) {
    return {true, {x, y}, {cx, cy}};
}

// The five regions drawn out in full.
const Outline* givenOutline(int n) {
    static const Outline one =
        given({210, 310}, {L(210, 290), Q(312, 320, 300, 284), Q(210, 310, 275, 284)});
    static const Outline seven =
        given({255, 393}, {L(274, 405), L(320, 327), L(312, 317), L(255, 393)});
    static const Outline twelve = given({358, 417}, {Q(383, 411, 368, 417), Q(365, 335, 361, 345),
                                                     Q(355, 335, 361, 337), Q(358, 417, 351, 345)});
    static const Outline seventyOne =
        given({375, 476}, {L(392, 475), Q(386, 411, 398, 458), L(373, 414), Q(375, 479, 378, 458)});
    static const Outline last =
        given({8, 115}, {L(0, 128), Q(143, 238, 3, 150), L(148, 232), Q(8, 115, 22, 140)});
    switch (n) {
        case 1:
            return &one;
        case 7:
            return &seven;
        case 12:
            return &twelve;
        case 71:
            return &seventyOne;
        case 134:
            return &last;
        default:
            return nullptr;
    }
}

const Box& boxOf(int n) {
    return kBoxes[static_cast<size_t>(n - 1)];
}

// Extremes of one coordinate along a straight or quadratic side.
struct Span {
    double lo, hi;
};
Span spanOf(double a0, double c, double a2, bool quad) {
    Span s{std::min(a0, a2), std::max(a0, a2)};
    if (!quad) return s;
    const double d = a0 - 2 * c + a2;
    if (d != 0) {
        const double t = (a0 - c) / d;
        if (t > 0 && t < 1) {
            const double v = (1 - t) * (1 - t) * a0 + 2 * t * (1 - t) * c + t * t * a2;
            s.lo = std::min(s.lo, v);
            s.hi = std::max(s.hi, v);
        }
    }
    return s;
}

// Whole-point widening of a tight extent, with room for rounding in the arithmetic.
int floorOf(double v) {
    return static_cast<int>(std::floor(v + 1e-9));
}
int ceilOf(double v) {
    return static_cast<int>(std::ceil(v - 1e-9));
}

int coord(const P& p, int axis) {
    return axis == 0 ? p.x : p.y;
}
int& coord(P& p, int axis) {
    return axis == 0 ? p.x : p.y;
}

// The region's corners in order: start, then the end of every side but the last.
std::vector<P> cornersOf(const Outline& o) {
    std::vector<P> c{o.start};
    for (size_t i = 0; i + 1 < o.segs.size(); ++i) c.push_back(o.segs[i].to);
    return c;
}

Box boxOfOutline(const Outline& o) {
    double lo[2] = {1e9, 1e9}, hi[2] = {-1e9, -1e9};
    P from = o.start;
    for (const Seg& s : o.segs) {
        for (int axis = 0; axis < 2; ++axis) {
            const Span sp =
                spanOf(coord(from, axis), coord(s.ctrl, axis), coord(s.to, axis), s.quad);
            lo[axis] = std::min(lo[axis], sp.lo);
            hi[axis] = std::max(hi[axis], sp.hi);
        }
        from = s.to;
    }
    return {floorOf(lo[0]), floorOf(lo[1]), ceilOf(hi[0]), ceilOf(hi[1])};
}

P clampTo(P p, const Box& b) {
    return {std::clamp(p.x, b.left, b.right), std::clamp(p.y, b.bottom, b.top)};
}

double distance(P a, P b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

double fromCentre(double x, double y) {
    return std::hypot(x - kCentreX, y - kCentreY);
}

// A rung: the side two neighbouring regions share.
struct Rung {
    P outer, inner;
};

// The tips of the wedges 2 to 6 at the inner end (wedge 1 is given).
P wedgeTip(int n) {
    switch (n) {
        case 5:
            return {313, 318};
        case 6:
            return {312, 318};
        default:
            return {312, 319};
    }
}

bool segmentsCross(P a, P b, P c, P d) {
    const auto side = [](P p, P q, P r) {
        const long v =
            static_cast<long>(q.x - p.x) * (r.y - p.y) - static_cast<long>(q.y - p.y) * (r.x - p.x);
        return (v > 0) - (v < 0);
    };
    return side(a, b, c) * side(a, b, d) < 0 && side(c, d, a) * side(c, d, b) < 0;
}

// Twice the signed area of a four-sided piece; the band winds clockwise, so a piece whose
// corners run outer start, outer end, inner end, inner start is negative.
long twiceArea(const std::array<P, 4>& q) {
    long a = 0;
    for (size_t i = 0; i < 4; ++i) {
        const P& p = q[i];
        const P& r = q[(i + 1) % 4];
        a += static_cast<long>(p.x) * r.y - static_cast<long>(r.x) * p.y;
    }
    return a;
}

// Whether the piece between two rungs is a proper piece of the band: its sides do not cross
// and it winds the band's way.
bool properPiece(const Rung& before, const Rung& after) {
    return !segmentsCross(before.outer, before.inner, after.outer, after.inner) &&
           !segmentsCross(before.outer, after.outer, after.inner, before.inner) &&
           twiceArea({before.outer, after.outer, after.inner, before.inner}) < 0;
}

// Rung k lies between regions k and k + 1 (k = 1 to 133). Its ends are two opposite corners of
// the overlap of the two boxes; of the four ways to pick them, the ones that keep every piece
// proper win (chosen for the whole band at once), then the outer end farthest from the inner end.
std::vector<Rung> layRungs() {
    std::vector<std::vector<Rung>> options(kCount + 1);
    for (int k = 1; k < kCount; ++k) {
        const Box& a = boxOf(k);
        const Box& b = boxOf(k + 1);
        const Box overlap{std::max(a.left, b.left), std::max(a.bottom, b.bottom),
                          std::min(a.right, b.right), std::min(a.top, b.top)};
        if (overlap.left > overlap.right || overlap.bottom > overlap.top) {
            std::fprintf(stderr, "spiralgen: the boxes of %d and %d do not meet\n", k, k + 1);
            std::exit(1);
        }
        const std::array<P, 4> corners = {
            P{overlap.left, overlap.bottom}, P{overlap.right, overlap.bottom},
            P{overlap.right, overlap.top}, P{overlap.left, overlap.top}};
        for (size_t i = 0; i < 4; ++i)
            options[static_cast<size_t>(k)].push_back({corners[i], corners[(i + 2) % 4]});
    }
    // The given regions hold the rungs they touch.
    for (int n : {7, 12, 71, 134}) {
        const std::vector<P> c = cornersOf(*givenOutline(n));
        options[static_cast<size_t>(n - 1)] = {{c[0], c[3]}};
        if (n < kCount) options[static_cast<size_t>(n)] = {{c[1], c[2]}};
    }
    // Around the wedges only the outer ends count: the inner ends are the wedges' tips.
    options[1] = {{givenOutline(1)->segs[0].to, {312, 320}}};
    std::vector<Rung> rungs(kCount + 1);
    for (int k = 2; k <= 5; ++k) {
        Rung best = options[static_cast<size_t>(k)][0];
        for (const Rung& r : options[static_cast<size_t>(k)])
            if (fromCentre(r.outer.x, r.outer.y) > fromCentre(best.outer.x, best.outer.y)) best = r;
        rungs[static_cast<size_t>(k)] = {best.outer, wedgeTip(k)};
    }
    rungs[1] = options[1][0];
    // From rung 6 on: the cheapest choice over the whole band (a piece that is not proper costs
    // far more than any outer end can win back).
    constexpr int first = 6;
    std::vector<std::vector<double>> cost(kCount + 1);
    std::vector<std::vector<size_t>> from(kCount + 1);
    const auto preference = [](const Rung& r) { return -fromCentre(r.outer.x, r.outer.y) * 1e-3; };
    cost[first].assign(options[first].size(), 0);
    from[first].assign(options[first].size(), 0);
    for (size_t i = 0; i < options[first].size(); ++i)
        cost[first][i] = preference(options[first][i]);
    for (int k = first + 1; k < kCount; ++k) {
        const auto& here = options[static_cast<size_t>(k)];
        const auto& before = options[static_cast<size_t>(k - 1)];
        cost[static_cast<size_t>(k)].assign(here.size(), 1e18);
        from[static_cast<size_t>(k)].assign(here.size(), 0);
        for (size_t j = 0; j < here.size(); ++j) {
            for (size_t i = 0; i < before.size(); ++i) {
                const double c = cost[static_cast<size_t>(k - 1)][i] +
                                 (properPiece(before[i], here[j]) ? 0 : 1000) + preference(here[j]);
                if (c < cost[static_cast<size_t>(k)][j]) {
                    cost[static_cast<size_t>(k)][j] = c;
                    from[static_cast<size_t>(k)][j] = i;
                }
            }
        }
    }
    // The last rung must also make region 134 proper with its given outer rung.
    size_t pick = 0;
    const Rung beyond{givenOutline(kCount)->segs[0].to, givenOutline(kCount)->segs[1].to};
    double best = 1e18;
    for (size_t j = 0; j < options[kCount - 1].size(); ++j) {
        const double c =
            cost[kCount - 1][j] + (properPiece(options[kCount - 1][j], beyond) ? 0 : 1000);
        if (c < best) {
            best = c;
            pick = j;
        }
    }
    for (int k = kCount - 1; k >= first; --k) {
        rungs[static_cast<size_t>(k)] = options[static_cast<size_t>(k)][pick];
        pick = from[static_cast<size_t>(k)][pick];
    }
    return rungs;
}

// The control of a side bowed away from the inner end: the curve reaches a tenth of its length
// out from the chord.
P bowedControl(P a, P b) {
    const double mx = (a.x + b.x) / 2.0, my = (a.y + b.y) / 2.0;
    double nx = -(b.y - a.y), ny = b.x - a.x;
    const double len = std::hypot(nx, ny);
    if (len == 0) return a;
    nx /= len;
    ny /= len;
    if ((mx - kCentreX) * nx + (my - kCentreY) * ny < 0) {
        nx = -nx;
        ny = -ny;
    }
    const double bow = 0.2 * len;  // the curve reaches half of it
    return {static_cast<int>(std::lround(mx + nx * bow)),
            static_cast<int>(std::lround(my + ny * bow))};
}

P straightControl(P a, P b) {
    return {static_cast<int>(std::lround((a.x + b.x) / 2.0)),
            static_cast<int>(std::lround((a.y + b.y) / 2.0))};
}

// Bows side i of o along one axis so that its extreme, rounded outward, is `target`
// (above both ends when `high`, below them otherwise). False when no whole control does it.
bool bowTo(Outline& o, size_t i, int axis, int target, bool high) {
    Seg& s = o.segs[i];
    const P from = i == 0 ? o.start : o.segs[i - 1].to;
    const int a0 = coord(from, axis), a2 = coord(s.to, axis);
    const int lo = axis == 0 ? kMinX : kMinY, hi = axis == 0 ? kMaxX : kMaxY;
    if (high) {
        for (int c = std::max(a0, a2); c <= hi; ++c) {
            const int e = ceilOf(spanOf(a0, c, a2, true).hi);
            if (e == target) {
                coord(s.ctrl, axis) = c;
                return true;
            }
            if (e > target) break;
        }
    } else {
        for (int c = std::min(a0, a2); c >= lo; --c) {
            const int e = floorOf(spanOf(a0, c, a2, true).lo);
            if (e == target) {
                coord(s.ctrl, axis) = c;
                return true;
            }
            if (e < target) break;
        }
    }
    return false;
}

// Fits o to box b: see the file comment, step 3.
void fitToBox(Outline& o, const Box& b) {
    const int sides[2][2] = {{b.left, b.right}, {b.bottom, b.top}};
    for (int axis = 0; axis < 2; ++axis) {
        bool used[8] = {};
        for (int high = 0; high < 2; ++high) {
            const int target = sides[axis][high];
            // Curves that leave the box are bowed back onto its side.
            P from = o.start;
            bool reached = false;
            for (size_t i = 0; i < o.segs.size(); ++i) {
                Seg& s = o.segs[i];
                if (coord(from, axis) == target || coord(s.to, axis) == target) reached = true;
                if (s.quad) {
                    const Span sp =
                        spanOf(coord(from, axis), coord(s.ctrl, axis), coord(s.to, axis), true);
                    const int e = high ? ceilOf(sp.hi) : floorOf(sp.lo);
                    if (high ? e > target : e < target) {
                        if (bowTo(o, i, axis, target, high)) {
                            used[i] = true;
                            reached = true;
                        } else {
                            coord(s.ctrl, axis) = (coord(from, axis) + coord(s.to, axis)) / 2;
                        }
                    } else if (e == target) {
                        reached = true;
                    }
                }
                from = s.to;
            }
            if (reached) continue;
            // Bow the curved side whose ends lie nearest the side of the box.
            size_t best = o.segs.size();
            int bestGap = 1 << 30;
            from = o.start;
            for (size_t i = 0; i < o.segs.size(); ++i) {
                const Seg& s = o.segs[i];
                if (s.quad && !used[i]) {
                    const int gap =
                        std::abs(target - coord(from, axis)) + std::abs(target - coord(s.to, axis));
                    if (gap < bestGap) {
                        bestGap = gap;
                        best = i;
                    }
                }
                from = o.segs[i].to;
            }
            if (best < o.segs.size() && bowTo(o, best, axis, target, high)) {
                used[best] = true;
                continue;
            }
            // No curve to bow: the nearest corner moves onto the side.
            std::vector<P*> corners{&o.start};
            for (size_t i = 0; i + 1 < o.segs.size(); ++i) corners.push_back(&o.segs[i].to);
            P* nearest = corners[0];
            for (P* c : corners)
                if (std::abs(coord(*c, axis) - target) < std::abs(coord(*nearest, axis) - target))
                    nearest = c;
            coord(*nearest, axis) = target;
            o.segs.back().to = o.start;
        }
    }
}

Outline buildRegion(int n, const std::vector<Rung>& rungs) {
    if (const Outline* o = givenOutline(n)) return *o;
    const Box& b = boxOf(n);
    const std::string kinds = kSides[static_cast<size_t>(n - 1)];
    std::vector<P> corners;
    if (n <= 6) {
        const P start = n == 2 ? givenOutline(1)->start : rungs[static_cast<size_t>(n - 1)].outer;
        corners = {start, rungs[static_cast<size_t>(n)].outer, wedgeTip(n)};
    } else {
        corners = {rungs[static_cast<size_t>(n - 1)].outer, rungs[static_cast<size_t>(n)].outer,
                   rungs[static_cast<size_t>(n)].inner, rungs[static_cast<size_t>(n - 1)].inner};
    }
    for (P& c : corners) c = clampTo(c, b);
    Outline o;
    o.start = corners[0];
    for (size_t i = 0; i < kinds.size(); ++i) {
        const P a = corners[i];
        const P z = corners[(i + 1) % corners.size()];
        Seg s;
        s.quad = kinds[i] == 'Q';
        s.to = z;
        // Outer and inner edges bow away from the inner end; rungs are straight.
        const bool edge = n <= 6 ? i == 0 : (i == 0 || i == 2);
        if (s.quad) s.ctrl = edge ? bowedControl(a, z) : straightControl(a, z);
        o.segs.push_back(s);
    }
    fitToBox(o, b);
    return o;
}

bool keepsBox(const Outline& o, int n) {
    const Box got = boxOfOutline(o);
    const Box& want = boxOf(n);
    return got.left == want.left && got.bottom == want.bottom && got.right == want.right &&
           got.top == want.top;
}

// Neighbours whose shared rung is curved on both sides take the same curve where their boxes
// allow, so that the shared side is one line rather than two crossing ones.
void shareRungCurves(std::vector<Outline>& all) {
    for (int n = 1; n < kCount; ++n) {
        if (n == 1 || givenOutline(n) != nullptr || givenOutline(n + 1) != nullptr) continue;
        Outline& here = all[static_cast<size_t>(n - 1)];
        Outline& next = all[static_cast<size_t>(n)];
        Seg& mine = here.segs[1];
        Seg& theirs = next.segs.back();
        const P mineFrom = here.segs[0].to;
        const P theirsFrom = next.segs[next.segs.size() - 2].to;
        if (!mine.quad || !theirs.quad) continue;
        if (mineFrom.x != theirs.to.x || mineFrom.y != theirs.to.y || mine.to.x != theirsFrom.x ||
            mine.to.y != theirsFrom.y)
            continue;
        const P kept = mine.ctrl;
        mine.ctrl = theirs.ctrl;
        if (keepsBox(here, n)) continue;
        mine.ctrl = kept;
        const P theirsKept = theirs.ctrl;
        theirs.ctrl = mine.ctrl;
        if (!keepsBox(next, n + 1)) theirs.ctrl = theirsKept;
    }
}

// Bows the curved rung of region n towards region n + 1 by up to `reach` points (less where the
// box would not hold), so that the two overlap along it.
void bowRungForward(std::vector<Outline>& all, int n, int reach) {
    Outline& o = all[static_cast<size_t>(n - 1)];
    Seg& rung = o.segs[1];
    if (!rung.quad) return;
    const P a = o.segs[0].to;
    const P b = rung.to;
    // Forward is the side the outer edge runs to: from the start towards the rung.
    double nx = -(b.y - a.y), ny = b.x - a.x;
    const double len = std::hypot(nx, ny);
    nx /= len;
    ny /= len;
    if ((a.x - o.start.x) * nx + (a.y - o.start.y) * ny < 0) {
        nx = -nx;
        ny = -ny;
    }
    const P mid = straightControl(a, b);
    for (int r = reach; r > 0; --r) {
        const P kept = rung.ctrl;
        rung.ctrl = {mid.x + static_cast<int>(std::lround(nx * r)),
                     mid.y + static_cast<int>(std::lround(ny * r))};
        if (keepsBox(o, n)) return;
        rung.ctrl = kept;
    }
}

// Two of the outer regions, like the given region 71, stop their last side two points short of
// the start; closing the outline adds the short straight side back.
void leaveOpen(std::vector<Outline>& all, int n) {
    Outline& o = all[static_cast<size_t>(n - 1)];
    for (const P step : {P{0, 2}, P{0, -2}, P{2, 0}, P{-2, 0}}) {
        const P kept = o.segs.back().to;
        o.segs.back().to = {o.start.x + step.x, o.start.y + step.y};
        if (keepsBox(o, n)) return;
        o.segs.back().to = kept;
    }
}

// An outline as a closed polygon (curves in short straight pieces), with its extent.
struct Flat : std::vector<std::pair<double, double>> {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

Flat flatten(const Outline& o) {
    Flat pts;
    P from = o.start;
    pts.emplace_back(from.x, from.y);
    for (const Seg& s : o.segs) {
        const int steps = s.quad ? 48 : 1;
        for (int k = 1; k <= steps; ++k) {
            const double t = static_cast<double>(k) / steps;
            if (s.quad) {
                pts.emplace_back(
                    (1 - t) * (1 - t) * from.x + 2 * t * (1 - t) * s.ctrl.x + t * t * s.to.x,
                    (1 - t) * (1 - t) * from.y + 2 * t * (1 - t) * s.ctrl.y + t * t * s.to.y);
            } else {
                pts.emplace_back(s.to.x, s.to.y);
            }
        }
        from = s.to;
    }
    pts.x0 = pts.x1 = pts.front().first;
    pts.y0 = pts.y1 = pts.front().second;
    for (const auto& [x, y] : pts) {
        pts.x0 = std::min(pts.x0, x);
        pts.x1 = std::max(pts.x1, x);
        pts.y0 = std::min(pts.y0, y);
        pts.y1 = std::max(pts.y1, y);
    }
    return pts;
}

double areaOf(const std::vector<std::pair<double, double>>& pts) {
    double a = 0;
    for (size_t i = 0; i < pts.size(); ++i) {
        const auto& p = pts[i];
        const auto& q = pts[(i + 1) % pts.size()];
        a += p.first * q.second - q.first * p.second;
    }
    return std::abs(a) / 2;
}

bool inside(const Flat& pts, double x, double y) {
    if (x < pts.x0 || x > pts.x1 || y < pts.y0 || y > pts.y1) return false;
    int winding = 0;
    for (size_t i = 0; i < pts.size(); ++i) {
        const auto& p = pts[i];
        const auto& q = pts[(i + 1) % pts.size()];
        if (p.second <= y) {
            if (q.second > y &&
                (q.first - p.first) * (y - p.second) - (x - p.first) * (q.second - p.second) > 0)
                ++winding;
        } else if (q.second <= y &&
                   (q.first - p.first) * (y - p.second) - (x - p.first) * (q.second - p.second) <
                       0) {
            --winding;
        }
    }
    return winding != 0;
}

// ---- Shared sides: neighbours meet without a crack between them. ----

// The corners of an outline in order: 0 is the start, k the end of side k - 1. Side j runs from
// corner j to corner j + 1 (the last side back to the start).
P cornerAt(const Outline& o, size_t k) {
    return k == 0 ? o.start : o.segs[k - 1].to;
}
void setCorner(Outline& o, size_t k, P p) {
    if (k == 0) {
        // The last side ends on the start, unless the region is one left open on purpose.
        const bool closed = o.segs.back().to.x == o.start.x && o.segs.back().to.y == o.start.y;
        o.start = p;
        if (closed) o.segs.back().to = p;
    } else {
        o.segs[k - 1].to = p;
    }
}

// Where two consecutive regions hold their shared side: side `here` of n and side `there` of
// n + 1, run the other way round except between the two first wedges, which both run from the
// inner end to their common start.
struct SharedSide {
    size_t here, there;
    bool sameWay;
};
SharedSide sharedSide(const std::vector<Outline>& all, int n) {
    const Outline& next = all[static_cast<size_t>(n)];
    if (n == 1) return {2, 2, true};
    return {1, next.segs.size() - 1, false};
}

std::pair<double, double> along(P a, const Seg& s, double t) {
    if (!s.quad) return {a.x + (s.to.x - a.x) * t, a.y + (s.to.y - a.y) * t};
    return {(1 - t) * (1 - t) * a.x + 2 * t * (1 - t) * s.ctrl.x + t * t * s.to.x,
            (1 - t) * (1 - t) * a.y + 2 * t * (1 - t) * s.ctrl.y + t * t * s.to.y};
}
std::pair<double, double> slope(P a, const Seg& s, double t) {
    if (!s.quad) return {static_cast<double>(s.to.x - a.x), static_cast<double>(s.to.y - a.y)};
    return {2 * (1 - t) * (s.ctrl.x - a.x) + 2 * t * (s.to.x - s.ctrl.x),
            2 * (1 - t) * (s.ctrl.y - a.y) + 2 * t * (s.to.y - s.ctrl.y)};
}

// How far either side of a shared side a pointer crossing it is followed: wider than any gap the
// boxes would allow between two neighbours.
constexpr double kCrossingReach = 8;

// Where the segment from (x - vx, y - vy) to (x + vx, y + vy) crosses an edge of the flattened
// outline, as parameters in (-1, 1).
void crossingsOf(const Flat& poly, double x, double y, double vx, double vy,
                 std::vector<double>& out) {
    for (size_t i = 0; i < poly.size(); ++i) {
        const auto& [px, py] = poly[i];
        const auto& [qx, qy] = poly[(i + 1) % poly.size()];
        const double ex = qx - px, ey = qy - py;
        const double denom = vx * ey - vy * ex;
        if (std::abs(denom) < 1e-12) continue;
        const double s = ((px - x) * ey - (py - y) * ex) / denom;
        const double u = ((px - x) * vy - (py - y) * vx) / denom;
        if (u >= 0 && u <= 1 && s > -1 && s < 1) out.push_back(s);
    }
}

constexpr bool inBox(const Box& b, double x, double y) {
    return x >= b.left && x <= b.right && y >= b.bottom && y <= b.top;
}

// Whether a pointer walking straight from (x - vx, y - vy) to (x + vx, y + vy) falls into a crack
// between regions a and b: a stretch in neither (longer than rounding) between a stretch in one and
// a stretch in the other, unless `forced` says the boxes leave that place open.
template <typename Forced>
bool fallsThrough(const Flat& a, const Flat& b, double x, double y, double vx, double vy,
                  const Forced& forced) {
    std::vector<double> cuts{-1, 1};
    crossingsOf(a, x, y, vx, vy, cuts);
    crossingsOf(b, x, y, vx, vy, cuts);
    std::sort(cuts.begin(), cuts.end());
    int last = 0;  // 1 or 2: the region the walk was in last (either, when in both: 3)
    bool gap = false;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        const double s0 = cuts[i], s1 = cuts[i + 1];
        if (s1 - s0 < 1e-9) continue;
        const double m = (s0 + s1) / 2, mx = x + m * vx, my = y + m * vy;
        const int in = (inside(a, mx, my) ? 1 : 0) | (inside(b, mx, my) ? 2 : 0);
        if (in != 0) {
            if (gap && (in | last) == 3) return true;
            last = in;
            gap = false;
        } else if (last != 0 && s1 - s0 > 1e-3 / std::hypot(vx, vy)) {
            // Open where any of it is not left open by the boxes.
            const double e = (s1 - s0) / 100;
            for (const double at : {s0 + e, m, s1 - e})
                gap = gap || !forced(x + at * vx, y + at * vy);
        }
    }
    return false;
}

// How many crossings of side j of o, sampled along its whole length, ends included, fall into a
// crack between regions n and n + 1 (a and b, flattened). The pointer walks across the side from
// one point on one side to one point on the other, and beyond, so that a gap wider than that
// shows too. A place outside one region's box (or within a point of its edge) next to a region
// drawn out in full is not counted: the boxes leave it open.
int cracksAlong(const Outline& o, size_t j, const Flat& a, const Flat& b, int n, bool print) {
    const P from = cornerAt(o, j);
    const Seg& s = o.segs[j];
    const bool hereGiven = givenOutline(n) != nullptr;
    const bool nextGiven = givenOutline(n + 1) != nullptr;
    // A quadratic side cannot follow a given side that runs out of its box and back in; within
    // a point of the box's edge the given region's neighbour is let off too.
    const auto within = [](const Box& box, double x, double y) {
        return inBox({box.left + 1, box.bottom + 1, box.right - 1, box.top - 1}, x, y);
    };
    // The wedges' tips lie up to a point apart where they meet at the inner end (their boxes end
    // there a point apart); within a point of them nothing is counted.
    const auto atTips = [n](double x, double y) {
        return n < 7 && inBox({311, 317, 314, 321}, x, y);
    };
    const auto forced = [&](double x, double y) {
        return (hereGiven && !within(boxOf(n + 1), x, y)) ||
               (nextGiven && !within(boxOf(n), x, y)) || atTips(x, y);
    };
    int cracks = 0;
    constexpr int kSamples = 40;
    for (int k = 0; k <= kSamples; ++k) {
        // The ends are taken a hair inside, off the corners, where the walk would run along
        // another side of the outline rather than across.
        const double t = std::clamp(static_cast<double>(k) / kSamples, 0.002, 0.998);
        const auto [x, y] = along(from, s, t);
        const auto [dx, dy] = slope(from, s, t);
        const double len = std::hypot(dx, dy);
        if (len == 0) continue;
        const double r = kCrossingReach / len;
        const bool through = fallsThrough(a, b, x, y, -dy * r, dx * r, forced);
        if (through && print) std::fprintf(stderr, "spiralgen:   a crack at %.2f,%.2f\n", x, y);
        cracks += through;
    }
    return cracks;
}

int cracksBetween(const std::vector<Outline>& all, int n, bool print = false) {
    if (n < 1 || n >= kCount) return 0;
    const Outline& here = all[static_cast<size_t>(n - 1)];
    const Outline& next = all[static_cast<size_t>(n)];
    const Flat a = flatten(here);
    const Flat b = flatten(next);
    const SharedSide s = sharedSide(all, n);
    return cracksAlong(here, s.here, a, b, n, print) + cracksAlong(next, s.there, a, b, n, print);
}

bool insideArea(const Outline& o) {
    const auto outside = [](P p) {
        return p.x < kMinX || p.x > kMaxX || p.y < kMinY || p.y > kMaxY;
    };
    if (outside(o.start)) return false;
    for (const Seg& s : o.segs)
        if (outside(s.to) || (s.quad && outside(s.ctrl))) return false;
    return true;
}

// A whole control that keeps a curved side straight between its ends: a whole point on the
// segment, the one nearest its middle (the rounded middle when the segment holds none).
P straightWholeControl(P a, P b) {
    const int g = std::gcd(std::abs(b.x - a.x), std::abs(b.y - a.y));
    if (g < 2) return straightControl(a, b);
    const int k = g / 2;
    return {a.x + (b.x - a.x) / g * k, a.y + (b.y - a.y) / g * k};
}

// Makes side `to` of region t the same line as side `from` of region f (ends, and the curve
// where both are curves; a curve made to follow a straight side stays straight).
void copySide(const Outline& f, size_t from, Outline& t, size_t to, bool sameWay) {
    const size_t tCount = t.segs.size();
    const size_t fCount = f.segs.size();
    P a = cornerAt(f, from), b = cornerAt(f, (from + 1) % fCount);
    if (from + 1 == fCount) b = f.segs.back().to;
    if (!sameWay) std::swap(a, b);
    setCorner(t, to, a);
    setCorner(t, (to + 1) % tCount, b);
    Seg& side = t.segs[to];
    const Seg& model = f.segs[from];
    if (side.quad) side.ctrl = model.quad ? model.ctrl : straightWholeControl(a, b);
}

// Each two consecutive regions meet along their shared side without a crack: the side is made
// one line where the boxes allow, else one of the two is bowed over the other (an overlap, which
// the hit test gives to the lower number). The regions drawn out in full never change.
bool closeCracks(std::vector<Outline>& all) {
    bool ok = true;
    for (int n = 1; n < kCount; ++n) {
        if (cracksBetween(all, n) == 0) continue;
        const SharedSide s = sharedSide(all, n);
        const size_t hi = static_cast<size_t>(n - 1), ti = static_cast<size_t>(n);
        const bool hereGiven = givenOutline(n) != nullptr;
        const bool nextGiven = givenOutline(n + 1) != nullptr;
        // What a try leaves: -1 when it breaks a box or the area, else the cracks along this
        // side (those along the neighbouring sides may not grow).
        int best = cracksBetween(all, n);
        const int before = cracksBetween(all, n - 1), after = cracksBetween(all, n + 1);
        const auto left = [&](const std::vector<Outline>& tried) {
            if (!keepsBox(tried[hi], n) || !keepsBox(tried[ti], n + 1) || !insideArea(tried[hi]) ||
                !insideArea(tried[ti]))
                return -1;
            const int c = cracksBetween(tried, n);
            if (c >= best || cracksBetween(tried, n - 1) > before ||
                cracksBetween(tried, n + 1) > after)
                return -1;
            return c;
        };
        std::vector<Outline> bestTry;
        const auto consider = [&](const std::vector<Outline>& tried) {
            const int c = left(tried);
            if (c >= 0 && c < best) {
                best = c;
                bestTry = tried;
            }
        };
        // One line: the lower region's side (or a given region's) taken by the other.
        if (!nextGiven) {
            auto t = all;
            copySide(all[hi], s.here, t[ti], s.there, s.sameWay);
            consider(t);
        }
        if (!hereGiven) {
            auto t = all;
            copySide(all[ti], s.there, t[hi], s.here, s.sameWay);
            consider(t);
        }
        // Else one side bowed over the other: of the controls near its own, the nearest that
        // leaves the fewest cracks, with or without the other side's ends.
        const auto bowed = [&](std::vector<Outline> base, size_t region, size_t side) {
            Outline& o = base[region];
            if (!o.segs[side].quad) return;
            const P own = o.segs[side].ctrl;
            std::vector<std::pair<int, P>> controls;
            for (int dy = -16; dy <= 16; ++dy)
                for (int dx = -16; dx <= 16; ++dx)
                    controls.push_back({dx * dx + dy * dy, {own.x + dx, own.y + dy}});
            std::stable_sort(controls.begin(), controls.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            for (const auto& [distance2, c] : controls) {
                (void)distance2;
                o.segs[side].ctrl = c;
                consider(base);
                if (best == 0) return;
            }
        };
        for (int withEnds = 0; withEnds < 2 && best > 0; ++withEnds) {
            if (!nextGiven && best > 0) {
                auto t = all;
                if (withEnds) copySide(all[hi], s.here, t[ti], s.there, s.sameWay);
                bowed(t, ti, s.there);
            }
            if (!hereGiven && best > 0) {
                auto t = all;
                if (withEnds) copySide(all[ti], s.there, t[hi], s.here, s.sameWay);
                bowed(t, hi, s.here);
            }
        }
        // Still a crack: both sides bowed in turn, each from the best the other reached.
        for (int round = 0; round < 3 && best > 0 && !bestTry.empty(); ++round) {
            if (!nextGiven) bowed(bestTry, ti, s.there);
            if (!hereGiven && best > 0) bowed(bestTry, hi, s.here);
        }
        // Still a crack: an end of the side moved by a point or two, and the side bowed again,
        // from the best so far and afresh, while that helps.
        for (int round = 0, was = -1; round < 4 && best > 0 && best != was; ++round) {
            was = best;
            for (int region = 0; region < 2 && best > 0; ++region) {
                const size_t r = region == 0 ? ti : hi;
                const size_t side = region == 0 ? s.there : s.here;
                if ((region == 0 && nextGiven) || (region == 1 && hereGiven)) continue;
                // From the best so far, and afresh.
                std::vector<std::vector<Outline>> bases{all};
                if (!bestTry.empty()) bases.insert(bases.begin(), bestTry);
                for (const std::vector<Outline>& from : bases) {
                    const size_t count = from[r].segs.size();
                    for (const size_t k : {side, (side + 1) % count}) {
                        for (int dy = -2; dy <= 2 && best > 0; ++dy) {
                            for (int dx = -2; dx <= 2 && best > 0; ++dx) {
                                auto t = from;
                                const P c = cornerAt(t[r], k);
                                setCorner(t[r], k, {c.x + dx, c.y + dy});
                                consider(t);
                                bowed(t, r, side);
                            }
                        }
                    }
                }
            }
        }
        if (!bestTry.empty()) all = std::move(bestTry);
        const bool closed = best == 0;
        if (!closed) {
            std::fprintf(stderr, "spiralgen: %d and %d leave a crack between them (%d points)\n", n,
                         n + 1, best);
            cracksBetween(all, n, true);
            ok = false;
        }
    }
    return ok;
}

// ---- Between the turns: regions of neighbouring turns meet where their boxes do. ----

// Regions whose boxes meet lie on neighbouring turns when they are at least this far apart in
// number (within one turn such regions are at most eleven apart, across turns at least 48).
constexpr int kTurnApart = 12;

// Where the boxes of two regions of neighbouring turns meet, the two may share a border; every
// point there must then lie in some region, or the pointer falls into a crack between the turns.
// The place is sampled on a half-point grid a quarter point in from its edges, and a quarter point
// either side of an edge along which the boxes only touch.
struct Zone {
    int inner, outer;
    std::vector<double> xs, ys;  // the sample grid
    std::vector<int> near;       // the regions whose boxes reach the place
};

std::vector<double> samplesOf(int lo, int hi) {
    if (lo == hi) return {lo - 0.25, lo + 0.25};
    std::vector<double> v;
    for (double c = lo + 0.25; c < hi; c += 0.5) v.push_back(c);
    return v;
}

std::vector<Zone> turnZones() {
    std::vector<Zone> zones;
    for (int i = 1; i <= kCount; ++i) {
        for (int j = i + kTurnApart; j <= kCount; ++j) {
            const Box& a = boxOf(i);
            const Box& b = boxOf(j);
            const Box meet{std::max(a.left, b.left), std::max(a.bottom, b.bottom),
                           std::min(a.right, b.right), std::min(a.top, b.top)};
            if (meet.left > meet.right || meet.bottom > meet.top) continue;
            Zone z{i, j, samplesOf(meet.left, meet.right), samplesOf(meet.bottom, meet.top), {}};
            for (int n = 1; n <= kCount; ++n) {
                const Box& c = boxOf(n);
                if (c.left <= meet.right + 1 && c.right >= meet.left - 1 &&
                    c.bottom <= meet.top + 1 && c.top >= meet.bottom - 1)
                    z.near.push_back(n);
            }
            zones.push_back(std::move(z));
        }
    }
    return zones;
}

// The points of the zone in no region that lie between points in regions along the zone's row or
// column through them: where a pointer moving straight across falls into a crack.
int uncoveredIn(const Zone& z, const std::vector<Flat>& flat) {
    const size_t w = z.xs.size(), h = z.ys.size();
    std::vector<char> covered(w * h, 0);
    for (size_t r = 0; r < h; ++r) {
        for (size_t c = 0; c < w; ++c) {
            for (const int n : z.near) {
                if (inBox(boxOf(n), z.xs[c], z.ys[r]) &&
                    inside(flat[static_cast<size_t>(n - 1)], z.xs[c], z.ys[r])) {
                    covered[r * w + c] = 1;
                    break;
                }
            }
        }
    }
    const auto any = [&](size_t r0, size_t c0, size_t r1, size_t c1) {
        for (size_t r = r0; r < r1; ++r)
            for (size_t c = c0; c < c1; ++c)
                if (covered[r * w + c]) return true;
        return false;
    };
    int count = 0;
    for (size_t r = 0; r < h; ++r)
        for (size_t c = 0; c < w; ++c)
            count += !covered[r * w + c] && ((any(r, 0, r + 1, c) && any(r, c + 1, r + 1, w)) ||
                                             (any(0, c, r, c + 1) && any(r + 1, c, h, c + 1)));
    return count;
}

// Whether the corners of a four-sided region still make a proper piece of the band.
bool keepsShape(const Outline& o) {
    if (o.segs.size() != 4) return true;
    const std::vector<P> c = cornersOf(o);
    return properPiece({c[0], c[3]}, {c[1], c[2]});
}

// Closes the cracks between the turns where the boxes allow: a corner the regions hold in common
// (a rung's end, and with it every region that holds that point) moves a point or two at a time
// while that leaves fewer points of the zones in a crack and every region keeps its box (refitted
// to it as at the start where the move lost it), its shape, its join and a crack-free side with
// each neighbour. Curved sides that ran straight stay straight. Answers the points left in a
// crack, zone by zone.
std::vector<int> closeTurnCracks(std::vector<Outline>& all, const std::vector<Zone>& zones) {
    std::vector<Flat> flat;
    for (const Outline& o : all) flat.push_back(flatten(o));
    std::vector<int> uncovered;
    for (const Zone& z : zones) uncovered.push_back(uncoveredIn(z, flat));
    const auto straight = [](P a, const Seg& s) {
        const long cross = static_cast<long>(s.to.x - a.x) * (s.ctrl.y - a.y) -
                           static_cast<long>(s.to.y - a.y) * (s.ctrl.x - a.x);
        return cross == 0;
    };
    for (int sweep = 0; sweep < 40; ++sweep) {
        bool improved = false;
        for (size_t zi = 0; zi < zones.size(); ++zi) {
            if (uncovered[zi] == 0) continue;
            // The corners of the regions near the zone, one move each way.
            for (const int n : zones[zi].near) {
                const size_t count = all[static_cast<size_t>(n - 1)].segs.size();
                for (size_t k = 0; k < count && uncovered[zi] > 0; ++k) {
                    const P at = cornerAt(all[static_cast<size_t>(n - 1)], k);
                    // Every region holding that point moves with it.
                    std::vector<std::pair<int, size_t>> holders;
                    bool fixed = false;
                    for (int m = std::max(1, n - 3); m <= std::min(kCount, n + 3); ++m) {
                        const Outline& o = all[static_cast<size_t>(m - 1)];
                        for (size_t c = 0; c < o.segs.size(); ++c) {
                            const P q = cornerAt(o, c);
                            if (q.x == at.x && q.y == at.y) {
                                holders.emplace_back(m, c);
                                fixed = fixed || givenOutline(m) != nullptr;
                            }
                        }
                    }
                    if (fixed) continue;
                    for (const P step :
                         {P{1, 0}, P{-1, 0}, P{0, 1}, P{0, -1}, P{1, 1}, P{1, -1}, P{-1, 1},
                          P{-1, -1}, P{2, 0}, P{-2, 0}, P{0, 2}, P{0, -2}}) {
                        std::vector<Outline> tried = all;
                        std::vector<int> touched;
                        for (const auto& [m, c] : holders) {
                            Outline& o = tried[static_cast<size_t>(m - 1)];
                            const size_t sides = o.segs.size();
                            // The sides into and out of the corner, and whether they ran straight.
                            const size_t into = (c + sides - 1) % sides;
                            const bool intoStraight =
                                o.segs[into].quad && straight(cornerAt(o, into), o.segs[into]);
                            const bool outStraight =
                                o.segs[c].quad && straight(cornerAt(o, c), o.segs[c]);
                            setCorner(o, c, {at.x + step.x, at.y + step.y});
                            if (intoStraight)
                                o.segs[into].ctrl =
                                    straightWholeControl(cornerAt(o, into), o.segs[into].to);
                            if (outStraight)
                                o.segs[c].ctrl = straightWholeControl(cornerAt(o, c), o.segs[c].to);
                            touched.push_back(m);
                        }
                        std::sort(touched.begin(), touched.end());
                        touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
                        bool ok = true;
                        for (const int m : touched) {
                            Outline& o = tried[static_cast<size_t>(m - 1)];
                            if (!keepsBox(o, m)) fitToBox(o, boxOf(m));
                            ok = ok && keepsBox(o, m) && insideArea(o) && keepsShape(o);
                        }
                        for (int m = touched.front() - 1; ok && m <= touched.back() + 1; ++m) {
                            if (m < 1 || m >= kCount) continue;
                            if (m >= 2 && distance(tried[static_cast<size_t>(m)].start,
                                                   tried[static_cast<size_t>(m - 1)].segs[0].to) >
                                              kJoinTolerance)
                                ok = false;
                            ok = ok && cracksBetween(tried, m) <= cracksBetween(all, m);
                        }
                        if (!ok) continue;
                        std::vector<Flat> flatTried = flat;
                        for (const int m : touched)
                            flatTried[static_cast<size_t>(m - 1)] =
                                flatten(tried[static_cast<size_t>(m - 1)]);
                        int delta = 0;
                        std::vector<std::pair<size_t, int>> changed;
                        for (size_t w = 0; w < zones.size(); ++w) {
                            const auto& near = zones[w].near;
                            if (std::none_of(touched.begin(), touched.end(), [&](int m) {
                                    return std::find(near.begin(), near.end(), m) != near.end();
                                }))
                                continue;
                            const int now = uncoveredIn(zones[w], flatTried);
                            delta += now - uncovered[w];
                            changed.emplace_back(w, now);
                        }
                        if (delta >= 0) continue;
                        all = std::move(tried);
                        flat = std::move(flatTried);
                        for (const auto& [w, now] : changed) uncovered[w] = now;
                        improved = true;
                        break;
                    }
                }
            }
        }
        if (!improved) break;
    }
    return uncovered;
}

// Everything the outlines must satisfy; prints each fault and answers whether there was none.
bool check(const std::vector<Outline>& all) {
    bool ok = true;
    for (int n = 1; n <= kCount; ++n) {
        const Outline& o = all[static_cast<size_t>(n - 1)];
        const Box got = boxOfOutline(o);
        const Box& want = boxOf(n);
        if (got.left != want.left || got.bottom != want.bottom || got.right != want.right ||
            got.top != want.top) {
            std::fprintf(stderr, "spiralgen: %d has the box %d %d %d %d, not %d %d %d %d\n", n,
                         got.left, got.bottom, got.right, got.top, want.left, want.bottom,
                         want.right, want.top);
            ok = false;
        }
        const std::string kinds = kSides[static_cast<size_t>(n - 1)];
        std::string have;
        for (const Seg& s : o.segs) have += s.quad ? 'Q' : 'L';
        if (have != kinds) {
            std::fprintf(stderr, "spiralgen: %d has the sides %s, not %s\n", n, have.c_str(),
                         kinds.c_str());
            ok = false;
        }
        const auto outside = [](P p) {
            return p.x < kMinX || p.x > kMaxX || p.y < kMinY || p.y > kMaxY;
        };
        for (const Seg& s : o.segs) {
            if (outside(s.to) || (s.quad && outside(s.ctrl))) {
                std::fprintf(stderr, "spiralgen: %d has a point outside the area\n", n);
                ok = false;
            }
        }
        if (n >= 2 && n < kCount) {
            const double d = distance(all[static_cast<size_t>(n)].start, o.segs[0].to);
            if (d > kJoinTolerance) {
                std::fprintf(stderr,
                             "spiralgen: %d starts %.1f points from the end of %d's outer edge\n",
                             n + 1, d, n);
                ok = false;
            }
        }
    }
    return ok;
}

// ---- Report: how the band came out. ----

void report(const std::vector<Outline>& all) {
    std::vector<Flat> flat;
    for (const Outline& o : all) flat.push_back(flatten(o));
    double minArea = 1e9, maxArea = 0;
    int minAt = 0, maxAt = 0;
    for (int n = 1; n <= kCount; ++n) {
        const double a = areaOf(flat[static_cast<size_t>(n - 1)]);
        std::printf("%3d area %7.0f\n", n, a);
        if (n > 6 && a < minArea) {
            minArea = a;
            minAt = n;
        }
        if (a > maxArea) {
            maxArea = a;
            maxAt = n;
        }
    }
    std::printf("four-sided areas from %.0f (%d) to %.0f (%d)\n", minArea, minAt, maxArea, maxAt);
    // Where the landmarks of the winding lie, seen from the inner end (0 degrees to the right,
    // 90 at the top).
    for (const int n : {1, 9, 20, 36, 52, 66, 83, 110, 134}) {
        double cx = 0, cy = 0;
        const auto& pts = flat[static_cast<size_t>(n - 1)];
        for (const auto& [x, y] : pts) {
            cx += x;
            cy += y;
        }
        cx /= static_cast<double>(pts.size());
        cy /= static_cast<double>(pts.size());
        std::printf("%3d lies at %4.0f degrees, %3.0f points from the inner end\n", n,
                    std::atan2(cy - kCentreY, cx - kCentreX) * 180 / 3.14159265358979,
                    fromCentre(cx, cy));
    }
    int offJoins = 0;
    double worstJoin = 0, worstShared = 0;
    for (int n = 2; n < kCount; ++n) {
        const Outline& o = all[static_cast<size_t>(n - 1)];
        const Outline& next = all[static_cast<size_t>(n)];
        const double d = distance(next.start, o.segs[0].to);
        offJoins += d > 0;
        worstJoin = std::max(worstJoin, d);
        if (n >= 7 && o.segs.size() == 4 && next.segs.size() == 4)
            worstShared = std::max(worstShared, distance(next.segs[2].to, o.segs[1].to));
    }
    std::printf("joins off: %d of 132, worst %.1f; worst inner end of a shared side %.1f\n",
                offJoins, worstJoin, worstShared);
    // Overlaps between every two regions whose boxes meet, on a quarter-point grid.
    const double step = 0.25;
    for (int a = 1; a <= kCount; ++a) {
        for (int b = a + 1; b <= kCount; ++b) {
            const Box& p = boxOf(a);
            const Box& q = boxOf(b);
            const int l = std::max(p.left, q.left), r = std::min(p.right, q.right);
            const int bt = std::max(p.bottom, q.bottom), t = std::min(p.top, q.top);
            if (l >= r || bt >= t) continue;
            int count = 0;
            for (double y = bt + step / 2; y < t; y += step)
                for (double x = l + step / 2; x < r; x += step)
                    count += inside(flat[static_cast<size_t>(a - 1)], x, y) &&
                             inside(flat[static_cast<size_t>(b - 1)], x, y);
            const double area = count * step * step;
            if (area >= 1) std::printf("overlap %d %d %.1f\n", a, b, area);
        }
    }
}

void writeTable(const std::vector<Outline>& all, FILE* out) {
    std::fprintf(
        out,
        "// Generated by tools/spiralgen at build time; do not edit.\n"
        "#include \"signals/MRIndex134OutlineTable.h\"\n\n"
        "const std::array<MRIndex134OutlineRecord, kMRIndex134Count> kMRIndex134Outlines = {{\n");
    for (int n = 1; n <= kCount; ++n) {
        const Outline& o = all[static_cast<size_t>(n - 1)];
        std::fprintf(out, "    {{%d, %d}, %zu, {{", o.start.x, o.start.y, o.segs.size());
        for (size_t i = 0; i < o.segs.size(); ++i) {
            const Seg& s = o.segs[i];
            std::fprintf(out, "%s{%s, {%d, %d}, {%d, %d}}", i ? ", " : "",
                         s.quad ? "true" : "false", s.to.x, s.to.y, s.quad ? s.ctrl.x : 0,
                         s.quad ? s.ctrl.y : 0);
        }
        std::fprintf(out, "}}},  // %d\n", n);
    }
    std::fprintf(out, "}};\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output.cpp> | --report\n", argv[0]);
        return 2;
    }
    const std::vector<Rung> rungs = layRungs();
    std::vector<Outline> all;
    for (int n = 1; n <= kCount; ++n) all.push_back(buildRegion(n, rungs));
    shareRungCurves(all);
    // The one place where two neighbours overlap broadly, as in the picture the band follows.
    bowRungForward(all, 39, 7);
    leaveOpen(all, 121);
    leaveOpen(all, 126);
    const bool closed = closeCracks(all);
    const std::vector<Zone> zones = turnZones();
    const std::vector<int> open = closeTurnCracks(all, zones);
    const bool ok = check(all) && closed;
    if (std::string(argv[1]) == "--report") {
        report(all);
        for (size_t z = 0; z < zones.size(); ++z)
            if (open[z] > 0)
                std::printf("between %d and %d: %d of %zu points in a crack\n", zones[z].inner,
                            zones[z].outer, open[z], zones[z].xs.size() * zones[z].ys.size());
        return ok ? 0 : 1;
    }
    if (!ok) return 1;
    const std::string path = argv[1];
    const std::string tmp = path + ".tmp";
    FILE* out = std::fopen(tmp.c_str(), "w");
    if (out == nullptr) {
        std::fprintf(stderr, "spiralgen: cannot write %s\n", tmp.c_str());
        return 1;
    }
    writeTable(all, out);
    if (std::fclose(out) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "spiralgen: cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}
