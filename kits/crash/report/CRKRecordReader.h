#pragma once
// Reads record files back on a later launch. The file's raw bytes are split at every line feed
// and each line is parsed on its own, so one damaged line (cut short by a crash, holding bytes
// that are not UTF-8, spoilt by a failed write) costs that line and not the file.
//
// Only regular files are read, never through a link and never waiting, and only up to
// CRKRecordFileSizeLimit(): whatever else another run or user left under a record's name (a
// link to /dev/zero, a FIFO, a huge file) is refused with a console line.
//
// Thread: any.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The largest record file read back: ORVANE_CRASH_RECORD_FILE_MAX_BYTES, 16 MiB by default (or
// when the variable is not a positive number).
std::uint64_t CRKRecordFileSizeLimit();
// The largest file of a report directory read back for its package: the record limit, and four
// times it for the kit's own log ("sdk.log"), which at crash time has a line for every unwinding
// step (a main-thread stack overflow writes some 17 MB).
std::uint64_t CRKReportFileSizeLimit(const std::string& name);

// Gets each parsed section; answers what to keep, or nothing to drop the section.
using CRKSectionTransform = std::function<std::optional<nlohmann::json>(nlohmann::json)>;

// The sections of the file at path in file order (possibly none); nothing (logged) when the
// path is empty or the file cannot be read or is refused, after removing it when
// deleteOnFailure is set.
std::optional<std::vector<nlohmann::json>> CRKFileReadSections(
    const std::string& path, bool deleteOnFailure, const CRKSectionTransform& transform = {});

// The sections held by bytes, as above.
std::vector<nlohmann::json> CRKParseSections(std::string_view bytes,
                                             const CRKSectionTransform& transform = {});
