#pragma once
// What the kit host needs of the application identity model (the running build's architectures,
// UUIDs, instance identifier, SDK versions and icon; HSTApplicationIdentiferModel). The host only
// has it made at creation (HSTKitHostServices.h) and reads the installation and instance
// identifiers; tests give the host a stand-in.
//
// Thread: made on the thread that first asks for the host; read-only afterwards, any thread.

#include <optional>
#include <string>

class HSTApplicationIdentity {
public:
    virtual ~HSTApplicationIdentity() = default;
    virtual const std::string& installID() const = 0;
    // 40 lower-case hex digits identifying this build; nothing when unknown.
    virtual std::optional<std::string> instanceIdentifier() const = 0;
};
