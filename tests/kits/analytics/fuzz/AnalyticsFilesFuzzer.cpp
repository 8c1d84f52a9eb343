// libFuzzer target: what the analytics kit reads back from the previous run and from the host's
// downloaded settings. The input is the previous run's "crash_metadata" file (read, written
// again as the rotation does, and read once more: a dictionary the kit accepted must survive its
// own round trip) and, as JSON, the settings dictionary whose every value is asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "kits/analytics/INSCrashMetadata.h"
#include "kits/analytics/INSSettings.h"
#include "tests/support/QuietConsole.h"
#include "tests/support/ScratchDirectory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const testsupport::ScratchDirectory folder;
    testsupport::quietConsole();
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    const std::string path = folder.sub("crash_metadata");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    if (auto dictionary = INSCrashMetadata::readSerializedDictionaryFromURL(path)) {
        const INSCrashMetadata metadata(dictionary);
        const nlohmann::json line = metadata.dictionaryRepresentationWithStartTime(0);
        const std::string rotated = folder.sub("crash_metadata.rotated");
        if (INSCrashMetadata::writeSerializedDictionary(line, rotated) &&
            !INSCrashMetadata::readSerializedDictionaryFromURL(rotated)) {
            abort();  // the kit wrote a metadata file it cannot read back
        }
    }

    nlohmann::json parsed = nlohmann::json::parse(bytes, nullptr, false);
    const INSSettings settings(parsed.is_discarded() ? std::nullopt
                                                     : std::optional<nlohmann::json>(parsed));
    (void)settings.insightsURL();
    (void)settings.shouldCollectAnalytics();
    (void)settings.shouldCollectCustomEvents();
    (void)settings.shouldCollectPredefinedEvents();
    (void)settings.maximumPayloadSize();
    (void)settings.maxPendingSendFiles();
    (void)settings.flushInterval();
    (void)settings.samplingRate();
    (void)settings.defaultUploadTimeout();
    (void)settings.lowPowerUploadTimeout();
    return 0;
}
