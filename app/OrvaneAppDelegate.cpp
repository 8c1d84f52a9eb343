#include "app/OrvaneAppDelegate.h"

#include "app/MRUserDefaults.h"
#include "core/MRNotificationNames.h"

OrvaneAppDelegate::OrvaneAppDelegate(Services services) : services_(std::move(services)) {}

void OrvaneAppDelegate::applicationDidFinishLaunching() {
    // The main window's observer runs inside this post: the introduction is up (and the stored
    // sign-in sent) before the kits start.
    services_.center.post(kOVStartLogin);
    services_.defaults.registerDefaults({{QStringLiteral("NSApplicationCrashOnExceptions"), true}});
    if (services_.startKits) services_.startKits();
}

void OrvaneAppDelegate::applicationWillTerminate() {
    if (services_.stopSound) services_.stopSound();
}
