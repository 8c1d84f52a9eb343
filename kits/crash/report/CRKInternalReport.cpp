/*
 * Reads one report directory. Its identifier and identity values come from the metadata file's
 * sections, looked up first by position and then by section and key name. Whether the report needs
 * sending, or is a crash, depends only on which record files exist in it. The path can change
 * under a mutex, so every derived path is rebuilt from the current one. The parsed metadata is
 * kept in the report after the first read that finds any.
 */
#include "kits/crash/report/CRKInternalReport.h"

#include "kits/crash/capture/CRKRecordFileNames.h"
#include "kits/crash/report/CRKRecordReader.h"
#include "platform/os/Files.h"
#include "platform/runtime/ConsoleLog.h"

namespace {

// Positions of the metadata sections, in the order start-up writes them.
constexpr std::size_t kIdentitySection = 0;
constexpr std::size_t kHostSection = 1;
constexpr std::size_t kApplicationSection = 2;

// Finds sections[position][section][key] and returns null when the position is past the end, or
// when any level is not an object or lacks the name, so callers need not check the shape of a
// damaged file. Example: position 1, "host", "os_build_version" reads the host object of the
// second line.
const nlohmann::json* lookUp(const std::vector<nlohmann::json>& sections, std::size_t position,
                             const char* section, const char* key) {
    if (position >= sections.size()) return nullptr;
    const nlohmann::json& line = sections[position];
    if (!line.is_object()) return nullptr;
    const auto named = line.find(section);
    if (named == line.end() || !named->is_object()) return nullptr;
    const auto value = named->find(key);
    return value == named->end() ? nullptr : &*value;
}

}  // namespace

CRKInternalReport::CRKInternalReport(std::string path, std::string identifier)
    : identifier_(std::move(identifier)), path_(std::move(path)) {}

std::shared_ptr<CRKInternalReport> CRKInternalReport::reportWithPath(const std::string& path) {
    const auto sections = readMetadataAtPath(path + "/" + CRKMetadataFileName);
    const nlohmann::json* identifier =
        sections ? lookUp(*sections, kIdentitySection, "identity", "session_id") : nullptr;
    // An empty "session_id" is refused like a missing one, matching the two-argument overload,
    // which never makes a report with an empty identifier.
    if (!identifier || !identifier->is_string() || identifier->get<std::string>().empty()) {
        platform::consoleLog("[CrashKit:Crash] Unable to read identifier at path " + path);
        return nullptr;
    }
    auto report = reportWithPath(path, identifier->get<std::string>());
    // The sections just read are kept, so the first metadata lookup does not read the file again;
    // the report is not shared yet, so no lock is taken.
    if (report) report->metadata_ = sections;
    return report;
}

std::shared_ptr<CRKInternalReport> CRKInternalReport::reportWithPath(
    const std::string& path, const std::string& identifier) {
    if (path.empty() || identifier.empty()) return nullptr;
    return std::make_shared<CRKInternalReport>(path, identifier);
}

std::optional<std::vector<nlohmann::json>> CRKInternalReport::readMetadataAtPath(
    const std::string& path) {
    auto sections = CRKFileReadSections(path, false);
    // An empty list becomes nothing, so a kept value always holds at least one section.
    if (!sections || sections->empty()) return std::nullopt;
    return sections;
}

const std::vector<std::string>& CRKInternalReport::crashFilenames() {
    // Built once on the first call; this order is the order in which
    // enumerateSymbolicatableFilesInContent visits the files.
    static const std::vector<std::string> names{CRKExceptionFileName, CRKMachExceptionFileName,
                                                CRKSignalFileName};
    return names;
}

std::string CRKInternalReport::path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

void CRKInternalReport::setPath(const std::string& path) {
    std::lock_guard lock(mutex_);
    path_ = path;
}

std::string CRKInternalReport::directoryName() const {
    std::string directory = path();
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    const auto slash = directory.rfind('/');
    return slash == std::string::npos ? directory : directory.substr(slash + 1);
}

std::string CRKInternalReport::pathForContentFile(const std::string& name) const {
    return path() + "/" + name;
}

std::string CRKInternalReport::metadataPath() const {
    return pathForContentFile(CRKMetadataFileName);
}

std::string CRKInternalReport::binaryImagePath() const {
    return pathForContentFile(CRKBinaryImagesFileName);
}

bool CRKInternalReport::needsToBeSubmitted() const {
    static const std::vector<std::string> names{
        CRKExceptionFileName,        CRKSignalFileName,        CRKCustomExceptionAFileName,
        CRKCustomExceptionBFileName, CRKMachExceptionFileName, CRKErrorsAFileName,
        CRKErrorsBFileName};
    // Only existence is checked, so a record file of any size counts.
    return checkExistenceOfAtLeastOnceFileInArray(names);
}

bool CRKInternalReport::isCrash() const {
    return checkExistenceOfAtLeastOnceFileInArray(crashFilenames());
}

bool CRKInternalReport::checkExistenceOfAtLeastOnceFileInArray(
    const std::vector<std::string>& names) const {
    for (const auto& name : names) {
        // Stops at the first file found; each candidate path is rebuilt from the current path.
        if (platform::pathExists(pathForContentFile(name))) return true;
    }
    return false;
}

void CRKInternalReport::enumerateSymbolicatableFilesInContent(
    const std::function<void(const std::string&)>& body) const {
    for (const auto& name : crashFilenames()) body(pathForContentFile(name));
}

std::optional<std::vector<nlohmann::json>> CRKInternalReport::metadataSections() const {
    // The path is read before locking because path() takes the same non-recursive mutex, and
    // calling it under the lock would deadlock.
    const std::string file = metadataPath();
    std::lock_guard lock(mutex_);
    // A read that finds nothing is not kept, so a later call tries the file again. Once sections
    // are found they are never reread, even after setPath moves the report.
    if (!metadata_) metadata_ = readMetadataAtPath(file);
    return metadata_;
}

std::optional<std::string> CRKInternalReport::metadataString(std::size_t position,
                                                             const char* section,
                                                             const char* key) const {
    const auto sections = metadataSections();
    if (!sections) return std::nullopt;
    const nlohmann::json* value = lookUp(*sections, position, section, key);
    // A value of another JSON type, such as a number, reads as nothing rather than being
    // converted.
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::string> CRKInternalReport::APIKey() const {
    return metadataString(kIdentitySection, "identity", "api_key");
}

std::optional<std::string> CRKInternalReport::OSVersion() const {
    return metadataString(kHostSection, "host", "os_display_version");
}

std::optional<std::string> CRKInternalReport::OSBuildVersion() const {
    return metadataString(kHostSection, "host", "os_build_version");
}

std::optional<std::string> CRKInternalReport::bundleVersion() const {
    return metadataString(kApplicationSection, "application", "build_version");
}

std::optional<std::string> CRKInternalReport::bundleShortVersionString() const {
    return metadataString(kApplicationSection, "application", "display_version");
}

std::chrono::system_clock::time_point CRKInternalReport::dateCreated() const {
    std::uint64_t seconds = 0;
    if (const auto sections = metadataSections()) {
        const nlohmann::json* value = lookUp(*sections, kIdentitySection, "identity", "started_at");
        // Only a non-negative integer counts; a negative, fractional or string value leaves the
        // start at the epoch.
        if (value && value->is_number_unsigned()) seconds = value->get<std::uint64_t>();
    }
    // A start the clock cannot hold (beyond the year 2262 in nanoseconds) is a corrupt record:
    // read it as a missing one rather than let the conversion overflow.
    constexpr auto kLatest =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max())
            .count();
    if (seconds > static_cast<std::uint64_t>(kLatest)) seconds = 0;
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}
