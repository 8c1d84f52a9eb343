#pragma once
// A URL launcher that records what it was asked to open instead of starting a browser; a test
// plays the desktop's failure to open a URL with fail().

#include <QUrl>
#include <functional>
#include <vector>

#include "platform/app/UrlLauncher.h"

namespace testsupport {

class RecordingUrlLauncher final : public platform::UrlLauncher {
public:
    void launch(const QUrl& url, std::function<void()> failed) override {
        launched.push_back(url);
        failures.push_back(std::move(failed));
    }
    // The desktop reports that it could not open the index-th URL.
    void fail(size_t index) {
        if (index < failures.size() && failures[index]) failures[index]();
    }
    std::vector<QUrl> launched;
    std::vector<std::function<void()>> failures;
};

}  // namespace testsupport
