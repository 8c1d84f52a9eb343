#pragma once
// One architecture of a Mach-O file: its name, UUID, linked dylibs and the minimum OS and SDK
// versions of its minimum-version command.
//
// A slice made from a file points into that file's mapping and must not outlive the
// CRKMachOBinary that made it (the binary holds its slices). Thread: one at a time.

#include <memory>
#include <string>
#include <vector>

#include "kits/host/macho/CRKMachO.h"

class CRKMachOSlice {
public:
    explicit CRKMachOSlice(const CRKMachOSliceInfo& slice);

    // The running executable, read from its ELF file: architecture and build-id as UUID; no
    // dylibs or versions. Null when the file cannot be read.
    static std::shared_ptr<CRKMachOSlice> runningSlice();

    const CRKMachOSliceInfo& sliceInfo() const { return slice_; }
    std::string architectureName() const;
    // 32 lower-case hex digits, or empty when the slice has no UUID command.
    const std::string& uuid() const { return uuidString_; }
    const std::vector<std::string>& linkedDylibs() const { return linkedDylibs_; }
    CRKMachOVersion minimumOSVersion() const { return minimumOSVersion_; }
    CRKMachOVersion linkedSDKVersion() const { return linkedSDKVersion_; }

private:
    CRKMachOSlice() = default;

    CRKMachOSliceInfo slice_;
    std::string architectureOverride_;
    std::string uuidString_;
    std::vector<std::string> linkedDylibs_;
    CRKMachOVersion minimumOSVersion_;
    CRKMachOVersion linkedSDKVersion_;
};
