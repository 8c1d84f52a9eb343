// Stand-ins until the network layer supplies the identity model and the settings manager: the
// identity is the running executable's architecture and build-id, the manager downloads nothing
// and says so once.
#include <map>

#include "kits/host/HSTBundleAndHost.h"
#include "kits/host/HSTKitHostServices.h"
#include "kits/host/macho/CRKElfExecutable.h"
#include "platform/ConsoleLog.h"

namespace {

// Answers only the installation ID and the instance identifier fixed at construction.
class ExecutableIdentity final : public HSTApplicationIdentity {
public:
    ExecutableIdentity(std::string installID, std::string instance)
        : installID_(std::move(installID)), instance_(std::move(instance)) {}
    const std::string& installID() const override { return installID_; }
    std::optional<std::string> instanceIdentifier() const override { return instance_; }

private:
    std::string installID_;
    std::string instance_;
};

// A settings manager that never downloads or onboards: each begin call only writes a console line,
// and the settings dictionary is always empty.
class NoSettingsDownload final : public HSTSettingsOnboarding {
public:
    void beginSettingsAndOnboardingOperations(const std::string&,
                                              const std::map<std::string, std::string>&) override {
        platform::consoleLog(
            "[KitHost] settings download and onboarding are not available in this build");
    }
    std::optional<nlohmann::json> settingsDictionary() override { return std::nullopt; }
};

}  // namespace

// Returns null when the running ELF executable cannot be read. Otherwise the instance identifier
// is the SHA-1 hex of that executable's UUID string.
std::shared_ptr<HSTApplicationIdentity> HSTMakeApplicationIdentifierModel(
    const std::string& installID) {
    auto elf = CRKElfReadRunningExecutable();
    if (!elf) return nullptr;
    return std::make_shared<ExecutableIdentity>(installID, HSTSHA1HexOfData(elf->uuidString()));
}

// Each call makes a new NoSettingsDownload, whatever identity is passed.
std::unique_ptr<HSTSettingsOnboarding> HSTMakeSettingsOnboardingManager(
    std::shared_ptr<HSTApplicationIdentity>) {
    return std::make_unique<NoSettingsDownload>();
}
