#pragma once
// A mapped Mach-O file with its architecture slices, their UUIDs and the build instance
// identifier derived from them: SHA-1 (40 lower-case hex digits) of the slices' UUID strings
// concatenated in ascending order of architecture name.
//
// The file stays mapped for the object's lifetime because the slices point into it.
// Thread: one at a time.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kits/host/macho/CRKMachO.h"
#include "kits/host/macho/CRKMachOSlice.h"

class CRKMachOBinary {
public:
    // Null when the file cannot be opened and mapped.
    static std::shared_ptr<CRKMachOBinary> MachOBinaryWithPath(const std::string& path);
    ~CRKMachOBinary();
    CRKMachOBinary(const CRKMachOBinary&) = delete;
    CRKMachOBinary& operator=(const CRKMachOBinary&) = delete;

    const std::string& path() const { return path_; }
    const std::vector<std::shared_ptr<CRKMachOSlice>>& slices() const { return slices_; }
    const std::string& instanceIdentifier();
    void enumerateUUIDs(const std::function<void(const std::string& uuid,
                                                 const std::string& architecture)>& block) const;
    std::shared_ptr<CRKMachOSlice> sliceForArchitecture(const std::string& name) const;

    static std::string hashNSString(const std::string& text);

private:
    CRKMachOBinary() = default;

    std::string path_;
    CRKMachOFile file_;
    std::vector<std::shared_ptr<CRKMachOSlice>> slices_;
    std::optional<std::string> instanceIdentifier_;
};
