#include "kits/host/CRKUserDefaults.h"

#include "kits/host/HSTBundleValues.h"
#include "kits/host/HSTConsole.h"
#include "platform/os/AtomicFile.h"
#include "platform/os/Files.h"
#include "platform/os/RegularFile.h"
#include "platform/os/UserDirectories.h"

namespace {
constexpr char kPrefix[] = "[KitHost:UserDefaults] ";
// Far more than the few keys the kits keep.
constexpr std::uint64_t kMaximumFileSize = 4u * 1024u * 1024u;
}

CRKUserDefaults& CRKUserDefaults::standardUserDefaults() {
    static CRKUserDefaults* shared = new CRKUserDefaults(generateDirectoryPath());
    return *shared;
}

std::string CRKUserDefaults::generateDirectoryPathForBase(
    const std::string& base, const std::optional<std::string>& bundleId) {
    return HSTPathAppendingBundleIdentifier(base, bundleId) + "/com.crashkit";
}

std::string CRKUserDefaults::generateDirectoryPath() {
    return generateDirectoryPathForBase(platform::userApplicationSupportDirectory(),
                                        HSTEscapedBundleIdentifier());
}

CRKUserDefaults::CRKUserDefaults(std::string directoryPath,
                                 std::shared_ptr<CRKSystemUserDefaults> systemDefaults)
    : directoryPath_(std::move(directoryPath)),
      filePath_(directoryPath_ + "/CRKUserDefaults.plist"),
      systemDefaults_(systemDefaults ? std::move(systemDefaults)
                                     : CRKRegisteredSystemUserDefaults::shared()),
      serialDictionaryQueue_(
          platform::DispatchQueue::serial("com.crashkit.CRKUserDefaults.access")),
      synchronizationQueue_(platform::DispatchQueue::serial("com.crashkit.CRKUserDefaults.io")) {
    serialDictionaryQueue_->sync([this] {
        auto loaded = loadDefaults();
        dataDictionary_ = loaded ? std::move(*loaded) : Dictionary{};
    });
}

std::optional<platform::PlistValue> CRKUserDefaults::objectForKey(const std::string& key) {
    std::optional<platform::PlistValue> value;
    serialDictionaryQueue_->sync([&] {
        auto it = dataDictionary_.find(key);
        if (it != dataDictionary_.end()) value = it->second;
    });
    return value;
}

std::optional<std::string> CRKUserDefaults::stringForKey(const std::string& key) {
    auto value = objectForKey(key);
    if (value && value->asString()) return *value->asString();
    return std::nullopt;
}

bool CRKUserDefaults::boolForKey(const std::string& key) {
    auto value = objectForKey(key);
    return value && value->isNumber() && value->boolValue();
}

void CRKUserDefaults::setObject(const std::string& key, std::optional<platform::PlistValue> value) {
    serialDictionaryQueue_->sync([&] {
        if (value && !value->isNull()) {
            dataDictionary_[key] = std::move(*value);
        } else {
            dataDictionary_.erase(key);
        }
    });
}

void CRKUserDefaults::setString(const std::string& key, const std::string& value) {
    setObject(key, platform::PlistValue(value));
}

void CRKUserDefaults::setBool(const std::string& key, bool value) {
    setObject(key, platform::PlistValue(value));
}

void CRKUserDefaults::removeObjectForKey(const std::string& key) {
    serialDictionaryQueue_->sync([&] { dataDictionary_.erase(key); });
}

void CRKUserDefaults::removeAllObjects() {
    serialDictionaryQueue_->sync([&] { dataDictionary_.clear(); });
}

CRKUserDefaults::Dictionary CRKUserDefaults::dictionaryRepresentation() {
    Dictionary copy;
    serialDictionaryQueue_->sync([&] { copy = dataDictionary_; });
    return copy;
}

bool CRKUserDefaults::synchronize() {
    const Dictionary snapshot = dictionaryRepresentation();
    bool written = false;
    synchronizationQueue_->sync([&] {
        if (existingFileUnreadable_) {
            HSTConsoleLog(std::string(kPrefix) +
                          "existing UserDefaults file could not be read; not replacing it "
                          "at path " +
                          filePath_);
            return;
        }
        if (!platform::pathExists(directoryPath_)) {
            std::string error;
            if (!platform::createDirectories(directoryPath_, 0700, &error)) {
                HSTConsoleLog(std::string(kPrefix) +
                              "failed to create directory with error:" + error);
            }
        }
        const std::string xml = platform::xmlPropertyList(platform::PlistValue(snapshot));
        std::string error;
        if (xml.empty() || !platform::writeFileAtomically(filePath_, xml, 0600, &error)) {
            HSTConsoleLog(std::string(kPrefix) + "Unable to open file for writing at path " +
                          filePath_ + (error.empty() ? "" : " (" + error + ")"));
            return;
        }
        written = true;
    });
    return written;
}

std::optional<CRKUserDefaults::Dictionary> CRKUserDefaults::loadDefaults() {
    std::optional<Dictionary> result;
    synchronizationQueue_->sync([&] {
        const platform::PathStatus status = platform::pathStatus(filePath_);
        if (status.kind == platform::PathKind::Missing) return;  // nothing there yet: empty
        if (status.kind == platform::PathKind::Unknown) {
            // Something is there that we cannot look at: keep it, it may hold earlier runs' values.
            existingFileUnreadable_ = true;
            HSTConsoleLog(std::string(kPrefix) + "failed to read existing UserDefaults file (" +
                          status.error + ")");
            return;
        }
        if (status.kind == platform::PathKind::Directory) {
            HSTConsoleLog(std::string(kPrefix) +
                          "found directory where file expected. Removing conflicting "
                          "directory");
            std::string error;
            if (!platform::removePath(filePath_, &error)) {
                HSTConsoleLog(std::string(kPrefix) +
                              "error removing conflicting directory: {error = " + error + "}");
            }
            return;
        }
        // Never waits on what is there (a FIFO) nor reads through a link.
        const platform::RegularFileRead read =
            platform::readRegularFile(filePath_, kMaximumFileSize);
        if (!read.ok()) {
            // Present but closed to us: keep it, it may hold the identifier of earlier runs.
            existingFileUnreadable_ = true;
            HSTConsoleLog(std::string(kPrefix) + "failed to read existing UserDefaults file (" +
                          read.reason + ")");
            return;
        }
        auto value = platform::parsePropertyList(read.bytes);
        if (!value || !value->isDictionary()) {
            HSTConsoleLog(std::string(kPrefix) + "failed to read existing UserDefaults file");
            return;
        }
        result = std::move(*value->asDictionary());
    });
    return result;
}

void CRKUserDefaults::migrateFromNSUserDefaults(const std::vector<std::string>& keys) {
    bool moved = false;
    for (const auto& key : keys) {
        if (auto value = systemDefaults_->objectForKey(key)) {
            setObject(key, std::move(*value));
            moved = true;
        }
    }
    if (!moved) return;
    // The originals go only once the copy is on disk, so a failed write loses nothing.
    if (!synchronize()) return;
    for (const auto& key : keys) systemDefaults_->removeObjectForKey(key);
    systemDefaults_->synchronize();
}

std::optional<platform::PlistValue> CRKUserDefaults::objectForKeyByMigratingFromNSUserDefaults(
    const std::string& key) {
    if (key.empty()) return std::nullopt;
    if (auto value = objectForKey(key)) return value;
    auto value = systemDefaults_->objectForKey(key);
    if (!value) return std::nullopt;
    setObject(key, *value);
    if (!synchronize()) return value;
    systemDefaults_->removeObjectForKey(key);
    systemDefaults_->synchronize();
    return value;
}
