/*
 * Wraps an earlier run's report directory. The getters pass straight through to the internal
 * report, and the setters append key/values to that report's own key/value files through the
 * user-logging recorder. Each kind, internal and user, has one storage descriptor and one counter.
 * The descriptor is built lazily on the first set from this report's file paths and the running
 * context's count limits. Both are members, so the logging queue can still use them after a setter
 * returns.
 */
#include "kits/crash/CRKReport.h"

#include "kits/crash/CRKContextQueues.h"
#include "kits/crash/CRKUserLogging.h"
#include "kits/crash/capture/CRKRecordFileNames.h"
#include "kits/crash/report/CRKInternalReport.h"

namespace {

// The descriptor's path pointers borrow the strings passed in, so those strings must outlive it;
// here they are members of CRKReport. With no running context, the count limits keep their
// value-initialised defaults.
CRKKeyValueStorage storageWithLimitsOf(const CRKKeyValueStorage* running,
                                       const std::string& incremental,
                                       const std::string& compacted) {
    CRKKeyValueStorage storage{};
    storage.incrementalPath = incremental.c_str();
    storage.compactedPath = compacted.c_str();
    if (running) {
        storage.maxIncrementalCount = running->maxIncrementalCount;
        storage.maxCount = running->maxCount;
    }
    return storage;
}

}  // namespace

CRKReport::CRKReport(std::shared_ptr<CRKInternalReport> internalReport)
    : internalReport_(std::move(internalReport)),
      internalCompactedKVFile_(internalReport_->pathForContentFile(CRKInternalCompactedKVFileName)),
      internalIncrementalKVFile_(
          internalReport_->pathForContentFile(CRKInternalIncrementalKVFileName)),
      userCompactedKVFile_(internalReport_->pathForContentFile(CRKUserCompactedKVFileName)),
      userIncrementalKVFile_(internalReport_->pathForContentFile(CRKUserIncrementalKVFileName)) {}

// Waits on the logging queue with an empty block. It skips the wait when already running on that
// queue, because a wait there for the queue's own work would not return.
CRKReport::~CRKReport() {
    // A compaction queued by the last value points at this report's descriptors and counters.
    if (auto queue = CRKContextLoggingQueue(); queue && !queue->isCurrent()) queue->sync([] {});
}

std::string CRKReport::identifier() const {
    return internalReport_->identifier();
}

std::optional<std::string> CRKReport::bundleVersion() const {
    return internalReport_->bundleVersion();
}

std::optional<std::string> CRKReport::bundleShortVersionString() const {
    return internalReport_->bundleShortVersionString();
}

std::chrono::system_clock::time_point CRKReport::dateCreated() const {
    return internalReport_->dateCreated();
}

std::optional<std::string> CRKReport::OSVersion() const {
    return internalReport_->OSVersion();
}

std::optional<std::string> CRKReport::OSBuildVersion() const {
    return internalReport_->OSBuildVersion();
}

bool CRKReport::isCrash() const {
    return internalReport_->isCrash();
}

void CRKReport::setUserIdentifier(const std::optional<std::string>& identifier) {
    // Internal keys have fixed reverse-domain names; a missing value is passed on as a null
    // pointer.
    recordValueForInternalKey(identifier, "com.crashkit.user-id");
}

void CRKReport::setUserName(const std::optional<std::string>& name) {
    recordValueForInternalKey(name, "com.crashkit.user-name");
}

void CRKReport::setUserEmail(const std::optional<std::string>& email) {
    recordValueForInternalKey(email, "com.crashkit.user-email");
}

void CRKReport::setObjectValue(const std::optional<std::string>& value, const std::string& key) {
    recordValueForUserKey(value, key);
}

CRKKeyValueStorage CRKReport::internalKVStorage() const {
    const CRKContextReadOnly* context = CRKContextGetReadOnly();
    return storageWithLimitsOf(context ? &context->internalKeyValues : nullptr,
                               internalIncrementalKVFile_, internalCompactedKVFile_);
}

CRKKeyValueStorage CRKReport::userKVStorage() const {
    const CRKContextReadOnly* context = CRKContextGetReadOnly();
    return storageWithLimitsOf(context ? &context->userKeyValues : nullptr, userIncrementalKVFile_,
                               userCompactedKVFile_);
}

void CRKReport::recordValueForInternalKey(const std::optional<std::string>& value,
                                          const char* key) {
    // Before the crash context is initialised, the value is dropped rather than queued. call_once
    // builds the descriptor on the first set only, so first setters on different threads do not
    // race to fill it.
    if (!CRKContextIsInitialized()) return;
    std::call_once(internalStorageOnce_, [this] { internalStorage_ = internalKVStorage(); });
    // The descriptor and the counter go by address, and queued work may still use them; both live
    // in this object, which is why the destructor waits.
    CRKUserLoggingRecordKeyValue(key, value ? value->c_str() : nullptr, &internalStorage_,
                                 &internalKVCounter_);
}

void CRKReport::recordValueForUserKey(const std::optional<std::string>& value,
                                      const std::string& key) {
    if (!CRKContextIsInitialized()) return;
    std::call_once(userStorageOnce_, [this] { userStorage_ = userKVStorage(); });
    CRKUserLoggingRecordKeyValue(key.c_str(), value ? value->c_str() : nullptr, &userStorage_,
                                 &userKVCounter_);
}
