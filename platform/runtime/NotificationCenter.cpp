/*
 * Keeps observers as shared entries, in registration order, behind one mutex. A post filters them
 * into a snapshot and then calls each one outside the lock, checking its removed flag just before
 * the call. So a removal during a post stops further calls at once, while an observer added during
 * a post waits for the next one.
 */
#include "platform/runtime/NotificationCenter.h"

#include <algorithm>

namespace platform {

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter* center = new NotificationCenter();
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name,
                                                          const void* sender, Observer observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto entry = std::make_shared<Entry>();
    // Tokens start at 1 and only grow, so 0 never names an entry; Registration uses 0 to mean it
    // holds nothing.
    entry->token = nextToken_++;
    entry->name = name;
    entry->sender = sender;
    entry->observer = std::move(observer);
    entries_.push_back(entry);
    return entry->token;
}

void NotificationCenter::removeObserver(Token token) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [token](const auto& e) { return e->token == token; });
    // An unknown or already removed token does nothing, so removing twice is harmless.
    if (it == entries_.end()) return;
    (*it)->removed = true;
    // The flag is set before erasing because a running post still holds its own shared pointer to
    // this entry and checks the flag before calling it.
    entries_.erase(it);
}

NotificationCenter::Registration NotificationCenter::observe(const std::string& name,
                                                             const void* sender,
                                                             Observer observer) {
    return Registration(this, addObserver(name, sender, std::move(observer)));
}

void NotificationCenter::post(const std::string& name, const void* object, UserInfo userInfo) {
    post(Notification{name, object, std::move(userInfo)});
}

void NotificationCenter::post(const Notification& notification) {
    // Snapshot under the lock, call without it: observers may post or (un)register.
    std::vector<std::shared_ptr<Entry>> matching;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& e : entries_) {
            // An entry with an empty name and a null sender passes both filters and receives every
            // notification.
            if (!e->name.empty() && e->name != notification.name) continue;
            if (e->sender != nullptr && e->sender != notification.object) continue;
            matching.push_back(e);
        }
    }
    for (const auto& e : matching) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // This check is made again for each entry, so an earlier observer in this post that
            // removes a later one stops that call.
            if (e->removed) continue;
        }
        e->observer(notification);
    }
}

size_t NotificationCenter::observerCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

}  // namespace platform
