/*
 * Answers reachability from Qt's network information, loading its default backend on the first
 * call only; a missing backend or any state other than disconnected counts as reachable.
 */
#include <QNetworkInformation>
#include <QtGlobal>

#include "platform/app/AppLog.h"
#include "platform/app/Reachability.h"

namespace platform {
namespace {

class QtReachability final : public Reachability {
public:
    bool isReachable() override {
        if (!loaded_) {
            // Set before the attempt, so a failed load is neither retried nor logged again on
            // later calls.
            loaded_ = true;
            if (!QNetworkInformation::loadDefaultBackend())
                appLog("No network information backend; the network counts as reachable");
        }
        const QNetworkInformation* information = QNetworkInformation::instance();
        if (!information) return true;
        return information->reachability() != QNetworkInformation::Reachability::Disconnected;
    }

private:
    bool loaded_ = false;
};

}  // namespace

std::shared_ptr<Reachability> makeReachability() {
    return std::make_shared<QtReachability>();
}

}  // namespace platform
