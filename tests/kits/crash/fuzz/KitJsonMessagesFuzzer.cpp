// libFuzzer target: JSON text the crash kit takes from outside while it runs: the beta
// service's reply to an update check (parsed and read into an update with its prompt texts) and
// what a page's script posts to the web-view error handler (read into a JavaScript exception;
// without a crash context the record itself is not written).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kits/crash/CRKBetaController.h"
#include "kits/crash/CRKBetaUpdate.h"
#include "kits/crash/CRKWebViewErrorHooks.h"
#include "tests/support/QuietConsole.h"

namespace {

class Delegate final : public CRKBetaControllerDelegate {
public:
    std::optional<std::string> APIKeyForBetaController() override { return "api-key"; }
    CRKSettings settingsForBetaController() override {
        return CRKSettings(std::nullopt, CRKSettings::Sources{});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    testsupport::quietConsole();
    static Delegate delegate;
    // One controller for the whole run, with a client that is never used: a reply is handed to
    // it as the network client would.
    static const std::shared_ptr<CRKBetaController> controller = [] {
        CRKBetaController::Environment environment;
        environment.betaTokenSource = [] { return std::optional<std::string>("beta-token"); };
        environment.isBetaSupported = [] { return true; };
        environment.appValues = [] { return CRKBetaController::AppValues{}; };
        return std::make_shared<CRKBetaController>(&delegate, environment);
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);

    HSTErrorRef error;
    if (auto update = controller->updateWithData(text, &error)) {
        (void)update->promptTitle();
        (void)update->promptMessage();
        (void)update->cancelLabel();
        (void)update->installLabel();
    }

    const CRKScriptMessage message =
        CRKScriptMessage::fromJSONText(CRKWebViewScriptMessageHandlerName, text);
    (void)CRKWKWebViewRecordScriptMessage(message);
    return 0;
}
