#pragma once
// Per ear, which of the nine bands the user has selected, the dBr level stored for each band and
// the band selected last. The single source of the levels the main slider edits, the nine-band
// view shows and a signal-generation session plays. Nothing is persisted.
//
// Selections only grow: recordSliderMovement sets flags, resetCurrentData clears everything.
// Band numbers are 1 to 9; other numbers read as level 0 / not selected and record nothing.
//
// One shared instance (sharedInstance); tests may make their own. Thread: main thread only.
#include <array>

#include "signals/MRSelectedIndexToPlay.h"

class MRSGSelectedIndexInfo {
public:
    static constexpr int kDefaultDbr = 40;
    static constexpr int kBandCount = 9;

    MRSGSelectedIndexInfo();

    static MRSGSelectedIndexInfo& sharedInstance();

    void resetCurrentData();
    bool isAnyIndexSet() const;
    bool isIndexSelected(bool isLeft, int indexNumber) const;
    int getIndexDbr(bool isLeft, int indexNumber) const;
    void recordSliderMovement(int index, int dBr, bool isLeft);
    int getLastSelectedIndex(bool isLeft) const;
    // Stores any value, unchecked.
    void setLastSelectedIndex(bool isLeft, int indexNumber);
    // The loudest selected band; the left ear wins a tie between ears, the lowest band a tie
    // within an ear; right ear, 0 dBr, band 0 when nothing is selected.
    MRSelectedIndexToPlay getValuesForSignalGen() const;

    int lastSelectedLeft() const { return lastSelectedLeft_; }
    int lastSelectedRight() const { return lastSelectedRight_; }

private:
    struct Ear {
        std::array<int, kBandCount> dBr{};
        std::array<bool, kBandCount> selected{};
    };
    const Ear& ear(bool isLeft) const { return isLeft ? left_ : right_; }
    Ear& ear(bool isLeft) { return isLeft ? left_ : right_; }

    Ear left_;
    Ear right_;
    int lastSelectedLeft_ = 0;
    int lastSelectedRight_ = 0;
};
