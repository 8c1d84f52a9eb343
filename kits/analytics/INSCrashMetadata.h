#pragma once
// The session metadata of the previous run, as that run stored it in "crash_metadata": the
// metadata of the crash event that run left, so that the log holding the crash event starts with
// a line describing the session that crashed, with that session's own start time.
//
// Thread: any; immutable once made.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kits/analytics/INSEvent.h"

class INSCrashMetadata : public INSMetadataSerializable {
public:
    // "crash_metadata" holds identifiers: owner only.
    static constexpr mode_t kFileMode = 0600;
    // A metadata dictionary is a few hundred bytes; anything far larger is not ours.
    static constexpr std::uint64_t kMaximumFileSize = 1024 * 1024;

    // nullopt: the previous file could not be read or parsed.
    explicit INSCrashMetadata(std::optional<nlohmann::json> dictionary)
        : rawMetadataDictionary_(std::move(dictionary)) {}

    // The JSON object stored at path; nothing when it cannot be read or is not a JSON object.
    static std::optional<nlohmann::json> readSerializedDictionaryFromURL(const std::string& path);
    // Replaces path atomically with the compact JSON of dictionary.
    static bool writeSerializedDictionary(const nlohmann::json& dictionary,
                                          const std::string& path);

    const std::optional<nlohmann::json>& rawMetadataDictionary() const {
        return rawMetadataDictionary_;
    }
    std::string eventName() const override { return "metadata"; }
    // The stored dictionary whatever the start time (null when there is none, so that nothing
    // is written with it).
    nlohmann::json dictionaryRepresentationWithStartTime(std::uint64_t) const override {
        return rawMetadataDictionary_.value_or(nlohmann::json());
    }

private:
    std::optional<nlohmann::json> rawMetadataDictionary_;
};
