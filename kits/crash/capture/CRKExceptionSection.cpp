#include "kits/crash/capture/CRKExceptionSection.h"

#include <csignal>

#include "kits/crash/capture/CRKContext.h"
#include "kits/crash/capture/CRKCrashSafe.h"
#include "kits/crash/capture/CRKHandler.h"
#include "kits/crash/capture/CRKSDKFileLog.h"

namespace {

// Where the crash-time recording of every thread and of the process joins the exception path.
// The exception section is complete on disk before it runs, so a failure there costs only the
// thread state.
void handOverToCrashRecording(CRKFile* file) noexcept {
    // No signal context: the recording thread is the one that threw, and its registers are
    // those of this call. If the delegate overruns, the process ends as terminate would.
    CRKHandler(file, CRKHandlerCurrentThreadId(), nullptr, SIGABRT);
}

}  // namespace

const char* CRKExceptionTypeName(int type) noexcept {
    switch (type) {
        case CRKExceptionTypeObjectiveC:
            return "objective-c";
        case CRKExceptionTypeCpp:
            return "c++";
        case CRKExceptionTypeJavaScript:
            return "javascript";
        case CRKExceptionTypeCustom:
            return "custom";
        default:
            return "unknown";
    }
}

void CRKExceptionWriteSection(CRKFile* file, int type, const char* name, const char* reason,
                              std::uint64_t time, const CRKExceptionFrame* frames,
                              std::size_t frameCount) noexcept {
    CRKFileWriteSectionStart(file, "exception");
    CRKFileWriteHashStart(file);
    CRKFileWriteHashEntryString(file, "type", CRKExceptionTypeName(type));
    CRKFileWriteHashEntryHexEncodedString(file, "name", name);
    CRKFileWriteHashEntryHexEncodedString(file, "reason", reason);
    CRKFileWriteHashEntryUint64(file, "time", time);
    if (CRKIsValidPointer(frames) && frameCount > 0) {
        CRKFileWriteHashKey(file, "frames");
        CRKFileWriteArrayStart(file);
        for (std::size_t i = 0; i < frameCount; ++i) {
            const CRKExceptionFrame& frame = frames[i];
            CRKFileWriteHashStart(file);
            CRKFileWriteHashEntryUint64(file, "pc", frame.pc);
            if (CRKIsValidPointer(frame.symbol)) {
                CRKFileWriteHashEntryHexEncodedString(file, "symbol", frame.symbol);
            }
            CRKFileWriteHashEntryUint64(file, "offset", frame.offset);
            if (CRKIsValidPointer(frame.library)) {
                CRKFileWriteHashEntryHexEncodedString(file, "library", frame.library);
            }
            if (CRKIsValidPointer(frame.file)) {
                CRKFileWriteHashEntryHexEncodedString(file, "file", frame.file);
            }
            CRKFileWriteHashEntryUint64(file, "line", frame.line);
            CRKFileWriteHashEnd(file);
        }
        CRKFileWriteArrayEnd(file);
    }
    CRKFileWriteHashEnd(file);
    CRKFileWriteSectionEnd(file);
}

bool CRKExceptionRecordFatal(int type, const char* name, const char* reason,
                             std::uint64_t time) noexcept {
    if (!CRKContextIsInitialized()) return false;
    // The crash-once flag is left alone: the abort that follows is recorded as well, beside
    // this record. Only a recording under way on another thread keeps this one out.
    if (!CRKHandlerClaimForException()) {
        CRK_LOG_WARN("Another crash is being recorded - not recording this exception\n");
        return false;
    }
    const CRKContextReadOnly* context = CRKContextGetReadOnly();
    CRKFile file;
    if (!CRKIsValidPointer(context->exceptionPath) ||
        !CRKFileInitWithPath(&file, context->exceptionPath, false)) {
        CRK_LOG_WARN("Unable to open exception file\n");
        CRKHandlerReleaseException();
        return false;
    }
    CRKExceptionWriteSection(&file, type, name, reason, time, nullptr, 0);
    handOverToCrashRecording(&file);
    CRKFileClose(&file);
    CRKHandlerReleaseException();
    return true;
}
