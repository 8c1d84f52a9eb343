#include "kits/crash/CRKHostRecord.h"

#include <string>

#include "kits/crash/capture/CRKContext.h"
#include "kits/crash/capture/CRKCrashSafe.h"
#include "kits/crash/capture/CRKHost.h"
#include "kits/host/HSTHostFacts.h"
#include "kits/host/network/HSTNetworkOperation.h"
#include "platform/crash/GuardedMemory.h"
#include "platform/os/Files.h"
#include "platform/os/UserDirectories.h"

namespace {

// A fact that cannot be read is written as "(failed)" rather than left out, so that a missing
// member tells the reader the writer is older, and "(failed)" that the machine would not say.
void recordFact(CRKFile* file, const char* key, const std::optional<std::string>& value) {
    CRKFileWriteHashEntryString(file, key, value && !value->empty() ? value->c_str() : "(failed)");
}

}  // namespace

void CRKHostInitialize() {
    CRKContextReadOnly* context = CRKContextGetReadOnly();
    if (!context) return;
    context->pageSize = platform::crash::pageSize();
    const std::string documents = platform::userHomeDirectory() + "/Documents";
    if (platform::pathStatus(documents).kind == platform::PathKind::Directory) {
        context->hostStoragePath = CRKAllocatorDuplicateString(documents.c_str());
    }
}

bool CRKHostRecordInfo(CRKFile* file) {
    CRKFileWriteSectionStart(file, "host");
    CRKFileWriteHashStart(file);
    recordFact(file, "model", HSTSysctlString("hw.model"));
    recordFact(file, "machine", HSTSysctlString("hw.machine"));
    recordFact(file, "cpu", HSTSysctlString("machdep.cpu.brand_string"));
    recordFact(file, "os_build_version", HSTOSBuildVersion());
    recordFact(file, "os_display_version", HSTOSDisplayVersion());
    // The reports service knows the kit by this platform name only.
    CRKFileWriteHashEntryString(file, "platform", "mac");
    recordFact(file, "locale", HSTNetworkOperation::localeIdentifier());
    CRKFileWriteHashEnd(file);
    CRKFileWriteSectionEnd(file);
    return true;
}

int CRKHostOperatingSystemIndex() {
    return HSTOperatingSystemVersionCode();
}
