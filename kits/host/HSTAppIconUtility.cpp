/*
 * Looks up the file named by the main bundle's CFBundleIconFile among its PNG resources and
 * decodes it; applicationIcon() keeps the first icon it gets.
 */
#include "kits/host/HSTAppIconUtility.h"

#include "platform/os/Bundle.h"
#include "platform/os/Files.h"

std::shared_ptr<const HSTIcon> HSTAppIconUtility::applicationIcon() {
    // Only a non-null icon is kept, so a missing or undecodable icon is fetched again on the next
    // call.
    if (!applicationIcon_) applicationIcon_ = fetchApplicationIcon();
    return applicationIcon_;
}

std::shared_ptr<const HSTIcon> HSTAppIconUtility::fetchApplicationIcon() {
    auto bundle = platform::Bundle::main();
    const platform::PlistValue* name = bundle->objectForInfoDictionaryKey("CFBundleIconFile");
    if (name == nullptr || name->asString() == nullptr || name->asString()->empty()) {
        return nullptr;
    }
    std::string resource = *name->asString();
    // Strips a ".png" suffix because the type is passed separately, so "icon.png" becomes "icon";
    // a bare ".png" is left as it is.
    if (resource.size() > 4 && resource.compare(resource.size() - 4, 4, ".png") == 0) {
        resource.resize(resource.size() - 4);
    }
    auto path = bundle->pathForResource(resource, "png");
    if (!path) return nullptr;
    return HSTIcon::fromPNGData(platform::readFile(*path).value_or(std::string()));
}
