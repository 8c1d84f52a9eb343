/*
 * Loads and stores the previous run's metadata as a single JSON object file. Loads pass
 * kMaximumFileSize as the read limit and give nothing unless the text parses as an object. Stores
 * write compact JSON through writeFileAtomically with kFileMode.
 */
#include "kits/analytics/INSCrashMetadata.h"

#include "platform/os/AtomicFile.h"
#include "platform/os/Files.h"

std::optional<nlohmann::json> INSCrashMetadata::readSerializedDictionaryFromURL(
    const std::string& path) {
    const std::optional<std::string> content = platform::readFileUpTo(path, kMaximumFileSize);
    if (!content) return std::nullopt;
    // Parsing with exceptions off marks bad text as discarded instead of throwing, so a damaged
    // file just gives nothing.
    nlohmann::json parsed = nlohmann::json::parse(*content, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

bool INSCrashMetadata::writeSerializedDictionary(const nlohmann::json& dictionary,
                                                 const std::string& path) {
    std::string json;
    try {
        // Strict mode throws on a string that is not valid UTF-8, which becomes a false return.
        json = dictionary.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    return platform::writeFileAtomically(path, json, kFileMode);
}
