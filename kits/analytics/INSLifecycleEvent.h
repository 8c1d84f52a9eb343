#pragma once
// An event of the application's life: installed, launched, terminated, became active or
// inactive. The three notifications the kit observes name their events through a fixed map;
// any other notification gives "unknown-notification". Installation and activation changes end
// their log file at once (triggersFlush), so they reach the service promptly.
//
// Thread: made on the posting or starting thread; read-only once handed to the kit.

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "kits/analytics/INSEvent.h"
#include "platform/runtime/NotificationCenter.h"

// The application notifications the kit observes, posted by the application's own layer.
inline constexpr const char* kINSApplicationWillTerminateNotification =
    "NSApplicationWillTerminateNotification";
inline constexpr const char* kINSApplicationWillResignActiveNotification =
    "NSApplicationWillResignActiveNotification";
inline constexpr const char* kINSApplicationDidBecomeActiveNotification =
    "NSApplicationDidBecomeActiveNotification";

class INSLifecycleEvent : public INSEvent {
public:
    explicit INSLifecycleEvent(std::string name);
    explicit INSLifecycleEvent(const platform::Notification& notification);

    static std::shared_ptr<INSLifecycleEvent> eventWithNotification(
        const platform::Notification& notification);
    static std::shared_ptr<INSLifecycleEvent> installEvent();      // "app_installed"
    static std::shared_ptr<INSLifecycleEvent> appLaunchedEvent();  // "app_launched"

    // Notification name -> event name, a new map on every call.
    static std::map<std::string, std::string> notificationNameMap();
    static std::string nameFromNotification(const platform::Notification& notification);

    std::string name() const override { return name_; }
    // "eventId".
    nlohmann::json dictionaryRepresentation() const override;
    // True for "app_installed", "app_became_active" and "app_became_inactive".
    bool triggersFlush() const override;
    std::string description() const override;

private:
    std::string name_;
};
