/*
 * Answers the crash kit's questions about the host application from the main bundle, the
 * registered user defaults and the shared application object, and posts the application lifecycle
 * notifications on the default notification center. The extension test is built on the Info.plist
 * lookup: a bundle counts as an extension exactly when CRKApplicationExtensionPointIdentifier
 * yields a string. A malformed NSExtension entry is therefore logged and also makes the bundle
 * read as an ordinary application. Activities are plain value tokens, and beginning or ending one
 * does nothing beyond building the token.
 */
#include "kits/crash/CRKApplication.h"

#include "kits/crash/CrashKitHostApplication.h"
#include "kits/crash/capture/CRKSDKFileLog.h"
#include "kits/crash/report/CRKFileManager.h"
#include "kits/host/CRKSystemUserDefaults.h"
#include "kits/host/HSTBundleValues.h"
#include "kits/host/HSTConsole.h"
#include "platform/os/Bundle.h"
#include "platform/runtime/NotificationCenter.h"

namespace {

// The kit's own diagnostics of a malformed Info.plist: into this run's "sdk.log", and on the
// console too, since the log exists only once the crash context has been set up.
void logApplicationError(const char* location, const std::string& message) {
    // __LINE__ expands to this line inside logApplicationError, not to the caller's line, so only
    // location tells the callers apart.
    CRKSDKFileLog(CRKLogLevelError, "ERROR [%s:%d] %s\n", location, __LINE__, message.c_str());
    HSTConsoleLog(std::string("[CrashKit] ") + location + ": " + message);
}

}  // namespace

// Each hook posts only the notification name, so only observers registered for these exact strings
// are reached.
void CrashKitHostApplication::postWillBecomeActive() {
    platform::NotificationCenter::defaultCenter().post("NSApplicationWillBecomeActiveNotification");
}

void CrashKitHostApplication::postDidResignActive() {
    platform::NotificationCenter::defaultCenter().post("NSApplicationDidResignActiveNotification");
}

void CrashKitHostApplication::postDidBecomeActive() {
    platform::NotificationCenter::defaultCenter().post("NSApplicationDidBecomeActiveNotification");
}

void CrashKitHostApplication::postWillResignActive() {
    platform::NotificationCenter::defaultCenter().post("NSApplicationWillResignActiveNotification");
}

void CrashKitHostApplication::postWillTerminate() {
    platform::NotificationCenter::defaultCenter().post("NSApplicationWillTerminateNotification");
}

// With no bundle identifier, checkedBundleIdentifier is not called. Otherwise its escaping, and
// its answer of nothing for an unusable identifier, are passed through unchanged.
std::optional<std::string> CRKApplicationEscapedBundleIdentifier() {
    auto identifier = platform::Bundle::main()->bundleIdentifier();
    if (!identifier) return std::nullopt;
    return CRKFileManager::checkedBundleIdentifier(*identifier);
}

std::optional<std::string> CRKApplicationBundleVersion() {
    return HSTBundleVersion();
}

std::optional<std::string> CRKApplicationBundleShortVersion() {
    return HSTBundleShortVersion();
}

std::optional<std::string> CRKApplicationDisplayName() {
    return HSTBundleDisplayName();
}

std::optional<std::string> CRKApplicationExtensionPointIdentifier(
    const std::optional<platform::PlistValue>& infoDictionary) {
    static constexpr char kLocation[] = "CRKApplicationExtensionPointIdentifier";
    // A missing dictionary or a missing NSExtension key is the ordinary application case and is
    // not logged; only an entry that is present but of the wrong type is logged.
    if (!infoDictionary) return std::nullopt;
    const platform::PlistValue* extension = infoDictionary->find("NSExtension");
    if (!extension) return std::nullopt;
    if (!extension->asDictionary()) {
        logApplicationError(kLocation, "Error: NSExtension Info.plist entry is mal-formed");
        return std::nullopt;
    }
    const platform::PlistValue* point = extension->find("NSExtensionPointIdentifier");
    // Under a well-formed NSExtension dictionary, a missing point identifier is logged as
    // malformed, unlike a missing NSExtension key.
    if (!point || !point->asString()) {
        logApplicationError(kLocation,
                            "Error: NSExtensionPointIdentifier Info.plist entry is mal-formed");
        return std::nullopt;
    }
    return *point->asString();
}

std::optional<std::string> CRKApplicationExtensionPointIdentifier() {
    return CRKApplicationExtensionPointIdentifier(platform::Bundle::main()->infoDictionary());
}

// The Info.plist is read again on every call; nothing is cached.
bool CRKApplicationIsExtension() {
    return CRKApplicationExtensionPointIdentifier().has_value();
}

bool CRKApplicationCrashOnExceptions() {
    auto value =
        CRKRegisteredSystemUserDefaults::shared()->objectForKey("NSApplicationCrashOnExceptions");
    // A missing key reads as false; otherwise the stored object's boolValue decides.
    return value && value->boolValue();
}

// Null both when nothing is shared and when the shared object is not a CrashKitHostApplication.
CrashKitHostApplication* CRKApplicationSharedInstance() {
    // The kits keep one application object; the crash kit's are the only ones handed over.
    return dynamic_cast<CrashKitHostApplication*>(HSTApplicationObject::shared());
}

void CRKApplicationSetSharedInstance(CrashKitHostApplication* application) {
    HSTApplicationObject::setShared(application);
}

void CRKApplicationOpenURL(const std::string& url, CrashKitHostApplication* application,
                           std::function<void(bool opened)> completion) {
    if (!application) application = CRKApplicationSharedInstance();
    if (!application) {
        HSTConsoleLog("[CrashKit] No application to open " + url);
        // An empty completion is skipped rather than called.
        if (completion) completion(false);
        return;
    }
    // The completion is moved into openURL, so when and on which thread it runs is up to the
    // application object.
    application->openURL(url, std::move(completion));
}

CRKApplicationActivity CRKApplicationBeginActivity(std::uint64_t options,
                                                   const std::string& reason) {
    return CRKApplicationActivity{options, reason};
}

// The token is taken and ignored; ending an activity has no effect.
void CRKApplicationEndActivity(const std::optional<CRKApplicationActivity>&) {}

void CRKApplicationActivityRunBlock(std::uint64_t options, const std::string& reason,
                                    const std::function<void()>& block) {
    // The destructor of this local struct ends the activity during stack unwinding too, so a
    // throwing block still ends it before the exception propagates.
    struct End {
        CRKApplicationActivity activity;
        ~End() { CRKApplicationEndActivity(activity); }
    } end{CRKApplicationBeginActivity(options, reason)};
    // An empty block is skipped, but the activity is still begun and ended.
    if (block) block();
}
