// libFuzzer target: a report folder as the next launch reads it back, made of outside bytes.
// The input is cut at every "\n--8<--\n" into the files of one report directory, in this order:
// metadata, binary images, signal, exception, and the internal incremental and compacted
// key/value files. The target then does what a launch does with such a
// folder: reads the report and its identity values (internal and public report), symbolicates
// its crash files against its binary images (record reader, symbol resolver, ELF symbols of any
// file an image names), and compacts its key/value files as the logging queue would.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "kits/crash/CRKReport.h"
#include "kits/crash/CRKUserLogging.h"
#include "kits/crash/capture/CRKRecordFileNames.h"
#include "kits/crash/report/CRKInternalReport.h"
#include "kits/crash/report/CRKProcessReportOperation.h"
#include "kits/crash/report/CRKRecordReader.h"
#include "kits/crash/report/CRKSymbolResolver.h"
#include "tests/support/QuietConsole.h"
#include "tests/support/ScratchDirectory.h"

namespace {

constexpr std::string_view kSeparator = "\n--8<--\n";
constexpr const char* kFiles[] = {
    CRKMetadataFileName,  CRKBinaryImagesFileName,          CRKSignalFileName,
    CRKExceptionFileName, CRKInternalIncrementalKVFileName, CRKInternalCompactedKVFileName};

// The report directory, emptied before each input.
const testsupport::ScratchDirectory& folder() {
    static const testsupport::ScratchDirectory directory;
    return directory;
}

void writeFolder(std::string_view input) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder().path(), ec)) {
        std::filesystem::remove_all(entry.path(), ec);
    }
    for (const char* name : kFiles) {
        const std::size_t cut = input.find(kSeparator);
        const std::string_view content = input.substr(0, cut);
        if (!content.empty()) std::ofstream(folder().sub(name), std::ios::binary) << content;
        if (cut == std::string_view::npos) break;
        input.remove_prefix(cut + kSeparator.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    testsupport::quietConsole();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)CRKParseSections(input);
    writeFolder(input);

    if (auto internal = CRKInternalReport::reportWithPath(folder().path())) {
        (void)internal->needsToBeSubmitted();
        (void)internal->APIKey();
        (void)internal->bundleShortVersionString();
        CRKReport report(internal);
        (void)report.identifier();
        (void)report.bundleVersion();
        (void)report.OSVersion();
        (void)report.OSBuildVersion();
        (void)report.dateCreated();
        (void)report.isCrash();
        auto resolver = std::make_shared<CRKSymbolResolver>();
        CRKProcessReportOperation(internal, resolver).start();
        for (const auto& image : resolver->binaryImages()) {
            (void)resolver->frameForAddress(image.base + image.size / 2);
        }
    }

    const std::string incremental = folder().sub(CRKInternalIncrementalKVFileName);
    const std::string compacted = folder().sub(CRKInternalCompactedKVFileName);
    const CRKKeyValueStorage storage{incremental.c_str(), compacted.c_str(), 64, 8};
    CRKUserLoggingCompactKVEntries(&storage);
    // What the compaction wrote is read back by the next one.
    (void)CRKFileReadSections(compacted, false);
    return 0;
}
