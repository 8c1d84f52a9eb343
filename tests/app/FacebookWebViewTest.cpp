// The Facebook dialog in the real web engine (under Xvfb), against a loopback stand-in of
// Facebook's pages and Graph API; and the web view's message bridge that the crash kit's page
// script posts through.

#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <memory>
#include <string>
#include <vector>

#include "app/MRFacebookViewController.h"
#include "app/MRWebDialogView.h"
#include "core/MRUserInfo.h"
#include "tests/support/OwnEnvironment.h"
#include "tests/support/QtEventLoop.h"
#include "tests/support/SkipPolicy.h"
#include "tests/support/StandInServer.h"

using namespace std::chrono_literals;
using testsupport::StandInServer;

namespace {

struct Outcome final : MRFacebookViewControllerDelegate {
    std::vector<std::string> calls;
    void facebookDialogLoginCancelled(MRFacebookViewController*) override {
        calls.push_back("login cancelled");
    }
    void facebookDialogLoginSuccessful(MRFacebookViewController*) override {
        calls.push_back("login ok");
    }
    void facebookDialogLoginUnsuccessful(MRFacebookViewController*) override {
        calls.push_back("login failed");
    }
    void facebookDialogSignUpCancelled(MRFacebookViewController*) override {
        calls.push_back("sign-up cancelled");
    }
    void facebookDialogSignUpSuccessful(MRFacebookViewController*) override {
        calls.push_back("sign-up ok");
    }
    void facebookDialogSignUpUnsuccessful(MRFacebookViewController*) override {
        calls.push_back("sign-up failed");
    }
};

size_t requestsTo(const StandInServer& server, const std::string& path) {
    size_t count = 0;
    for (const auto& request : server.requests()) count += request.path == path ? 1 : 0;
    return count;
}

TEST(FacebookWebViewTest, SignUpCatchesTheRedirectBeforeItLoadsAndReadsTheProfile) {
    StandInServer facebook(std::nullopt, std::chrono::seconds(60));
    const std::string base = facebook.baseUrl();
    // The dialog page signs the user in at once and is redirected to the login-success page,
    // the token in the fragment; the page itself is never asked for.
    facebook.setRoute("GET", "/v2.8/dialog/oauth",
                      {302,
                       {{"Location", base + "/connect/login_success.html#access_token=tok%2Bx"
                                            "&expires_in=5183999"}},
                       ""});
    facebook.setRoute(
        "GET", "/me",
        {200,
         {{"Content-Type", "application/json"}},
         R"({"id":"7","email":"ann@example.com","first_name":"Ann","last_name":"Lee"})"});
    qputenv("ORVANE_FACEBOOK_WEB_URL", QByteArray::fromStdString(base));
    qputenv("ORVANE_FACEBOOK_GRAPH_URL", QByteArray::fromStdString(base));
    MRUserInfo::sharedInstance().signInType = MRSignInType::Mireth;

    QWidget window;
    window.resize(800, 600);
    window.show();
    Outcome outcome;
    auto* dialog = new MRFacebookViewController(&window);
    dialog->dialogType = MRFacebookDialogType::Register;
    dialog->delegate = &outcome;
    dialog->presentAsSheet(&window);
    ASSERT_NE(dialog->webView(), nullptr) << "the web part did not load";

    ASSERT_TRUE(testsupport::waitUntil([&] { return !outcome.calls.empty(); }, 25s));
    EXPECT_EQ(outcome.calls, std::vector<std::string>{"sign-up ok"});
    EXPECT_EQ(MRUserInfo::sharedInstance().email, "ann@example.com");
    EXPECT_EQ(MRUserInfo::sharedInstance().firstName, "Ann");
    EXPECT_EQ(MRUserInfo::sharedInstance().signInType, MRSignInType::Facebook);
    EXPECT_EQ(requestsTo(facebook, "/v2.8/dialog/oauth"), 1u);
    EXPECT_EQ(requestsTo(facebook, "/connect/login_success.html"), 0u);
    for (const auto& request : facebook.requests()) {
        if (request.path == "/v2.8/dialog/oauth") {
            EXPECT_EQ(request.query,
                      "client_id=5093817264058312&response_type=token&scope=public_profile%2Cemail"
                      "&redirect_uri=" +
                          base + "/connect/login_success.html&display=popup");
        }
        if (request.path == "/me") {
            EXPECT_EQ(request.query,
                      "fields=id,name,email,first_name,last_name&access_token=tok%2Bx");
        }
    }
    delete dialog;
    qunsetenv("ORVANE_FACEBOOK_WEB_URL");
    qunsetenv("ORVANE_FACEBOOK_GRAPH_URL");
}

TEST(FacebookWebViewTest, PageScriptsPostTheirMessagesAsJsonThroughTheBridge) {
    StandInServer pages(std::nullopt, std::chrono::seconds(60));
    pages.setRoute("GET", "/page",
                   {200,
                    {{"Content-Type", "text/html"}},
                    "<html><body><iframe src=\"/frame\"></iframe></body></html>"});
    pages.setRoute("GET", "/frame",
                   {200, {{"Content-Type", "text/html"}}, "<html><body>frame</body></html>"});

    QWidget window;
    MRWebDialogView* view = MRMakeWebDialogView(&window);
    ASSERT_NE(view, nullptr);
    std::vector<QJsonObject> messages;
    view->addScriptMessageHandler("crashkit", [&](const QString& text) {
        messages.push_back(QJsonDocument::fromJson(text.toUtf8()).object());
    });
    // Main frame only: the frame's document never posts; the page posts once its document (and
    // with it the frame's request) is there.
    EXPECT_TRUE(view->addUserScript(
        "window.webkit.messageHandlers.crashkit.postMessage("
        "{msg: location.pathname, frames: document.getElementsByTagName('iframe').length});",
        true));
    window.show();
    view->load(QUrl(QString::fromStdString(pages.baseUrl() + "/page")));

    ASSERT_TRUE(testsupport::waitUntil([&] { return !messages.empty(); }, 25s));
    ASSERT_TRUE(pages.waitForAnswers(2, 10s));
    // The frame's document-ready, if it posted, would come within the frame's load: wait for it.
    testsupport::waitUntil([&] { return messages.size() > 1; }, 1s);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].value("msg").toString(), "/page");
    EXPECT_EQ(messages[0].value("frames").toInt(), 1);
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything reads the environment: nothing of the caller's session is reached.
    const auto own = testsupport::OwnEnvironment::forThisProcess();
    // As in the application: no shared GL contexts asked for before the application object
    // exists (that would cost every start-up), so the engine starts the way it does there.
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return testsupport::runAllTests();
}
