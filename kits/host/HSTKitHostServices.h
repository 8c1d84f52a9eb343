#pragma once
// The two objects the kit host makes at creation, supplied by the network layer:
//   the application identity model, made with the installation identifier (null when the
//   running executable cannot be read), and
//   the settings and onboarding manager, made with that model (which may be null).
// The defaults in HSTKitHostServices_placeholder.cpp stand in until the network layer provides
// its own definitions of these two functions (and removes the placeholder file).

#include <memory>
#include <string>

#include "kits/host/HSTApplicationIdentity.h"
#include "kits/host/HSTSettingsOnboarding.h"

std::shared_ptr<HSTApplicationIdentity> HSTMakeApplicationIdentifierModel(
    const std::string& installID);
std::unique_ptr<HSTSettingsOnboarding> HSTMakeSettingsOnboardingManager(
    std::shared_ptr<HSTApplicationIdentity> model);
