#pragma once
// A URL launcher that records what it was asked to open instead of starting a browser.

#include <QUrl>
#include <vector>

#include "platform/app/UrlLauncher.h"

namespace testsupport {

class RecordingUrlLauncher final : public platform::UrlLauncher {
public:
    bool launch(const QUrl& url) override {
        launched.push_back(url);
        return true;
    }
    std::vector<QUrl> launched;
};

}  // namespace testsupport
