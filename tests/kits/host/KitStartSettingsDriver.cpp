// A process that starts the kits as the application does and then waits for the kit settings:
// it prints whether "HSTSettingsAvailableNotification" came (and how often), the settings the
// host reads afterwards and the build's instance identifier. The kit service, its pinned roots
// and the directories come from the environment the test sets.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "kits/host/HSTKitRegistry.h"
#include "kits/host/HSTSettingsOnboardingManager.h"
#include "kits/host/KitHost.h"
#include "platform/runtime/ConsoleLog.h"
#include "platform/runtime/NotificationCenter.h"
#include "tests/kits/host/TestKits.h"

namespace {
const HSTKitRegistrar registerCrashKit(testkits::crashKit());
const HSTKitRegistrar registerInsights(testkits::insights());
}  // namespace

int main() {
    std::mutex m;
    std::condition_variable cv;
    int notifications = 0;
    bool failed = false;
    // The console lines still go out; a failure line ends the wait early.
    platform::setConsoleSink([&](const std::string& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
        if (line.rfind("[KitHost] failed", 0) == 0 || line.rfind("[KitHost] unable", 0) == 0) {
            std::lock_guard<std::mutex> lock(m);
            failed = true;
            cv.notify_all();
        }
    });
    platform::NotificationCenter::defaultCenter().addObserver(
        kHSTSettingsAvailableNotification, nullptr, [&](const platform::Notification&) {
            std::lock_guard<std::mutex> lock(m);
            ++notifications;
            cv.notify_all();
        });
    KitHost& sdk = KitHost::with({&testkits::crashKit()});
    std::printf("before=%s\n", sdk.settings() ? sdk.settings()->dump().c_str() : "");
    {
        std::unique_lock<std::mutex> lock(m);
        // Generous for the sanitizer builds; a passing run ends at the notification.
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return notifications > 0 || failed; });
    }
    // The notification is posted from a completion on the kit session's queue, and the same
    // completion ends the session: once that queue has run dry, every post the conversation
    // could make has been made, and a second one shows in the count.
    if (auto* manager =
            dynamic_cast<HSTSettingsOnboardingManager*>(sdk.settingsAndOnboardingManager())) {
        const auto& client = manager->networkClient();
        if (client && client->session() && client->session()->delegateQueue()) {
            client->session()->delegateQueue()->waitUntilAllOperationsAreFinished(
                std::chrono::seconds(30));
        }
    }
    std::lock_guard<std::mutex> lock(m);
    std::printf("notifications=%d\n", notifications);
    std::printf("settings=%s\n", sdk.settings() ? sdk.settings()->dump().c_str() : "");
    std::printf("instance=%s\n", sdk.instanceIdentifier().value_or("").c_str());
    return 0;
}
