/*
 * Turns a record file's bytes into JSON sections, one per line. An optional transform may rewrite
 * or drop each section. The file reader only adds the reading, the logging and the optional
 * removal around the parser.
 */
#include "kits/crash/CRKRecordReader.h"

#include "kits/crash/capture/CRKSDKFileLog.h"
#include "platform/os/Files.h"
#include "platform/runtime/ConsoleLog.h"

std::vector<nlohmann::json> CRKParseSections(std::string_view bytes,
                                             const CRKSectionTransform& transform) {
    std::vector<nlohmann::json> sections;
    while (!bytes.empty()) {
        const auto end = bytes.find('\n');
        const std::string_view line = bytes.substr(0, end);
        // After the last line feed the remainder is empty and the loop ends. So "a\n" yields one
        // line and no empty trailing one, while a final line with no line feed is still parsed.
        bytes = end == std::string_view::npos ? std::string_view() : bytes.substr(end + 1);
        // A line that does not parse (cut short by a crash, not UTF-8, spoilt by a failed
        // write) is dropped on its own; parse() without exceptions answers discarded for it.
        auto section = nlohmann::json::parse(line, nullptr, false);
        if (section.is_discarded()) continue;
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
    std::string error;
    const auto bytes = platform::readFile(path, &error);
    if (!bytes) {
        // The file is removed only when asked and only if it still exists. The read error is
        // logged either way, and the caller gets nothing rather than an empty list.
        if (deleteOnFailure && platform::pathExists(path)) platform::removeFile(path);
        platform::consoleLog("[CrashKit:Crash] Unable to read file " + path + ": " + error);
        return std::nullopt;
    }
    return CRKParseSections(*bytes, transform);
}
