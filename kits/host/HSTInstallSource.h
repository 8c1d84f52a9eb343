#pragma once
// How the host application was distributed, as the kit service records it: from the store (a
// receipt inside the bundle), signed for distribution (the Info.plist says so) or a development
// build.
//
// No state and no locks; the main bundle is read on every call. Thread: any.

// Install source codes.
constexpr unsigned kHSTInstallSourceDevelopment = 1;
constexpr unsigned kHSTInstallSourceSignedForDistribution = 3;
constexpr unsigned kHSTInstallSourceAppStore = 4;

// A receipt at Contents/_MASReceipt/receipt of the main bundle, on a system new enough to have
// one.
bool HSTAppStoreReceiptExists();
// Info.plist CrashKitSignedForDistribution.
bool HSTIsSignedForDistribution();
// The store when a receipt exists, else signed for distribution, else development.
unsigned HSTAppInstallSource();
