// A process that starts the kits as the application does (the kit host with the crash kit, on the
// thread that calls it, the window's in the application), prints how long that call held its
// caller and the installation identifier, and ends by returning from main as the application
// does. The bundle and the user's folders come from the environment the test sets.
#include <chrono>
#include <cstdio>
#include <exception>

#include "kits/crash/CrashKit.h"
#include "kits/host/KitHost.h"

int main() {
    const auto began = std::chrono::steady_clock::now();
    try {
        KitHost::with({&CrashKit::kitClass()});
    } catch (const std::exception& error) {
        std::printf("exception=%s\n", error.what());
    }
    const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    std::printf("with-ms=%lld\n", static_cast<long long>(held.count()));
    std::printf("started=%d\n", CrashKit::sharedInstance().isCrashKitStarted() ? 1 : 0);
    std::printf("install=%s\n", KitHost::sharedSDK().installID().c_str());
    std::fflush(stdout);
    return 0;
}
