#include "kits/host/CRKSystemUserDefaults.h"

// A single store for the process, behind a mutex: registerDefaults merges into it, and
// objectForKey returns a copy of a value.
std::shared_ptr<CRKRegisteredSystemUserDefaults> CRKRegisteredSystemUserDefaults::shared() {
    // The heap-held pointer is never deleted, so shared() stays usable during static destruction.
    static auto* store = new std::shared_ptr<CRKRegisteredSystemUserDefaults>(
        std::make_shared<CRKRegisteredSystemUserDefaults>());
    return *store;
}

void CRKRegisteredSystemUserDefaults::registerDefaults(
    const platform::PlistValue::Dictionary& values) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, value] : values) registered_[key] = value;
}

std::optional<platform::PlistValue> CRKRegisteredSystemUserDefaults::objectForKey(
    const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = registered_.find(key);
    if (it == registered_.end()) return std::nullopt;
    return it->second;
}
