#pragma once
// The points of the 134-frequency spiral's region outlines, as tools/spiralgen lays them out
// at build time (the table itself is generated source). Coordinates are whole points in the
// picture's own space: origin at its bottom-left corner, y growing upward. Plain data, any
// thread.

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr int kMRIndex134Count = 134;

struct MRIndex134OutlinePoint {
    std::int16_t x;
    std::int16_t y;
};

// One side: a straight line, or a quadratic curve with one control point, to `to`.
struct MRIndex134OutlineSide {
    bool curve;
    MRIndex134OutlinePoint to;
    MRIndex134OutlinePoint control;  // curves only
};

// One region: a move to `start`, then `sideCount` (3 or 4) sides, then a close.
struct MRIndex134OutlineRecord {
    MRIndex134OutlinePoint start;
    std::size_t sideCount;
    std::array<MRIndex134OutlineSide, 4> sides;
};

// Region n (1 to 134) at index n - 1.
extern const std::array<MRIndex134OutlineRecord, kMRIndex134Count> kMRIndex134Outlines;
