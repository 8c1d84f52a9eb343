#pragma once
// A bundle: a directory holding an Info.plist, resources and string tables. Two layouts are read:
// the application's own (Info.plist and Resources/ at the top) and the nested form
// (Contents/Info.plist, Contents/Resources/) that debug-symbol bundles use.
//
// The main bundle is the application's: the directory named by ORVANE_BUNDLE_PATH when set, else
// the directory of the running executable; setMainBundlePath() replaces it (the application may
// point it at its installed data, tests at a fixture).
//
// Thread: any. A Bundle is immutable once made; main() hands out a shared reference.

#include <memory>
#include <optional>
#include <string>

#include "platform/os/PropertyList.h"

namespace platform {

class Bundle {
public:
    explicit Bundle(std::string path);

    static std::shared_ptr<const Bundle> main();
    static void setMainBundlePath(const std::string& path);

    const std::string& path() const { return path_; }
    // True when the directory exists and holds an Info.plist.
    bool isBundle() const { return info_.has_value(); }
    // The Info.plist dictionary; nothing when it is missing or unreadable.
    const std::optional<PlistValue>& infoDictionary() const { return info_; }
    // Why an Info.plist that exists could not be read; empty when it was read or is missing.
    const std::string& infoError() const { return infoError_; }
    const PlistValue* objectForInfoDictionaryKey(const std::string& key) const;
    // "CFBundleIdentifier" when it is a string.
    std::optional<std::string> bundleIdentifier() const;
    std::string resourcesPath() const;
    // The executable: the running one for the main bundle, else Contents/MacOS/CFBundleExecutable.
    std::string executablePath() const;
    // Resources/name.type when it exists, else nothing.
    std::optional<std::string> pathForResource(const std::string& name,
                                               const std::string& type) const;
    // The entry of the string table Resources/<table>.strings (a property list or the
    // "key" = "value"; form); value (or key when value is empty) when there is none.
    std::string localizedString(const std::string& key, const std::string& value,
                                const std::string& table) const;

private:
    std::string path_;
    std::string contentsPath_;  // path_ or path_/Contents
    bool isMain_ = false;
    std::optional<PlistValue> info_;
    std::string infoError_;
};

}  // namespace platform
