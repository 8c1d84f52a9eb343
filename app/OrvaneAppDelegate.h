#pragma once
// The application's delegate: when launching has finished it posts the start of sign-in,
// registers its user default and starts the kits, in that order; when the application
// terminates it stops the sound if a tone plays. Closing the main window ends the application.
//
// Thread: main thread only. The services are not owned.

#include <functional>

#include "platform/runtime/NotificationCenter.h"

class MRUserDefaults;

class OrvaneAppDelegate {
public:
    struct Services {
        platform::NotificationCenter& center;
        MRUserDefaults& defaults;
        std::function<void()> startKits;  // the kit host's one start-up call
        std::function<void()> stopSound;  // stops the shared player when it plays
    };

    explicit OrvaneAppDelegate(Services services);

    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }

private:
    Services services_;
};
