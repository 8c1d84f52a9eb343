#pragma once
// The report of an earlier run as the application's delegate sees it: a read-only summary of the
// report directory (identifier, versions, date, whether it is a crash), read through to the
// directory at each call, and setters that add user details and custom keys to that report
// before it is processed and sent. The values go into the report's own key/value record files,
// as live values go into this run's, and only once this run's crash context is initialised.
//
// Ownership: holds the report directory's object, the paths of its four key/value files and the
// two record counters; the logging queue may still compact those files after the last value was
// set, so the destructor waits for it.
// Thread: any; values are written on the crash context's logging queue.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kits/crash/capture/CRKContext.h"

class CRKInternalReport;

class CRKReport {
public:
    explicit CRKReport(std::shared_ptr<CRKInternalReport> internalReport);
    ~CRKReport();
    CRKReport(const CRKReport&) = delete;
    CRKReport& operator=(const CRKReport&) = delete;

    const std::shared_ptr<CRKInternalReport>& internalReport() const { return internalReport_; }

    std::string identifier() const;
    std::optional<std::string> bundleVersion() const;
    std::optional<std::string> bundleShortVersionString() const;
    std::chrono::system_clock::time_point dateCreated() const;
    std::chrono::system_clock::time_point crashedOnDate() const { return dateCreated(); }
    std::optional<std::string> OSVersion() const;
    std::optional<std::string> OSBuildVersion() const;
    bool isCrash() const;
    // Custom keys are not read back from a report.
    std::optional<std::map<std::string, std::string>> customKeys() const { return std::nullopt; }

    // Write-only: each records an internal key into the report; the getters answer nothing.
    void setUserIdentifier(const std::optional<std::string>& identifier);
    void setUserName(const std::optional<std::string>& name);
    void setUserEmail(const std::optional<std::string>& email);
    std::optional<std::string> userIdentifier() const { return std::nullopt; }
    std::optional<std::string> userName() const { return std::nullopt; }
    std::optional<std::string> userEmail() const { return std::nullopt; }
    // A custom key of the report; no value removes the key.
    void setObjectValue(const std::optional<std::string>& value, const std::string& key);

    // This report's key/value files with the running context's limits for the same kind.
    CRKKeyValueStorage internalKVStorage() const;
    CRKKeyValueStorage userKVStorage() const;

private:
    void recordValueForInternalKey(const std::optional<std::string>& value, const char* key);
    void recordValueForUserKey(const std::optional<std::string>& value, const std::string& key);

    std::shared_ptr<CRKInternalReport> internalReport_;
    std::uint32_t internalKVCounter_ = 0;
    std::uint32_t userKVCounter_ = 0;
    std::string internalCompactedKVFile_;
    std::string internalIncrementalKVFile_;
    std::string userCompactedKVFile_;
    std::string userIncrementalKVFile_;
    // The descriptors the logging queue's compactions point at, kept as long as the report and
    // filled once (the running context's limits do not change once it is initialised).
    std::once_flag internalStorageOnce_;
    std::once_flag userStorageOnce_;
    CRKKeyValueStorage internalStorage_{};
    CRKKeyValueStorage userStorage_{};
};
