#pragma once
// Hands a URL to the desktop (the user's default browser). Callers go through UrlOpener, which
// decides what may be opened.
//
// Thread: main thread.

#include <QUrl>
#include <functional>
#include <memory>

namespace platform {

class UrlLauncher {
public:
    virtual ~UrlLauncher() = default;
    // Starts the desktop's opener with the URL. failed runs once, on the main thread, when it
    // could not open it: at once when the opener cannot be started, later when it ends with a
    // failure (no browser). Whether a browser that started shows the page is not known.
    virtual void launch(const QUrl& url, std::function<void()> failed) = 0;
};

// Starts xdg-open with the URL as its one argument (no shell) and watches how it ends.
std::shared_ptr<UrlLauncher> makeDesktopUrlLauncher();

}  // namespace platform
