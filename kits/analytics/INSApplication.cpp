/*
 * Answers identity questions about the running program from its main bundle's info dictionary: the
 * bundle identifier, the versions, whether it is an extension, and the shared application object.
 * String entries are read quietly, so a missing or wrong type gives no value. Malformed extension
 * entries are written to the console, with the offending value rendered by describe.
 */
#include "kits/analytics/INSApplication.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "platform/os/Bundle.h"
#include "platform/runtime/ConsoleLog.h"

namespace {

// An entry as the console shows it: strings as they are, numbers in decimal, containers with
// their members.
std::string describe(const platform::PlistValue& value) {
    if (const std::string* text = value.asString()) return *text;
    // Booleans print as 1 or 0, not as true or false.
    if (const bool* flag = value.asBool()) return *flag ? "1" : "0";
    if (const std::int64_t* integer = value.asInteger()) return std::to_string(*integer);
    if (const double* real = value.asReal()) return fmt::format("{}", *real);
    if (const platform::PlistValue::Data* data = value.asData()) {
        std::string text = "<";
        // Each byte becomes two lowercase hex digits, so the bytes 0x0a 0xff print as "<0aff>".
        for (std::uint8_t byte : *data) text += fmt::format("{:02x}", byte);
        return text + ">";
    }
    if (const platform::PlistValue::Array* array = value.asArray()) {
        std::string text = "(";
        for (const auto& member : *array) {
            // The separator is added only once text holds more than the opening bracket, giving
            // "(a, b)" and never "(, a".
            text += (text.size() > 1 ? ", " : "") + describe(member);
        }
        return text + ")";
    }
    if (const platform::PlistValue::Dictionary* dictionary = value.asDictionary()) {
        std::string text = "{";
        for (const auto& [key, member] : *dictionary) {
            // Every pair, the last one included, ends with "; ", as in "{k = v; }".
            text += key + " = " + describe(member) + "; ";
        }
        return text + "}";
    }
    // Dates are not formatted; anything of no known kind prints as "(null)".
    if (value.isDate()) return "<date>";
    return "(null)";
}

}  // namespace

INSApplication INSApplication::hostApplication() {
    // The info dictionary is read again on each call; nothing is cached between calls.
    return INSApplication(platform::Bundle::main()->infoDictionary());
}

INSApplication::INSApplication(std::optional<platform::PlistValue> infoPlistDict)
    : infoPlistDict_(std::move(infoPlistDict)) {}

std::optional<std::string> INSApplication::stringEntry(const char* key) const {
    if (!infoPlistDict_) return std::nullopt;
    const platform::PlistValue* value = infoPlistDict_->find(key);
    // A missing entry and a non-string entry both give no value, and neither is logged.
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
    // An NSExtension entry that exists but is not a dictionary is logged with its value and then
    // treated as absent.
    if (!entry->isDictionary()) {
        platform::consoleLog("Error: NSExtension Info.plist entry is mal-formed " +
                             describe(*entry) + "\n");
        return nullptr;
    }
    return entry->asDictionary();
}

std::optional<std::string> INSApplication::extensionPointIdentifier() const {
    const platform::PlistValue::Dictionary* extension = extensionDefinitionDictionary();
    if (extension == nullptr) return std::nullopt;
    auto found = extension->find("NSExtensionPointIdentifier");
    // Inside a valid extension dictionary, a missing identifier is treated as malformed too, and
    // is logged without a value.
    if (found == extension->end() || !found->second.isString()) {
        platform::consoleLog("Error: NSExtensionPointIdentifier Info.plist entry is mal-formed\n");
        return std::nullopt;
    }
    return *found->second.asString();
}

HSTApplicationObject* INSApplication::appSharedInstance() const {
    // An extension gets null rather than the shared application object.
    if (isExtension()) return nullptr;
    return HSTApplicationObject::shared();
}
