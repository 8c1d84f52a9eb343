#pragma once
// A holder of the API client and a parameters builder for loading the dBr history from the
// service. The history arrives with the account reply instead, so loading does nothing: it sends
// no request, calls no delegate and changes no state.
// Thread: main thread. Does not own its delegate.

#include "api/MRAPIClient.h"
#include "api/MRAPIRequestParametersBuilder.h"
#include "api/MRDbrDataLoaderDelegate.h"
#include "core/MRTimePeriod.h"

class MRDbrDataLoader {
public:
    MRDbrDataLoader();

    void loadWithTimePeriod(const MRTimePeriod& timePeriod);

    MRDbrDataLoaderDelegate* delegate = nullptr;
    MRAPIClient& apiClient;
    MRAPIRequestParametersBuilder requestParametersBuilder;
};
