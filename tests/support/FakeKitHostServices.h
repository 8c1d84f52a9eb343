#pragma once
// Stand-ins for the identity model and the settings manager the kit host makes, recording what
// the host asks of them.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kits/host/HSTApplicationIdentity.h"
#include "kits/host/HSTSettingsOnboarding.h"

namespace testsupport {

class FakeApplicationIdentity final : public HSTApplicationIdentity {
public:
    FakeApplicationIdentity(std::string installID, std::optional<std::string> instance)
        : installID_(std::move(installID)), instance_(std::move(instance)) {}
    const std::string& installID() const override { return installID_; }
    std::optional<std::string> instanceIdentifier() const override { return instance_; }

private:
    std::string installID_;
    std::optional<std::string> instance_;
};

struct SettingsBegin {
    std::string apiKey;
    std::map<std::string, std::string> kitVersions;
};

// Shared record of a fake manager, kept by the test after the host owns the manager.
struct FakeSettingsRecord {
    std::mutex mutex;
    std::vector<SettingsBegin> begins;
    std::optional<nlohmann::json> settings;
    std::shared_ptr<HSTApplicationIdentity> model;
    // What the host handed the services for reading its advertising token.
    std::function<std::optional<std::string>()> advertisingToken;
};

class FakeSettingsOnboarding final : public HSTSettingsOnboarding {
public:
    explicit FakeSettingsOnboarding(std::shared_ptr<FakeSettingsRecord> record)
        : record_(std::move(record)) {}
    void beginSettingsAndOnboardingOperations(
        const std::string& apiKey, const std::map<std::string, std::string>& kitVersions) override {
        std::lock_guard<std::mutex> lock(record_->mutex);
        record_->begins.push_back({apiKey, kitVersions});
    }
    std::optional<nlohmann::json> settingsDictionary() override {
        std::lock_guard<std::mutex> lock(record_->mutex);
        return record_->settings;
    }

private:
    std::shared_ptr<FakeSettingsRecord> record_;
};

}  // namespace testsupport
