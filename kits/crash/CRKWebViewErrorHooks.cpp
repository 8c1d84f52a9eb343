/*
 * Builds the page script that forwards window errors to the "crashkit" handler, adds it to a web
 * view configuration, and turns each posted message into a JavaScript exception record. The script
 * text is assembled once, the load wrapper first and the error handler after it, and the same
 * string is given to every configuration. fromJSONText parses a bridge's text without throwing, so
 * a malformed message still reaches recording, as a null body, and is refused there.
 */
#include "kits/crash/CRKWebViewErrorHooks.h"

#include <optional>

#include "kits/crash/CRKException.h"

namespace {

// Every line ends with a line feed, the empty ones included; the two parts are joined as they
// stand.
constexpr const char* kLoadWrapper =
    "var crashKitOriginalOnLoad = window.onload;\n"
    "var crashKitOriginalOnError = window.onerror;\n"
    "\n"
    "window.onerror = crashKitOnError;\n"
    "window.onload = crashKitOnLoad;\n"
    "\n"
    "function crashKitOnLoad() {\n"
    "    if (window.onerror != crashKitOnError) {\n"
    "        crashKitOriginalOnError = window.onerror;\n"
    "    }\n"
    "\n"
    "    window.onerror = crashKitOnError;\n"
    "\n"
    "    if (typeof crashKitOriginalOnLoad == 'function') {\n"
    "        crashKitOriginalOnLoad();\n"
    "    }\n"
    "}\n";

constexpr const char* kErrorHandler =
    "function crashKitOnError(msg, url, line, column, error) {\n"
    "    var message = {\n"
    "        msg: msg,\n"
    "        url: url,\n"
    "        line: line,\n"
    "        column: column\n"
    "    }\n"
    "\n"
    "    window.webkit.messageHandlers.crashkit.postMessage(message);\n"
    "\n"
    "    if (typeof crashKitOriginalOnError == 'function') {\n"
    "        crashKitOriginalOnError(msg, url, line, column, error);\n"
    "    }\n"
    "}\n";

}  // namespace

CRKScriptMessage CRKScriptMessage::fromJSONText(std::string name, const std::string& text) {
    // With exceptions off, text that is not JSON gives a discarded value instead of throwing.
    // Turning it into null means no body is ever left discarded, and
    // CRKWKWebViewRecordScriptMessage refuses null because it is not an object.
    nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
    if (body.is_discarded()) body = nullptr;
    return {std::move(name), std::move(body)};
}

const std::string& CRKWKWebViewErrorScriptSource() {
    // Joined on the first call and kept in a function-local static, so every caller gets a
    // reference to the same string.
    static const std::string source = std::string(kLoadWrapper) + kErrorHandler;
    return source;
}

bool CRKWKWebViewErrorScript(CRKWebViewConfiguration& configuration) {
    return configuration.addUserScript(CRKWKWebViewErrorScriptSource(),
                                       CRKWebViewConfiguration::InjectionTime::AtDocumentEnd,
                                       /*forMainFrameOnly=*/true);
}

bool CRKWKWebViewRecordScriptMessage(const CRKScriptMessage& message) {
    // Null, text, number and array bodies are all refused here, before anything is recorded; the
    // caller logs that refusal.
    if (!message.body.is_object()) return false;
    std::optional<std::string> reason;
    // The replace handler swaps invalid UTF-8 for replacement characters instead of throwing. For
    // example, a posted {"a":1} becomes the reason text {"a":1}.
    if (const auto msg = message.body.find("msg"); msg != message.body.end() && !msg->is_null()) {
        // A page may throw anything; what is not text is kept as the JSON it was posted as.
        reason = msg->is_string()
                     ? msg->get<std::string>()
                     : msg->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    // When "msg" is absent or null, no reason is passed, but the exception is still recorded.
    CRKExceptionRecord(CRKExceptionTypeJavaScript, "exception", reason ? reason->c_str() : nullptr,
                       nullptr, false);
    return true;
}
