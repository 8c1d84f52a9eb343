// A process that starts the kits the way the application does, for the tests that need a real
// process (the once-per-process start and identifiers kept across runs). It prints what it saw
// on standard output; the kit host's console lines go to standard error. It ends by returning
// from main, as the application does: what the kits' defaults write behind reaches the file then.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "kits/host/HSTException.h"
#include "kits/host/HSTKitRegistry.h"
#include "kits/host/KitHost.h"
#include "tests/kits/host/TestKits.h"

namespace {
const HSTKitRegistrar registerCrashKit(testkits::crashKit());
const HSTKitRegistrar registerInsights(testkits::insights());

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
    return out;
}
}  // namespace

// A kit that calls +with: from its own start, which must not wait for itself.
const HSTKitClass& reentrantKit() {
    static const HSTKitClass kit = [] {
        HSTKitClass k = testkits::makeKit("Reentrant", "com.example.reentrant", "1");
        k.initializeIfNeeded = [] {
            testkits::recordStart("Reentrant");
            KitHost::with({&testkits::insights()});
        };
        return k;
    }();
    return kit;
}

int main() {
    const char* mode = std::getenv("KIT_HOST_DRIVER_MODE");
    const bool reentrant = mode && std::string(mode) == "reentrant";
    KitHost* first = nullptr;
    const auto began = std::chrono::steady_clock::now();
    try {
        first =
            reentrant ? &KitHost::with({&reentrantKit()}) : &KitHost::with({&testkits::crashKit()});
    } catch (const HSTException& e) {
        std::printf("exception=%s\n", e.reason().c_str());
    }
    // How long the start-up call held its caller (the application's window thread).
    std::printf("with-ms=%lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - began)
                                           .count()));
    std::printf("starts=%s\n", joined(testkits::takeStarts()).c_str());
    // A later call, from another thread, with another list: nothing more starts.
    KitHost* second = nullptr;
    std::thread([&] { second = &KitHost::with({&testkits::insights()}); }).join();
    std::printf("later-starts=%s\n", joined(testkits::takeStarts()).c_str());
    KitHost& sdk = KitHost::sharedSDK();
    std::printf("same=%d\n", (first == nullptr || first == &sdk) && second == &sdk ? 1 : 0);
    std::printf("install=%s\n", sdk.installID().c_str());
    std::printf("first-install=%d\n", sdk.isFirstInstall() ? 1 : 0);
    std::printf("execution=%s\n", sdk.executionIdentifier().c_str());
    std::printf("instance=%s\n", sdk.instanceIdentifier().value_or("").c_str());
    return 0;
}
