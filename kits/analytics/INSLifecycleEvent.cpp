/*
 * Names each application life event and decides whether it flushes. The kit builds these events
 * from the three observed notifications or from the install and launch factories, and each one
 * serialises only the identifier its base event supplies.
 */
#include "kits/analytics/INSLifecycleEvent.h"

#include <utility>

INSLifecycleEvent::INSLifecycleEvent(std::string name) : name_(std::move(name)) {}

INSLifecycleEvent::INSLifecycleEvent(const platform::Notification& notification)
    : name_(nameFromNotification(notification)) {}

std::shared_ptr<INSLifecycleEvent> INSLifecycleEvent::eventWithNotification(
    const platform::Notification& notification) {
    return std::make_shared<INSLifecycleEvent>(notification);
}

std::shared_ptr<INSLifecycleEvent> INSLifecycleEvent::installEvent() {
    return std::make_shared<INSLifecycleEvent>("app_installed");
}

std::shared_ptr<INSLifecycleEvent> INSLifecycleEvent::appLaunchedEvent() {
    return std::make_shared<INSLifecycleEvent>("app_launched");
}

std::map<std::string, std::string> INSLifecycleEvent::notificationNameMap() {
    return {
        {kINSApplicationWillTerminateNotification, "app_terminated"},
        {kINSApplicationWillResignActiveNotification, "app_became_inactive"},
        {kINSApplicationDidBecomeActiveNotification, "app_became_active"},
    };
}

std::string INSLifecycleEvent::nameFromNotification(const platform::Notification& notification) {
    const auto map = notificationNameMap();
    // A notification that is not in the map falls back to "unknown-notification" instead of
    // failing.
    const auto found = map.find(notification.name);
    return found == map.end() ? "unknown-notification" : found->second;
}

nlohmann::json INSLifecycleEvent::dictionaryRepresentation() const {
    return nlohmann::json{{"eventId", identifier()}};
}

bool INSLifecycleEvent::triggersFlush() const {
    // Launch and termination are left out here, so their events stay in the current log until a
    // later rotation.
    return name_ == "app_installed" || name_ == "app_became_active" ||
           name_ == "app_became_inactive";
}

std::string INSLifecycleEvent::description() const {
    return "<INSLifecycleEvent: " + name_ + ">";
}
