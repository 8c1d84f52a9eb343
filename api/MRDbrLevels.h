#pragma once
// The eighteen current dBr levels (nine bands per ear) that saveDbrOnServer sends. The selection
// state that holds them lives above this layer; it hands them in through a provider set at
// start-up (MRSessionManager::setDbrLevelsProvider). Thread: main thread.

#include <functional>

#include "core/MRDbrIndexData.h"

struct MRDbrLevels {
    MRDbrIndexData left;
    MRDbrIndexData right;
};

using MRDbrLevelsProvider = std::function<MRDbrLevels()>;
