#pragma once
// Identity of the host SDK as its requests announce it, and its developer token.
//
// The developer token is a setting (ORVANE_KIT_DEVELOPER_TOKEN) whose default is the SDK's own
// token; it is sent in a request header and never logged.
//
// Thread: any.

#include <string>

inline constexpr const char* kHSTSDKBundleIdentifier = "io.kithost.sdk.mac";
inline constexpr const char* kHSTSDKDisplayVersion = "1.6.11";
inline constexpr const char* kHSTSDKBuildVersion = "60";
inline constexpr const char* kHSTDeveloperTokenVariable = "ORVANE_KIT_DEVELOPER_TOKEN";
inline constexpr const char* kHSTDefaultDeveloperToken = "7d2e90b4c1f86a35e0d9b7c24a61f83e5b0c9d17";

// The header names that carry credentials: never sent on to another host by a redirect.
inline constexpr const char* kHSTCredentialHeaders[] = {
    "X-CrashKit-API-Key", "X-CrashKit-Developer-Token", "X-CrashKit-Advertising-Token",
    "X-CrashKit-Installation-ID", "Authorization"};

// The token from the setting (read at each call), else the default.
std::string HSTDeveloperToken();
