#pragma once
// What the kit host needs of the application identity model (the running build's architectures,
// UUIDs, instance identifier, SDK versions and icon). The model itself comes with the network
// layer; the host only makes it at creation, hands it to the settings manager and reads the
// instance identifier.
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
