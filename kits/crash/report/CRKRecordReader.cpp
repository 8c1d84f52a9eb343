/*
 * Reads record files back as JSON lines. CRKFileReadSections checks the path and reads the file
 * through readRegularFile, capped at CRKRecordFileSizeLimit(), then hands the bytes to
 * CRKParseSections, which parses each line and passes it through the optional transform.
 * CRKReportFileSizeLimit reuses the record limit, with a larger cap for the kit's log.
 */
#include "kits/crash/report/CRKRecordReader.h"

#include <cerrno>
#include <cstring>

#include "kits/crash/capture/CRKRecordFileNames.h"
#include "platform/os/Environment.h"
#include "platform/os/Files.h"
#include "platform/os/RegularFile.h"
#include "platform/runtime/ConsoleLog.h"

std::vector<nlohmann::json> CRKParseSections(std::string_view bytes,
                                             const CRKSectionTransform& transform) {
    std::vector<nlohmann::json> sections;
    while (!bytes.empty()) {
        const auto end = bytes.find('\n');
        const std::string_view line = bytes.substr(0, end);
        // With no line feed left, the rest is the last line and bytes becomes empty to end the
        // loop. A trailing line feed therefore adds no empty line.
        bytes = end == std::string_view::npos ? std::string_view() : bytes.substr(end + 1);
        // A line that does not parse (cut short by a crash, not UTF-8, spoilt by a failed
        // write) is dropped on its own; parse() without exceptions answers discarded for it.
        auto section = nlohmann::json::parse(line, nullptr, false);
        // An empty line between two line feeds lands here too and is dropped.
        if (section.is_discarded()) continue;
        // An empty std::function keeps every parsed section unchanged.
        if (transform) {
            auto kept = transform(std::move(section));
            if (!kept) continue;
            section = std::move(*kept);
        }
        sections.push_back(std::move(section));
    }
    return sections;
}

std::optional<std::vector<nlohmann::json>> CRKFileReadSections(
    const std::string& path, bool deleteOnFailure, const CRKSectionTransform& transform) {
    if (path.empty()) {
        platform::consoleLog("[CrashKit:Crash] Error: input path is invalid");
        return std::nullopt;
    }
    const platform::RegularFileRead read =
        platform::readRegularFile(path, CRKRecordFileSizeLimit());
    if (!read.ok()) {
        // Removing a name never touches what a link in its place points at.
        if (deleteOnFailure && read.outcome != platform::RegularFileRead::Outcome::Missing) {
            // A missing file has nothing to remove, so only files that exist but were refused or
            // failed are deleted.
            platform::removeFile(path);
        }
        platform::consoleLog("[CrashKit:Crash] Unable to read file " + path + ": " +
                             (read.outcome == platform::RegularFileRead::Outcome::Missing
                                  ? std::string(std::strerror(ENOENT))
                                  : read.reason));
        return std::nullopt;
    }
    // A file that was read but holds no valid line gives an empty vector, not nothing.
    return CRKParseSections(read.bytes, transform);
}

std::uint64_t CRKRecordFileSizeLimit() {
    constexpr std::uint64_t kDefault = 16ull << 20;
    const auto text = platform::environmentValue("ORVANE_CRASH_RECORD_FILE_MAX_BYTES");
    // At most 19 digits, so the value stays below 10^19 and cannot overflow 64 bits. "12a", "" or
    // "-1" give the default of 16777216.
    if (!text || text->empty() || text->size() > 19) return kDefault;
    std::uint64_t value = 0;
    for (const char c : *text) {
        if (c < '0' || c > '9') return kDefault;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // "0" counts as unset and gives the default.
    return value > 0 ? value : kDefault;
}

std::uint64_t CRKReportFileSizeLimit(const std::string& name) {
    const std::uint64_t limit = CRKRecordFileSizeLimit();
    if (name != CRKSDKLogFileName) return limit;
    // The multiplication saturates instead of wrapping. The default record limit gives 64 MiB for
    // the log.
    return limit > UINT64_MAX / 4 ? UINT64_MAX : limit * 4;
}
