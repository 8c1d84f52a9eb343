#pragma once
// What a kit is to the kit host. C++ has no run-time class lookup, so each kit publishes one
// HSTKitClass descriptor (its "class object") and registers it by name in the HSTKitRegistry; the
// host finds kits by that name, compares them by identity, and starts them through it.
//
// A kit that adopts the kit protocol answers bundleIdentifier and kitDisplayVersion and may
// answer kitBuildVersion and initializeIfNeeded. An older kit instead has a sharedInstance whose
// object answers start, bundleIdentifier and version. An empty function means "does not answer".
//
// Descriptors are static objects that live for the process. Thread: any (read-only).

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

struct HSTLegacyKitInstance {
    std::function<void()> start;
    std::function<std::string()> bundleIdentifier;
    std::function<std::string()> version;
};

struct HSTKitClass {
    std::string name;
    bool adoptsHSTKit = true;
    std::function<std::string()> bundleIdentifier;
    std::function<std::string()> kitDisplayVersion;
    std::function<std::string()> kitBuildVersion;
    std::function<void()> initializeIfNeeded;
    std::function<std::shared_ptr<HSTLegacyKitInstance>()> sharedInstance;

    // Adopts the protocol and answers its two required operations.
    bool conformsToHSTKit() const { return adoptsHSTKit && bundleIdentifier && kitDisplayVersion; }
};

// A kit object; the host uses its class.
class HSTKitObject {
public:
    virtual ~HSTKitObject() = default;
    virtual const HSTKitClass& kitClass() const = 0;
};

// One element of the array given to +[KitHost with:]: a kit class or a kit object.
using HSTKitRef = std::variant<const HSTKitClass*, const HSTKitObject*>;
