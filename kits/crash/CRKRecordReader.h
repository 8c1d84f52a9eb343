#pragma once
// Reads record files back on a later launch. The file's raw bytes are split at every line feed
// and each line is parsed on its own, so one damaged line (cut short by a crash, holding bytes
// that are not UTF-8, spoilt by a failed write) costs that line and not the file.
//
// Thread: any.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Gets each parsed section; answers what to keep, or nothing to drop the section.
using CRKSectionTransform = std::function<std::optional<nlohmann::json>(nlohmann::json)>;

// The sections of the file at path in file order (possibly none); nothing (logged) when the
// path is empty or the file cannot be read, after removing it when deleteOnFailure is set.
std::optional<std::vector<nlohmann::json>> CRKFileReadSections(
    const std::string& path, bool deleteOnFailure, const CRKSectionTransform& transform = {});

// The sections held by bytes, as above.
std::vector<nlohmann::json> CRKParseSections(std::string_view bytes,
                                             const CRKSectionTransform& transform = {});
