#pragma once
// The eighteen levels a session start sends to the service, read from the band selection.
// Installed as the session manager's level source at start-up:
//   MRSessionManager::sharedInstance().setDbrLevelsProvider(
//       [] { return MRDbrLevelsFromSelection(MRSGSelectedIndexInfo::sharedInstance()); });
// Main thread only.

#include "api/MRDbrLevels.h"
#include "signals/MRSGSelectedIndexInfo.h"

inline MRDbrLevels MRDbrLevelsFromSelection(const MRSGSelectedIndexInfo& selection) {
    MRDbrLevels levels;
    for (int band = 1; band <= MRSGSelectedIndexInfo::kBandCount; ++band) {
        levels.left.setLevel(band, selection.getIndexDbr(true, band));
        levels.right.setLevel(band, selection.getIndexDbr(false, band));
    }
    return levels;
}
