/*
 * Keeps both ears' nine levels and selection flags in fixed arrays indexed by band minus one.
 * isBand guards every access by band number, so the arrays are only indexed from 0 to 8.
 */
#include "signals/MRSGSelectedIndexInfo.h"

namespace {
bool isBand(int n) {
    return n >= 1 && n <= MRSGSelectedIndexInfo::kBandCount;
}
}  // namespace

MRSGSelectedIndexInfo::MRSGSelectedIndexInfo() {
    resetCurrentData();
}

MRSGSelectedIndexInfo& MRSGSelectedIndexInfo::sharedInstance() {
    static MRSGSelectedIndexInfo instance;
    return instance;
}

void MRSGSelectedIndexInfo::resetCurrentData() {
    for (Ear* e : {&left_, &right_}) {
        // Every level goes back to 40 and every flag off; a last selected value of 0 reads as no
        // band.
        e->dBr.fill(kDefaultDbr);
        e->selected.fill(false);
    }
    lastSelectedLeft_ = 0;
    lastSelectedRight_ = 0;
}

bool MRSGSelectedIndexInfo::isAnyIndexSet() const {
    for (int n = 1; n <= kBandCount; ++n) {
        if (isIndexSelected(true, n) || isIndexSelected(false, n)) return true;
    }
    return false;
}

bool MRSGSelectedIndexInfo::isIndexSelected(bool isLeft, int indexNumber) const {
    return isBand(indexNumber) && ear(isLeft).selected[indexNumber - 1];
}

int MRSGSelectedIndexInfo::getIndexDbr(bool isLeft, int indexNumber) const {
    return isBand(indexNumber) ? ear(isLeft).dBr[indexNumber - 1] : 0;
}

void MRSGSelectedIndexInfo::recordSliderMovement(int index, int dBr, bool isLeft) {
    if (!isBand(index)) return;
    Ear& e = ear(isLeft);
    e.dBr[index - 1] = dBr;
    e.selected[index - 1] = true;
    setLastSelectedIndex(isLeft, index);
}

int MRSGSelectedIndexInfo::getLastSelectedIndex(bool isLeft) const {
    return isLeft ? lastSelectedLeft_ : lastSelectedRight_;
}

void MRSGSelectedIndexInfo::setLastSelectedIndex(bool isLeft, int indexNumber) {
    (isLeft ? lastSelectedLeft_ : lastSelectedRight_) = indexNumber;
}

MRSelectedIndexToPlay MRSGSelectedIndexInfo::getValuesForSignalGen() const {
    struct Loudest {
        int band = 0;
        int dBr = 0;
    };
    auto loudest = [](const Ear& e) {
        Loudest best;
        // The first selected band is taken at any level, because best.band is still 0 at that
        // point.
        for (int n = 1; n <= kBandCount; ++n) {
            // Strictly greater: the lowest band keeps a tie.
            if (e.selected[n - 1] && (best.band == 0 || e.dBr[n - 1] > best.dBr)) {
                best = {n, e.dBr[n - 1]};
            }
        }
        return best;
    };
    const Loudest l = loudest(left_);
    const Loudest r = loudest(right_);
    // Example: left bands 2 and 5 at 50, right band 4 at 50. The left pick is band 2, and the
    // right pick is band 4. Since 50 is not greater than 50, the left ear plays band 2 at 50.
    if (l.band == 0 && r.band == 0) return {false, 0, 0};
    if (l.band == 0 || (r.band != 0 && r.dBr > l.dBr)) return {false, r.dBr, r.band};
    return {true, l.dBr, l.band};
}
