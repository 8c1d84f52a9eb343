// Crash-time code: CRKTerminateHandler() and everything it calls here runs after an uncaught
// exception, on the thread that threw it. No allocation, no lock: the exception in flight is
// rethrown and caught by kind (neither allocates), what it points to is read through the safe
// memory read, and every buffer is on the stack.
#include "kits/crash/CRKException.h"

#include <cxxabi.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <typeinfo>

#include "kits/crash/CRKUserLogging.h"
#include "kits/crash/capture/CRKCrashSafe.h"
#include "kits/crash/capture/CRKDemangle.h"
#include "kits/crash/capture/CRKSDKFileLog.h"
#include "kits/host/HSTConsole.h"

namespace {

constexpr std::size_t kTypeNameSize = 256;
constexpr std::size_t kReasonSize = 1024;
constexpr std::uintptr_t kPageSize = 4096;

// Copies up to size - 1 bytes (fewer at a NUL) from source into output, a page at a time, so a
// string that ends just before an unmapped page is still read whole. False when nothing at
// source is readable; output is NUL-terminated either way.
bool safeCopy(const char* source, std::size_t count, char* output, std::size_t size,
              bool stopAtNul) {
    output[0] = '\0';
    if (!CRKIsValidPointer(source)) return false;
    if (count > size - 1) count = size - 1;
    std::size_t copied = 0;
    while (copied < count) {
        const auto address = reinterpret_cast<std::uintptr_t>(source + copied);
        std::size_t chunk = kPageSize - address % kPageSize;
        if (chunk > count - copied) chunk = count - copied;
        if (!CRKReadMemory(source + copied, output + copied, chunk)) break;
        if (stopAtNul) {
            for (std::size_t i = 0; i < chunk; ++i) {
                if (output[copied + i] == '\0') return true;
            }
        }
        copied += chunk;
    }
    output[copied] = '\0';
    return copied > 0 || count == 0;
}

bool safeCopyString(const char* source, char* output, std::size_t size) {
    return safeCopy(source, size - 1, output, size, true);
}

// The what() text of an object that claims to be a std::exception. The object may be a thrown
// pointer to anything: its virtual table and the what() slot in it are read safely first, and
// only then is what() called; its answer is read safely too.
bool safeWhat(const std::exception* exception, char* output, std::size_t size) {
    output[0] = '\0';
    const void* const* table = nullptr;
    if (!CRKReadMemory(exception, &table, sizeof table)) return false;
    // Itanium layout of std::exception's table: two destructors, then what().
    const void* what = nullptr;
    if (!CRKReadMemory(table + 2, &what, sizeof what)) return false;
    char probe = 0;
    if (!CRKReadMemory(what, &probe, 1)) return false;
    return safeCopyString(exception->what(), output, size);
}

void recordFatal(const char* name, const char* reason) {
    CRKExceptionRecord(CRKExceptionTypeCpp, name, reason, nullptr, true);
}

void catchAndRecordActiveException() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) {
        CRK_LOG_WARN("no active exception\n");
        return;
    }
    char typeName[kTypeNameSize];
    CRKDemangleTypeName(type->name(), typeName, sizeof typeName);
    CRK_LOG_WARN("Recording exception of type '%s'\n", typeName);
    char reason[kReasonSize];
    reason[0] = '\0';
    try {
        throw;
    } catch (const char* text) {
        const bool read = safeCopyString(text, reason, sizeof reason);
        if (!read) CRK_LOG_WARN("Unable to read the thrown string at %p\n", text);
        recordFatal("const char *", read ? reason : nullptr);
    } catch (const std::string& text) {
        const bool read = safeCopy(text.data(), text.size(), reason, sizeof reason, false);
        recordFatal("std::string", read ? reason : nullptr);
    } catch (const std::exception& exception) {
        const bool read = safeWhat(&exception, reason, sizeof reason);
        recordFatal(typeName, read ? reason : nullptr);
    } catch (const std::exception* exception) {
        const bool read = safeWhat(exception, reason, sizeof reason);
        if (!read) CRK_LOG_WARN("Unable to read the thrown exception at %p\n", exception);
        recordFatal(typeName, read ? reason : nullptr);
    } catch (...) {
        recordFatal(typeName, "");
    }
}

}  // namespace

const char* CrashKitTestException::what() const noexcept {
    return "This is an Objective-C exception using for testing.";
}

void CRKExceptionInitialize(CRKContextReadOnly* context, std::uint32_t* customExceptionCounter) {
    if (!context) return;
    if (!CRKUnlinkIfExists(context->exceptionPath)) {
        CRK_LOG_WARN("Unable to reset the exception file %s\n", context->exceptionPath);
    }
    context->previousTerminateHandler = std::set_terminate(CRKTerminateHandler);
    if (customExceptionCounter) *customExceptionCounter = 0;
}

void CRKExceptionRecord(int type, const char* name, const char* reason,
                        const std::vector<CRKStackFrame>* frames, bool notifyDelegate) {
    if (!CRKContextIsInitialized()) return;
    const bool fatal = type == CRKExceptionTypeObjectiveC || type == CRKExceptionTypeCpp;
    CRK_LOG_WARN("Recording an exception structure (%d, %d)\n", notifyDelegate ? 1 : 0,
                 fatal ? 1 : 0);
    const auto time = static_cast<std::uint64_t>(std::time(nullptr));
    if (fatal) {
        // On the thread that threw: its stack is the one the report must show, and a queue
        // would allocate and lock in a dying process.
        CRKExceptionRecordFatal(type, name, reason, time);
    } else {
        const CRKContextReadOnly* context = CRKContextGetReadOnly();
        CRKContextWritable* writable = CRKContextGetWritable();
        // Custom exceptions switched off in the settings leave the exception context's limit at
        // 0: they are refused rather than recorded against the switch.
        if (context->maxCustomExceptions == 0) {
            CRK_LOG_WARN("Custom exceptions are disabled - not recording\n");
            return;
        }
        std::vector<CRKExceptionFrame> entries;
        if (frames) {
            entries.reserve(frames->size());
            for (const auto& frame : *frames) {
                entries.push_back({frame.address, frame.symbol ? frame.symbol->c_str() : nullptr,
                                   frame.offset, frame.library ? frame.library->c_str() : nullptr,
                                   frame.fileName ? frame.fileName->c_str() : nullptr,
                                   frame.lineNumber});
            }
        }
        CRKUserLoggingWriteAndCheckABFiles(
            &context->customExceptions, &writable->activeCustomExceptionPath, [&](CRKFile* file) {
                CRKExceptionWriteSection(file, type, name, reason, time, entries.data(),
                                         entries.size());
            });
    }
    CRK_LOG_WARN("Finished recording an exception structure\n");
}

void CRKTerminateHandler() {
    CRK_LOG_WARN("C++ terminate handler invoked\n");
    const CRKContextReadOnly* context = CRKContextGetReadOnly();
    const std::terminate_handler previous = context ? context->previousTerminateHandler : nullptr;
    bool chain = false;
    if (previous == &CRKTerminateHandler) {
        CRK_LOG_WARN("Error: original handler was set recursively\n");
    } else if (previous != nullptr) {
        CRK_LOG_WARN("restoring pre-existing handler\n");
        if (std::set_terminate(previous) == previous) {
            CRK_LOG_WARN("handler has already been restored, aborting\n");
            std::abort();
        }
        chain = true;
    }
    catchAndRecordActiveException();
    if (chain) {
        CRK_LOG_WARN("invoking pre-existing handler\n");
        previous();
    }
    CRK_LOG_WARN("aborting\n");
    std::abort();
}

void CRKExceptionCheckHandlers() {
    // Nothing was installed without a context, nor while a debugger is attached.
    if (!CRKContextIsInitialized() || CRKContextIsDebuggerAttached()) return;
    const std::terminate_handler current = std::get_terminate();
    if (current == &CRKTerminateHandler) return;
    std::ostringstream address;
    address << reinterpret_cast<const void*>(current);
    HSTConsoleLog("[CrashKit:Crash] Warning: std::get_terminate is '" + address.str() +
                  "', not the crash kit's handler: uncaught C++ exceptions will not be "
                  "recorded");
}

void CRKExceptionRaiseTestException() {
    throw CrashKitTestException();
}

void CRKExceptionRaiseCppTestException() {
    throw "CrashKit C++ Test Exception";
}
