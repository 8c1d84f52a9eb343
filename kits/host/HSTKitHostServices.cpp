/*
 * Builds the identity model from the installation ID, the executable info, the app icon and the
 * escaped bundle identifier, then hands that model to a new settings and onboarding manager.
 */
#include "kits/host/HSTKitHostServices.h"

#include "kits/host/HSTAppIconUtility.h"
#include "kits/host/HSTBundleValues.h"
#include "kits/host/HSTSettingsOnboardingManager.h"

std::shared_ptr<HSTApplicationIdentiferModel> HSTMakeApplicationIdentifierModel(
    const std::string& installID) {
    HSTAppIconUtility icons;
    return HSTApplicationIdentiferModel::create(
        installID, HSTApplicationIdentiferModel::computeExecutableInfo(), icons.applicationIcon(),
        HSTEscapedBundleIdentifier());
}

HSTKitHostServices HSTMakeKitHostServices(
    const std::string& installID, std::function<std::optional<std::string>()> advertisingToken) {
    auto model = HSTMakeApplicationIdentifierModel(installID);
    HSTSettingsOnboardingManager::Options options;
    options.advertisingToken = std::move(advertisingToken);
    HSTKitHostServices services;
    // The manager must take its copy of the model here, before the move on the next line leaves
    // model null.
    services.settingsManager = HSTSettingsOnboardingManager::create(model, std::move(options));
    services.identity = std::move(model);
    return services;
}
