#pragma once
// Who the crash kit is to the services it talks to and in the records it writes: its bundle
// identifier and versions, sent with every request and written into each run's metadata.
// CrashKit hands the same values to the kit host.
//
// Thread: any (constants).

inline constexpr const char* CRKKitBundleIdentifier = "com.kitvendor.crashkit.mac";
inline constexpr const char* CRKKitDisplayVersion = "3.8.3";
inline constexpr const char* CRKKitBuildVersion = "120";
