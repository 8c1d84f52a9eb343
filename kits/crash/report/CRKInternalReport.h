#pragma once
// One report directory on disk: what one run of the application wrote at start-up and, if it
// crashed, at crash time. Tells whether the directory holds anything worth sending and whether
// it is a crash, names its record files, and reads identity values out of its metadata file
// (read on first use, then kept).
//
// Thread: any; the kept metadata is guarded by a mutex.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

class CRKInternalReport {
public:
    // The report of the directory at path, its identifier read from the metadata file's
    // "session_id"; null (logged "[CrashKit:Crash] Unable to read identifier at path ...") when
    // there is none.
    static std::shared_ptr<CRKInternalReport> reportWithPath(const std::string& path);
    // The report of the directory at path with a known identifier; null when either is empty.
    static std::shared_ptr<CRKInternalReport> reportWithPath(const std::string& path,
                                                             const std::string& identifier);

    // The sections of the metadata file at path; nothing when it gives none.
    static std::optional<std::vector<nlohmann::json>> readMetadataAtPath(const std::string& path);

    // "exception.crkrecord", "mach_exception.crkrecord", "signal.crkrecord".
    static const std::vector<std::string>& crashFilenames();

    const std::string& identifier() const { return identifier_; }
    std::string path() const;
    void setPath(const std::string& path);

    std::string directoryName() const;
    std::string pathForContentFile(const std::string& name) const;
    std::string metadataPath() const;
    std::string binaryImagePath() const;

    // Whether an exception, signal, custom exception, Mach exception or error file exists.
    bool needsToBeSubmitted() const;
    // Whether one of crashFilenames() exists.
    bool isCrash() const;
    bool checkExistenceOfAtLeastOnceFileInArray(const std::vector<std::string>& names) const;
    // Calls body with the path of each of crashFilenames(), whether or not the file exists.
    void enumerateSymbolicatableFilesInContent(
        const std::function<void(const std::string&)>& body) const;

    // Values of the metadata file; nothing when the file, the section or the key is missing.
    std::optional<std::string> APIKey() const;
    std::optional<std::string> OSVersion() const;
    std::optional<std::string> OSBuildVersion() const;
    std::optional<std::string> bundleVersion() const;
    std::optional<std::string> bundleShortVersionString() const;
    // "started_at" as a time; the epoch when absent.
    std::chrono::system_clock::time_point dateCreated() const;
    // Custom keys are not read back from a report: always nothing.
    std::optional<std::map<std::string, std::string>> customKeys() const { return std::nullopt; }

    // The metadata sections, read on the first call that finds any and then kept.
    std::optional<std::vector<nlohmann::json>> metadataSections() const;

    CRKInternalReport(std::string path, std::string identifier);

private:
    const nlohmann::json* metadataValue(std::size_t position, const char* section,
                                        const char* key) const;
    std::optional<std::string> metadataString(std::size_t position, const char* section,
                                              const char* key) const;

    std::string identifier_;
    mutable std::mutex mutex_;
    std::string path_;
    mutable std::optional<std::vector<nlohmann::json>> metadata_;
};
