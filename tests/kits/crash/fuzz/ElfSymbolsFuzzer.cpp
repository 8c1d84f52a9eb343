// libFuzzer target: an ELF file as symbolication reads it from disk (symbol tables, build-id
// note, the segment that maps the header), then names addresses across the first page after
// its header, where small objects keep their code.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "kits/crash/report/CRKElfSymbols.h"
#include "tests/support/ScratchDirectory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const testsupport::ScratchDirectory folder;
    static const std::string path = folder.sub("object");
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    (void)CRKElfSymbols::uuidStringForBuildId(data, size < 40 ? size : 40);
    std::string error;
    const auto symbols = CRKElfSymbols::load(path, &error);
    if (!symbols) return 0;
    (void)symbols->uuidString();
    for (std::uint64_t offset = 0; offset < 4096; offset += 4) {
        (void)symbols->symbolForAddress(symbols->headerAddress() + offset);
    }
    return 0;
}
