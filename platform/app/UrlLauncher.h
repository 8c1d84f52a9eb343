#pragma once
// Hands a URL to the desktop (the user's default browser). Callers go through UrlOpener, which
// decides what may be opened.
//
// Thread: main thread.

#include <QUrl>
#include <memory>

namespace platform {

class UrlLauncher {
public:
    virtual ~UrlLauncher() = default;
    // True when the desktop's opener was started; whether a browser accepted the URL is unknown.
    virtual bool launch(const QUrl& url) = 0;
};

// Starts xdg-open with the URL as its one argument (no shell).
std::shared_ptr<UrlLauncher> makeDesktopUrlLauncher();

}  // namespace platform
