/*
 * Describes one architecture by walking its load commands once, keeping only the minimum-version,
 * linked-dylib and UUID commands. runningSlice instead fills a slice from the running executable's
 * ELF data, and the architecture it sets takes precedence in architectureName.
 */
#include "kits/host/macho/CRKMachOSlice.h"

#include "kits/host/macho/CRKElfExecutable.h"

CRKMachOSlice::CRKMachOSlice(const CRKMachOSliceInfo& slice) : slice_(slice) {
    std::vector<std::string> dylibs;
    CRKMachOSliceInit(
        &slice_, [&](std::uint32_t type, std::uint32_t size, const std::uint8_t* command) {
            switch (type) {
                case kCRKLoadCommandVersionMinMacOS:
                case kCRKLoadCommandVersionMinIOS:
                case kCRKLoadCommandVersionMinTvOS:
                case kCRKLoadCommandVersionMinWatchOS:
                    // A version-min command shorter than 16 bytes is skipped, leaving both
                    // versions at their defaults. When several such commands appear, the last one
                    // read wins.
                    if (size >= 16) {
                        minimumOSVersion_ = CRKMachOMinimumOSFromCommand(command, size);
                        linkedSDKVersion_ = CRKMachOSDKFromCommand(command, size);
                    }
                    break;
                case kCRKLoadCommandLoadDylib:
                    if (const char* name = CRKMachODylibNameFromCommand(command, size)) {
                        dylibs.emplace_back(name);
                    }
                    break;
                case kCRKLoadCommandUUID:
                    if (const std::uint8_t* uuid = CRKMachOUUIDFromCommand(command, size)) {
                        // A later UUID command replaces an earlier one.
                        uuidString_ = CRKMachOUUIDString(uuid);
                    }
                    break;
                default:
                    break;
            }
        });
    // Dylib names are gathered in a local list and stored once the walk ends, in load-command
    // order.
    linkedDylibs_ = std::move(dylibs);
}

std::shared_ptr<CRKMachOSlice> CRKMachOSlice::runningSlice() {
    auto elf = CRKElfReadRunningExecutable();
    if (!elf) return nullptr;
    std::shared_ptr<CRKMachOSlice> slice(new CRKMachOSlice());
    slice->slice_ = CRKMachOMainHeaderAndArch();
    // The override makes architectureName report the ELF architecture instead of the name derived
    // from the header info.
    slice->architectureOverride_ = elf->architecture;
    slice->uuidString_ = elf->uuidString();
    return slice;
}

std::string CRKMachOSlice::architectureName() const {
    if (!architectureOverride_.empty()) return architectureOverride_;
    return CRKMachOArchitectureName(slice_);
}
