/*
 * Fills the crash context in the order its parts depend on each other. First come the queues, the
 * sdk.log path and the upload-log sink, the delegates and flags, the host, the user-logging files
 * and binary-image tracking. Then the metadata file is written and, unless a debugger is attached,
 * the handler paths and the handlers themselves are set up. Every path is copied into the
 * allocator's protected region by contentPath. CRKContextInitialize is CRKContextInstall followed
 * by CRKContextMarkInitialized. CRKContextRecordMetadata writes this run's metadata file from the
 * same start-up data.
 */
#include "kits/crash/CRKContextInitialize.h"

#include <ctime>
#include <string>

#include "kits/crash/CRKBinaryImageTracker.h"
#include "kits/crash/CRKException.h"
#include "kits/crash/CRKHostRecord.h"
#include "kits/crash/capture/CRKContext.h"
#include "kits/crash/capture/CRKCrashSafe.h"
#include "kits/crash/capture/CRKFile.h"
#include "kits/crash/capture/CRKMachException.h"
#include "kits/crash/capture/CRKRecordFileNames.h"
#include "kits/crash/capture/CRKSDKFileLog.h"
#include "kits/crash/capture/CRKSignal.h"
#include "kits/crash/upload/CRKKitVersion.h"
#include "kits/crash/upload/CRKUploadLog.h"
#include "kits/host/HSTBundleValues.h"
#include "platform/crash/AlternateStack.h"
#include "platform/crash/ExceptionPorts.h"
#include "platform/os/Environment.h"
#include "platform/os/HostFacts.h"
#include "platform/runtime/ConsoleLog.h"
#include "platform/runtime/ThreadStartHook.h"

namespace {

// 64 is given to both key-value records beside their incremental and compacted paths. 32 is the
// internal record's other limit, where the user record takes data.maxCustomKeys instead.
constexpr std::uint32_t kMaxIncrementalKeyValues = 64;
constexpr std::uint32_t kMaxInternalKeyValues = 32;

// These checks let upload-log levels pass unchanged to CRKSDKFileLog and make sure a full upload
// line fits in one SDK log line.
static_assert(CRKUploadLogLevelWarn == CRKLogLevelWarn &&
              CRKUploadLogLevelError == CRKLogLevelError);
static_assert(CRKUploadLogLineCapacity <= CRKSDKLogLineCapacity);

void writeUploadLogLine(int level, const char* line) noexcept {
    // Passing the line through "%s" writes any percent signs in it as they are.
    CRKSDKFileLog(level, "%s", line);
}

// A copy of directory/name in the protected region.
const char* contentPath(const std::string& directory, const char* name) {
    // The joined std::string is a temporary; only the copy in the region outlives the call.
    return CRKAllocatorDuplicateString((directory + "/" + name).c_str());
}

// The logs record takes data.logBufferSize. The errors and custom-exception records instead take
// an entry limit and a pointer to their counter in the writable part. The errors limit is zero
// when error reporting is off.
void setUpUserLogging(CRKContextReadOnly* context, CRKContextWritable* writable,
                      const std::string& directory, const CRKContextInitData& data) {
    context->userKeyValues = {contentPath(directory, CRKUserIncrementalKVFileName),
                              contentPath(directory, CRKUserCompactedKVFileName),
                              kMaxIncrementalKeyValues, data.maxCustomKeys};
    context->internalKeyValues = {contentPath(directory, CRKInternalIncrementalKVFileName),
                                  contentPath(directory, CRKInternalCompactedKVFileName),
                                  kMaxIncrementalKeyValues, kMaxInternalKeyValues};
    context->logs = {contentPath(directory, CRKLogAFileName),
                     contentPath(directory, CRKLogBFileName),
                     data.logBufferSize,
                     0,
                     true,
                     nullptr};
    context->errors = {contentPath(directory, CRKErrorsAFileName),
                       contentPath(directory, CRKErrorsBFileName),
                       0,
                       data.errorReportingEnabled ? data.maxCustomExceptions : 0,
                       false,
                       &writable->errorCount};
    context->customExceptions = {contentPath(directory, CRKCustomExceptionAFileName),
                                 contentPath(directory, CRKCustomExceptionBFileName),
                                 0,
                                 data.maxCustomExceptions,
                                 false,
                                 &writable->customExceptionCount};
    // Each A/B pair starts out writing into its A file.
    writable->activeLogPath = context->logs.aPath;
    writable->activeErrorsPath = context->errors.aPath;
    writable->activeCustomExceptionPath = context->customExceptions.aPath;
}

void recordApplication(CRKFile* file, const CRKContextInitData& data) {
    // Bundle values that are absent are written with a null value.
    const auto bundleIdentifier = HSTEscapedBundleIdentifier();
    const auto buildVersion = HSTBundleVersion();
    const auto displayVersion = HSTBundleShortVersion();
    CRKFileWriteSectionStart(file, "application");
    CRKFileWriteHashStart(file);
    CRKFileWriteHashEntryString(file, "bundle_id",
                                bundleIdentifier ? bundleIdentifier->c_str() : nullptr);
    CRKFileWriteHashEntryString(file, "custom_bundle_id", data.customBundleIdentifier);
    CRKFileWriteHashEntryString(file, "build_version",
                                buildVersion ? buildVersion->c_str() : nullptr);
    CRKFileWriteHashEntryString(file, "display_version",
                                displayVersion ? displayVersion->c_str() : nullptr);
    // An ordinary application, not an extension of another.
    CRKFileWriteHashEntryNull(file, "extension_id");
    CRKFileWriteHashEnd(file);
    CRKFileWriteSectionEnd(file);
}

// Runs as each thread starts. A failure is only logged, and the thread then runs without an
// alternate stack.
void giveThreadAlternateStack() {
    int error = 0;
    if (!platform::crash::installAlternateStackForThisThread(&error)) {
        CRK_LOG_WARN("Unable to give a thread its alternate signal stack (errno %d)\n", error);
    }
}

void takeBackThreadAlternateStack() {
    platform::crash::releaseAlternateStackOfThisThread();
}

// signals is the number of signal handlers installed, out of CRKSignalHandledCount. With all of
// them installed and the server running, the line reads "signals, exception server, terminate".
// With none installed and no server, it reads just "terminate".
void logInstalledHandlers(std::size_t signals, bool exceptionServer) {
    // The terminate handler cannot fail to install; signals can, one by one.
    const char* server = exceptionServer ? "exception server, " : "";
    if (signals == CRKSignalHandledCount) {
        CRK_LOG_INFO("Crash handlers installed: signals, %sterminate\n", server);
    } else if (signals > 0) {
        CRK_LOG_INFO("Crash handlers installed: signals (%zu of %zu), %sterminate\n", signals,
                     CRKSignalHandledCount, server);
    } else {
        CRK_LOG_INFO("Crash handlers installed: %sterminate\n", server);
    }
}

// The exception server is on unless ORVANE_CRASH_EXCEPTION_SERVER says "0", "off", "no" or
// "false": then hardware faults reach the signal handlers directly.
bool exceptionServerEnabled() {
    const auto value = platform::environmentValue(CRKExceptionServerSetting);
    if (!value) return true;
    // The comparison is exact and case-sensitive: "OFF", an empty value or any other text leaves
    // the server on.
    return *value != "0" && *value != "off" && *value != "no" && *value != "false";
}

}  // namespace

bool CRKContextRecordMetadata(const char* reportPath, const CRKContextInitData* data) {
    if (!CRKIsValidPointer(reportPath) || !data) return false;
    const std::string path = std::string(reportPath) + "/" + CRKMetadataFileName;
    // Every launch writes its own: nothing of an earlier file may be mistaken for this run's.
    if (!CRKUnlinkIfExists(path.c_str())) {
        CRK_LOG_WARN("Unable to unlink existing metadata file %s\n", path.c_str());
    }
    CRKFile file;
    if (!CRKFileInitWithPath(&file, path.c_str(), false)) {
        CRK_LOG_WARN("Unable to open metadata file %s\n", path.c_str());
        return false;
    }
    const std::string generator = std::string("CrashKit Mac SDK/") + CRKKitDisplayVersion;
    CRKFileWriteSectionStart(&file, "identity");
    CRKFileWriteHashStart(&file);
    CRKFileWriteHashEntryString(&file, "generator", generator.c_str());
    CRKFileWriteHashEntryString(&file, "build_version", CRKKitBuildVersion);
    CRKFileWriteHashEntryString(&file, "display_version", CRKKitDisplayVersion);
    CRKFileWriteHashEntryString(&file, "api_key", data->apiKey);
    // The start time in whole seconds since the epoch, as std::time gives it.
    CRKFileWriteHashEntryUint64(&file, "started_at",
                                static_cast<std::uint64_t>(std::time(nullptr)));
    CRKFileWriteHashEntryString(&file, "session_id", data->reportIdentifier);
    CRKFileWriteHashEntryString(&file, "install_id", data->installIdentifier);
    CRKFileWriteHashEntryString(&file, "beta_token", data->betaToken);
    CRKFileWriteHashEntryBoolean(&file, "absolute_log_timestamps", true);
    CRKFileWriteHashEnd(&file);
    CRKFileWriteSectionEnd(&file);
    // Failures in the host, application and executable sections are only logged; the result is
    // that of closing the file.
    if (!CRKHostRecordInfo(&file)) CRK_LOG_WARN("Unable to write out host metadata\n");
    recordApplication(&file, *data);
    if (!CRKBinaryImageRecordMainExecutable(&file)) {
        CRK_LOG_WARN("Unable to write out executable metadata\n");
    }
    return CRKFileClose(&file);
}

bool CRKContextInitialize(const CRKContextInitData* data) {
    // When installation fails the context is never marked initialised.
    if (!CRKContextInstall(data)) return false;
    CRKContextMarkInitialized();
    return true;
}

bool CRKContextInstall(const CRKContextInitData* data) {
    if (!data || !CRKIsValidPointer(data->reportPath)) return false;
    // Fails when the context already exists, so a second call stops here.
    if (!CRKContextCreate()) return false;
    CRKContextReadOnly* context = CRKContextGetReadOnly();
    CRKContextWritable* writable = CRKContextGetWritable();
    const std::string directory = data->reportPath;

    // The queues come before CRKBinaryImageInit because schedulePoll starts nothing without the
    // binary-images queue.
    CRKContextMakeQueues();

    context->sdkLogPath = contentPath(directory, CRKSDKLogFileName);
    // A failed copy or unlink is told to the console only, since sdk.log itself may be unusable;
    // set-up continues.
    if (!context->sdkLogPath || !CRKUnlinkIfExists(context->sdkLogPath)) {
        platform::consoleLog("[CrashKit:Crash] Unable to write initialize SDK write paths " +
                             directory);
    }
    // The upload room's lines join this log from now on.
    CRKUploadLogSetSink(writeUploadLogLine);
    // When traced, everything up to the metadata is still done and only the handlers are skipped.
    context->debuggerAttached = platform::processIsTraced();
    context->potentiallySubmittableCrashDelegate = data->potentiallySubmittableCrashDelegate;
    context->crashDelegate = data->crashDelegate;
    context->firstInstall = data->firstInstall;
    context->machExceptionMask = data->machExceptionMask;

    CRKHostInitialize();
    setUpUserLogging(context, writable, directory, *data);
    // The path is set just before CRKBinaryImageInit, which fails without it. Its result is
    // ignored, so a failed tracker start does not stop set-up.
    context->binaryImagesPath = contentPath(directory, CRKBinaryImagesFileName);
    CRKBinaryImageInit();
    // The metadata before the handlers: a crash between their installation and the context
    // being marked initialised is recorded, and its report needs this file to be whole.
    if (!CRKContextRecordMetadata(data->reportPath, data)) {
        CRK_LOG_WARN("Unable to record context metadata\n");
    }
    if (context->debuggerAttached) {
        CRK_LOG_WARN("Debugger present - not installing handlers\n");
    } else {
        context->signalPath = contentPath(directory, CRKSignalFileName);
        context->machExceptionPath = contentPath(directory, CRKMachExceptionFileName);
        context->exceptionPath = contentPath(directory, CRKExceptionFileName);
        // With custom exceptions turned off, the limit is zero.
        context->maxCustomExceptions =
            data->customExceptionsEnabled ? data->maxCustomExceptions : 0;
        // The fault dispatcher first, so that the actions in force before the kit (and the
        // kit's own signal handlers after them) land in its table.
        const bool server = exceptionServerEnabled();
        int error = 0;
        // A failed takeover is only logged; the signal handlers are installed anyway.
        if (server && !platform::crash::installFaultDispatcher(&error)) {
            CRK_LOG_WARN("Unable to take over the hardware-fault signals (errno %d)\n", error);
        }
        const std::size_t signals = CRKSignalInitialize();
        // The Mach exception server is started only when the setting allows it. serving records
        // whether it actually started, for the log line.
        const bool serving = server && CRKMachExceptionInit(context->machExceptionMask,
                                                            CRKHostOperatingSystemIndex());
        if (!server) CRK_LOG_INFO("Exception server turned off by %s\n", CRKExceptionServerSetting);
        // Every thread of the process gets its own alternate stack before it runs its code,
        // threads made by the application and its libraries included, so a stack overflow on
        // any of them reaches the handler; a thread gives it back as it ends.
        platform::setThreadStartHook(giveThreadAlternateStack, takeBackThreadAlternateStack);
        CRKExceptionInitialize(context, &writable->customExceptionCount);
        logInstalledHandlers(signals, serving);
    }
    // True even when some handlers failed to install.
    return true;
}
