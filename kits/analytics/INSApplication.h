#pragma once
// What the host bundle's Info.plist says about the application that carries the analytics kit:
// its identifier and versions, and whether it is an app extension (which has no shared
// application object and no background uploads). Made afresh from the main bundle on every
// hostApplication() call; nothing is cached.
//
// The two mal-formed entry messages go straight to the console, whatever the kit's debug mode,
// each ending in its own line feed.
//
// Thread: any; an instance is immutable.

#include <optional>
#include <string>

#include "kits/host/HSTApplicationObject.h"
#include "platform/os/PropertyList.h"

class INSApplication {
public:
    static INSApplication hostApplication();
    explicit INSApplication(std::optional<platform::PlistValue> infoPlistDict);

    const std::optional<platform::PlistValue>& infoPlistDict() const { return infoPlistDict_; }
    std::optional<std::string> bundleIdentifier() const;
    std::optional<std::string> bundleVersion() const;
    std::optional<std::string> shortVersionString() const;

    // The "NSExtension" dictionary; nothing when absent. An entry of another type is logged as
    // mal-formed (whatever the kit's debug mode) and treated as absent.
    const platform::PlistValue::Dictionary* extensionDefinitionDictionary() const;
    std::optional<std::string> extensionPointIdentifier() const;
    bool isExtension() const { return extensionPointIdentifier().has_value(); }
    // The application object handed to the kits; null for an extension, which has none, and
    // when none was handed over.
    HSTApplicationObject* appSharedInstance() const;

private:
    std::optional<std::string> stringEntry(const char* key) const;
    std::optional<platform::PlistValue> infoPlistDict_;
};
