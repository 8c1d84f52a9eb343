#pragma once
// The path and method of one endpoint: the wire format of the service. Paths have no leading
// slash. Thread: any.

#include <QString>
#include <optional>

#include "api/MRAPIEndpoint.h"
#include "api/MRAPIMethod.h"

class MRAPIEndpointData {
public:
    MRAPIEndpointData() = default;  // neither field set

    // The record of an endpoint (every endpoint is POST); nothing for a value outside the table.
    static std::optional<MRAPIEndpointData> init(MRAPIEndpoint endpoint);

    std::optional<MRAPIMethod> method;
    std::optional<QString> path;
};
