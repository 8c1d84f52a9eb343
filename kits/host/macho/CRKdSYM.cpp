/*
 * Opens a debug-symbol bundle directory, requires a non-empty Contents/Resources/DWARF folder, and
 * opens the first entry listed there as its Mach-O binary. The bundle's Info.plist answers the
 * identifier and version queries. The binary answers the path and UUID queries, and those give
 * nothing when it could not be opened.
 */
#include "kits/host/macho/CRKdSYM.h"

#include <vector>

#include "platform/os/Files.h"

namespace {
std::optional<std::string> infoString(const platform::Bundle& bundle, const std::string& key) {
    const auto* v = bundle.objectForInfoDictionaryKey(key);
    // A key that is missing or that holds a non-string value yields nothing.
    if (v && v->asString()) return *v->asString();
    return std::nullopt;
}
}  // namespace

std::shared_ptr<CRKdSYM> CRKdSYM::dSYMWithURL(const std::string& path) {
    if (platform::pathStatus(path).kind != platform::PathKind::Directory) return nullptr;
    // A trailing slash is not doubled, so "A.dSYM/" and "A.dSYM" give the same DWARF path.
    const std::string dwarf = path + (path.back() == '/' ? "" : "/") + "Contents/Resources/DWARF";
    if (platform::pathStatus(dwarf).kind != platform::PathKind::Directory) return nullptr;
    const std::vector<std::string> entries = platform::listDirectoryTree(dwarf);
    if (entries.empty()) return nullptr;
    std::shared_ptr<CRKdSYM> dsym(new CRKdSYM());
    dsym->bundle_ = std::make_shared<platform::Bundle>(path);
    // Only the first listed entry is used, even when the folder holds several. If it cannot be
    // opened, the bundle is still returned with a null binary.
    dsym->binary_ = CRKMachOBinary::MachOBinaryWithPath(entries.front());
    return dsym;
}

std::optional<std::string> CRKdSYM::bundleIdentifier() const {
    auto identifier = bundle_->bundleIdentifier();
    static const std::string kPrefix = "com.apple.xcode.dsym.";
    // rfind at position 0 tests for the prefix only at the start. "com.apple.xcode.dsym.MyApp"
    // becomes "MyApp", and an identifier without the prefix comes back unchanged.
    if (identifier && identifier->rfind(kPrefix, 0) == 0) return identifier->substr(kPrefix.size());
    return identifier;
}

std::optional<std::string> CRKdSYM::executablePath() const {
    if (!binary_) return std::nullopt;
    return binary_->path();
}

std::optional<std::string> CRKdSYM::bundleVersion() const {
    return infoString(*bundle_, "CFBundleVersion");
}

std::optional<std::string> CRKdSYM::shortBundleVersion() const {
    return infoString(*bundle_, "CFBundleShortVersionString");
}

void CRKdSYM::enumerateUUIDs(
    const std::function<void(const std::string&, const std::string&)>& block) const {
    if (binary_) binary_->enumerateUUIDs(block);
}
