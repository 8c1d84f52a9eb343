#pragma once
// An in-memory application preferences store for the kits' defaults migration tests, recording
// how often it was synchronised.

#include <map>
#include <mutex>

#include "kits/host/CRKSystemUserDefaults.h"

namespace testsupport {

class FakeSystemUserDefaults final : public CRKSystemUserDefaults {
public:
    std::optional<platform::PlistValue> objectForKey(const std::string& key) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
    void removeObjectForKey(const std::string& key) override {
        std::lock_guard<std::mutex> lock(mutex_);
        values.erase(key);
    }
    void synchronize() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++synchronizeCount;
    }

    std::map<std::string, platform::PlistValue> values;
    int synchronizeCount = 0;

private:
    std::mutex mutex_;
};

}  // namespace testsupport
