#pragma once
// The two objects the kit host makes at creation: the application identity model, made with the
// installation identifier (null when the running executable cannot be read), and the settings
// and onboarding manager, made with that model (which may be null). They are made together
// because the manager reads the model's details, not only what the host asks of it.
//
// What the manager needs of the host later is handed in, never looked up: the host's advertising
// token, read at the moment the manager sends it.
//
// Thread: made on the thread that creates the host.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kits/host/HSTApplicationIdentity.h"
#include "kits/host/HSTSettingsOnboarding.h"

class HSTApplicationIdentiferModel;

struct HSTKitHostServices {
    std::shared_ptr<HSTApplicationIdentity> identity;
    // Shared: the operations the manager starts refer back to it weakly.
    std::shared_ptr<HSTSettingsOnboarding> settingsManager;
};

// The running executable's architecture and build-id with the application icon and the escaped
// bundle identifier; null when the executable cannot be read.
std::shared_ptr<HSTApplicationIdentiferModel> HSTMakeApplicationIdentifierModel(
    const std::string& installID);

// The model above and the manager that downloads the settings and onboards the application with
// the kit service.
HSTKitHostServices HSTMakeKitHostServices(
    const std::string& installID, std::function<std::optional<std::string>()> advertisingToken);
