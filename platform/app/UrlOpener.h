#pragma once
// Opens web pages in the user's browser: only absolute http and https URLs are passed on;
// anything else (file:, javascript:, a bare word, an empty text) is refused with a log line.
//
// Thread: main thread. Shares the launcher it is given.

#include <QString>
#include <functional>
#include <memory>

#include "platform/app/UrlLauncher.h"

namespace platform {

class UrlOpener {
public:
    explicit UrlOpener(std::shared_ptr<UrlLauncher> launcher = makeDesktopUrlLauncher());

    // True when the address was handed to the desktop. failed runs once when the desktop then
    // could not open it (no browser), at once or later; never for a refused address.
    bool open(const QString& address, std::function<void()> failed = {});

private:
    std::shared_ptr<UrlLauncher> launcher_;
};

}  // namespace platform
