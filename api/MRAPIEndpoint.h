#pragma once
// The service's endpoints, in wire order. Thread: any.

#include <optional>

enum class MRAPIEndpoint : int {
    PreRegister = 0,
    Register = 1,
    Login = 2,
    ChangePassword = 3,
    ValidateSession = 4,
    UpdateDBRIndexes = 5,
    DownloadBannerData = 6,
    FetchDBRData = 7,
    TechSupport = 8,
};

// The endpoint of a raw value 0..8; nothing for any other value.
inline std::optional<MRAPIEndpoint> MRAPIEndpointFromRawValue(int rawValue) {
    if (rawValue < 0 || rawValue > 8) return std::nullopt;
    return static_cast<MRAPIEndpoint>(rawValue);
}
