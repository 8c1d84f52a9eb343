#include "kits/crash/capture/CRKSignal.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "kits/crash/capture/CRKContext.h"
#include "kits/crash/capture/CRKCrashSafe.h"
#include "kits/crash/capture/CRKFile.h"
#include "kits/crash/capture/CRKHandler.h"
#include "kits/crash/capture/CRKMachException.h"
#include "kits/crash/capture/CRKSDKFileLog.h"
#include "platform/crash/AlternateStack.h"
#include "platform/crash/ExceptionPorts.h"
#include "platform/crash/GuardedCopy.h"
#include "platform/crash/MonotonicClock.h"
#include "platform/crash/ProcessStatistics.h"
#include "platform/crash/SignalActions.h"
#include "platform/crash/ThreadParking.h"

namespace {

// What was in force before the kit, kept in the crash context's protected region so that a wild
// write of the crashing program cannot redirect the restore.
struct CRKSignalContext {
    struct sigaction previous[CRKSignalHandledCount];
    bool saved[CRKSignalHandledCount];
    stack_t previousStack;
    bool stackSaved;
    int installedProcess;  // a forked child sees another id and leaves the report alone
};

std::atomic<CRKSignalContext*> gSignalContext{nullptr};

void writeSignalSection(CRKFile* file, int signal, const siginfo_t* info, int savedErrno) noexcept {
    CRKFileWriteSectionStart(file, "signal");
    CRKFileWriteHashStart(file);
    if (info) {
        CRKFileWriteHashEntryUint64(file, "number", static_cast<std::uint64_t>(signal));
        CRKFileWriteHashEntryUint64(
            file, "code", static_cast<std::uint64_t>(static_cast<std::int64_t>(info->si_code)));
        // Only a fault the kernel raised has an address; for kill, raise and abort the union
        // holds the sender's pid and uid instead.
        const std::uint64_t address =
            info->si_code > 0 ? reinterpret_cast<std::uint64_t>(info->si_addr) : 0;
        CRKFileWriteHashEntryUint64(file, "address", address);
        CRKFileWriteHashEntryString(file, "name", CRKSignalNameForNumber(signal));
        CRKFileWriteHashEntryString(file, "code_name", CRKSignalCodeNameForNumber(signal));
    }
    CRKFileWriteHashEntryUint64(file, "errno", static_cast<std::uint64_t>(savedErrno));
    CRKFileWriteHashEntryUint64(file, "time", platform::crash::wallClockSeconds());
    CRKFileWriteHashEnd(file);
    CRKFileWriteSectionEnd(file);
}

}  // namespace

const char* CRKSignalNameForNumber(int signal) noexcept {
    switch (signal) {
        case SIGILL:
            return "SIGILL";
        case SIGTRAP:
            return "SIGTRAP";
        case SIGABRT:
            return "SIGABRT";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGSEGV:
            return "SIGSEGV";
        case SIGSYS:
            return "SIGSYS";
        default:
            return "UNKNOWN";
    }
}

const char* CRKSignalCodeNameForNumber(int signal) noexcept {
    return signal == SIGABRT ? "ABORT" : nullptr;
}

std::size_t CRKSignalInitialize() noexcept {
    CRKContextReadOnly* context = CRKContextGetReadOnly();
    if (!context || CRKContextIsInitialized() || gSignalContext.load() != nullptr) {
        CRK_LOG_ERROR("Signal handlers set up outside the context's start-up\n");
        return 0;
    }
    if (context->signalPath && !CRKUnlinkIfExists(context->signalPath)) {
        CRK_LOG_WARN("Unable to reset the signal log file %s\n", CRKErrorText(errno));
    }
    auto* signals = static_cast<CRKSignalContext*>(CRKAllocatorSafeAllocate(
        CRKContextGetAllocator(), sizeof(CRKSignalContext), CRKAllocationTypeReadOnly));
    if (!signals) {
        CRK_LOG_ERROR("No room for the signal context\n");
        return 0;
    }
    memset(signals, 0, sizeof *signals);
    signals->installedProcess = platform::crash::currentProcessId();
    platform::crash::prepareProcessStatistics();

    int error = 0;
    // The start-up thread's own alternate stack; kit threads get theirs as they start.
    if (platform::crash::installAlternateStack(context->signalStack, CRKContextStackSize,
                                               &signals->previousStack, &error)) {
        signals->stackSaved = true;
    } else {
        CRK_LOG_WARN("Unable to setup stack %s\n", CRKErrorText(error));
    }
    if (!platform::crash::installThreadParking(&error)) {
        CRK_LOG_WARN("Unable to install the thread parking signal (%s)\n", CRKErrorText(error));
    }
    // The walks of a crash read stacks and tables with plain loads where this handler (or the
    // fault dispatcher) receives their faults.
    platform::crash::registerRecoveringFaultHandler(CRKSignalHandler);
    std::size_t installed = 0;
    for (std::size_t i = 0; i < CRKSignalHandledCount; ++i) {
        const int signal = CRKSignalHandledSignals[i];
        struct sigaction previous;
        memset(&previous, 0, sizeof previous);
        if (!platform::crash::installSignalHandler(signal, CRKSignalHandler, &previous, 0,
                                                   &error)) {
            CRK_LOG_WARN("Unable to install handler for %d (%s)\n", signal, CRKErrorText(error));
            continue;
        }
        ++installed;
        if (platform::crash::actionHasHandler(previous)) {
            signals->previous[i] = previous;
            signals->saved[i] = true;
        }
    }
    gSignalContext.store(signals, std::memory_order_release);
    return installed;
}

void CRKSignalSafeRemoveHandlers(bool includeAbort) noexcept {
    for (std::size_t i = includeAbort ? 0 : 1; i < CRKSignalHandledCount; ++i) {
        int error = 0;
        if (!platform::crash::setDefaultSignalAction(CRKSignalHandledSignals[i], &error)) {
            CRK_LOG_WARN("Unable to set default handler for %d (%s)\n", static_cast<int>(i),
                         CRKErrorText(error));
        }
    }
}

bool CRKSignalSafeInstallPreexistingHandlers() noexcept {
    CRKSignalSafeRemoveHandlers(true);
    const CRKSignalContext* signals = gSignalContext.load(std::memory_order_acquire);
    if (!signals) return false;
    bool ok = true;
    for (std::size_t i = 0; i < CRKSignalHandledCount; ++i) {
        if (!signals->saved[i]) continue;
        int error = 0;
        if (!platform::crash::restoreSignalAction(CRKSignalHandledSignals[i], signals->previous[i],
                                                  &error)) {
            CRK_LOG_WARN("Unable to install handler for %d (%s)\n", static_cast<int>(i),
                         CRKErrorText(error));
            ok = false;
        }
    }
    return ok;
}

void CRKSignalHandler(int signal, siginfo_t* info, void* userContext) noexcept {
    // A guarded copy of a walk that met unreadable memory: it answers false, nothing crashed.
    if (platform::crash::recoverGuardedCopyFault(signal, info, userContext)) return;
    const int savedErrno = errno;
    errno = 0;
    CRK_LOG_WARN("Signal: %d\n", signal);
    if (platform::crash::exceptionReplyTimeouts() > 0) {
        CRK_LOG_WARN("The exception server did not reply in time\n");
    }
    if (!CRKIsValidPointer(info)) info = nullptr;
    if (!CRKIsValidPointer(userContext)) userContext = nullptr;
    const int code = info ? info->si_code : 0;
    const int self = CRKHandlerCurrentThreadId();

    const CRKSignalContext* signals = gSignalContext.load(std::memory_order_acquire);
    const CRKContextReadOnly* context = CRKContextGetReadOnly();
    bool record = signals && context;
    if (record && platform::crash::currentProcessId() != signals->installedProcess) {
        // A child forked by the application shares our handlers and report paths, but its crash
        // is not this run's crash.
        CRK_LOG_WARN("Signal in a forked child - not recording\n");
        record = false;
    }
    if (record) {
        switch (CRKHandlerClaimCrash()) {
            case CRKHandlerClaim::Record:
                break;
            case CRKHandlerClaim::OwnFault:
                // A fault of the recorder itself: nothing more can be written.
                CRK_LOG_WARN("Signal on the recording thread - passing it on\n");
                record = false;
                break;
            case CRKHandlerClaim::Recorded:
                CRK_LOG_WARN("Error: another thread is recording a crash - waiting for it\n");
                if (!CRKHandlerWaitForRecording(CRKHandlerSecondCrashWaitNanoseconds)) {
                    CRK_LOG_WARN("The recording thread did not finish in time\n");
                }
                record = false;
                break;
            case CRKHandlerClaim::NoContext:
                record = false;
                break;
        }
    }
    if (record) {
        CRKFile file;
        if (context->signalPath && CRKFileInitWithPath(&file, context->signalPath, false)) {
            writeSignalSection(&file, signal, info, savedErrno);
            CRKHandler(&file, self, userContext, signal);
            CRKFileClose(&file);
        } else {
            CRK_LOG_WARN("Unable to open signal file\n");
        }
    }
    // The exception ports go back too: a fault that runs again must meet the previous handlers
    // at once, not wait for a server that may not be answering.
    CRKMachExceptionUnregister();
    if (!CRKSignalSafeInstallPreexistingHandlers()) {
        CRK_LOG_WARN("Unable to restore the previous signal handlers\n");
    }
    // A fault re-executes its instruction on return and meets the restored action. Everything
    // else (kill, raise, abort, a trap that has already moved past int3) is sent again; it is
    // blocked while this handler runs and arrives as the handler returns.
    if (!platform::crash::signalRefiresOnReturn(signal, code)) {
        platform::crash::raiseOnThisThread(signal);
    }
    errno = savedErrno;
}
