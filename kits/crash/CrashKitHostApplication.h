#pragma once
// What the crash kit needs of the application it runs in, handed over once by the application
// (which may use Qt; the kit never does): running work on the main thread, asking the user a
// question, opening a URL, and telling the kit when the application becomes active or inactive.
// Without one (a program without a user interface, or a test), main-queue work waits for
// whoever drains the kits' main queue, prompts answer "no answer" and URLs do not open.
//
// Ownership: the application keeps the object alive for the rest of the process once it has
// handed it to CrashKit::setHostApplication().
// Thread: runOnMainThread from any thread; the other hooks are called on the main thread.

#include <functional>
#include <string>
#include <vector>

#include "kits/host/HSTApplicationObject.h"

class CrashKitHostApplication : public HSTApplicationObject {
public:
    // Runs work on the main thread soon (after the current event has been handled).
    virtual void runOnMainThread(std::function<void()> work) = 0;
    // Shows a modal question with the buttons in order and answers the index of the button
    // pressed, or -1 when the question could not be shown.
    virtual void presentPrompt(const std::string& title, const std::string& message,
                               const std::vector<std::string>& buttons,
                               std::function<void(int button)> completion) = 0;
    // Opens the URL with the user's default handler and answers whether it could.
    virtual void openURL(const std::string& url, std::function<void(bool opened)> completion) = 0;

    // The application calls these when it becomes active and when it resigns; they post
    // "NSApplicationWillBecomeActiveNotification" and "NSApplicationDidResignActiveNotification"
    // on the kits' default notification centre.
    static void postWillBecomeActive();
    static void postDidResignActive();
    // The analytics kit's lifecycle events: "NSApplicationDidBecomeActiveNotification",
    // "NSApplicationWillResignActiveNotification" and, when the application is about to quit,
    // "NSApplicationWillTerminateNotification".
    static void postDidBecomeActive();
    static void postWillResignActive();
    static void postWillTerminate();
};
