#include "kits/host/network/HSTSDKConstants.h"

#include <cstdlib>

std::string HSTDeveloperToken() {
    const char* value = std::getenv(kHSTDeveloperTokenVariable);
    if (value != nullptr && *value != '\0') return value;
    return kHSTDefaultDeveloperToken;
}
