/*
 * Walks the kit's handled signals and logs each one whose installed handler is not the kit's own,
 * naming the nearest symbol. A signal whose handler cannot be read gets its own line instead.
 */
#include "kits/crash/CRKSignalCheck.h"

#include <fmt/core.h>

#include "kits/crash/capture/CRKContext.h"
#include "kits/crash/capture/CRKSignal.h"
#include "platform/crash/SignalActions.h"
#include "platform/os/LoadedImage.h"
#include "platform/runtime/ConsoleLog.h"

void CRKSignalCheckHandlers() {
    if (!CRKContextIsInitialized() || CRKContextIsDebuggerAttached()) return;
    CRKSignalEnumerateHandledSignals([](std::size_t, int signal) {
        void* handler = nullptr;
        if (!platform::crash::readSignalHandler(signal, &handler)) {
            platform::consoleLog("Unable to read signal handler");
            return;
        }
        // Compared by address with the kit's handler; a match prints nothing.
        if (handler == reinterpret_cast<void*>(&CRKSignalHandler)) return;
        const char* symbol = platform::nearestSymbolName(handler);
        platform::consoleLog(fmt::format(
            "[CrashKit] The signal {} has a non-CrashKit handler ({}).  This will interfere with "
            "reporting.",
            CRKSignalNameForNumber(signal), symbol != nullptr ? symbol : "(null)"));
    });
}
