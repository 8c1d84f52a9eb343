#pragma once
// The eighteen current levels of the band selection, in the form saveDbrOnServer sends them:
// hand selectedDbrLevelsProvider() to MRSessionManager::setDbrLevelsProvider at start-up.
// Thread: main thread only.
#include "api/MRDbrLevels.h"
#include "signals/MRSGSelectedIndexInfo.h"

MRDbrLevels selectedDbrLevels(const MRSGSelectedIndexInfo& info);

// Reads the shared selection each time it is called.
MRDbrLevelsProvider selectedDbrLevelsProvider();
