/*
 * Reads the developer token from the environment at each call, falling back to the default when it
 * is unset or empty.
 */
#include "kits/host/network/HSTSDKConstants.h"

#include "platform/os/Environment.h"

std::string HSTDeveloperToken() {
    auto value = platform::environmentValue(kHSTDeveloperTokenVariable);
    if (value && !value->empty()) return *value;
    return kHSTDefaultDeveloperToken;
}
