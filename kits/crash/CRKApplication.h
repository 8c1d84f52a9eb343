#pragma once
// The crash kit's questions about the host application: its bundle facts, whether it is an
// extension, the application object the application handed over (CrashKitHostApplication),
// opening a URL, and declaring a piece of work as a process activity.
//
// No locks and no state beyond the registered application object. Thread: any (the application
// object's hooks are meant for the main thread).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/os/PropertyList.h"

class CrashKitHostApplication;

// The main bundle identifier with every "/" replaced by "_", when it may name a directory and a
// URL path component (CRKFileManager::checkedBundleIdentifier). Nothing otherwise.
std::optional<std::string> CRKApplicationEscapedBundleIdentifier();

std::optional<std::string> CRKApplicationBundleVersion();
std::optional<std::string> CRKApplicationBundleShortVersion();
// "CFBundleDisplayName", else "CFBundleName", else the bundle version.
std::optional<std::string> CRKApplicationDisplayName();

// The "NSExtension"."NSExtensionPointIdentifier" string of the Info.plist (the main bundle's when
// none is given); nothing for an ordinary application. A malformed entry is logged and read as
// none.
std::optional<std::string> CRKApplicationExtensionPointIdentifier(
    const std::optional<platform::PlistValue>& infoDictionary);
std::optional<std::string> CRKApplicationExtensionPointIdentifier();
bool CRKApplicationIsExtension();

// Whether the application registered "NSApplicationCrashOnExceptions" as true (an uncaught
// exception then ends the process instead of being only logged), as the kits' view of the
// application's settings holds it.
bool CRKApplicationCrashOnExceptions();

// The application object handed over by the application; null when there is none.
CrashKitHostApplication* CRKApplicationSharedInstance();
void CRKApplicationSetSharedInstance(CrashKitHostApplication* application);

// Opens url through the application object (the given one, else the shared one); without one
// the completion is called at once with false, after a log line.
void CRKApplicationOpenURL(const std::string& url, CrashKitHostApplication* application,
                           std::function<void(bool opened)> completion);

// A declared activity. Linux has no sudden or automatic termination to hold off, so the token
// only carries what was declared (for the log) and its end does nothing more.
struct CRKApplicationActivity {
    static constexpr std::uint64_t kSuddenTerminationDisabled = 0x4000;
    static constexpr std::uint64_t kAutomaticTerminationDisabled = 0x8000;
    std::uint64_t options = 0;
    std::string reason;
};

CRKApplicationActivity CRKApplicationBeginActivity(std::uint64_t options,
                                                   const std::string& reason);
void CRKApplicationEndActivity(const std::optional<CRKApplicationActivity>& activity);
// Begins an activity, runs block on the calling thread and ends the activity after it returns
// (also when it throws).
void CRKApplicationActivityRunBlock(std::uint64_t options, const std::string& reason,
                                    const std::function<void()>& block);
