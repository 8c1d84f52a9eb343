// The web-view error hooks without a web engine: the page script posts to the very handler name
// the kit registers, the script is added at document end for the main frame, a configuration
// that takes no script is logged, and each posted error becomes a JavaScript exception record
// (in a forked child with a crash context) while a message that is not an object is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "kits/crash/CRKWebViewErrorHooks.h"
#include "kits/crash/CrashKit.h"
#include "tests/kits/crash/UserLoggingTestRig.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using nlohmann::json;
using userlogtest::hexDecode;
using userlogtest::runWithContext;
using userlogtest::sectionsOf;

// A web view's configuration as the application's web view would offer it: it keeps the scripts
// and handlers, and posts to a handler by name as a page's script would.
class RecordingConfiguration final : public CRKWebViewConfiguration {
public:
    struct Script {
        std::string source;
        InjectionTime injectionTime;
        bool mainFrameOnly;
    };
    bool addUserScript(const std::string& source, InjectionTime injectionTime,
                       bool forMainFrameOnly) override {
        if (!takesScripts) return false;
        scripts.push_back({source, injectionTime, forMainFrameOnly});
        return true;
    }
    void addScriptMessageHandler(const std::string& name, MessageHandler handler) override {
        handlers.emplace_back(name, std::move(handler));
    }
    std::string description() const override { return "<RecordingConfiguration>"; }

    // What window.webkit.messageHandlers.<name>.postMessage(body) does; false with no handler.
    bool post(const std::string& name, const json& body) const {
        for (const auto& [handlerName, handler] : handlers) {
            if (handlerName != name) continue;
            handler(CRKScriptMessage{name, body});
            return true;
        }
        return false;
    }

    bool takesScripts = true;
    std::vector<Script> scripts;
    std::vector<std::pair<std::string, MessageHandler>> handlers;
};

// The handler name the page script posts to, read out of the script itself.
std::string postedHandlerName(const std::string& script) {
    const std::string before = "window.webkit.messageHandlers.";
    const std::string after = ".postMessage(message);";
    const auto start = script.find(before);
    if (start == std::string::npos) return {};
    const auto end = script.find(after, start);
    if (end == std::string::npos) return {};
    return script.substr(start + before.size(), end - start - before.size());
}

TEST(CRKWebViewErrorHooksTest, TheKitRegistersTheHandlerNameThePageScriptPostsTo) {
    RecordingConfiguration configuration;
    testsupport::ConsoleCapture console;
    CrashKit::sharedInstance().monitorErrorsForWebViewConfiguration(configuration);
    EXPECT_TRUE(console.lines().empty());

    ASSERT_EQ(configuration.scripts.size(), 1u);
    const auto& script = configuration.scripts[0];
    EXPECT_EQ(script.injectionTime, CRKWebViewConfiguration::InjectionTime::AtDocumentEnd);
    EXPECT_TRUE(script.mainFrameOnly);
    EXPECT_EQ(script.source, CRKWKWebViewErrorScriptSource());
    // The load wrapper (17 lines) and then the error handler (14), every line ending in a line
    // feed and nothing between them.
    EXPECT_EQ(std::count(script.source.begin(), script.source.end(), '\n'), 17 + 14);
    EXPECT_EQ(script.source.rfind("var crashKitOriginalOnLoad = window.onload;\n", 0), 0u);
    const std::string join =
        "        crashKitOriginalOnLoad();\n    }\n}\n"
        "function crashKitOnError(msg, url, line, column, error) {\n";
    EXPECT_NE(script.source.find(join), std::string::npos);
    EXPECT_EQ(script.source.size() - script.source.find("function crashKitOnError"), 358u);
    EXPECT_TRUE(
        script.source.ends_with("        crashKitOriginalOnError(msg, url, line, column, "
                                "error);\n    }\n}\n"));

    ASSERT_EQ(configuration.handlers.size(), 1u);
    EXPECT_EQ(configuration.handlers[0].first, postedHandlerName(script.source));
    EXPECT_EQ(configuration.handlers[0].first, CRKWebViewScriptMessageHandlerName);
}

TEST(CRKWebViewErrorHooksTest, AConfigurationWithoutScriptsIsLogged) {
    RecordingConfiguration configuration;
    configuration.takesScripts = false;
    testsupport::ConsoleCapture console;
    CrashKit::sharedInstance().monitorErrorsForWebViewConfiguration(configuration);
    EXPECT_EQ(console.lines(),
              std::vector<std::string>{"[CrashKit] Unable to monitor <RecordingConfiguration>"});
    EXPECT_FALSE(CRKWKWebViewErrorScript(configuration));
}

TEST(CRKWebViewErrorHooksTest, MessagesThatAreNotObjectsAreRefusedAndLogged) {
    const json fromBadText = CRKScriptMessage::fromJSONText("crashkit", "{\"msg\": \"cut sh").body;
    for (const json& body :
         {json("a string"), json(42), json::array({"msg"}), json(), fromBadText}) {
        SCOPED_TRACE(body.dump());
        EXPECT_FALSE(CRKWKWebViewRecordScriptMessage({"crashkit", body}));
        RecordingConfiguration configuration;
        CrashKit::sharedInstance().monitorErrorsForWebViewConfiguration(configuration);
        testsupport::ConsoleCapture console;
        ASSERT_TRUE(configuration.post(CRKWebViewScriptMessageHandlerName, body));
        EXPECT_EQ(console.lines(),
                  std::vector<std::string>{"[CrashKit] Unable to record exception from WKWebView"});
    }
}

TEST(CRKWebViewErrorHooksTest, EachPostedErrorBecomesAJavaScriptExceptionRecord) {
    struct Case {
        json body;
        std::optional<std::string> reason;  // nothing: recorded without a reason
    };
    const std::vector<Case> cases = {
        {json{{"msg", "Uncaught TypeError: x is undefined"},
              {"url", "https://www.facebook.com/dialog"},
              {"line", 12},
              {"column", 7}},
         "Uncaught TypeError: x is undefined"},
        {json{{"msg", "ünïcødé"}}, "ünïcødé"},
        {json::object(), std::nullopt},
        {json{{"msg", nullptr}}, std::nullopt},
        // Pages may throw anything: what is not text is kept as the JSON it was posted as.
        {json{{"msg", 42}}, "42"},
        {json{{"msg", {{"code", 7}}}}, "{\"code\":7}"},
        // As a web view's bridge hands it over, in JSON text.
        {CRKScriptMessage::fromJSONText("crashkit", R"({"msg":"from text","line":3})").body,
         "from text"},
    };
    testsupport::ScratchDirectory scratch;
    const std::string report = scratch.sub("report");
    ::mkdir(report.c_str(), 0700);
    const auto end = runWithContext(report, {}, [&cases] {
        RecordingConfiguration configuration;
        CrashKit::sharedInstance().monitorErrorsForWebViewConfiguration(configuration);
        for (const Case& c : cases) {
            if (!configuration.post("crashkit", c.body)) return 2;
        }
        return 0;
    });
    ASSERT_TRUE(end.exited) << "signal " << end.signal;
    ASSERT_EQ(end.exitCode, 0);
    const auto records = sectionsOf(report + "/custom_exception_a.crkrecord", "exception");
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].body.dump());
        const json& record = (*records)[i];
        EXPECT_EQ(record.at("type"), "javascript");
        EXPECT_EQ(hexDecode(record.at("name").get<std::string>()), "exception");
        if (cases[i].reason) {
            EXPECT_EQ(hexDecode(record.at("reason").get<std::string>()), *cases[i].reason);
        } else {
            EXPECT_TRUE(!record.contains("reason") || record.at("reason").is_null());
        }
        EXPECT_TRUE(!record.contains("frames") || record.at("frames").empty());
    }
    struct stat info;
    EXPECT_NE(::stat((report + "/exception.crkrecord").c_str(), &info), 0)
        << "a script error is not fatal";
}

}  // namespace
