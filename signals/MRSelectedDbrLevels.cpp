/*
 * Copies the levels of the shared selection into MRDbrLevels, with the left ear first.
 */
#include "signals/MRSelectedDbrLevels.h"

namespace {

MRDbrIndexData earLevels(const MRSGSelectedIndexInfo& info, bool isLeft) {
    MRDbrIndexData data;
    // All nine stored levels go out whether or not a band is selected, so an unselected band
    // carries its stored level, which is 40 after a reset.
    data.index1 = info.getIndexDbr(isLeft, 1);
    data.index2 = info.getIndexDbr(isLeft, 2);
    data.index3 = info.getIndexDbr(isLeft, 3);
    data.index4 = info.getIndexDbr(isLeft, 4);
    data.index5 = info.getIndexDbr(isLeft, 5);
    data.index6 = info.getIndexDbr(isLeft, 6);
    data.index7 = info.getIndexDbr(isLeft, 7);
    data.index8 = info.getIndexDbr(isLeft, 8);
    data.index9 = info.getIndexDbr(isLeft, 9);
    return data;
}

}  // namespace

MRDbrLevels selectedDbrLevels(const MRSGSelectedIndexInfo& info) {
    return {earLevels(info, true), earLevels(info, false)};
}

MRDbrLevelsProvider selectedDbrLevelsProvider() {
    return [] { return selectedDbrLevels(MRSGSelectedIndexInfo::sharedInstance()); };
}
