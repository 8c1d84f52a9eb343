#include "kits/host/CRKUserDefaults.h"

#include <cstdlib>

#include "kits/host/HSTBundleValues.h"
#include "kits/host/HSTConsole.h"
#include "platform/os/AtomicFile.h"
#include "platform/os/Files.h"
#include "platform/os/RegularFile.h"
#include "platform/os/UserDirectories.h"
#include "platform/runtime/NotificationCenter.h"

namespace {
constexpr char kPrefix[] = "[KitHost:UserDefaults] ";
// Far more than the few keys the kits keep.
constexpr std::uint64_t kMaximumFileSize = 4u * 1024u * 1024u;
// Posted by the application's hooks as it quits (CrashKitHostApplication::postWillTerminate()).
constexpr char kWillTerminateNotification[] = "NSApplicationWillTerminateNotification";
}  // namespace

CRKUserDefaults& CRKUserDefaults::standardUserDefaults() {
    static CRKUserDefaults* shared = [] {
        auto* made = new CRKUserDefaults(generateDirectoryPath());
        // Never destroyed: what is written behind the values reaches the file as the
        // application quits, or as the process exits, within the bound.
        platform::NotificationCenter::defaultCenter().addObserver(
            kWillTerminateNotification, nullptr,
            [made](const platform::Notification&) { made->flushLogging(); });
        std::atexit([] { standardUserDefaults().flushLogging(); });
        return made;
    }();
    return *shared;
}

void CRKUserDefaults::flushLogging() {
    if (!flush(kFlushBound)) {
        HSTConsoleLog(std::string(kPrefix) + "the values were not all written within " +
                      std::to_string(kFlushBound.count()) + " ms at path " + filePath_);
    }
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
    // Read on the file queue before any value is asked for (neither queue's work waits on the
    // other's while it runs, except the file queue's reading of the values).
    auto loaded = loadDefaults();
    serialDictionaryQueue_->sync(
        [&] { dataDictionary_ = loaded ? std::move(*loaded) : Dictionary{}; });
}

CRKUserDefaults::~CRKUserDefaults() {
    // The file queue's work uses this object.
    flush();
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
        ++changes_;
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
    serialDictionaryQueue_->sync([&] {
        ++changes_;
        dataDictionary_.erase(key);
    });
}

void CRKUserDefaults::removeAllObjects() {
    serialDictionaryQueue_->sync([&] {
        ++changes_;
        dataDictionary_.clear();
    });
}

CRKUserDefaults::Dictionary CRKUserDefaults::dictionaryRepresentation() {
    Dictionary copy;
    serialDictionaryQueue_->sync([&] { copy = dataDictionary_; });
    return copy;
}

bool CRKUserDefaults::synchronize() {
    // Called from a completion on the file queue: waiting there would wait for itself.
    if (synchronizationQueue_->isCurrent()) return writeLatest();
    std::mutex m;
    std::condition_variable cv;
    std::optional<bool> answer;
    handOver([&](bool written) {
        std::lock_guard<std::mutex> lock(m);
        answer = written;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return answer.has_value(); });
    return *answer;
}

void CRKUserDefaults::synchronizeInBackground(std::function<void(bool written)> completion) {
    handOver(std::move(completion));
}

void CRKUserDefaults::handOver(std::function<void(bool written)> completion) {
    {
        std::lock_guard<std::mutex> lock(handOverMutex_);
        ++handedOver_;
    }
    synchronizationQueue_->async([this, completion = std::move(completion)] {
        const bool written = writeLatest();
        if (completion) completion(written);
        std::lock_guard<std::mutex> lock(handOverMutex_);
        ++done_;
        handedOverDone_.notify_all();
    });
}

bool CRKUserDefaults::flush(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(handOverMutex_);
    const std::uint64_t target = handedOver_;
    const auto done = [&] { return done_ >= target; };
    if (bound == std::chrono::milliseconds::max()) {
        handedOverDone_.wait(lock, done);
        return true;
    }
    return handedOverDone_.wait_for(lock, bound, done);
}

bool CRKUserDefaults::writeLatest() {
    // The values as they are when the file queue gets to them, never as they were when the write
    // was asked for: a write asked for later runs later and holds what every earlier one held or
    // what replaced it, so no earlier value is ever written over a later one.
    Dictionary values;
    Change change = 0;
    serialDictionaryQueue_->sync([&] {
        values = dataDictionary_;
        change = changes_;
    });
    // Written already (writes asked for while one waited on the disk): nothing new to write.
    if (lastWritten_ && change == written_) return true;
    written_ = change;
    lastWritten_ = false;
    if (existingFileUnreadable_) {
        HSTConsoleLog(std::string(kPrefix) +
                      "existing UserDefaults file could not be read; not replacing it "
                      "at path " +
                      filePath_);
        return false;
    }
    if (!platform::pathExists(directoryPath_)) {
        std::string error;
        if (!platform::createDirectories(directoryPath_, 0700, &error)) {
            HSTConsoleLog(std::string(kPrefix) + "failed to create directory with error:" + error);
        }
    }
    const std::string xml = platform::xmlPropertyList(platform::PlistValue(values));
    std::string error;
    if (xml.empty() || !platform::writeFileAtomically(filePath_, xml, 0600, &error)) {
        HSTConsoleLog(std::string(kPrefix) + "Unable to open file for writing at path " +
                      filePath_ + (error.empty() ? "" : " (" + error + ")"));
        return false;
    }
    lastWritten_ = true;
    return true;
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
    synchronizeInBackground([system = systemDefaults_, keys](bool written) {
        if (!written) return;
        for (const auto& key : keys) system->removeObjectForKey(key);
        system->synchronize();
    });
}

std::optional<platform::PlistValue> CRKUserDefaults::objectForKeyByMigratingFromNSUserDefaults(
    const std::string& key) {
    if (key.empty()) return std::nullopt;
    if (auto value = objectForKey(key)) return value;
    auto value = systemDefaults_->objectForKey(key);
    if (!value) return std::nullopt;
    setObject(key, *value);
    // As above: the original goes once the copy is on disk; the value is used meanwhile.
    synchronizeInBackground([system = systemDefaults_, key](bool written) {
        if (!written) return;
        system->removeObjectForKey(key);
        system->synchronize();
    });
    return value;
}
