/*
 * Claims the process's hardware exception ports for a server thread and turns each exception it
 * receives into a "mach_exception" record plus a CRKHandler dump. CRKMachExceptionInit builds a
 * CRKMachContext in the read-only allocation and swaps the ports to a new server port, saving the
 * previous ones. It then publishes the context through gMachContext and starts
 * CRKMachExceptionServer with it. For each message the server calls
 * CRKMachExceptionDispatchMessage, which gives the ports back through CRKMachExceptionUnregister,
 * claims the crash, writes the record and restores the earlier signal handlers before the reply is
 * sent.
 */
#include "kits/crash/capture/CRKMachException.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "kits/crash/capture/CRKContext.h"
#include "kits/crash/capture/CRKCrashSafe.h"
#include "kits/crash/capture/CRKFile.h"
#include "kits/crash/capture/CRKHandler.h"
#include "kits/crash/capture/CRKSDKFileLog.h"
#include "kits/crash/capture/CRKSignal.h"
#include "platform/crash/AlternateStack.h"
#include "platform/crash/ExceptionPorts.h"
#include "platform/crash/MonotonicClock.h"
#include "platform/crash/SignalActions.h"

namespace {

namespace pc = platform::crash;

// These are the reply codes the dispatch answers; any answer other than kKernSuccess passes the
// fault on to whatever holds the exception ports by then.
constexpr int kKernSuccess = 0;
constexpr int kKernFailure = 5;

// The server's state, in the crash context's protected region: written once at start-up, read
// by the server thread, so that a wild write of the crashing program cannot redirect it.
struct CRKMachContext {
    pc::ExceptionPort serverPort;
    // The mask actually swapped to serverPort, kept so that CRKMachExceptionUnregister clears
    // exactly that set.
    std::uint32_t registeredMask;
    std::uint32_t previousCount;
    // Only the first previousCount entries are filled, with the ports that held the exception
    // kinds before the swap.
    pc::ExceptionPortEntry previous[pc::kExceptionTypeCount];
};

// Null until CRKMachExceptionInit has filled the context; a non-null value also makes a second
// Init refuse. The release store in Init pairs with the acquire load in Unregister, so the saved
// ports are seen complete.
std::atomic<const CRKMachContext*> gMachContext{nullptr};

void writeSection(CRKFile* file, const pc::ExceptionMessage& message,
                  std::uint32_t originalPorts) noexcept {
    // The code name comes from the first code, or from 0 when the message carries none; at most
    // the first two codes go into "codes".
    const std::int64_t code = message.codeCount > 0 ? message.codes[0] : 0;
    CRKFileWriteSectionStart(file, "mach_exception");
    CRKFileWriteHashStart(file);
    CRKFileWriteHashEntryUint64(file, "exception", static_cast<std::uint64_t>(message.exception));
    CRKFileWriteHashKey(file, "codes");
    CRKFileWriteArrayStart(file);
    for (std::uint32_t i = 0; i < message.codeCount && i < 2; ++i) {
        CRKFileWriteArrayEntryUint64(file, static_cast<std::uint64_t>(message.codes[i]));
    }
    CRKFileWriteArrayEnd(file);
    CRKFileWriteHashEntryString(file, "name", CRKMachExceptionName(message.exception));
    CRKFileWriteHashEntryString(file, "code_name",
                                CRKMachExceptionCodeName(message.exception, code));
    // This holds the number of saved previous port entries, not a mask.
    CRKFileWriteHashEntryUint64(file, "original_ports", originalPorts);
    CRKFileWriteHashEntryUint64(file, "time", pc::wallClockSeconds());
    CRKFileWriteHashEnd(file);
    CRKFileWriteSectionEnd(file);
}

// Everything between receiving a message and replying to it; answers the reply's code.
int CRKMachExceptionDispatchMessage(const CRKMachContext* mach,
                                    const pc::ExceptionMessage& message) noexcept {
    // A message for another task is refused before anything is unregistered, so the server keeps
    // serving this process.
    if (message.task != pc::currentProcessId()) {
        CRK_LOG_WARN("Mach exception task mis-match, returning failure\n");
        return kKernFailure;
    }
    // Unregistering comes before any recording, so that both the failure answers below and the
    // final reply hand the fault to the previous ports rather than back to this server.
    CRK_LOG_WARN("Unregistering handler\n");
    if (!CRKMachExceptionUnregister()) {
        CRK_LOG_WARN("Failed to unregister\n");
        return kKernFailure;
    }
    CRK_LOG_WARN("Recording mach exception\n");
    if (CRKHandlerClaimCrash() != CRKHandlerClaim::Record) {
        // Another fault was recorded first. Answering failure sends this one on to the handlers
        // just restored, so the process dies by its fault's signal rather than by an exit status.
        CRK_LOG_WARN("Error: aborting mach exception handler because crash has already occurred\n");
        return kKernFailure;
    }
    const CRKContextReadOnly* context = CRKContextGetReadOnly();
    CRKFile file;
    if (!context || !context->machExceptionPath ||
        !CRKFileInitWithPath(&file, context->machExceptionPath, false)) {
        CRK_LOG_WARN("Unable to open mach exception file\n");
        CRK_LOG_WARN("Failed to record mach exception\n");
        return kKernFailure;
    }
    // The exception section goes first; CRKHandler then writes the faulting thread's state into
    // the same file, using the thread, user context and signal carried in the message.
    writeSection(&file, message, mach->previousCount);
    CRKHandler(&file, message.thread, message.userContext, message.signal);
    CRKFileClose(&file);
    // Only now: until the record is complete, a second fault (of another thread, or of a
    // thread whose exception kind is no longer claimed) meets the kit's signal handlers, which
    // wait for this recording instead of ending the process in the middle of it.
    CRK_LOG_WARN("Restoring original signal handlers\n");
    if (!CRKSignalSafeInstallPreexistingHandlers()) {
        CRK_LOG_WARN("Failed to restore signal handlers\n");
        return kKernFailure;
    }
    return kKernSuccess;
}

}  // namespace

// Starts from the claimed kinds (0x4E), adds the guard kind for version codes above 1069, then
// drops excludedMask. For example, excluding bad access (0x2) at version code 1070 gives 0x104E &
// ~0x2 = 0x104C.
std::uint32_t CRKMachExceptionMaskToClaim(std::uint32_t excludedMask,
                                          int operatingSystemVersionCode) noexcept {
    std::uint32_t mask = CRKMachExceptionClaimedMask;
    if (operatingSystemVersionCode > 1069) mask |= CRKExcMaskGuard;
    return mask & ~excludedMask;
}

// SIGABRT and SIGSYS map to CRKExcMaskCrash, which is not part of CRKMachExceptionClaimedMask.
std::uint32_t CRKMachExceptionMaskForSignal(int signal) noexcept {
    switch (signal) {
        case SIGILL:
            return CRKExcMaskBadInstruction;
        case SIGTRAP:
            return CRKExcMaskBreakpoint;
        case SIGABRT:
        case SIGSYS:
            return CRKExcMaskCrash;
        case SIGFPE:
            return CRKExcMaskArithmetic;
        case SIGBUS:
        case SIGSEGV:
            return CRKExcMaskBadAccess;
        default:
            return 0;
    }
}

const char* CRKMachExceptionName(int exception) noexcept {
    switch (exception) {
        case 1:
            return "EXC_BAD_ACCESS";
        case 2:
            return "EXC_BAD_INSTRUCTION";
        case 3:
            return "EXC_ARITHMETIC";
        case 6:
            return "EXC_BREAKPOINT";
        case 12:
            return "EXC_GUARD";
        default:
            return nullptr;
    }
}

// For arithmetic, codes 1 to 8 index the arithmetic table from 0, so code 3 gives
// "EXC_I386_NOEXT". For breakpoints the code is the trap number itself, 0 to 33, and a reserved
// slot gives null. A bad instruction always gets EXC_I386_INVOP whatever its code, and a bad
// access is named only for codes 1 and 2.
const char* CRKMachExceptionCodeName(int exception, std::int64_t code) noexcept {
    static const char* const arithmetic[] = {
        "EXC_I386_DIV",    "EXC_I386_INTO",  "EXC_I386_NOEXT", "EXC_I386_EXTOVR",
        "EXC_I386_EXTERR", "EXC_I386_EMERR", "EXC_I386_BOUND", "EXC_I386_SSEEXTERR"};
    // The x86 trap numbers 0 to 33; the reserved ones have no name.
    static const char* const traps[34] = {"EXC_I386_DIVERR",
                                          "EXC_I386_SGLSTP",
                                          "EXC_I386_NMIFLT",
                                          "EXC_I386_BPTFLT",
                                          "EXC_I386_INTOFLT",
                                          "EXC_I386_BOUNDFLT",
                                          "EXC_I386_INVOPFLT",
                                          "EXC_I386_NOEXTFLT",
                                          nullptr,
                                          "EXC_I386_EXTOVRFLT",
                                          "EXC_I386_INVTSSFLT",
                                          "EXC_I386_SEGNPFLT",
                                          "EXC_I386_STKFLT",
                                          "EXC_I386_GPFLT",
                                          "EXC_I386_PGFLT",
                                          nullptr,
                                          "EXC_I386_EXTERRFLT",
                                          "EXC_I386_ALIGNFLT",
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          "EXC_I386_ENOEXTFLT",
                                          "EXC_I386_ENDPERR"};
    switch (exception) {
        case 1:
            if (code == 1) return "KERN_INVALID_ADDRESS";
            if (code == 2) return "KERN_PROTECTION_FAILURE";
            return nullptr;
        case 2:
            return "EXC_I386_INVOP";
        case 3:
            return code >= 1 && code <= 8 ? arithmetic[code - 1] : nullptr;
        case 6:
            return code >= 0 && code < 34 ? traps[code] : nullptr;
        default:
            return nullptr;
    }
}

bool CRKMachExceptionInit(std::uint32_t excludedMask, int operatingSystemVersionCode) noexcept {
    CRKContextReadOnly* context = CRKContextGetReadOnly();
    // Setup runs only during the context's start-up, before CRKContextIsInitialized turns true,
    // and only once, which gMachContext records.
    if (!context || CRKContextIsInitialized() || gMachContext.load() != nullptr) {
        CRK_LOG_ERROR("Exception server set up outside the context's start-up\n");
        return false;
    }
    // Failing to remove an existing record only warns, and setup goes on.
    if (context->machExceptionPath && !CRKUnlinkIfExists(context->machExceptionPath)) {
        CRK_LOG_WARN("Unable to reset the mach exception file %s\n", CRKErrorText(errno));
    }
    auto* mach = static_cast<CRKMachContext*>(CRKAllocatorSafeAllocate(
        CRKContextGetAllocator(), sizeof(CRKMachContext), CRKAllocationTypeReadOnly));
    if (!mach) {
        CRK_LOG_ERROR("No room for the exception server's context\n");
        return false;
    }
    // Zeroing leaves previousCount at 0 and the previous table empty until the swap fills them.
    memset(mach, 0, sizeof *mach);

    // CRKMachExceptionRegister
    int error = 0;
    if (!pc::faultDispatcherInstalled()) {
        // Without the dispatcher no fault would ever reach the port.
        CRK_LOG_WARN("The fault signals were not taken over\n");
        CRK_LOG_WARN("Unable to register mach exception handler\n");
        return false;
    }
    if (!pc::allocateExceptionPort(&mach->serverPort, &error)) {
        CRK_LOG_WARN("Error: mach_port_allocate failed %d\n", error);
        CRK_LOG_WARN("Unable to register mach exception handler\n");
        return false;
    }
    mach->registeredMask = CRKMachExceptionMaskToClaim(excludedMask, operatingSystemVersionCode);
    if (!pc::swapExceptionPorts(mach->registeredMask, mach->serverPort,
                                CRKExceptionBehaviorDefaultWithCodes, CRKThreadStateNone,
                                mach->previous, &mach->previousCount)) {
        CRK_LOG_WARN("Error: task_swap_exception_ports %d\n", EINVAL);
        CRK_LOG_WARN("Unable to register mach exception handler\n");
        // A failed swap registered nothing, so only the new port needs releasing.
        pc::deallocateExceptionPort(mach->serverPort);
        return false;
    }
    for (std::uint32_t i = 0; i < mach->previousCount; ++i) {
        CRK_LOG_WARN("original 0x%x 0x%x 0x%x 0x%x\n", mach->previous[i].port,
                     mach->previous[i].mask, mach->previous[i].behavior, mach->previous[i].flavor);
    }
    // The context is published before the thread starts, so that a failed start can still undo the
    // swap through CRKMachExceptionUnregister, which reads the context from here.
    gMachContext.store(mach, std::memory_order_release);

    // CRKMachExceptionThreadStart
    const char* step = nullptr;
    // The thread runs on the context's preallocated machServerStack and receives mach as its
    // argument; on failure, step names the call that failed.
    if (!pc::startExceptionServerThread(context->machServerStack, CRKContextStackSize,
                                        CRKMachExceptionServerThreadName, CRKMachExceptionServer,
                                        mach, &error, &step)) {
        CRK_LOG_WARN("%s %s\n", step, CRKErrorText(error));
        CRK_LOG_WARN("Unable to start thread\n");
        CRKMachExceptionUnregister();
        return false;
    }
    return true;
}

bool CRKMachExceptionUnregister() noexcept {
    const CRKMachContext* mach = gMachContext.load(std::memory_order_acquire);
    if (!mach) return false;
    // Each saved entry is put back and its bits are taken out of remaining. What is left was
    // claimed with no earlier owner and is set to the null port. For example, a registered 0x4E
    // whose saved entries cover 0x06 leaves 0x48 to clear.
    std::uint32_t remaining = mach->registeredMask;
    for (std::uint32_t i = 0; i < mach->previousCount; ++i) {
        const pc::ExceptionPortEntry& entry = mach->previous[i];
        // A failed restore only warns; the result depends on the final clearing alone.
        if (!pc::setExceptionPorts(entry.mask, entry.port, entry.behavior, entry.flavor)) {
            CRK_LOG_WARN("unable to restore original port: %d", static_cast<int>(entry.port));
        }
        remaining &= ~entry.mask;
    }
    if (!pc::setExceptionPorts(remaining, pc::kNullExceptionPort,
                               CRKExceptionBehaviorDefaultWithCodes, CRKThreadStateNone)) {
        CRK_LOG_WARN("unable to unset unregistered mask: 0x%x", remaining);
        return false;
    }
    return true;
}

void CRKMachExceptionServer(void* argument) noexcept {
    const auto* mach = static_cast<const CRKMachContext*>(argument);
    // A fault of this thread goes to the signal handlers, which run on this stack if the thread
    // has no other.
    int error = 0;
    // Failure only warns; the server runs on without the alternate stack.
    if (!pc::installAlternateStackForThisThread(&error)) {
        CRK_LOG_WARN("Unable to give the exception server its alternate signal stack (%s)\n",
                     CRKErrorText(error));
    }
    for (;;) {
        // CRKMachExceptionReadMessage
        pc::ExceptionMessage message;
        // Zeroing first means any field the receive leaves unfilled, such as codeCount, reads as
        // zero.
        memset(&message, 0, sizeof message);
        // A failed receive ends the thread, and with it the serving of every later exception on
        // this port.
        if (!pc::receiveExceptionMessage(mach->serverPort, &message, &error)) {
            CRK_LOG_WARN("Error receving mach_msg (%d)\n", error);
            CRK_LOG_WARN("Mach exception server thread exiting\n");
            return;
        }
        CRK_LOG_WARN("Accepted mach exception message\n");
        // A missing code is printed as -1 converted to unsigned, so with all bits set.
        CRK_LOG_WARN(
            "Mach exception: 0x%x, count: %d, code: 0x%llx 0x%llx\n",
            static_cast<unsigned>(message.exception), static_cast<int>(message.codeCount),
            static_cast<unsigned long long>(message.codeCount > 0 ? message.codes[0] : -1),
            static_cast<unsigned long long>(message.codeCount > 1 ? message.codes[1] : -1));
        if (!pc::exceptionRequestWaiting(message)) {
            // Its thread gave up waiting and took the signal handlers: recording it now would
            // race that path.
            CRK_LOG_WARN("The faulting thread no longer waits - skipping its exception\n");
            continue;
        }
        const int result = CRKMachExceptionDispatchMessage(mach, message);
        // CRKMachExceptionReply
        CRK_LOG_WARN("Sending exception reply\n");
        // A failed reply is only logged; the loop goes back to wait for the next message.
        if (!pc::replyToException(message, result)) {
            CRK_LOG_WARN("mach_msg reply failed (%d)\n", static_cast<int>(ETIMEDOUT));
            continue;
        }
        CRK_LOG_WARN("Exception reply delivered\n");
    }
}
