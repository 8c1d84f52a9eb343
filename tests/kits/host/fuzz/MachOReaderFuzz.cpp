// libFuzzer entry for the Mach-O and ELF readers: every slice of the input is walked, its
// commands decoded and its sections looked up, the way the kits read executables.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kits/host/macho/CRKElfExecutable.h"
#include "kits/host/macho/CRKMachO.h"
#include "kits/host/macho/CRKMachOSlice.h"
#include "tests/support/QuietConsole.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    testsupport::quietConsole();
    CRKMachOEnumerateSlices(data, size, [](const CRKMachOSliceInfo& info) {
        CRKMachOSlice slice(info);
        (void)slice.architectureName();
        CRKMachOSliceInfo walk = info;
        CRKMachOSliceInit(&walk, [](std::uint32_t, std::uint32_t length, const std::uint8_t* cmd) {
            (void)CRKMachOUUIDFromCommand(cmd, length);
            if (const char* name = CRKMachODylibNameFromCommand(cmd, length)) {
                (void)std::string(name);
            }
            (void)CRKMachOCommandHasValue(cmd, length);
            (void)CRKMachOSegmentFromCommand(cmd, length);
            (void)CRKMachOSDKFromCommand(cmd, length);
        });
        CRKMachOSection text;
        CRKMachOFindSection(info, "__TEXT", "__text", &text);
        // The address of an empty section may be the slice's end: only a section with bytes
        // is read.
        CRKMachOSection data;
        const std::uint8_t* bytes = nullptr;
        if (CRKMachOFindSection(info, "__DATA", "__data", &data) &&
            CRKMachOSectionAddress(info, "__DATA", "__data", &bytes) && data.size > 0) {
            volatile std::uint8_t first = bytes[0];
            (void)first;
        }
    });
    if (auto elf = CRKElfReadImage(data, size)) (void)elf->uuidString();
    return 0;
}
