#pragma once
// Script errors of the application's web views, recorded as non-fatal JavaScript exceptions.
// The page script wraps window.onerror (and puts its wrapper back after the load event when the
// page replaced it), posts each error to the script-message handler named "crashkit" and then
// calls the page's own handler. The kit registers under that same name
// (CrashKit::monitorErrorsForWebViewConfiguration) and turns each message into an exception
// record named "exception" whose reason is the error's message.
//
// The application's web view stands behind CRKWebViewConfiguration: it adds a user script to its
// pages and delivers what a page posts to a named handler, as a JSON value. The kit uses no web
// engine itself.
//
// Thread: any; a web view delivers its messages on its own (the main) thread.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

// What a page posted to a script-message handler.
struct CRKScriptMessage {
    std::string name;     // the handler it was posted to
    nlohmann::json body;  // the posted value

    // A message from the JSON text a web view's bridge hands over; text that is not JSON gives
    // a null body, which is refused when recorded.
    static CRKScriptMessage fromJSONText(std::string name, const std::string& text);
};

// The part of a web view's configuration the error hooks need.
class CRKWebViewConfiguration {
public:
    enum class InjectionTime { AtDocumentStart = 0, AtDocumentEnd = 1 };
    using MessageHandler = std::function<void(const CRKScriptMessage&)>;

    virtual ~CRKWebViewConfiguration() = default;
    // Adds a script to every page loaded later; false when the view cannot take user scripts.
    virtual bool addUserScript(const std::string& source, InjectionTime injectionTime,
                               bool forMainFrameOnly) = 0;
    // Makes window.webkit.messageHandlers.<name>.postMessage(value) reach handler.
    virtual void addScriptMessageHandler(const std::string& name, MessageHandler handler) = 0;
    // How the configuration is named in log lines.
    virtual std::string description() const = 0;
};

// The handler name the page script posts to.
inline constexpr const char* CRKWebViewScriptMessageHandlerName = "crashkit";

// The page script: its wrapper of the load and error handlers, then the error handler itself.
const std::string& CRKWKWebViewErrorScriptSource();

// Adds the page script at document end, for the main frame only; false when the configuration
// takes no user script.
bool CRKWKWebViewErrorScript(CRKWebViewConfiguration& configuration);

// Records a posted error as a JavaScript exception named "exception" with the body's "msg" as
// its reason (no reason without one; a "msg" that is not text is recorded as its JSON text),
// without frames and without telling the crash delegate. False when the body is not an object.
bool CRKWKWebViewRecordScriptMessage(const CRKScriptMessage& message);
