#pragma once
// The start-up data that crash reporting start-up fills and hands to CRKContextInitialize by
// address. The record and every string it points to belong to the caller and live only for that
// call; the crash context keeps copies of what it needs later.
//
// Thread: the one that fills it (zero it with `CRKContextInitData data{};` first).

#include <cstdint>

// Told, while the process dies, that a crash was recorded. The call happens on the crashing
// thread inside the crash handler: an implementation must be quick and must not wait for
// anything another thread holds.
class CRKCrashDelegate {
public:
    virtual ~CRKCrashDelegate() = default;
    virtual void deliverCrashDelegateCallback() noexcept = 0;
};

struct CRKContextInitData {
    const char* apiKey = nullptr;
    CRKCrashDelegate* potentiallySubmittableCrashDelegate = nullptr;  // none today
    bool firstInstall = false;
    CRKCrashDelegate* crashDelegate = nullptr;
    const char* customBundleIdentifier = nullptr;  // none today: written as null
    const char* reportPath = nullptr;              // this run's report directory
    const char* reportIdentifier = nullptr;        // the execution identifier
    const char* installIdentifier = nullptr;
    const char* betaToken = nullptr;      // may be null
    std::uint32_t machExceptionMask = 0;  // exception kinds left to the signal path
    bool errorReportingEnabled = false;
    bool customExceptionsEnabled = false;
    std::uint32_t maxCustomExceptions = 0;
    std::uint32_t errorLogBufferSize = 0;  // kept for the settings' sake; no record uses it
    std::uint32_t logBufferSize = 0;
    std::uint32_t maxCustomKeys = 0;
};
