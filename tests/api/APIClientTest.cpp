// MRAPIClient against a scripted loopback service: wire format of every endpoint, headers with
// and without a stored token, and how each kind of reply reaches the callers.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <fstream>
#include <sstream>

#include "api/MRAPIClient.h"
#include "api/MRAPIEndpointData.h"
#include "tests/support/InMemorySecretStore.h"
#include "tests/support/QtEventLoop.h"
#include "tests/support/RefusingPort.h"
#include "tests/support/ScratchSignOutList.h"
#include "tests/support/StandInServer.h"
#include "tests/support/TestCertificateAuthority.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedReply;
using testsupport::StandInServer;

// Collects what one request's callbacks delivered. Every callback increments calls, so a second
// invocation shows up as 2. onMainThread is AND-ed on each call, so a single callback on another
// thread leaves it false.
struct Outcome {
    std::optional<platform::Json> success;
    std::optional<int> code;  // failure code, or the status-only completion's code
    int calls = 0;
    bool onMainThread = true;
};

// Scripted 200-style reply with a JSON content type. As the cases below show, the last two fields
// are a delay before answering and whether to drop the connection instead of replying.
ScriptedReply json(int status, const std::string& body) {
    return {status, {{"Content-Type", "application/json"}}, body, 0ms, false};
}

// The 1500 ms transfer bound is what turns the 4000 ms delayed reply below into a failure. Extra
// CA certificates are empty unless the TLS test passes its own root.
std::shared_ptr<platform::HttpClient> httpClient(std::chrono::milliseconds timeout = 1500ms,
                                                 QList<QSslCertificate> cas = {}) {
    platform::HttpClientOptions options;
    options.transferTimeout = timeout;
    options.extraCaCertificates = std::move(cas);
    return platform::makeHttpClient(options);
}

class APIClientTest : public testing::Test {
protected:
    // The callbacks capture the shared_ptr by value, so a callback that fires after this function
    // returned still writes to live memory rather than to a dead local.
    Outcome sendJson(MRAPIClient& c, MRAPIEndpoint endpoint, const QVariantMap& parameters) {
        auto outcome = std::make_shared<Outcome>();
        c.request(
            endpoint, parameters,
            [outcome](const platform::Json& reply) {
                outcome->success = reply;
                ++outcome->calls;
                outcome->onMainThread &= QThread::currentThread() == qApp->thread();
            },
            [outcome](int code) {
                outcome->code = code;
                ++outcome->calls;
                outcome->onMainThread &= QThread::currentThread() == qApp->thread();
            });
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions
        // returning void. The copy returned is taken after both the wait and the drain.
        EXPECT_TRUE(testsupport::waitUntil([&] { return outcome->calls > 0; }));
        EXPECT_TRUE(testsupport::drainEvents());  // a second call would show here
        return *outcome;
    }
    // Convenience overload on the fixture's client, with a small default body.
    Outcome sendJson(MRAPIEndpoint endpoint, const QVariantMap& parameters = {{"k", "v"}}) {
        return sendJson(client, endpoint, parameters);
    }

    // The three-argument request has one int completion, so both success and transport failure
    // arrive as a code here.
    Outcome sendStatusOnly(MRAPIClient& c, MRAPIEndpoint endpoint,
                           const QVariantMap& parameters = {{"k", "v"}}) {
        auto outcome = std::make_shared<Outcome>();
        c.request(endpoint, parameters, [outcome](int code) {
            outcome->code = code;
            ++outcome->calls;
            outcome->onMainThread &= QThread::currentThread() == qApp->thread();
        });
        EXPECT_TRUE(testsupport::waitUntil([&] { return outcome->calls > 0; }));
        EXPECT_TRUE(testsupport::drainEvents());
        return *outcome;
    }
    Outcome sendStatusOnly(MRAPIEndpoint endpoint) { return sendStatusOnly(client, endpoint); }

    // The in-memory keychain, its sign-out list in a scratch folder, not the user's: a list there
    // (another test's sign-out, the person's own) would keep the stored token from use.
    MRLockSmithKeychain keychain() const { return MRLockSmithKeychain(store, leftBehind); }

    // Declared before client, as are store and leftBehind: members are built in declaration order,
    // and client's initializer reads server.baseUrl() and keychain().
    StandInServer server;
    std::shared_ptr<testsupport::InMemorySecretStore> store =
        std::make_shared<testsupport::InMemorySecretStore>();
    std::shared_ptr<platform::SecretStoreLeftBehind> leftBehind = testsupport::scratchSignOutList();
    MRAPIClient client{QString::fromStdString(server.baseUrl()), httpClient(), keychain()};
};

// Runs endpoints 0 to 8 twice, first without a token and then with one saved. Odd raw values go
// through the JSON form and even ones through the status-only form, so both kinds cover every
// position.
TEST_F(APIClientTest, EveryEndpointIsAJsonPostToItsPathWithTheTokenOnceStored) {
    const QVariantMap parameters{
        {"email", "a@b.c"}, {"age", 33}, {"usingHearingAid", true}, {"left1", 40}};
    for (const bool withToken : {false, true}) {
        if (withToken) client.tokenService.saveValue("ovtokenaccount", "ovtokenkey", "tok-123");
        for (int raw = 0; raw <= 8; ++raw) {
            SCOPED_TRACE(testing::Message() << "endpoint " << raw << " token " << withToken);
            // Dereferenced directly, so each raw value 0 to 8 must map to an endpoint.
            const auto endpoint = *MRAPIEndpointFromRawValue(raw);
            // Comparing against the count before the call proves exactly one request went out per
            // call, with no retry and no extra probe.
            const size_t before = server.requestCount();
            server.enqueue(json(200, "{}"));
            const Outcome outcome = raw % 2 ? sendJson(endpoint, parameters)
                                            : sendStatusOnly(client, endpoint, parameters);
            EXPECT_EQ(outcome.calls, 1);
            ASSERT_EQ(server.requestCount(), before + 1);
            const auto request = server.requests().back();
            EXPECT_EQ(request.method, "POST");
            EXPECT_EQ(request.path, "/" + MRAPIEndpointData::init(endpoint)->path->toStdString());
            EXPECT_EQ(request.query, "");
            EXPECT_EQ(request.header("Content-Type"), "application/json");
            EXPECT_EQ(request.hasHeader("Authorization"), withToken);
            if (withToken) {
                EXPECT_EQ(request.header("Authorization"), "Bearer tok-123");
            }
            const QJsonObject body =
                QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
            // Comparing whole objects checks that no key is added or dropped. The next two checks
            // make sure numbers and booleans are not sent as strings.
            EXPECT_EQ(body, QJsonObject::fromVariantMap(parameters));
            EXPECT_TRUE(body.value("age").isDouble());
            EXPECT_TRUE(body.value("usingHearingAid").isBool());
        }
    }
    // Deleting the token stops it being sent at once.
    client.tokenService.deleteValue("ovtokenaccount");
    server.enqueue(json(200, "{}"));
    // Login sent after the deletion; the token had been present on the previous request.
    sendJson(MRAPIEndpoint::Login);
    EXPECT_FALSE(server.requests().back().hasHeader("Authorization"));
}

// An empty saved token still counts as present: the header is built from the prefix plus the empty
// value, not left out.
TEST_F(APIClientTest, AnEmptyStoredTokenStillSendsTheBearerPrefix) {
    client.tokenService.saveValue("ovtokenaccount", "ovtokenkey", "");
    const auto headers = client.httpHeaders();
    ASSERT_EQ(headers.size(), 2);
    EXPECT_EQ(headers[1].first, "Authorization");
    EXPECT_EQ(headers[1].second, "Bearer ");
}

// Non-2xx statuses reach failure with their own status, whatever the body. Anything that is not a
// JSON object or array on a 200 (empty, HTML), a dropped connection, or a reply slower than the
// 1500 ms bound (4000 ms here) fails with 2.
TEST_F(APIClientTest, JsonRequestRepliesReachSuccessOrFailure) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        std::optional<int> code;  // nothing: success expected
    } cases[] = {
        {"object", json(200, R"({"token":"x"})"), std::nullopt},
        {"array of banners", json(200, R"([{"image":"i","webpage":"w"}])"), std::nullopt},
        {"200 empty", json(200, ""), 2},
        {"200 html", {200, {{"Content-Type", "text/html"}}, "<html></html>", 0ms, false}, 2},
        {"401", json(401, R"({"error":"no"})"), 401},
        {"406", json(406, ""), 406},
        {"500", json(500, "oops"), 500},
        {"dropped connection", {200, {}, "", 0ms, true}, 2},
        {"no answer before the time-out", {200, {}, "{}", 4000ms, false}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue(c.reply);
        // Qt sends once more when a reused connection closes unanswered: drop that one too.
        server.setDefaultReply(c.reply.drop ? c.reply : json(404, ""));
        const Outcome outcome = sendJson(MRAPIEndpoint::Login);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_TRUE(outcome.onMainThread);
        EXPECT_EQ(outcome.code, c.code);
        // Exactly one of success and code must be set, never both.
        EXPECT_EQ(outcome.success.has_value(), !c.code.has_value());
    }
}

// The empty second element is passed through as is, so the array keeps both entries.
TEST_F(APIClientTest, BannerArrayReachesSuccessUnchanged) {
    server.enqueue(json(200, R"([{"image":"https://i/1.png","webpage":"https://w/1"},{}])"));
    const Outcome outcome = sendJson(MRAPIEndpoint::DownloadBannerData);
    ASSERT_TRUE(outcome.success);
    ASSERT_TRUE(outcome.success->isArray());
    EXPECT_EQ((*outcome.success)[0]["image"].stringValue(), "https://i/1.png");
    EXPECT_EQ(outcome.success->array()->size(), 2u);
}

// Status-only requests never parse the body: 200 with "garbage" still gives 200, and 206 and 401
// come through unchanged. Only a transport failure, here a dropped connection, maps to 2.
TEST_F(APIClientTest, StatusOnlyRequestsDeliverEveryStatusOrTwo) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        int code;
    } cases[] = {
        {"200 empty", json(200, ""), 200},
        {"200 not json", json(200, "garbage"), 200},
        {"206", json(206, "{}"), 206},
        {"401", json(401, ""), 401},
        {"dropped connection", {200, {}, "", 0ms, true}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue(c.reply);
        server.setDefaultReply(c.reply.drop ? c.reply : json(404, ""));
        const Outcome outcome = sendStatusOnly(MRAPIEndpoint::ChangePassword);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_TRUE(outcome.onMainThread);
    }
}

TEST_F(APIClientTest, NoServiceAtAllGivesTwoToBothKinds) {
    // A port that stays ours and refuses: a stopped stand-in's port could be taken meanwhile.
    testsupport::RefusingPort refusing;
    const std::string base = refusing.baseUrl();
    // Shares the fixture's keychain, so only the base URL differs from the normal client.
    MRAPIClient offline(QString::fromStdString(base), httpClient(), keychain());
    EXPECT_EQ(sendStatusOnly(offline, MRAPIEndpoint::UpdateDBRIndexes).code, 2);
    EXPECT_EQ(sendJson(offline, MRAPIEndpoint::Login, {}).code, 2);
}

// An unknown raw value has no endpoint record. Both callbacks are checked immediately after
// request() without waiting, so the failure with code 1 is delivered synchronously, unlike the
// plain-HTTP refusal below.
TEST_F(APIClientTest, AnEndpointWithoutRecordFailsAtOnceWithOne) {
    const auto bogus = static_cast<MRAPIEndpoint>(42);
    std::optional<int> failure;
    std::optional<int> completion;
    client.request(
        bogus, {}, [](const platform::Json&) { FAIL(); }, [&](int code) { failure = code; });
    client.request(bogus, {}, [&](int code) { completion = code; });
    EXPECT_EQ(failure, 1);
    EXPECT_EQ(completion, 1);
    // A following request through the same client is the first the stand-in hears.
    sendStatusOnly(MRAPIEndpoint::UpdateDBRIndexes);
    const auto heard = server.requests();
    ASSERT_EQ(heard.size(), 1u) << "only the following request";
    EXPECT_EQ(heard[0].path, "/ovapp/savedbr");
}

// For each case the client first completes a change-password exchange, which leaves a connection
// open. The scripted drop then hits the recorded POST. The default 200 reply means any resend
// would succeed and appear in the path list.
TEST_F(APIClientTest, APostTheServiceDropsUnansweredIsNeverSentAgain) {
    // Each of these records something on the service; a second copy would record it twice.
    struct Case {
        const char* name;
        MRAPIEndpoint endpoint;
        bool statusOnly;
    } cases[] = {
        {"support message", MRAPIEndpoint::TechSupport, true},
        {"sign-up", MRAPIEndpoint::Register, false},
        {"level save", MRAPIEndpoint::UpdateDBRIndexes, true},
    };
    // Anything heard beyond the scripted replies is answered, so a resent POST would succeed.
    server.setDefaultReply(json(200, "{}"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A client of its own per case, whose only connection the first exchange leaves open
        // for the POST to go out on.
        MRAPIClient fresh(QString::fromStdString(server.baseUrl()), httpClient(), keychain());
        const size_t before = server.requestCount();
        server.enqueue(json(200, "{}"));
        sendStatusOnly(fresh, MRAPIEndpoint::ChangePassword);
        // Scripted drop: the connection closes with no reply to the POST.
        server.enqueue({200, {}, "", 0ms, true});
        const Outcome outcome =
            c.statusOnly ? sendStatusOnly(fresh, c.endpoint) : sendJson(fresh, c.endpoint, {});
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.code, 2);
        EXPECT_FALSE(outcome.success);
        // A marker sent after the failure is the next thing the service hears.
        sendStatusOnly(fresh, MRAPIEndpoint::ChangePassword);
        std::vector<std::string> heard;
        for (const auto& request : server.requests()) heard.push_back(request.path);
        const std::string path = "/" + MRAPIEndpointData::init(c.endpoint)->path->toStdString();
        // Exactly change-password, the dropped POST once, then the marker. A second copy of the
        // path between them would mean the client retried.
        EXPECT_EQ(
            std::vector<std::string>(heard.begin() + before, heard.end()),
            (std::vector<std::string>{"/ovapp/changepassword", path, "/ovapp/changepassword"}));
    }
}

// A 307 to the same scheme, host and port is followed, so the second recorded path is the new one
// and the success comes from the second reply.
TEST_F(APIClientTest, RedirectsAreFollowedOnlyWithinTheSameOrigin) {
    const std::string sameOrigin = server.baseUrl() + "/ovapp/signin-moved";
    server.enqueue({307, {{"Location", sameOrigin}}, "", 0ms, false});
    server.enqueue(json(200, R"({"ok":true})"));
    Outcome outcome = sendJson(MRAPIEndpoint::Login);
    EXPECT_TRUE(outcome.success);
    ASSERT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(server.requests()[1].path, "/ovapp/signin-moved");

    // localhost is another origin than 127.0.0.1, though it reaches the same stand-in.
    const std::string otherOrigin =
        "http://localhost:" + std::to_string(server.port()) + "/ovapp/elsewhere";
    server.enqueue({302, {{"Location", otherOrigin}}, "", 0ms, false});
    server.enqueue(json(200, "{}"));
    outcome = sendJson(MRAPIEndpoint::Login);
    // The cross-origin 302 is not followed and surfaces as a failure carrying the redirect status.
    EXPECT_EQ(outcome.code, 302);
    // The other origin is not asked: a following request is the next the stand-in hears.
    sendStatusOnly(MRAPIEndpoint::UpdateDBRIndexes);
    const auto heard = server.requests();
    // Four requests: login, signin-moved, login, savedbr. The 200 queued at the cross-origin step
    // is consumed by savedbr, which proves the redirect target never received a request.
    ASSERT_EQ(heard.size(), 4u);
    EXPECT_EQ(heard[3].path, "/ovapp/savedbr");
}

// A plain-HTTP, non-loopback base fails with 2 for both request kinds. The failure is always
// delivered later through the event loop.
TEST_F(APIClientTest, PlainHttpIsRefusedExceptOnLoopback) {
    MRAPIClient insecure("http://service.example", httpClient(), keychain());
    bool called = false;
    insecure.request(
        MRAPIEndpoint::Login, {}, [](const platform::Json&) {}, [&](int) { called = true; });
    EXPECT_FALSE(called) << "a refusal still arrives later, never from inside request()";
    EXPECT_TRUE(testsupport::waitUntil([&] { return called; }));
    EXPECT_EQ(sendJson(insecure, MRAPIEndpoint::Login, {}).code, 2);
    EXPECT_EQ(sendStatusOnly(insecure, MRAPIEndpoint::TechSupport).code, 2);
    EXPECT_FALSE(platform::isAllowedServiceUrl(QUrl("http://10.0.0.1/x")));
    EXPECT_FALSE(platform::isAllowedServiceUrl(QUrl("ftp://127.0.0.1/x")));
    EXPECT_TRUE(platform::isAllowedServiceUrl(QUrl("http://localhost:8080")));
    EXPECT_TRUE(platform::isAllowedServiceUrl(QUrl("http://[::1]:8080")));
    EXPECT_TRUE(platform::isAllowedServiceUrl(QUrl("https://service.example")));
}

TEST(APIClientTlsTest, HttpsWorksWithATrustedAuthorityAndFailsWithoutIt) {
    testsupport::TestCertificateAuthority authority;
    StandInServer server(authority.issueServerIdentity("service").tlsConfig());
    server.setDefaultReply(json(200, R"({"token":"t"})"));
    auto store = std::make_shared<testsupport::InMemorySecretStore>();
    const auto root =
        QSslCertificate::fromPath(QString::fromStdString(authority.rootCertificatePath()));
    // Exactly one certificate must load from the root file, or the trusted case would test
    // nothing.
    ASSERT_EQ(root.size(), 1);

    for (const bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "trusted" : "untrusted");
        // The trusted iteration adds the authority's root as an extra CA. The untrusted one relies
        // on the platform's trust store only, which does not know this authority.
        MRAPIClient c(QString::fromStdString(server.baseUrl()),
                      httpClient(1500ms, trusted ? root : QList<QSslCertificate>{}),
                      MRLockSmithKeychain(store));
        std::optional<int> code;
        bool succeeded = false;
        c.request(
            MRAPIEndpoint::Login, {{"email", "a@b.c"}},
            [&](const platform::Json& reply) { succeeded = reply["token"].stringValue() == "t"; },
            [&](int failure) { code = failure; });
        EXPECT_TRUE(testsupport::waitUntil([&] { return succeeded || code; }));
        EXPECT_EQ(succeeded, trusted);
        // Trusted gives success with token "t" and no code. Untrusted fails the handshake and
        // reports 2, like other transport failures.
        EXPECT_EQ(code, trusted ? std::nullopt : std::optional<int>(2));
    }
}

}  // namespace
