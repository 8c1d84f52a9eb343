// The kit host's identity model and settings manager: the running executable's architecture and
// build-id with the application icon, and the manager that downloads the settings and onboards
// the application with the kit service.
#include "kits/host/HSTKitHostServices.h"

#include "kits/host/HSTAppIconUtility.h"
#include "kits/host/HSTApplicationIdentiferModel.h"
#include "kits/host/HSTBundleAndHost.h"
#include "kits/host/HSTConsole.h"
#include "kits/host/HSTSettingsOnboardingManager.h"
#include "kits/host/KitHost.h"

namespace {

// The host keeps the manager as its interface; the manager itself is shared, because the
// operations it starts refer back to it weakly.
class ManagerHandle final : public HSTSettingsOnboarding {
public:
    explicit ManagerHandle(std::shared_ptr<HSTSettingsOnboardingManager> manager)
        : manager_(std::move(manager)) {}
    void beginSettingsAndOnboardingOperations(
        const std::string& apiKey, const std::map<std::string, std::string>& kitVersions) override {
        manager_->beginSettingsAndOnboardingOperations(apiKey, kitVersions);
    }
    std::optional<nlohmann::json> settingsDictionary() override {
        return manager_->settingsDictionary();
    }

private:
    std::shared_ptr<HSTSettingsOnboardingManager> manager_;
};

}  // namespace

std::shared_ptr<HSTApplicationIdentity> HSTMakeApplicationIdentifierModel(
    const std::string& installID) {
    HSTAppIconUtility icons;
    return HSTApplicationIdentiferModel::create(
        installID, HSTApplicationIdentiferModel::computeExecutableInfo(), icons.applicationIcon(),
        HSTEscapedBundleIdentifier());
}

std::unique_ptr<HSTSettingsOnboarding> HSTMakeSettingsOnboardingManager(
    std::shared_ptr<HSTApplicationIdentity> model) {
    // Read at the moment of use: the crash kit sets the flag and the token after start-up.
    HSTConsoleSetDebugProvider([] { return KitHost::sharedSDK().debug(); });
    HSTSettingsOnboardingManager::Options options;
    options.advertisingToken = [] { return KitHost::sharedSDK().advertisingToken(); };
    auto identity = std::dynamic_pointer_cast<const HSTApplicationIdentiferModel>(model);
    return std::make_unique<ManagerHandle>(
        HSTSettingsOnboardingManager::create(std::move(identity), std::move(options)));
}
