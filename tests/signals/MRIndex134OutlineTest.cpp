// The 134-frequency spiral's outline table as the build lays it out: every region keeps the
// bounding box, the kinds of sides and the join to its neighbour that the spiral picture has;
// the five regions drawn out in full are exactly those; numbers outside 1 to 134 have no outline.
#include <gtest/gtest.h>

#include <QPainterPath>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "signals/MRIndex134Boxes.h"
#include "signals/MRIndex134Outline.h"

namespace {

using Box = MRIndex134Box;
constexpr const std::array<Box, 134>& kBoxes = kMRIndex134Boxes;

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

}  // namespace
