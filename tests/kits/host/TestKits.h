/*
 * Test kits that each log their own name to one shared start list when initialized, so tests can
 * check which kits started and in what order. Every access to the list goes through the one static
 * mutex, and takeStarts empties the list, so each test sees only the starts recorded since its
 * last call.
 */
#pragma once
// Kit classes for the kit host's tests: each records its start in a shared log.

#include <mutex>
#include <string>
#include <vector>

#include "kits/host/HSTKit.h"

namespace testkits {

inline std::mutex& logMutex() {
    static std::mutex m;
    return m;
}
inline std::vector<std::string>& startLog() {
    static std::vector<std::string> log;
    return log;
}
inline void recordStart(const std::string& name) {
    std::lock_guard<std::mutex> lock(logMutex());
    startLog().push_back(name);
}
// Copies and clears the log while holding the lock, so a start recorded on another thread lands
// either in this copy or in the next, never in neither.
inline std::vector<std::string> takeStarts() {
    std::lock_guard<std::mutex> lock(logMutex());
    auto copy = startLog();
    startLog().clear();
    return copy;
}

inline HSTKitClass makeKit(const std::string& name, const std::string& bundleId,
                           const std::string& version) {
    HSTKitClass kit;
    kit.name = name;
    kit.bundleIdentifier = [bundleId] { return bundleId; };
    kit.kitDisplayVersion = [version] { return version; };
    kit.initializeIfNeeded = [name] { recordStart(name); };
    return kit;
}

inline const HSTKitClass& crashKit() {
    static const HSTKitClass kit = makeKit("CrashKit", "com.kitvendor.crashkit.mac", "3.8.3");
    return kit;
}
inline const HSTKitClass& insights() {
    static const HSTKitClass kit = makeKit("Insights", "com.kitvendor.insights.mac", "1.3.3");
    return kit;
}

}  // namespace testkits
