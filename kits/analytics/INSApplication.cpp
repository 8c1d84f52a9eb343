#include "kits/analytics/INSApplication.h"

#include <utility>

#include "platform/os/Bundle.h"
#include "platform/runtime/ConsoleLog.h"

INSApplication INSApplication::hostApplication() {
    return INSApplication(platform::Bundle::main()->infoDictionary());
}

INSApplication::INSApplication(std::optional<platform::PlistValue> infoPlistDict)
    : infoPlistDict_(std::move(infoPlistDict)) {}

std::optional<std::string> INSApplication::stringEntry(const char* key) const {
    if (!infoPlistDict_) return std::nullopt;
    const platform::PlistValue* value = infoPlistDict_->find(key);
    if (value == nullptr || !value->isString()) return std::nullopt;
    return *value->asString();
}

std::optional<std::string> INSApplication::bundleIdentifier() const {
    return stringEntry("CFBundleIdentifier");
}
std::optional<std::string> INSApplication::bundleVersion() const {
    return stringEntry("CFBundleVersion");
}
std::optional<std::string> INSApplication::shortVersionString() const {
    return stringEntry("CFBundleShortVersionString");
}

const platform::PlistValue::Dictionary* INSApplication::extensionDefinitionDictionary() const {
    if (!infoPlistDict_) return nullptr;
    const platform::PlistValue* entry = infoPlistDict_->find("NSExtension");
    if (entry == nullptr) return nullptr;
    if (!entry->isDictionary()) {
        platform::consoleLog("Error: NSExtension Info.plist entry is mal-formed");
        return nullptr;
    }
    return entry->asDictionary();
}

std::optional<std::string> INSApplication::extensionPointIdentifier() const {
    const platform::PlistValue::Dictionary* extension = extensionDefinitionDictionary();
    if (extension == nullptr) return std::nullopt;
    auto found = extension->find("NSExtensionPointIdentifier");
    if (found == extension->end() || !found->second.isString()) {
        platform::consoleLog("Error: NSExtensionPointIdentifier Info.plist entry is mal-formed");
        return std::nullopt;
    }
    return *found->second.asString();
}
