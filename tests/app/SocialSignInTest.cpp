// Google sign-in in the browser and the Facebook dialog without its web view: the addresses and
// replies of Facebook's login, PKCE, and both providers against loopback stand-ins.

#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QUrlQuery>
#include <QWindow>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/MRFacebookLogin.h"
#include "app/MRFacebookViewController.h"
#include "app/MRGoogleSignInController.h"
#include "app/MRKitStartUp.h"
#include "app/MRLocalizedString.h"
#include "app/MRWebDialogView.h"
#include "core/MRUserInfo.h"
#include "tests/support/InMemorySecretStore.h"
#include "tests/support/QtEventLoop.h"
#include "tests/support/QtTestApplication.h"
#include "tests/support/RecordingUrlLauncher.h"
#include "tests/support/StandInServer.h"

using namespace std::chrono_literals;
using testsupport::ScriptedReply;
using testsupport::StandInServer;

namespace {

// Test settings: the Facebook web host, the Graph host and an app identifier used only as text.
MRFacebookLogin::Settings facebookSettings() {
    return {QUrl("https://www.facebook.com"), QUrl("https://graph.facebook.com"),
            QStringLiteral("5093817264058312")};
}

TEST(FacebookLoginTest, DialogURLKeepsItsParameterOrderAndTheRedirectPageUnencoded) {
    // The scope's comma is encoded as %2C, while `redirect_uri` keeps its colon and slashes
    // literal even in the fully encoded form.
    EXPECT_EQ(MRFacebookLogin::dialogURL(facebookSettings()).toString(QUrl::FullyEncoded),
              "https://www.facebook.com/v2.8/dialog/oauth?client_id=5093817264058312"
              "&response_type=token&scope=public_profile%2Cemail"
              "&redirect_uri=https://www.facebook.com/connect/login_success.html&display=popup");
    EXPECT_EQ(MRFacebookLogin::redirectPage(facebookSettings()).toString().size(), 51);
    // A loopback stand-in's port is kept; a path in the setting does not move the fixed paths.
    const MRFacebookLogin::Settings local{QUrl("http://127.0.0.1:8123/ignored"), QUrl(), "1"};
    EXPECT_EQ(MRFacebookLogin::redirectPage(local).toString(),
              "http://127.0.0.1:8123/connect/login_success.html");
}

// A URL counts as the redirect only with https, the web host (in any letter case), the default
// port (written as 443 or not at all), no user part and exactly the success path. The query and
// fragment do not matter. The dialog URL fails even though it carries the redirect in its query,
// because its path differs.
TEST(FacebookLoginTest, OnlyTheLoginSuccessPageOfTheWebHostIsTheRedirect) {
    struct Case {
        const char* url;
        bool redirect;
    };
    const Case cases[] = {
        {"https://www.facebook.com/connect/login_success.html#access_token=a", true},
        {"https://www.facebook.com/connect/login_success.html?error=access_denied#_=_", true},
        {"https://WWW.facebook.com:443/connect/login_success.html", true},
        {"https://www.facebook.com/v2.8/dialog/oauth?redirect_uri=https://www.facebook.com/"
         "connect/login_success.html",
         false},
        {"https://www.facebook.com/login.php", false},
        {"https://www.facebook.com/connect/login_success.html.evil.example/", false},
        {"https://www.facebook.com.evil.example/connect/login_success.html", false},
        {"https://user@www.facebook.com/connect/login_success.html", false},
        {"http://www.facebook.com/connect/login_success.html", false},
        {"https://www.facebook.com:8443/connect/login_success.html", false},
        {"about:blank", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MRFacebookLogin::isRedirect(facebookSettings(), QUrl(c.url)), c.redirect)
            << c.url;
    }
}

// The token is read from the fragment in any parameter order and percent-decoded. An empty token,
// a missing token or an error parameter gives no token, even when a token is also present. An
// error in the query with the placeholder fragment gives none as well.
TEST(FacebookLoginTest, TheRedirectFragmentGivesTheTokenOrTheReasonThereIsNone) {
    struct Case {
        const char* url;
        std::optional<QString> token;
    };
    const QString page = "https://www.facebook.com/connect/login_success.html";
    const Case cases[] = {
        {"#access_token=EAAB123&expires_in=5183999", QString("EAAB123")},
        {"#expires_in=5183999&access_token=EAAB123", QString("EAAB123")},
        {"#access_token=a%2Bb%26c&data_access_expiration_time=1", QString("a+b&c")},
        {"#access_token=", std::nullopt},
        {"#expires_in=5183999", std::nullopt},
        {"", std::nullopt},
        {"#error=access_denied&error_reason=user_denied&access_token=x", std::nullopt},
        {"?error=access_denied&error_code=200#_=_", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto result = MRFacebookLogin::parseRedirect(QUrl(page + c.url));
        EXPECT_EQ(result.token, c.token) << c.url;
        // The error text is non-empty exactly when there is no token, so a caller always gets one
        // or the other.
        EXPECT_EQ(result.error.isEmpty(), c.token.has_value()) << c.url;
    }
}

TEST(FacebookLoginTest, ProfileRequestCarriesTheTokenPercentEncoded) {
    // The token's reserved characters are encoded (+ as %2B, & as %26, = as %3D, / as %2F), while
    // the commas of the field list stay literal.
    EXPECT_EQ(
        MRFacebookLogin::profileURL(facebookSettings(), "a+b&c=d/e").toString(QUrl::FullyEncoded),
        "https://graph.facebook.com/me?fields=id,name,email,first_name,last_name"
        "&access_token=a%2Bb%26c%3Dd%2Fe");
}

// A profile needs a JSON object whose `email` is a string. A first or last name that is missing or
// not a string becomes empty text instead of failing. Graph error objects, arrays, HTML and empty
// bodies give no profile.
TEST(FacebookLoginTest, ProfileReplyNeedsAnObjectWithTextEmail) {
    struct Case {
        const char* body;
        std::optional<MRFacebookLogin::Profile> profile;
    };
    const Case cases[] = {
        {R"({"id":"1","email":"ann@example.com","first_name":"Ann","last_name":"Lee"})",
         MRFacebookLogin::Profile{"ann@example.com", "Ann", "Lee"}},
        {R"({"email":"ann@example.com"})", MRFacebookLogin::Profile{"ann@example.com", "", ""}},
        {R"({"email":"ann@example.com","first_name":7,"last_name":null})",
         MRFacebookLogin::Profile{"ann@example.com", "", ""}},
        {R"({"id":"1","first_name":"Ann"})", std::nullopt},
        {R"({"error":{"message":"Invalid OAuth access token.","code":190}})", std::nullopt},
        {R"({"email":42})", std::nullopt},
        {R"(["ann@example.com"])", std::nullopt},
        {"<html>", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto profile = MRFacebookLogin::readProfile(QByteArray(c.body));
        // Presence is asserted first, so the fields of `c.profile` are only read when both sides
        // hold a profile.
        ASSERT_EQ(profile.has_value(), c.profile.has_value()) << c.body;
        if (!profile) continue;
        EXPECT_EQ(profile->email, c.profile->email) << c.body;
        EXPECT_EQ(profile->firstName, c.profile->firstName) << c.body;
        EXPECT_EQ(profile->lastName, c.profile->lastName) << c.body;
    }
}

TEST(GooglePkceTest, ChallengeIsTheBase64UrlSha256OfTheVerifier) {
    // The example of the PKCE standard.
    EXPECT_EQ(
        MRGoogleSignInController::codeChallengeS256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
        "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // A verifier has 43 characters from the base64url alphabet without padding, the length that 32
    // bytes take in that encoding.
    const QByteArray first = MRGoogleSignInController::makeCodeVerifier();
    EXPECT_EQ(first.size(), 43);
    for (const char c : first) {
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
    }
    // Two verifiers must differ, so a fixed verifier fails.
    EXPECT_NE(first, MRGoogleSignInController::makeCodeVerifier());
}

// --- Google against a loopback stand-in provider; the test plays the browser.

struct Completion {
    // The number of callbacks, so tests can check the sign-in ends exactly once.
    int calls = 0;
    std::optional<MRGoogleAuthorization> authorization;
    QString error;
};

class GoogleSignInTest : public ::testing::Test, testsupport::WithQtApplication {
protected:
    GoogleSignInTest() {
        provider.setRoute("GET", "/auth", {200, {{"Content-Type", "text/html"}}, "<p>consent</p>"});
        provider.setRoute("POST", "/token", tokenReply);
        provider.setRoute("GET", "/userinfo", profileReply);
        const QString base = QString::fromStdString(provider.baseUrl());
        settings = MRGoogleSignInController::settings();
        settings.authorizationURL = QUrl(base + "/auth");
        settings.tokenURL = QUrl(base + "/token");
        settings.userInfoURL = QUrl(base + "/userinfo");
        // The second argument is the key the authorization is kept under in the secret store, as
        // the sign-in test reads it back.
        controller = std::make_unique<MRGoogleSignInController>(settings, "MirethGoogleOAuth2",
                                                                store, launcher);
    }

    void start() {
        // The window is shown first, because the sign-in sheet is made window-modal over it.
        window.show();
        controller->signInSheetModalForWindow(
            &window, [this](const auto& authorization, const QString& error) {
                ++completion.calls;
                completion.authorization = authorization;
                completion.error = error;
            });
    }

    // The browser: opens the authorization page, then comes back to the redirect address.
    QUrlQuery openAuthorizationPage() {
        // If nothing is launched, an empty query comes back, so later checks fail instead of
        // reading an empty list.
        EXPECT_TRUE(testsupport::waitUntil([&] { return !launcher->launched.empty(); }));
        if (launcher->launched.empty()) return {};
        const QUrl url = launcher->launched.front();
        EXPECT_EQ(get(url).first, 200);
        return QUrlQuery(url);
    }

    std::pair<int, QByteArray> get(const QUrl& url) {
        QNetworkReply* reply = browser.get(QNetworkRequest(url));
        EXPECT_TRUE(testsupport::waitUntil([&] { return reply->isFinished(); }, 10s))
            << url.toString().toStdString();
        // `deleteLater` only deletes the reply once control goes back to the event loop, so
        // reading its status and body afterwards still works.
        reply->deleteLater();
        return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                reply->readAll()};
    }

    void followRedirect(const QUrlQuery& authorization, const QString& query) {
        // The way back uses the `redirect_uri` the controller sent, decoded, so it reaches the
        // controller's local listener whatever port that listener took.
        QUrl back(authorization.queryItemValue("redirect_uri", QUrl::FullyDecoded));
        back.setQuery(query);
        get(back);
    }

    bool waitForCompletion() {
        return testsupport::waitUntil([&] { return completion.calls > 0; }, 10s);
    }

    std::vector<testsupport::RecordedRequest> requestsTo(const std::string& path) {
        std::vector<testsupport::RecordedRequest> found;
        for (const auto& request : provider.requests()) {
            if (request.path == path) found.push_back(request);
        }
        return found;
    }

    const ScriptedReply tokenReply{200,
                                   {{"Content-Type", "application/json"}},
                                   R"({"access_token":"AT-1","refresh_token":"RT-1",)"
                                   R"("expires_in":3600,"token_type":"Bearer"})"};
    const ScriptedReply profileReply{200,
                                     {{"Content-Type", "application/json"}},
                                     R"({"sub":"1","email":"ann@example.com","given_name":"Ann",)"
                                     R"("family_name":"Lee"})"};
    StandInServer provider{std::nullopt, std::chrono::seconds(60)};
    std::shared_ptr<testsupport::InMemorySecretStore> store =
        std::make_shared<testsupport::InMemorySecretStore>();
    std::shared_ptr<testsupport::RecordingUrlLauncher> launcher =
        std::make_shared<testsupport::RecordingUrlLauncher>();
    MRGoogleSignInController::Settings settings;
    QWidget window;
    std::unique_ptr<MRGoogleSignInController> controller;
    QNetworkAccessManager browser;
    Completion completion;
};

TEST_F(GoogleSignInTest, SignUpRunsTheCodeFlowWithPkceAndReadsTheProfile) {
    // Fetching the profile turns this run into a sign-up, with no authorization kept.
    controller->setShouldFetchGoogleUserProfile(true);
    start();
    EXPECT_TRUE(controller->isPresented());
    EXPECT_EQ(controller->windowModality(), Qt::WindowModal);

    const QUrlQuery authorization = openAuthorizationPage();
    EXPECT_EQ(authorization.queryItemValue("response_type"), "code");
    EXPECT_EQ(authorization.queryItemValue("client_id"), settings.clientID);
    EXPECT_EQ(authorization.queryItemValue("code_challenge_method"), "S256");
    const QUrl redirect(authorization.queryItemValue("redirect_uri", QUrl::FullyDecoded));
    EXPECT_EQ(redirect.scheme(), "http");
    EXPECT_EQ(redirect.host(), "127.0.0.1");
    EXPECT_TRUE(authorization.queryItemValue("scope", QUrl::FullyDecoded).contains("email"));
    const QString state = authorization.queryItemValue("state", QUrl::FullyDecoded);
    ASSERT_FALSE(state.isEmpty());

    // The state is percent-encoded, so reserved characters in it survive the trip back.
    followRedirect(authorization, "code=CODE-1&state=" + QUrl::toPercentEncoding(state));
    ASSERT_TRUE(waitForCompletion());
    EXPECT_EQ(completion.error, "");
    ASSERT_TRUE(completion.authorization.has_value());
    EXPECT_EQ(completion.authorization->userEmail, "ann@example.com");
    // The sheet closes by itself once the callback has fired.
    EXPECT_FALSE(controller->isPresented());

    // The profile lacks "gender": that is an empty answer, not a failure.
    EXPECT_EQ(controller->userProfile().value("given_name").toString(), "Ann");
    EXPECT_EQ(controller->userProfile().value("family_name").toString(), "Lee");
    EXPECT_EQ(controller->userProfile().value("gender").toString(), "");

    // The token request proves the code with the verifier whose challenge went to the browser.
    const auto tokenRequests = requestsTo("/token");
    ASSERT_EQ(tokenRequests.size(), 1u);
    // The token request body is form-encoded, so it is parsed like a query.
    const QUrlQuery tokenBody(QString::fromStdString(tokenRequests[0].body));
    EXPECT_EQ(tokenBody.queryItemValue("grant_type"), "authorization_code");
    EXPECT_EQ(tokenBody.queryItemValue("code"), "CODE-1");
    const QByteArray verifier = tokenBody.queryItemValue("code_verifier").toLatin1();
    EXPECT_EQ(verifier.size(), 43);
    // The verifier sent with the code must hash to the challenge the browser carried; this ties
    // the token request to this sign-in's page.
    EXPECT_EQ(MRGoogleSignInController::codeChallengeS256(verifier),
              authorization.queryItemValue("code_challenge").toLatin1());
    const auto profileRequests = requestsTo("/userinfo");
    ASSERT_EQ(profileRequests.size(), 1u);
    EXPECT_EQ(profileRequests[0].header("Authorization"), "Bearer AT-1");
    // Signing up keeps no authorization.
    EXPECT_TRUE(store->items.empty());
}

TEST_F(GoogleSignInTest, SignInKeepsTheAuthorizationInTheSecretStoreOnly) {
    controller->setShouldPersistUser(true);
    start();
    const QUrlQuery authorization = openAuthorizationPage();
    followRedirect(authorization,
                   "code=CODE-2&state=" + QUrl::toPercentEncoding(authorization.queryItemValue(
                                              "state", QUrl::FullyDecoded)));
    ASSERT_TRUE(waitForCompletion());
    ASSERT_TRUE(completion.authorization.has_value());
    EXPECT_EQ(completion.authorization->userEmail, "ann@example.com");
    // Without the profile flag, nothing is fetched, so the profile stays empty.
    EXPECT_TRUE(controller->userProfile().isEmpty());
    ASSERT_EQ(store->items.count("MirethGoogleOAuth2"), 1u);
    const QJsonObject kept =
        QJsonDocument::fromJson(QByteArray::fromStdString(store->items["MirethGoogleOAuth2"]))
            .object();
    EXPECT_EQ(kept.value("refresh_token").toString(), "RT-1");
    EXPECT_EQ(kept.value("access_token").toString(), "AT-1");
}

TEST_F(GoogleSignInTest, ProviderFailuresEndTheSheetWithAnError) {
    const ScriptedReply goodToken = tokenReply;
    const ScriptedReply goodProfile = profileReply;
    struct Case {
        const char* name;
        std::optional<ScriptedReply> token;
        std::optional<ScriptedReply> profile;
        // Replies left empty fall back to the good ones, so each case changes only the step it
        // tests.
        const char* redirectQuery;  // "%s" stands for the state
    };
    const Case cases[] = {
        {"user refused", {}, {}, "error=access_denied&state=%s"},
        {"token refused",
         ScriptedReply{400, {{"Content-Type", "application/json"}}, R"({"error":"invalid_grant"})"},
         {},
         "code=C&state=%s"},
        {"token reply without token",
         ScriptedReply{200, {{"Content-Type", "application/json"}}, R"({"token_type":"Bearer"})"},
         {},
         "code=C&state=%s"},
        {"profile not JSON",
         {},
         ScriptedReply{200, {{"Content-Type", "application/json"}}, "<html>"},
         "code=C&state=%s"},
        {"profile refused",
         {},
         ScriptedReply{401, {{"Content-Type", "application/json"}}, "{}"},
         "code=C&state=%s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        provider.setRoute("POST", "/token", c.token.value_or(goodToken));
        provider.setRoute("GET", "/userinfo", c.profile.value_or(goodProfile));
        // Both the completion and the launch list are reset, so each case waits for its own launch
        // and its own callback.
        completion = {};
        launcher->launched.clear();
        start();
        const QUrlQuery authorization = openAuthorizationPage();
        const QString state = QString::fromLatin1(
            QUrl::toPercentEncoding(authorization.queryItemValue("state", QUrl::FullyDecoded)));
        // The placeholder is replaced by the encoded state, so every case except the wrong-state
        // checks passes the state check and fails at the step it targets.
        followRedirect(authorization, QString::fromLatin1(c.redirectQuery).replace("%s", state));
        ASSERT_TRUE(waitForCompletion());
        EXPECT_EQ(completion.calls, 1);
        EXPECT_FALSE(completion.authorization.has_value());
        // Every failure ends with one callback, no authorization, an error text and a closed
        // sheet.
        EXPECT_FALSE(completion.error.isEmpty());
        EXPECT_FALSE(controller->isPresented());
    }
}

TEST_F(GoogleSignInTest, CancelEndsTheSignInAndALateRedirectChangesNothing) {
    start();
    const QUrlQuery authorization = openAuthorizationPage();
    // A redirect without this sign-in's state is not taken, whether it brings a code or an
    // error: the sheet goes on waiting.
    for (const char* forged : {"code=FORGED&state=not-the-state", "code=FORGED",
                               "error=access_denied&state=not-the-state", "error=access_denied",
                               "error=access_denied&state="}) {
        SCOPED_TRACE(forged);
        followRedirect(authorization, forged);
        // Draining events lets the listener handle the request before the checks, so "nothing
        // happened" is not just "not yet".
        testsupport::drainEvents();
        EXPECT_EQ(completion.calls, 0);
        EXPECT_TRUE(controller->isPresented());
        EXPECT_TRUE(requestsTo("/token").empty());
    }

    controller->cancelButton()->click();
    // Cancel fires the callback before `click` returns, with no authorization.
    ASSERT_EQ(completion.calls, 1);
    EXPECT_FALSE(completion.authorization.has_value());
    EXPECT_FALSE(controller->isPresented());

    // The listener is gone with the sign-in: the real redirect reaches nobody.
    QUrl back(authorization.queryItemValue("redirect_uri", QUrl::FullyDecoded));
    back.setQuery("code=LATE&state=" + QUrl::toPercentEncoding(authorization.queryItemValue(
                                           "state", QUrl::FullyDecoded)));
    QNetworkReply* reply = browser.get(QNetworkRequest(back));
    ASSERT_TRUE(testsupport::waitUntil([&] { return reply->isFinished(); }));
    // With the listener closed, the request fails at the connection, so no token request can
    // follow.
    EXPECT_NE(reply->error(), QNetworkReply::NoError);
    reply->deleteLater();
    testsupport::drainEvents();
    EXPECT_EQ(completion.calls, 1);
    EXPECT_TRUE(requestsTo("/token").empty());
}

// No browser to open: the sheet shows the authorization address to copy into one and goes on
// waiting for the redirect, which still signs in. The address (some hundred characters without a
// blank) is broken to the sheet's width, so the sheet stays within the main window.
TEST_F(GoogleSignInTest, WithoutABrowserTheSheetShowsTheAddressAndStillTakesTheRedirect) {
    // An 800 by 600 window sets the limit the sheet must stay within.
    window.resize(800, 600);
    start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !launcher->launched.empty(); }));
    const QString address = launcher->launched.front().toString(QUrl::FullyEncoded);
    ASSERT_GT(address.size(), 200) << address.toStdString();
    // The address field is hidden while the browser launch is still expected to work.
    EXPECT_FALSE(controller->addressField()->isVisible());
    const int widthBefore = controller->width();
    // Reports that the first recorded launch failed, which is what makes the sheet show the
    // address.
    launcher->fail(0);
    testsupport::drainEvents();
    EXPECT_EQ(controller->messageLabel()->text().toStdString(),
              MRLocalizedString("GOOGLE_BROWSER_NOT_OPENED").toStdString());
    QPlainTextEdit* field = controller->addressField();
    EXPECT_TRUE(field->isVisible());
    EXPECT_EQ(field->toPlainText().toStdString(), address.toStdString());
    EXPECT_TRUE(field->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(field->isReadOnly());
    // Showing the address does not widen the sheet; the address is wrapped inside the current
    // width.
    EXPECT_EQ(controller->width(), widthBefore);
    EXPECT_LE(controller->frameGeometry().width(), window.width());
    EXPECT_LE(controller->frameGeometry().height(), window.height());
    // Every line of the address lies within the field, and all of it shows without scrolling.
    const QTextLayout* lines = field->document()->firstBlock().layout();
    ASSERT_GT(lines->lineCount(), 1);
    for (int i = 0; i < lines->lineCount(); ++i) {
        // Each line's natural width must fit the viewport, so no unbroken run of the address
        // overflows it.
        EXPECT_LE(lines->lineAt(i).naturalTextWidth(), field->viewport()->width()) << "line " << i;
    }
    // A scroll range of zero means the whole address is visible at once.
    EXPECT_EQ(field->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(completion.calls, 0);
    EXPECT_TRUE(controller->isPresented());

    // The user copies the address into a browser elsewhere.
    const QUrlQuery authorization = openAuthorizationPage();
    followRedirect(authorization,
                   "code=CODE-3&state=" + QUrl::toPercentEncoding(authorization.queryItemValue(
                                              "state", QUrl::FullyDecoded)));
    ASSERT_TRUE(waitForCompletion());
    ASSERT_TRUE(completion.authorization.has_value());
    EXPECT_EQ(completion.authorization->userEmail, "ann@example.com");
}

// `make` returns null when the client identifier is empty or an endpoint uses plain http.
TEST_F(GoogleSignInTest, MissingClientOrPlainHttpEndpointMakesNoController) {
    MRGoogleSignInController::Settings noClient = settings;
    noClient.clientID.clear();
    EXPECT_EQ(MRGoogleSignInController::make(noClient, "MirethGoogleOAuth2", nullptr), nullptr);
    // Each pass starts from the fixture's settings and puts a non-loopback http address in just
    // one of the three endpoints, reached through a pointer to member.
    for (QUrl MRGoogleSignInController::Settings::*endpoint :
         {&MRGoogleSignInController::Settings::authorizationURL,
          &MRGoogleSignInController::Settings::tokenURL,
          &MRGoogleSignInController::Settings::userInfoURL}) {
        MRGoogleSignInController::Settings plain = settings;
        plain.*endpoint = QUrl("http://oauth2.example.com/endpoint");
        EXPECT_EQ(MRGoogleSignInController::make(plain, "MirethGoogleOAuth2", nullptr), nullptr);
    }
}

// --- The Facebook dialog's outcome, its web view replaced by the navigations it would see.

struct RecordingFacebookDelegate final : MRFacebookViewControllerDelegate {
    std::vector<std::string> calls;
    std::vector<MRSignInType> signInTypeSeen;
    void record(const char* call) {
        calls.push_back(call);
        signInTypeSeen.push_back(MRUserInfo::sharedInstance().signInType);
    }
    void facebookDialogLoginCancelled(MRFacebookViewController*) override {
        record("login cancelled");
    }
    void facebookDialogLoginSuccessful(MRFacebookViewController*) override { record("login ok"); }
    void facebookDialogLoginUnsuccessful(MRFacebookViewController*) override {
        record("login failed");
    }
    void facebookDialogSignUpCancelled(MRFacebookViewController*) override {
        record("sign-up cancelled");
    }
    void facebookDialogSignUpSuccessful(MRFacebookViewController*) override {
        record("sign-up ok");
    }
    void facebookDialogSignUpUnsuccessful(MRFacebookViewController*) override {
        record("sign-up failed");
    }
};

class FacebookDialogTest : public ::testing::Test, testsupport::WithQtApplication {
protected:
    FacebookDialogTest() {
        qputenv("ORVANE_FACEBOOK_WEB_URL", "https://www.facebook.com");
        qputenv("ORVANE_FACEBOOK_GRAPH_URL", QByteArray::fromStdString(graph.baseUrl()));
        // This binary has no web part beside it: the dialog runs without a web view.
        qputenv("ORVANE_WEB_VIEW_MODULE", "/nonexistent/liborvane_webview.so");
        // The shared user starts with known old values, so a test can see whether an outcome
        // changed them.
        MRUserInfo& user = MRUserInfo::sharedInstance();
        user.email = "old@example.com";
        user.firstName = "Old";
        user.lastName = "Name";
        user.signInType = MRSignInType::Mireth;
        dialog.delegate = &delegate;
        dialog.presentAsSheet(nullptr);
    }
    // The variables are removed so they do not carry over into other tests.
    ~FacebookDialogTest() override {
        qunsetenv("ORVANE_FACEBOOK_WEB_URL");
        qunsetenv("ORVANE_FACEBOOK_GRAPH_URL");
        qunsetenv("ORVANE_WEB_VIEW_MODULE");
    }

    static QUrl redirect(const char* fragment) {
        return QUrl(QStringLiteral("https://www.facebook.com/connect/login_success.html") +
                    fragment);
    }

    StandInServer graph{std::nullopt, std::chrono::seconds(60)};
    RecordingFacebookDelegate delegate;
    MRFacebookViewController dialog;
};

TEST_F(FacebookDialogTest, ProfileReplyDecidesTheOutcomeForEitherDialogType) {
    struct Case {
        const char* name;
        MRFacebookDialogType type;
        const char* reply;
        const char* call;
        const char* email;  // MRUserInfo.email afterwards
        MRSignInType typeSeen;
    };
    const char* profile =
        R"({"id":"9","email":"ann@example.com","first_name":"Ann","last_name":"Lee"})";
    const Case cases[] = {
        {"sign-in", MRFacebookDialogType::Login, profile, "login ok", "ann@example.com",
         MRSignInType::Mireth},
        {"sign-up", MRFacebookDialogType::Register, profile, "sign-up ok", "ann@example.com",
         MRSignInType::Facebook},
        {"sign-in, e-mail withheld", MRFacebookDialogType::Login,
         R"({"id":"9","first_name":"Ann"})", "login failed", "old@example.com",
         MRSignInType::Mireth},
        {"sign-up, token refused", MRFacebookDialogType::Register, R"({"error":{"code":190}})",
         "sign-up failed", "old@example.com", MRSignInType::Mireth},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new controller per case, with its type set before its view loads, so no state from an
        // earlier outcome carries over.
        MRFacebookViewController fresh;
        fresh.delegate = &delegate;
        fresh.dialogType = c.type;
        fresh.view();
        MRUserInfo::sharedInstance().email = "old@example.com";
        MRUserInfo::sharedInstance().signInType = MRSignInType::Mireth;
        delegate.calls.clear();
        delegate.signInTypeSeen.clear();
        graph.setRoute("GET", "/me", {200, {{"Content-Type", "application/json"}}, c.reply});
        const size_t before = graph.requestCount();

        // Returning false turns the navigation away; the token "t%2B1" decodes to "t+1".
        EXPECT_FALSE(fresh.webViewWillNavigate(redirect("#access_token=t%2B1&expires_in=60")));
        ASSERT_TRUE(testsupport::waitUntil([&] { return !delegate.calls.empty(); }, 10s));
        ASSERT_EQ(delegate.calls, std::vector<std::string>{c.call});
        EXPECT_EQ(delegate.signInTypeSeen[0], c.typeSeen);
        EXPECT_EQ(MRUserInfo::sharedInstance().email, c.email);
        const auto request = graph.requests().at(before);
        EXPECT_EQ(request.path, "/me");
        // The query shows that the token went to Graph encoded again, exactly as it came.
        EXPECT_EQ(request.query, "fields=id,name,email,first_name,last_name&access_token=t%2B1");
    }
}

TEST_F(FacebookDialogTest, PagesBeforeTheRedirectLoadAndARedirectWithoutTokenFailsAtOnce) {
    for (const char* page : {"https://www.facebook.com/v2.8/dialog/oauth?client_id=1",
                             "https://www.facebook.com/login.php?skip_api_login=1",
                             "https://www.facebook.com/connect/login_success.html.x/"}) {
        // Pages before the redirect, including a path with text after the success page, may load
        // and cause no request.
        EXPECT_TRUE(dialog.webViewWillNavigate(QUrl(page))) << page;
    }
    testsupport::drainEvents();
    EXPECT_TRUE(delegate.calls.empty());
    EXPECT_EQ(graph.requestCount(), 0u);

    EXPECT_FALSE(dialog.webViewWillNavigate(
        QUrl("https://www.facebook.com/connect/login_success.html?error=access_denied#_=_")));
    // A redirect without a token fails at once, before `webViewWillNavigate` returns.
    EXPECT_EQ(delegate.calls, std::vector<std::string>{"login failed"});
    // A second redirect is not taken again.
    EXPECT_FALSE(dialog.webViewWillNavigate(redirect("#access_token=x")));
    testsupport::drainEvents();
    EXPECT_EQ(delegate.calls.size(), 1u);
    EXPECT_EQ(graph.requestCount(), 0u);
    EXPECT_EQ(MRUserInfo::sharedInstance().email, "old@example.com");
}

TEST_F(FacebookDialogTest, CancelWhileTheProfileIsOnItsWayIgnoresTheLateReply) {
    dialog.dialogType = MRFacebookDialogType::Register;
    graph.setRoute("GET", "/me",
                   {200,
                    {{"Content-Type", "application/json"}},
                    R"({"email":"late@example.com"})",
                    std::chrono::milliseconds(300)});
    EXPECT_FALSE(dialog.webViewWillNavigate(redirect("#access_token=t")));
    // Waiting for the request to arrive makes sure the cancel comes while the profile is pending.
    ASSERT_TRUE(graph.waitForRequests(1, 5s));
    dialog.cancelButton()->click();
    EXPECT_EQ(delegate.calls, std::vector<std::string>{"sign-up cancelled"});
    // The late reply is sent (or refused by the closed connection) before anything is judged;
    // then the event loop gets its turn to deliver it.
    ASSERT_TRUE(graph.waitForAnswers(1, 10s));
    // A second call within a second fails the test, and the extra call is printed.
    EXPECT_FALSE(testsupport::waitUntil([&] { return delegate.calls.size() > 1; }, 1s))
        << delegate.calls.back();
    EXPECT_EQ(delegate.calls.size(), 1u);
    EXPECT_EQ(MRUserInfo::sharedInstance().email, "old@example.com");
    // The late profile changed neither the e-mail nor the sign-in type.
    EXPECT_EQ(MRUserInfo::sharedInstance().signInType, MRSignInType::Mireth);
}

TEST_F(FacebookDialogTest, NoDelegateHearsNothingAndNothingBreaks) {
    dialog.delegate = nullptr;
    // Both a failing redirect and cancel run without a delegate.
    EXPECT_FALSE(dialog.webViewWillNavigate(redirect("#error=access_denied")));
    dialog.cancelButton()->click();
    EXPECT_TRUE(delegate.calls.empty());
}

// The dialog made for a widget of the main window lives in a window of its own, outside the main
// window's widget tree (its web view would change how the main window is drawn): transient for the
// presenter's window and modal over it while shown, and deleted with the widget it was made for.
TEST(FacebookDialogWindowTest, OwnWindowModalOverThePresenterAndGoneWithItsOwner) {
    testsupport::ensureQtApplication();
    qputenv("ORVANE_WEB_VIEW_MODULE", "/nonexistent/liborvane_webview.so");
    auto window = std::make_unique<QWidget>();
    // The owner is a child of the window, so destroying the window destroys the owner too.
    auto* owner = new QWidget(window.get());
    window->resize(800, 600);
    window->show();
    // The pointer becomes null once the dialog is deleted, which the last check relies on.
    QPointer<MRFacebookViewController> dialog = new MRFacebookViewController(owner);
    dialog->presentAsSheet(owner);
    ASSERT_TRUE(dialog->isVisible());
    // Searching the window's tree finds no dialog, even though it was made for a widget inside
    // that tree.
    EXPECT_TRUE(window->findChildren<MRFacebookViewController*>().isEmpty());
    ASSERT_NE(dialog->windowHandle(), nullptr);
    EXPECT_EQ(dialog->windowHandle()->transientParent(), window->windowHandle());
    EXPECT_EQ(QApplication::activeModalWidget(), dialog.data());
    // The dialog's centre lies inside the main window.
    EXPECT_TRUE(window->geometry().contains(dialog->geometry().center()));
    dialog->dismiss();
    window.reset();
    EXPECT_TRUE(dialog.isNull()) << "the dialog outlived the widget it was made for";
    qunsetenv("ORVANE_WEB_VIEW_MODULE");
}

// The dialog stands whole over the middle of the window it was presented over, its page and
// Cancel inside it, and its edge drawn: its ground is the main screen's grey and a window of its
// own gets no frame where the window system draws none.
TEST(FacebookDialogWindowTest, TheDialogStandsWholeOverThePresenterWithAVisibleEdge) {
    testsupport::ensureQtApplication();
    qputenv("ORVANE_WEB_VIEW_MODULE", "/nonexistent/liborvane_webview.so");
    QWidget window;
    window.resize(1000, 800);
    window.show();
    MRFacebookViewController dialog(&window);
    dialog.presentAsSheet(&window);
    testsupport::drainEvents();
    ASSERT_TRUE(dialog.isVisible());
    EXPECT_TRUE(window.frameGeometry().contains(dialog.frameGeometry()));
    // A centre at most 3 pixels off (in x plus y) counts as the middle.
    const QPoint off = dialog.geometry().center() - window.geometry().center();
    EXPECT_LE(off.manhattanLength(), 3) << "off the middle by " << off.x() << ", " << off.y();
    // Every visible direct child, such as the page area and Cancel, must lie wholly inside the
    // dialog.
    for (QWidget* part : dialog.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!part->isVisible()) continue;
        EXPECT_TRUE(dialog.rect().contains(part->geometry()))
            << part->objectName().toStdString() << " spills out of the dialog";
    }
    const QImage look = dialog.grab().toImage();
    // The ground's lightness is sampled 4 pixels above the bottom, in the middle.
    const int ground = look.pixelColor(look.width() / 2, look.height() - 4).lightness();
    for (const QPoint edge : {QPoint(look.width() / 2, 0), QPoint(0, look.height() / 2),
                              QPoint(look.width() - 1, look.height() / 2),
                              QPoint(look.width() / 3, look.height() - 1)}) {
        // Each edge pixel must be lighter than the ground by more than 40, so the edge shows
        // against the grey.
        EXPECT_GT(look.pixelColor(edge).lightness(), ground + 40)
            << "no edge at " << edge.x() << ", " << edge.y();
    }
    dialog.dismiss();
    qunsetenv("ORVANE_WEB_VIEW_MODULE");
}

// A web view that records what is asked of it.
class RecordingWebView final : public MRWebDialogView {
public:
    void load(const QUrl& url) override { loaded.push_back(url); }
    void setNavigationFilter(NavigationFilter) override {}
    bool addUserScript(const QString& source, bool forMainFrameOnly) override {
        scripts.push_back({source, forMainFrameOnly});
        return true;
    }
    void addScriptMessageHandler(const QString& name, MessageHandler handler) override {
        handlers.push_back({name, std::move(handler)});
    }
    QUrl url() const override { return {}; }

    std::vector<QUrl> loaded;
    std::vector<std::pair<QString, bool>> scripts;
    std::vector<std::pair<QString, MessageHandler>> handlers;
};

TEST(WebViewErrorHooksTest, TheCrashKitGetsItsScriptForTheMainFrameAndItsHandler) {
    testsupport::ensureQtApplication();
    RecordingWebView view;
    // Installs the error hooks on the recording view; they should add exactly one script and one
    // handler.
    MRMonitorWebViewErrors(view);
    ASSERT_EQ(view.scripts.size(), 1u);
    EXPECT_TRUE(view.scripts[0].second) << "main frame only";
    EXPECT_TRUE(view.scripts[0].first.contains("window.webkit.messageHandlers.crashkit"));
    // The script must catch page errors through `onerror` and post them to the `crashkit` handler.
    EXPECT_TRUE(view.scripts[0].first.contains("onerror"));
    ASSERT_EQ(view.handlers.size(), 1u);
    EXPECT_EQ(view.handlers[0].first, "crashkit");
    // What a hostile page posts is the kit's to refuse; it must not bring the dialog down.
    for (const char* text : {R"({"msg":"TypeError: x is undefined"})", "not json", "[1,2]", ""}) {
        view.handlers[0].second(QString::fromLatin1(text));
    }
}

}  // namespace
