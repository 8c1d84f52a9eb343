#include "kits/host/macho/CRKdSYM.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {
std::optional<std::string> infoString(const platform::Bundle& bundle, const std::string& key) {
    const auto* v = bundle.objectForInfoDictionaryKey(key);
    if (v && v->asString()) return *v->asString();
    return std::nullopt;
}
}  // namespace

std::shared_ptr<CRKdSYM> CRKdSYM::dSYMWithURL(const std::string& path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return nullptr;
    const fs::path dwarf = fs::path(path) / "Contents" / "Resources" / "DWARF";
    if (!fs::is_directory(dwarf, ec)) return nullptr;
    std::vector<fs::path> entries;
    for (fs::recursive_directory_iterator it(dwarf, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
    }
    if (entries.empty()) return nullptr;
    std::sort(entries.begin(), entries.end());
    std::shared_ptr<CRKdSYM> dsym(new CRKdSYM());
    dsym->bundle_ = std::make_shared<platform::Bundle>(path);
    dsym->binary_ = CRKMachOBinary::MachOBinaryWithPath(entries.front().string());
    return dsym;
}

std::optional<std::string> CRKdSYM::bundleIdentifier() const {
    auto identifier = bundle_->bundleIdentifier();
    static const std::string kPrefix = "com.apple.xcode.dsym.";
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
