/*
 * Opens and maps a Mach-O file, wraps each of its architecture slices in a CRKMachOSlice, and
 * derives one identifier for the whole build from the slices' UUIDs. The identifier is computed on
 * first request and then cached.
 */
#include "kits/host/macho/CRKMachOBinary.h"

#include <algorithm>

#include "kits/host/HSTDataEncoding.h"

std::shared_ptr<CRKMachOBinary> CRKMachOBinary::MachOBinaryWithPath(const std::string& path) {
    std::shared_ptr<CRKMachOBinary> binary(new CRKMachOBinary());
    binary->path_ = path;
    // When the file cannot be opened, the half-built object is dropped and the caller gets null.
    // No slices are read in that case.
    if (!CRKMachOFileOpen(&binary->file_, path.c_str())) return nullptr;
    CRKMachOFileEnumerateSlices(binary->file_, [&](const CRKMachOSliceInfo& slice) {
        binary->slices_.push_back(std::make_shared<CRKMachOSlice>(slice));
    });
    return binary;
}

CRKMachOBinary::~CRKMachOBinary() {
    CRKMachOFileClose(&file_);
}

const std::string& CRKMachOBinary::instanceIdentifier() {
    if (!instanceIdentifier_) {
        // A copy is sorted so that slices_ keeps file order for slices() and enumerateUUIDs. For
        // x86_64 with UUID U1 and arm64 with UUID U2, the hashed text is U2 followed by U1
        // whatever their order in the file. A slice with no UUID adds nothing to the text.
        auto sorted = slices_;
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
            return a->architectureName() < b->architectureName();
        });
        std::string joined;
        for (const auto& slice : sorted) joined += slice->uuid();
        instanceIdentifier_ = hashNSString(joined);
    }
    return *instanceIdentifier_;
}

void CRKMachOBinary::enumerateUUIDs(
    const std::function<void(const std::string&, const std::string&)>& block) const {
    for (const auto& slice : slices_) block(slice->uuid(), slice->architectureName());
}

std::shared_ptr<CRKMachOSlice> CRKMachOBinary::sliceForArchitecture(const std::string& name) const {
    for (const auto& slice : slices_) {
        if (slice->architectureName() == name) return slice;
    }
    return nullptr;
}

std::string CRKMachOBinary::hashNSString(const std::string& text) {
    return HSTSHA1HexOfData(text);
}
