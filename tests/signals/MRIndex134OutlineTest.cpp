// The 134-frequency spiral's outline table as the build lays it out: every region keeps the
// bounding box, the kinds of sides and the join to its neighbour that the spiral picture has;
// neighbours meet without a crack; the five regions drawn out in full are exactly those; numbers
// outside 1 to 134 have no outline; the resting picture shows overlaps as the hit test has them.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainterPath>
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "signals/MRIndex134Outline.h"

namespace {

struct Box {
    int left, bottom, right, top;
};

// The bounding box of each region, numbers 1 to 134, as the spiral picture has them: left,
// bottom, right, top (y upward), tight around the outline, curves included, widened to whole
// points. Written out here rather than taken from the generator's input, so that a fault in
// either shows.
constexpr std::array<Box, 134> kBoxes = {
    {{210, 289, 312, 320}, {210, 298, 312, 333}, {215, 307, 312, 346}, {220, 313, 312, 366},
     {230, 318, 313, 380}, {244, 318, 312, 392}, {255, 317, 320, 405}, {274, 324, 332, 412},
     {298, 324, 340, 417}, {320, 326, 347, 418}, {341, 330, 358, 418}, {353, 335, 383, 417},
     {365, 335, 394, 411}, {375, 331, 409, 406}, {384, 327, 423, 399}, {390, 320, 438, 390},
     {398, 312, 452, 380}, {406, 306, 464, 367}, {412, 296, 473, 353}, {418, 286, 483, 338},
     {422, 276, 488, 314}, {426, 264, 490, 296}, {424, 255, 488, 273}, {420, 231, 487, 256},
     {413, 214, 483, 248}, {408, 200, 475, 238}, {400, 184, 469, 228}, {390, 163, 460, 219},
     {381, 148, 445, 209}, {372, 135, 429, 204}, {362, 126, 413, 201}, {350, 120, 398, 198},
     {340, 114, 377, 193}, {329, 109, 360, 190}, {318, 108, 339, 188}, {302, 108, 322, 185},
     {287, 108, 309, 185}, {270, 108, 298, 185}, {254, 114, 287, 188}, {237, 120, 278, 195},
     {223, 128, 269, 202}, {210, 135, 257, 209}, {196, 150, 250, 216}, {182, 164, 240, 225},
     {175, 181, 234, 235}, {168, 195, 228, 245}, {160, 207, 222, 257}, {152, 227, 218, 267},
     {147, 250, 215, 281}, {144, 278, 211, 298}, {144, 293, 210, 319}, {146, 305, 210, 337},
     {148, 322, 213, 357}, {153, 332, 218, 375}, {160, 344, 223, 388}, {169, 352, 226, 403},
     {176, 360, 232, 415}, {185, 368, 240, 427}, {194, 376, 247, 437}, {206, 382, 256, 445},
     {218, 390, 263, 455}, {231, 397, 274, 463}, {244, 402, 286, 469}, {257, 408, 296, 470},
     {272, 411, 308, 473}, {289, 414, 321, 477}, {308, 416, 336, 478}, {328, 418, 349, 478},
     {345, 418, 362, 478}, {358, 416, 377, 478}, {373, 411, 394, 479}, {386, 406, 411, 473},
     {393, 402, 428, 467}, {405, 393, 443, 460}, {416, 387, 455, 451}, {428, 379, 471, 442},
     {439, 367, 484, 433}, {448, 358, 495, 421}, {457, 348, 507, 409}, {465, 336, 517, 393},
     {473, 322, 528, 380}, {478, 312, 538, 365}, {482, 300, 550, 350}, {484, 290, 559, 330},
     {486, 276, 563, 298}, {486, 252, 565, 279}, {486, 232, 565, 266}, {485, 203, 563, 253},
     {480, 188, 558, 241}, {475, 173, 551, 228}, {469, 156, 545, 215}, {462, 140, 538, 200},
     {453, 126, 531, 190}, {449, 112, 522, 180}, {442, 98, 511, 170},  {435, 85, 500, 163},
     {426, 75, 487, 157},  {416, 65, 473, 147},  {409, 55, 463, 142},  {399, 48, 451, 136},
     {389, 41, 437, 130},  {379, 36, 425, 124},  {367, 33, 415, 120},  {355, 29, 399, 116},
     {345, 24, 386, 112},  {330, 20, 375, 110},  {318, 16, 362, 107},  {309, 12, 349, 105},
     {299, 8, 333, 105},   {291, 4, 316, 107},   {281, 3, 304, 107},   {271, 3, 292, 109},
     {260, 3, 281, 111},   {249, 3, 271, 115},   {241, 5, 258, 117},   {231, 5, 250, 123},
     {221, 7, 239, 127},   {206, 9, 229, 133},   {196, 11, 219, 140},  {181, 13, 210, 146},
     {166, 15, 204, 154},  {151, 21, 196, 157},  {136, 27, 194, 162},  {120, 31, 188, 168},
     {109, 36, 182, 174},  {100, 43, 177, 181},  {87, 48, 174, 189},   {73, 53, 169, 197},
     {62, 60, 164, 205},   {48, 69, 159, 215},   {36, 80, 156, 217},   {21, 91, 150, 225},
     {8, 102, 150, 232},   {0, 115, 148, 238}}};

struct SideKinds {
    const char* kinds;
    std::vector<std::pair<int, int>> ranges;
};

// The kinds of sides after the move (L straight, Q curve), by number ranges.
const std::vector<SideKinds>& sideKinds() {
    static const std::vector<SideKinds> table = {
        {"LQLQ",
         {{9, 11},
          {13, 14},
          {23, 23},
          {25, 29},
          {37, 39},
          {44, 44},
          {46, 47},
          {55, 56},
          {66, 83},
          {87, 134}}},
        {"LLLL", {{7, 7}, {16, 19}, {33, 34}, {40, 40}, {42, 42}, {49, 51}, {58, 62}, {85, 85}}},
        {"LQLL",
         {{8, 8},
          {20, 20},
          {22, 22},
          {24, 24},
          {31, 31},
          {35, 36},
          {41, 41},
          {43, 43},
          {45, 45},
          {48, 48},
          {52, 52},
          {54, 54},
          {63, 65},
          {86, 86}}},
        {"LLLQ", {{15, 15}, {21, 21}, {30, 30}, {32, 32}, {53, 53}, {57, 57}, {84, 84}}},
        {"LQQ", {{1, 1}, {4, 5}}},
        {"QQQ", {{2, 3}, {6, 6}}},
        {"QQQQ", {{12, 12}}},
    };
    return table;
}

std::string expectedKinds(int n) {
    for (const SideKinds& k : sideKinds())
        for (const auto& [from, to] : k.ranges)
            if (n >= from && n <= to) return k.kinds;
    return {};
}

// The sides of an outline as built: "L" or "Q" each, and whether closing added a straight side
// back to the start (quadratic curves are kept as cubic ones whose controls lie at two thirds).
// A closing side shows as one straight side to the start more than the region's kinds of sides.
struct Sides {
    QPointF start;
    std::string kinds;
    std::vector<QPointF> ends;
    std::vector<QPointF> controls;  // the quadratic control of each curve; unused for lines
    bool closedByExtraSide = false;
};

Sides sidesOf(const QPainterPath& path, const std::string& expected) {
    Sides s;
    if (path.elementCount() == 0) return s;
    EXPECT_TRUE(path.elementAt(0).isMoveTo());
    s.start = path.elementAt(0);
    QPointF at = s.start;
    for (int i = 1; i < path.elementCount();) {
        const QPainterPath::Element e = path.elementAt(i);
        EXPECT_FALSE(e.isMoveTo()) << "a second subpath";
        if (e.isLineTo()) {
            s.kinds += 'L';
            s.ends.push_back(e);
            s.controls.emplace_back();
            at = e;
            ++i;
        } else {
            const QPointF c1 = e;
            const QPointF end = path.elementAt(i + 2);
            s.kinds += 'Q';
            s.ends.push_back(end);
            // c1 = at + 2/3 (q - at)
            s.controls.push_back(at + (c1 - at) * 1.5);
            at = end;
            i += 3;
        }
    }
    if (s.kinds == expected + "L" && s.ends.back() == s.start) {
        s.closedByExtraSide = true;
        s.kinds.pop_back();
        s.ends.pop_back();
        s.controls.pop_back();
    }
    return s;
}

Sides sidesOf(int n) {
    return sidesOf(MRIndex134Outline(n), expectedKinds(n));
}

// Curves are kept as cubic ones, so an extreme on a whole point may come out a hair beyond.
Box boxOf(const QPainterPath& path) {
    const QRectF r = path.boundingRect();  // curves included, control points not
    return {static_cast<int>(std::floor(r.left() + 1e-6)),
            static_cast<int>(std::floor(r.top() + 1e-6)),
            static_cast<int>(std::ceil(r.right() - 1e-6)),
            static_cast<int>(std::ceil(r.bottom() - 1e-6))};
}

TEST(Index134Outline, EveryRegionKeepsItsBoxAndKindsOfSides) {
    for (int n = 1; n <= 134; ++n) {
        SCOPED_TRACE("region " + std::to_string(n));
        const QPainterPath path = MRIndex134Outline(n);
        EXPECT_EQ(path.fillRule(), Qt::WindingFill);
        const Box got = boxOf(path);
        const Box& want = kBoxes[static_cast<size_t>(n - 1)];
        EXPECT_EQ(got.left, want.left);
        EXPECT_EQ(got.bottom, want.bottom);
        EXPECT_EQ(got.right, want.right);
        EXPECT_EQ(got.top, want.top);
        const Sides s = sidesOf(n);
        EXPECT_EQ(s.kinds, expectedKinds(n));
        // Only three outer regions stop their last side short of the start, by 2 or 3 points.
        EXPECT_EQ(s.closedByExtraSide, n == 71 || n == 121 || n == 126);
        if (s.closedByExtraSide) {
            const QPointF gap = s.ends.back() - s.start;
            EXPECT_LE(std::hypot(gap.x(), gap.y()), 3.0);
        }
        // Whole points only, control points included, inside the spiral's area.
        std::vector<QPointF> points{s.start};
        for (size_t i = 0; i < s.ends.size(); ++i) {
            points.push_back(s.ends[i]);
            if (s.kinds[i] == 'Q') points.push_back(s.controls[i]);
        }
        for (const QPointF& p : points) {
            EXPECT_NEAR(p.x(), std::round(p.x()), 1e-6);
            EXPECT_NEAR(p.y(), std::round(p.y()), 1e-6);
            EXPECT_GE(p.x(), 0);
            EXPECT_LE(p.x(), kMRIndex134DesignWidth);
            EXPECT_GE(p.y(), 3);
            EXPECT_LE(p.y(), kMRIndex134DesignHeight);
        }
    }
}

// The two sides along which regions n and n + 1 meet: n's side from its outer edge inward (for
// the first wedge, its last side) and n + 1's side back to its start (the second wedge's last
// side runs the same way as the first's).
struct SideAt {
    QPointF from;
    QPointF to;
    std::optional<QPointF> control;

    QPointF at(double t) const {
        if (!control) return from + (to - from) * t;
        return from * (1 - t) * (1 - t) + *control * 2 * t * (1 - t) + to * t * t;
    }
    QPointF slope(double t) const {
        if (!control) return to - from;
        return (*control - from) * 2 * (1 - t) + (to - *control) * 2 * t;
    }
};
SideAt sideOf(int n, size_t i) {
    const Sides s = sidesOf(n);
    const QPointF from = i == 0 ? s.start : s.ends[i - 1];
    SideAt side{from, s.ends[i], std::nullopt};
    if (s.kinds[i] == 'Q') side.control = s.controls[i];
    return side;
}

bool inBox(const Box& b, QPointF p) {
    return p.x() >= b.left && p.x() <= b.right && p.y() >= b.bottom && p.y() <= b.top;
}

// The regions drawn out in full, whose points nothing may move.
bool drawnOutInFull(int n) {
    return n == 1 || n == 7 || n == 12 || n == 71 || n == 134;
}

// Where the pointer crossing a side is followed, as offsets from the side in points: in sixteenths
// of a point up to one point either side, then in quarters to eight points, wider than any gap
// the boxes would allow between neighbours. The side itself, on both outlines, is left out.
const std::vector<double>& crossingOffsets() {
    static const std::vector<double> offsets = [] {
        std::vector<double> v;
        for (int k = 1; k <= 16; ++k) v.push_back(k / 16.0);
        for (double d = 1.25; d <= 8; d += 0.25) v.push_back(d);
        std::vector<double> both(v.rbegin(), v.rend());
        for (double& d : both) d = -d;
        both.insert(both.end(), v.begin(), v.end());
        return both;
    }();
    return offsets;
}

// Crossing from a region into the next, the pointer goes straight from one into the other. The
// shared sides are sampled along their whole length, ends included; at each sample the pointer
// walks across, from one point on one side to one point on the other and beyond, and once it has
// been in one of the two it may leave them only for good (past the band's edge or into a third
// region), never to come back into the other after a stretch in neither. The only place let off
// is one the boxes leave open: outside one region's box, or within a point of its edge, next to a
// region drawn out in full (a curve cannot follow a given side that leaves its box and comes back),
// and within a point of the inner end, where the boxes put the wedges' tips up to a point apart.
TEST(Index134Outline, NeighboursMeetWithoutACrack) {
    for (int n = 1; n < 134; ++n) {
        SCOPED_TRACE("regions " + std::to_string(n) + " and " + std::to_string(n + 1));
        const QPainterPath here = MRIndex134Outline(n);
        const QPainterPath next = MRIndex134Outline(n + 1);
        const Box& a = kBoxes[static_cast<size_t>(n - 1)];
        const Box& b = kBoxes[static_cast<size_t>(n)];
        const auto inner = [](const Box& x) {
            return Box{x.left + 1, x.bottom + 1, x.right - 1, x.top - 1};
        };
        const auto leftOpen = [&](QPointF q) {
            return (drawnOutInFull(n) && !inBox(inner(b), q)) ||
                   (drawnOutInFull(n + 1) && !inBox(inner(a), q)) ||
                   (n < 7 && inBox({311, 317, 314, 321}, q));
        };
        const size_t nextLast = sidesOf(n + 1).ends.size() - 1;
        const SideAt sides[] = {sideOf(n, n == 1 ? 2 : 1), sideOf(n + 1, n == 1 ? 2 : nextLast)};
        int cracks = 0;
        QPointF first;
        for (const SideAt& side : sides) {
            for (int k = 0; k <= 40; ++k) {
                // The ends are taken a hair inside, off the corners, where the walk would run
                // along another side of the outline rather than across.
                const double t = std::clamp(k / 40.0, 0.002, 0.998);
                const QPointF p = side.at(t);
                const QPointF d = side.slope(t);
                if (std::hypot(d.x(), d.y()) == 0) continue;
                const QPointF normal = QPointF(-d.y(), d.x()) / std::hypot(d.x(), d.y());
                int last = 0;  // the region the walk was in last: 1 this one, 2 the next, 3 both
                std::optional<QPointF> out;
                for (const double offset : crossingOffsets()) {
                    const QPointF q = p + normal * offset;
                    const int in = (here.contains(q) ? 1 : 0) | (next.contains(q) ? 2 : 0);
                    if (in != 0) {
                        if (out && (in | last) == 3 && cracks++ == 0) first = *out;
                        last = in;
                        out.reset();
                    } else if (last != 0 && !out && !leftOpen(q)) {
                        out = q;
                    }
                }
            }
        }
        EXPECT_EQ(cracks, 0) << "the first at " << first.x() << "," << first.y();
    }
}

// Regions whose boxes meet lie on neighbouring turns of the band when they are at least this far
// apart in number: within a turn such regions are at most eleven apart, across the turns at least
// 48.
constexpr int kTurnApart = 12;

std::optional<Box> meetingOf(const Box& a, const Box& b) {
    const Box m{std::max(a.left, b.left), std::max(a.bottom, b.bottom), std::min(a.right, b.right),
                std::min(a.top, b.top)};
    if (m.left > m.right || m.bottom > m.top) return std::nullopt;
    return m;
}

std::vector<double> samplesOf(int lo, int hi) {
    if (lo == hi) return {lo - 0.25, lo + 0.25};
    std::vector<double> v;
    for (double c = lo + 0.25; c < hi; c += 0.5) v.push_back(c);
    return v;
}

// Where the boxes of two regions of neighbouring turns meet, the two may share a border, so a
// pointer crossing from one turn into the other there finds no crack: no point of the place lies
// in no region between points in regions along its row or column. The place is sampled on a
// half-point grid a quarter point in from its edges, and a quarter point either side of an edge
// along which the boxes only touch. Left open: where a region drawn out in full fixes one side
// (12 and 71, and 70 and 13 beside them), where the first wedges meet the turn around them, and a
// few points beside 16.
TEST(Index134Outline, NeighbouringTurnsMeetWhereTheirBoxesDo) {
    const std::vector<std::pair<int, int>> leftOpen = {
        {2, 52}, {2, 53},  {2, 54},  {3, 54},  {3, 55},  {4, 55}, {4, 56},
        {4, 57}, {12, 70}, {12, 71}, {13, 71}, {16, 75}, {16, 76}};
    std::vector<QPainterPath> all;
    for (int n = 1; n <= 134; ++n) all.push_back(MRIndex134Outline(n));
    std::vector<std::pair<int, int>> meeting, open;
    for (int i = 1; i <= 134; ++i) {
        for (int j = i + kTurnApart; j <= 134; ++j) {
            const auto m =
                meetingOf(kBoxes[static_cast<size_t>(i - 1)], kBoxes[static_cast<size_t>(j - 1)]);
            if (!m) continue;
            meeting.emplace_back(i, j);
            const std::vector<double> xs = samplesOf(m->left, m->right);
            const std::vector<double> ys = samplesOf(m->bottom, m->top);
            const auto covered = [&](size_t c, size_t r) {
                const QPointF q(xs[c], ys[r]);
                return std::any_of(all.begin(), all.end(),
                                   [&](const QPainterPath& p) { return p.contains(q); });
            };
            const auto anyIn = [&](size_t c0, size_t c1, size_t r0, size_t r1) {
                for (size_t r = r0; r < r1; ++r)
                    for (size_t c = c0; c < c1; ++c)
                        if (covered(c, r)) return true;
                return false;
            };
            int cracks = 0;
            QPointF first;
            for (size_t r = 0; r < ys.size(); ++r) {
                for (size_t c = 0; c < xs.size(); ++c) {
                    if (covered(c, r)) continue;
                    const bool acrossRow =
                        anyIn(0, c, r, r + 1) && anyIn(c + 1, xs.size(), r, r + 1);
                    const bool acrossColumn =
                        anyIn(c, c + 1, 0, r) && anyIn(c, c + 1, r + 1, ys.size());
                    if ((acrossRow || acrossColumn) && cracks++ == 0) first = QPointF(xs[c], ys[r]);
                }
            }
            if (cracks > 0) open.emplace_back(i, j);
            const bool expectedOpen =
                std::find(leftOpen.begin(), leftOpen.end(), std::pair{i, j}) != leftOpen.end();
            if (!expectedOpen) {
                EXPECT_EQ(cracks, 0) << "between " << i << " and " << j << ", the first at "
                                     << first.x() << "," << first.y();
            }
        }
    }
    // What is left open is open still: a pair closed later belongs off the list.
    EXPECT_EQ(open, leftOpen);
    // Among them the overlaps of the first turn with the next that the picture is known for.
    for (const auto& pair : {std::pair{17, 77}, std::pair{29, 97}, std::pair{31, 100}})
        EXPECT_NE(std::find(meeting.begin(), meeting.end(), pair), meeting.end())
            << pair.first << " and " << pair.second;
}

// Where the spiral shows a gap between its turns at the bottom and the lower left, the regions
// facing each other across it have boxes that stand apart: the gap is the picture's own, and no
// region may close it without leaving its box. Each pair with the points between their boxes,
// across the one direction in which they are apart (they overlap in the other).
TEST(Index134Outline, TheBoxesKeepTheTurnsApartAtTheBottomAndLowerLeft) {
    struct Apart {
        int inner, outer, points;
    };
    const Apart table[] = {
        {34, 107, 2}, {34, 108, 4}, {34, 109, 4}, {35, 107, 1}, {35, 108, 3}, {35, 109, 3},
        {36, 107, 1}, {36, 108, 3}, {36, 109, 3}, {36, 110, 1}, {36, 111, 1}, {37, 108, 3},
        {37, 109, 3}, {37, 110, 1}, {37, 111, 1}, {38, 110, 1}, {38, 111, 1}, {39, 113, 3},
        {40, 115, 3}, {41, 117, 1}, {42, 118, 2}, {43, 120, 4}, {43, 123, 2}, {44, 123, 2},
        {45, 127, 1}, {46, 129, 4}, {47, 129, 2}, {47, 130, 1}, {48, 133, 2}, {48, 134, 4},
    };
    for (const Apart& a : table) {
        const Box& i = kBoxes[static_cast<size_t>(a.inner - 1)];
        const Box& o = kBoxes[static_cast<size_t>(a.outer - 1)];
        const int dx = std::max({0, o.left - i.right, i.left - o.right});
        const int dy = std::max({0, o.bottom - i.top, i.bottom - o.top});
        EXPECT_EQ(std::max(dx, dy), a.points) << a.inner << " and " << a.outer;
        EXPECT_EQ(std::min(dx, dy), 0) << a.inner << " and " << a.outer;
        EXPECT_FALSE(meetingOf(i, o)) << a.inner << " and " << a.outer;
    }
}

TEST(Index134Outline, EachRegionStartsWhereThePreviousOnesOuterEdgeEnds) {
    EXPECT_EQ(sidesOf(1).start, QPointF(210, 310));
    EXPECT_EQ(sidesOf(2).start, QPointF(210, 310));
    for (int n = 2; n < 134; ++n) {
        const QPointF outerEnd = sidesOf(n).ends.front();
        const QPointF next = sidesOf(n + 1).start;
        EXPECT_LE(std::hypot(next.x() - outerEnd.x(), next.y() - outerEnd.y()), 5.0)
            << n + 1 << " starts at " << next.x() << "," << next.y() << ", " << n
            << "'s outer edge ends at " << outerEnd.x() << "," << outerEnd.y();
    }
}

TEST(Index134Outline, TheFiveRegionsDrawnOutInFull) {
    struct Given {
        int n;
        QPainterPath path;
    };
    std::vector<Given> given;
    QPainterPath one(QPointF(210, 310));
    one.lineTo(210, 290);
    one.quadTo(300, 284, 312, 320);
    one.quadTo(275, 284, 210, 310);
    given.push_back({1, one});
    QPainterPath seven(QPointF(255, 393));
    seven.lineTo(274, 405);
    seven.lineTo(320, 327);
    seven.lineTo(312, 317);
    seven.lineTo(255, 393);
    given.push_back({7, seven});
    QPainterPath twelve(QPointF(358, 417));
    twelve.quadTo(368, 417, 383, 411);
    twelve.quadTo(361, 345, 365, 335);
    twelve.quadTo(361, 337, 355, 335);
    twelve.quadTo(351, 345, 358, 417);
    given.push_back({12, twelve});
    QPainterPath seventyOne(QPointF(375, 476));
    seventyOne.lineTo(392, 475);
    seventyOne.quadTo(398, 458, 386, 411);
    seventyOne.lineTo(373, 414);
    seventyOne.quadTo(378, 458, 375, 479);
    given.push_back({71, seventyOne});
    QPainterPath last(QPointF(8, 115));
    last.lineTo(0, 128);
    last.quadTo(3, 150, 143, 238);
    last.lineTo(148, 232);
    last.quadTo(22, 140, 8, 115);
    given.push_back({134, last});
    for (Given& g : given) {
        g.path.closeSubpath();
        const QPainterPath built = MRIndex134Outline(g.n);
        ASSERT_EQ(built.elementCount(), g.path.elementCount()) << g.n;
        for (int i = 0; i < built.elementCount(); ++i) {
            const QPainterPath::Element a = built.elementAt(i);
            const QPainterPath::Element b = g.path.elementAt(i);
            EXPECT_EQ(a.type, b.type) << g.n << " element " << i;
            EXPECT_DOUBLE_EQ(a.x, b.x) << g.n << " element " << i;
            EXPECT_DOUBLE_EQ(a.y, b.y) << g.n << " element " << i;
        }
    }
    // Region 71's last curve ends three points above its start; closing adds the short side.
    EXPECT_TRUE(sidesOf(71).closedByExtraSide);
    const QPainterPath::Element closing =
        MRIndex134Outline(71).elementAt(MRIndex134Outline(71).elementCount() - 1);
    EXPECT_TRUE(closing.isLineTo());
    EXPECT_EQ(QPointF(closing), QPointF(375, 476));
}

TEST(Index134Outline, OtherNumbersHaveAnEmptyOutline) {
    for (int n : {0, -1, -134, 135, 1000}) {
        const QPainterPath path = MRIndex134Outline(n);
        EXPECT_TRUE(path.isEmpty()) << n;
        EXPECT_FALSE(path.contains(QPointF(312, 319))) << n;
        EXPECT_TRUE(MRIndex134HighlightArea(n).isEmpty()) << n;
    }
}

TEST(Index134Outline, TheHighlightAreaHoldsTheRegionWithItsMargin) {
    for (int n = 1; n <= 134; ++n) {
        const Box& b = kBoxes[static_cast<size_t>(n - 1)];
        const int m = kMRIndex134HighlightMargin;
        EXPECT_EQ(
            MRIndex134HighlightArea(n),
            QRect(b.left - m, b.bottom - m, b.right - b.left + 2 * m, b.top - b.bottom + 2 * m))
            << n;
    }
}

// A point whose neighbourhood (radius points all round, clear of the drawn outlines) lies inside
// exactly the given regions and no other, in design space.
std::optional<QPointF> deepInsideOnly(const std::vector<int>& regions, double radius) {
    std::vector<QPainterPath> all;
    for (int n = 1; n <= 134; ++n) all.push_back(MRIndex134Outline(n));
    QRectF area = all[static_cast<size_t>(regions.front() - 1)].boundingRect();
    for (int n : regions) area = area.intersected(all[static_cast<size_t>(n - 1)].boundingRect());
    const auto onlyThose = [&](QPointF q) {
        for (int n = 1; n <= 134; ++n) {
            const bool wanted = std::find(regions.begin(), regions.end(), n) != regions.end();
            if (all[static_cast<size_t>(n - 1)].contains(q) != wanted) return false;
        }
        return true;
    };
    for (qreal y = area.top(); y <= area.bottom(); y += 0.25)
        for (qreal x = area.left(); x <= area.right(); x += 0.25) {
            bool deep = true;
            for (int k = 0; k < 9 && deep; ++k) {
                const double angle = k * 3.14159265358979 / 4;
                const double r = k == 8 ? 0 : radius;
                deep = onlyThose({x + r * std::cos(angle), y + r * std::sin(angle)});
            }
            if (deep) return QPointF(x, y);
        }
    return std::nullopt;
}

// The resting spiral shows each overlap in the colour of the region the pointer gets there, the
// lower number, as the hit test has it.
TEST(Index134Outline, TheRestingPictureShowsOverlapsAsTheLowerNumber) {
    const QImage picture(QStringLiteral(":/images/index134.png"));
    ASSERT_FALSE(picture.isNull());
    const int m = kMRIndex134PictureMargin;
    const double scale = picture.width() / double(kMRIndex134DesignWidth + 2 * m);
    const auto colourAt = [&](QPointF design) {
        return picture.pixelColor(
            static_cast<int>((design.x() + m) * scale),
            static_cast<int>((kMRIndex134DesignHeight + m - design.y()) * scale));
    };
    const auto near = [](const QColor& a, const QColor& b) {
        return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
               std::abs(a.blue() - b.blue()) <= 2;
    };
    // Regions of the first turn over the neighbours of the second turn they overlap.
    for (const auto& [low, high] : {std::pair{17, 77}, std::pair{29, 97}, std::pair{31, 100}}) {
        SCOPED_TRACE(std::to_string(low) + " over " + std::to_string(high));
        // The overlaps are narrow; a region's own colour is taken well inside it.
        const auto both = deepInsideOnly({low, high}, 1.0);
        const auto lowOnly = deepInsideOnly({low}, 2.0);
        const auto highOnly = deepInsideOnly({high}, 2.0);
        ASSERT_TRUE(both && lowOnly && highOnly);
        ASSERT_FALSE(near(colourAt(*lowOnly), colourAt(*highOnly)));
        EXPECT_TRUE(near(colourAt(*both), colourAt(*lowOnly)))
            << qPrintable(colourAt(*both).name()) << " where "
            << qPrintable(colourAt(*lowOnly).name()) << " was expected";
    }
}

}  // namespace
