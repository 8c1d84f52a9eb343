#pragma once
// Callbacks of the history loader. The loader never calls them (its load does nothing).

#include <vector>

#include "api/MRAPIError.h"
#include "core/MRDbrDataViewModel.h"

class MRDbrDataLoader;

class MRDbrDataLoaderDelegate {
public:
    virtual ~MRDbrDataLoaderDelegate() = default;
    virtual void ovDbrDataLRSliderGraph(MRDbrDataLoader& sender,
                                        const std::vector<MRDbrDataViewModel>& dBrModels) = 0;
    virtual void ovDbrDataLRSliderGraphFailed(MRDbrDataLoader& sender, const MRAPIError& error) = 0;
};
