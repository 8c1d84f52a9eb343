/*
 * Reads the short version string from the main bundle's Info.plist, giving nothing when the key is
 * absent or holds a value that is not a string.
 */
#include "platform/app/MainBundleInfo.h"

#include "platform/os/Bundle.h"

namespace platform {

std::optional<QString> mainBundleShortVersion() {
    const std::shared_ptr<const Bundle> bundle = Bundle::main();
    const PlistValue* value = bundle->objectForInfoDictionaryKey("CFBundleShortVersionString");
    const std::string* text = value != nullptr ? value->asString() : nullptr;
    if (text == nullptr) return std::nullopt;
    return QString::fromStdString(*text);
}

}  // namespace platform
