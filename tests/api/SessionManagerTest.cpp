// MRSessionManager flows against the loopback stand-in, with an in-memory keychain: what each
// flow sends, what lands in the keychain and in MRUserInfo, and in which order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "api/MRCheckInternetConnection.h"
#include "api/MRSessionManager.h"
#include "core/MRServiceConstants.h"
#include "platform/app/RNCryptor.h"
#include "platform/app/secrets/FallbackSecretStore.h"
#include "platform/app/secrets/SignInCredentials.h"
#include "tests/support/AppLogCapture.h"
#include "tests/support/FakeReachability.h"
#include "tests/support/InMemorySecretStore.h"
#include "tests/support/QtEventLoop.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/ServiceSession.h"
#include "tests/support/StandInServer.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedReply;
using K = MRLockSmithKeychain;

ScriptedReply json(int status, const std::string& body) {
    return {status, {{"Content-Type", "application/json"}}, body, 0ms, false};
}

// Builds one history entry with Left{n} = left + n and Right{n} = right + n for bands 1..9,
// leaving out the member named by omit. For example, entry(10, 40) gives Left1 = 11 and Right9 =
// 49.
std::string entry(int left, int right, const std::string& omit = {}) {
    std::string text = "{";
    for (int band = 1; band <= 9; ++band) {
        const std::string l = "Left" + std::to_string(band);
        const std::string r = "Right" + std::to_string(band);
        if (l != omit) text += "\"" + l + "\":" + std::to_string(left + band) + ",";
        if (r != omit) text += "\"" + r + "\":" + std::to_string(right + band) + ",";
    }
    // Every level member ends with a comma, so the closing "extra" member keeps the text valid
    // JSON. It also checks that unknown members in an entry are ignored.
    return text + "\"extra\":\"ignored\"}";
}

// Three valid entries out of date order, one with a bad date, one missing a level.
std::string accountReply(const std::string& tokenMember = R"("token":"tok-1",)") {
    // The valid dates are 2019-01-15 (10, 40), 2019-02-10 (20, 50) and 2019-03-01 (30, 60). Month
    // 13 cannot parse, and the 02-11 entry lacks Right9. tokenMember carries its own trailing
    // comma, so passing "" drops the token member entirely.
    return "{" + tokenMember +
           R"("email":"ana@reply.example","firstName":"Ana","lastName":"Lima",)"
           R"("locationCode":"PT","usageURLLink":"https://video.example/how","isOutDatedVersion":true,)"
           R"("unknown":1,"dbrValues":{)"
           R"("2019-03-01T10:00:00Z":)" +
           entry(30, 60) + R"(,"2019-01-15T10:00:00Z":)" + entry(10, 40) +
           R"(,"2019-13-01T10:00:00Z":)" + entry(0, 0) + R"(,"2019-02-10T10:00:00Z":)" +
           entry(20, 50) + R"(,"2019-02-11T10:00:00Z":)" + entry(0, 0, "Right9") + "}}";
}

// A body that is not a JSON object yields an empty QJsonObject, so size and value checks then fail
// rather than throw.
QJsonObject bodyOf(const testsupport::RecordedRequest& request) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
}

// Base64-decodes the field and decrypts it with RNCryptor under the fixed password. A failed
// decryption returns marker text, so the comparison fails with a readable value.
QString decrypt(const QJsonValue& value) {
    const auto plain = platform::RNCryptor::decrypt(
        QByteArray::fromBase64(value.toString().toLatin1()), "Verbena-lantrosk");
    return plain ? QString::fromUtf8(*plain) : QString("<does not decrypt>");
}

// The server, client, manager, user, store, leftBehind and reachability used below are not
// declared here; they come from testsupport::ServiceSession.
class SessionManagerTest : public testing::Test, protected testsupport::ServiceSession {
protected:
    // The reachability source is a static of MRCheckInternetConnection. It is set for each test
    // and reset to null afterwards so no later test sees this fixture's object.
    void SetUp() override { MRCheckInternetConnection::setReachability(reachability); }
    void TearDown() override { MRCheckInternetConnection::setReachability(nullptr); }

    std::optional<QString> stored(const char* account, const char* key) {
        return keychain().loadValue(account, key);
    }
    // A new MRLockSmithKeychain over the same store and left-behind list is made for each use.
    // Reads therefore show what the shared store holds, not any state held by the manager's own
    // keychain.
    MRLockSmithKeychain keychain() { return MRLockSmithKeychain(store, leftBehind); }
    // Keychain writes and removals, in order (not the reads, nor a sign-in's request for access).
    std::vector<std::string> keychainChanges() {
        // rfind(prefix, 0) == 0 is a prefix test. Calls starting with "lookup" or "ask" are
        // dropped, leaving stores and removals in call order.
        std::vector<std::string> changes;
        for (const auto& call : store->calls)
            if (call.rfind("lookup", 0) != 0 && call.rfind("ask", 0) != 0) changes.push_back(call);
        return changes;
    }

    // Wraps the asynchronous login. The user's name and the stored token are read inside the
    // completion, so the checks see the state callers see at that moment. A timeout returns {-1,
    // false}.
    std::pair<int, bool> login(const QString& email, const QString& password, MRSignInType type) {
        std::optional<std::pair<int, bool>> outcome;
        manager.login(email, password, type, [&](int code, bool ok) {
            // Callers rely on the user record and keychain being filled before this runs.
            userAtCompletion = user.getName();
            tokenAtCompletion = stored(K::kOVTokenAccount, K::kOVTokenKey).value_or("<none>");
            outcome = {code, ok};
        });
        EXPECT_TRUE(testsupport::waitUntil([&] { return outcome.has_value(); }));
        return outcome.value_or(std::pair<int, bool>{-1, false});
    }
    // Same pattern for flows that report only a status. It returns -1 if the completion never runs
    // within waitUntil's bound.
    int statusOf(const std::function<void(MRSessionManager::StatusCompletion)>& start) {
        std::optional<int> status;
        start([&](int code) { status = code; });
        EXPECT_TRUE(testsupport::waitUntil([&] { return status.has_value(); }));
        return status.value_or(-1);
    }

    QString userAtCompletion;
    QString tokenAtCompletion;
};

TEST_F(SessionManagerTest, EmailSignInStoresTokenUserAndCredentialsInOrderThenCompletes) {
    server.enqueue(json(200, accountReply()));
    EXPECT_EQ(login("ana@b.c", "pw 1", MRSignInType::Mireth), std::make_pair(0, true));

    const auto request = server.requests().at(0);
    EXPECT_EQ(request.path, "/ovapp/signin");
    EXPECT_FALSE(request.hasHeader("Authorization"));
    const QJsonObject body = bodyOf(request);
    // The body must have exactly six members, though only three are checked by value here.
    EXPECT_EQ(body.size(), 6);
    EXPECT_EQ(body.value("email"), "ana@b.c");
    EXPECT_EQ(body.value("password"), "pw 1");
    EXPECT_EQ(body.value("ostype"), "Macintosh");

    // The order is part of the contract: token first, then e-mail, password and sign-in type.
    EXPECT_EQ(keychainChanges(),
              (std::vector<std::string>{"store ovtokenaccount", "store ovemailaccount",
                                        "store ovpasswordaccount", "store ovlogintypeaccount"}));
    EXPECT_EQ(userAtCompletion, "Ana Lima");
    EXPECT_EQ(tokenAtCompletion, "tok-1");
    EXPECT_EQ(stored(K::kOVEmailAccount, K::kOVEmailKey), "ana@b.c");
    EXPECT_EQ(stored(K::kOVPasswordAccount, K::kOVPasswordKey), "pw 1");
    EXPECT_EQ(keychain().getLoginType(), MRSignInType::Mireth);

    EXPECT_EQ(user.email, "ana@reply.example");
    EXPECT_EQ(user.locationCode, "PT");
    EXPECT_EQ(user.usageURLLink, "https://video.example/how");
    EXPECT_TRUE(user.isOutDatedVersion);
    EXPECT_EQ(user.password, "");  // not taken from the reply
    // Of the five entries, month 13 and the one missing Right9 are dropped. The rest are sorted by
    // ascending date: Left1 = 10 + 1 = 11 (January), Left1 = 20 + 1 = 21 (February), and Right9 =
    // 60 + 9 = 69 (March).
    ASSERT_EQ(user.dbrData.size(), 3u);
    EXPECT_EQ(user.dbrData[0].left.index1, 11);
    EXPECT_EQ(user.dbrData[1].left.index1, 21);
    EXPECT_EQ(user.dbrData[2].right.index9, 69);
    EXPECT_LT(user.dbrData[0].date, user.dbrData[1].date);
    EXPECT_LT(user.dbrData[1].date, user.dbrData[2].date);

    // The stored token goes with the very next request.
    server.enqueue(json(200, "{}"));
    login("ana@b.c", "pw 1", MRSignInType::Mireth);
    EXPECT_EQ(server.requests().at(1).header("Authorization"), "Bearer tok-1");
}

// Social sign-ins pass the e-mail as the password. The body then has no password member, only an
// encrypted token under the type's key, which decrypts to the handed-in value with a fixed suffix.
// The keychain keeps the handed-in value unsuffixed and the type as upper-case text.
TEST_F(SessionManagerTest, SocialSignInSendsAPepperedTokenAndStoresWhatWasHandedIn) {
    struct Case {
        MRSignInType type;
        const char* key;
        const char* storedType;
    } cases[] = {{MRSignInType::Facebook, "fbtoken", "FACEBOOK"},
                 {MRSignInType::Google, "googletoken", "GOOGLE"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        server.enqueue(json(200, accountReply()));
        EXPECT_EQ(login("ana@b.c", "ana@b.c", c.type), std::make_pair(0, true));
        const QJsonObject body = bodyOf(server.requests().back());
        EXPECT_FALSE(body.contains("password"));
        EXPECT_EQ(decrypt(body.value(c.key)), "ana@b.c-TorMelva");
        EXPECT_EQ(stored(K::kOVPasswordAccount, K::kOVPasswordKey), "ana@b.c");
        EXPECT_EQ(stored(K::kOVLoginTypeAccount, K::kOVLoginTypeKey), c.storedType);
    }
}

// The three failures are a 401 that still carries a token, a 200 whose body is not JSON, and a
// connection dropped without a reply. The last two report code 2, and none may store anything or
// name the user.
TEST_F(SessionManagerTest, FailedSignInsReportTheirCodeAndStoreNothing) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        int code;
    } cases[] = {
        {"401", json(401, R"({"token":"evil"})"), 401},
        {"200 not json", json(200, "<html>"), 2},
        {"no reply at all", {200, {}, "", 0ms, true}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue(c.reply);
        // Any request beyond the queued one gets the default reply. In the drop case that is the
        // dropped reply again; otherwise it is an empty 404, so a retry cannot turn a failure into
        // success.
        server.setDefaultReply(c.reply.drop ? c.reply : json(404, ""));
        EXPECT_EQ(login("ana@b.c", "pw", MRSignInType::Mireth), std::make_pair(c.code, false));
        EXPECT_TRUE(keychainChanges().empty());
        EXPECT_EQ(user.getName(), "Anonymous");
    }
}

// The save is made before calls are cleared, so only the sign-in's own keychain changes are
// counted.
TEST_F(SessionManagerTest, ReplyWithoutTokenRemovesThePreviousAccountsToken) {
    keychain().saveValue(K::kOVTokenAccount, K::kOVTokenKey, "previous-account");
    store->calls.clear();
    server.enqueue(json(200, accountReply("")));
    EXPECT_EQ(login("new@b.c", "pw", MRSignInType::Mireth), std::make_pair(0, true));
    // The old token must be removed before anything else is written, and the following login
    // carries no Authorization header.
    EXPECT_EQ(keychainChanges().front(), "remove ovtokenaccount");
    EXPECT_FALSE(stored(K::kOVTokenAccount, K::kOVTokenKey));
    EXPECT_EQ(tokenAtCompletion, "<none>");
    EXPECT_EQ(user.firstName, "Ana");

    server.enqueue(json(200, "{}"));
    login("new@b.c", "pw", MRSignInType::Mireth);
    EXPECT_FALSE(server.requests().back().hasHeader("Authorization"));
}

// When a reply has no token, the stored token survives only if the reply is for the account it was
// issued to. Each case checks both the keychain and the header on the next request.
TEST_F(SessionManagerTest, ReplyWithoutTokenKeepsTheTokenOnlyForTheAccountItWasIssuedTo) {
    enum class Flow { SignIn, SignUp, StoredCredentialSignIn };
    struct Case {
        const char* name;
        Flow flow;
        QString email;  // the account the reply is for
        bool kept;
    } cases[] = {
        {"sign-in, same account", Flow::SignIn, "ana@b.c", true},
        {"sign-in, another account", Flow::SignIn, "bo@b.c", false},
        {"sign-up, same account", Flow::SignUp, "ana@b.c", true},
        {"sign-up, another account", Flow::SignUp, "bo@b.c", false},
        {"stored-credential sign-in", Flow::StoredCredentialSignIn, "ana@b.c", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same stored account, password and token. An earlier case's
        // removal therefore does not decide a later one.
        keychain().saveValue(K::kOVEmailAccount, K::kOVEmailKey, "ana@b.c");
        keychain().saveValue(K::kOVPasswordAccount, K::kOVPasswordKey, "pw");
        keychain().saveValue(K::kOVTokenAccount, K::kOVTokenKey, "tok-ana");
        server.enqueue(json(200, accountReply("")));
        switch (c.flow) {
            case Flow::SignIn:
                EXPECT_EQ(login(c.email, "pw", MRSignInType::Mireth), std::make_pair(0, true));
                break;
            case Flow::SignUp:
                EXPECT_EQ(statusOf([&](auto done) {
                              manager.signUp(MRSignInType::Mireth, c.email, "pw", "Ana", "Lima", 30,
                                             "F", "p1", "p2", false, done);
                          }),
                          200);
                break;
            case Flow::StoredCredentialSignIn: {
                std::optional<bool> result;
                manager.isLoggedInWithCompletion([&](bool ok) { result = ok; });
                EXPECT_TRUE(testsupport::waitUntil([&] { return result.has_value(); }));
                EXPECT_EQ(result, true);
                break;
            }
        }
        EXPECT_EQ(stored(K::kOVTokenAccount, K::kOVTokenKey),
                  c.kept ? std::optional<QString>("tok-ana") : std::nullopt);

        // The account's next request carries the token it holds, or none at all.
        ASSERT_TRUE(sendMarkerRequest());
        const auto next = server.requests().back();
        EXPECT_EQ(next.hasHeader("Authorization"), c.kept);
        if (c.kept) {
            EXPECT_EQ(next.header("Authorization"), "Bearer tok-ana");
        }
    }
}

// With no e-mail in the reply, the user record keeps its earlier e-mail, while the keychain stores
// the one typed in.
TEST_F(SessionManagerTest, ReplyWithoutEmailKeepsTheRecordsEmailButStoresTheOneHandedIn) {
    user.email = "kept@b.c";
    server.enqueue(json(200, R"({"token":"t","firstName":"Bo"})"));
    login("typed@b.c", "pw", MRSignInType::Mireth);
    EXPECT_EQ(user.email, "kept@b.c");
    EXPECT_EQ(user.firstName, "Bo");
    EXPECT_EQ(stored(K::kOVEmailAccount, K::kOVEmailKey), "typed@b.c");
}

// Only an object under dbrValues replaces the history. An absent member keeps the seeded entry. An
// array, a number or an empty object leaves no entries. The last case, entry(1, 2), gives Left1 =
// 1 + 1 = 2 in place of the sentinel 99.
TEST_F(SessionManagerTest, HistoryIsRebuiltOnlyWhenTheReplyCarriesIt) {
    struct Case {
        const char* name;
        std::string reply;
        size_t entries;
    } cases[] = {
        {"absent", R"({"token":"t"})", 1},
        {"array", R"({"dbrValues":[1,2]})", 0},
        {"number", R"({"dbrValues":5})", 0},
        {"empty object", R"({"dbrValues":{}})", 0},
        {"one valid", R"({"dbrValues":{"2020-01-01T00:00:00Z":)" + entry(1, 2) + "}}", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case seeds one entry with sentinel 99 so a kept old entry can be told from a
        // rebuilt one.
        user.dbrData.assign(1, MRDbrDataViewModel());
        user.dbrData[0].left.index1 = 99;
        // The parsed reply goes straight to updateUserInfoFromReply, so no request is made.
        manager.updateUserInfoFromReply(*platform::Json::parse(QByteArray::fromStdString(c.reply)));
        EXPECT_EQ(user.dbrData.size(), c.entries);
    }
    EXPECT_EQ(user.dbrData[0].left.index1, 2);
}

// A 406 from pre-registration stores nothing, yet the password left encrypted. A 200 stores it in
// plain text. Sign-up sends 14 members and stores the usual four items in order. A 500 status is
// handed back unchanged.
TEST_F(SessionManagerTest, PreRegisterAndSignUpSendEncryptedPasswordsAndStoreOnSuccess) {
    server.enqueue(json(406, ""));
    EXPECT_EQ(statusOf([&](auto done) {
                  manager.preRegister("ana@b.c", "secret", MRSignInType::Mireth, done);
              }),
              406);
    EXPECT_TRUE(keychainChanges().empty());
    const QJsonObject pre = bodyOf(server.requests().at(0));
    EXPECT_EQ(server.requests().at(0).path, "/ovapp/validatesignup");
    EXPECT_NE(pre.value("password"), "secret");
    EXPECT_EQ(decrypt(pre.value("password")), "secret");

    server.enqueue(json(200, accountReply()));
    EXPECT_EQ(statusOf([&](auto done) {
                  manager.preRegister("ana@b.c", "secret", MRSignInType::Mireth, done);
              }),
              200);
    EXPECT_EQ(stored(K::kOVPasswordAccount, K::kOVPasswordKey), "secret");

    // Both the items and the call log are cleared, so the sign-up's four stores are seen alone and
    // in order.
    store->items.clear();
    store->calls.clear();
    server.enqueue(json(200, accountReply()));
    EXPECT_EQ(statusOf([&](auto done) {
                  manager.signUp(MRSignInType::Google, "g@b.c", "g@b.c", "Ana", "Lima", 0, "F",
                                 "p1", "p2", false, done);
              }),
              200);
    const auto signUp = server.requests().back();
    EXPECT_EQ(signUp.path, "/ovapp/signup");
    const QJsonObject body = bodyOf(signUp);
    EXPECT_EQ(body.size(), 14);
    EXPECT_EQ(body.value("distributorCode"), kDistributorCode);
    // Age goes as a JSON number even when it is zero.
    EXPECT_TRUE(body.value("age").isDouble());
    EXPECT_EQ(body.value("age").toInt(), 0);
    EXPECT_EQ(body.value("usingHearingAid"), false);
    EXPECT_EQ(decrypt(body.value("googletoken")), "g@b.c-TorMelva");
    EXPECT_EQ(keychainChanges(),
              (std::vector<std::string>{"store ovtokenaccount", "store ovemailaccount",
                                        "store ovpasswordaccount", "store ovlogintypeaccount"}));
    EXPECT_EQ(keychain().getLoginType(), MRSignInType::Google);

    server.enqueue(json(500, ""));
    EXPECT_EQ(statusOf([&](auto done) {
                  manager.signUp(MRSignInType::Mireth, "a", "b", "c", "d", 1, "", "", "", true,
                                 done);
              }),
              500);
}

// Without a stored e-mail or password the check fails locally, and no request is sent. With both
// present plus a Google type, it signs in with an encrypted token. Only the token is rewritten,
// since the e-mail and password are already stored. A later 401 reports false.
TEST_F(SessionManagerTest, StoredCredentialSignIn) {
    auto isLoggedIn = [&] {
        std::optional<bool> result;
        manager.isLoggedInWithCompletion([&](bool ok) { result = ok; });
        EXPECT_TRUE(testsupport::waitUntil([&] { return result.has_value(); }));
        return result.value_or(false);
    };
    EXPECT_FALSE(isLoggedIn());  // nothing stored
    keychain().saveValue(K::kOVEmailAccount, K::kOVEmailKey, "g@b.c");
    EXPECT_FALSE(isLoggedIn());  // no password
    EXPECT_EQ(server.requestCount(), 0u);

    keychain().saveValue(K::kOVPasswordAccount, K::kOVPasswordKey, "g@b.c");
    keychain().saveLoginType(MRSignInType::Google);
    store->calls.clear();
    server.enqueue(json(200, accountReply()));
    EXPECT_TRUE(isLoggedIn());
    const QJsonObject body = bodyOf(server.requests().at(0));
    EXPECT_EQ(body.value("email"), "g@b.c");
    EXPECT_EQ(decrypt(body.value("googletoken")), "g@b.c-TorMelva");
    EXPECT_EQ(keychainChanges(), (std::vector<std::string>{"store ovtokenaccount"}));
    EXPECT_EQ(user.getName(), "Ana Lima");
    EXPECT_EQ(user.dbrData.size(), 3u);

    server.enqueue(json(401, ""));
    EXPECT_FALSE(isLoggedIn());
}

// The levels provider is called before reachability is asked, so it runs once even when offline.
// Online, one save request carries a Bearer token and 18 level members: left1 = 40 and right9 = 70
// + 9 = 79.
TEST_F(SessionManagerTest, SaveDbrOnServerSendsTheProvidedLevelsOnlyWhenReachable) {
    manager.saveDbrOnServer();  // no level source yet: nothing sent
    MRDbrLevels levels;
    for (int band = 1; band <= 9; ++band) {
        levels.left.setLevel(band, 40);
        levels.right.setLevel(band, 70 + band);
    }
    int provided = 0;
    manager.setDbrLevelsProvider([&] {
        ++provided;
        return levels;
    });

    reachability->reachable = false;
    manager.saveDbrOnServer();
    EXPECT_EQ(provided, 1);  // built before the network test
    EXPECT_EQ(reachability->asked, 1);

    reachability->reachable = true;
    keychain().saveValue(K::kOVTokenAccount, K::kOVTokenKey, "tok");
    server.enqueue(json(500, ""));
    manager.saveDbrOnServer();
    ASSERT_TRUE(testsupport::waitUntil([&] { return server.requestCount() >= 1; }));
    // No second try: once the failure was answered and handled, a following request is next.
    ASSERT_TRUE(server.waitForAnswers(1, 5s));
    ASSERT_TRUE(testsupport::drainEvents());
    ASSERT_TRUE(sendMarkerRequest());
    ASSERT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(server.requests().at(1).path, kMarkerPath);
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.path, "/ovapp/savedbr");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok");
    const QJsonObject body = bodyOf(request);
    EXPECT_EQ(body.size(), 18);
    EXPECT_EQ(body.value("left1"), 40);
    EXPECT_EQ(body.value("right9"), 79);
}

// The token, the password and the Google authorization item are removed in that order, while the
// e-mail, the sign-in type and the user record stay. A second logout with nothing left still
// reports success. When removals fail, the token item remains in the store, but loadValue no
// longer returns it.
TEST_F(SessionManagerTest, LogoutDeletesTokenThenPasswordAndReportsFailure) {
    keychain().saveValue(K::kOVEmailAccount, K::kOVEmailKey, "a@b.c");
    keychain().saveValue(K::kOVTokenAccount, K::kOVTokenKey, "t");
    keychain().saveValue(K::kOVPasswordAccount, K::kOVPasswordKey, "p");
    keychain().saveLoginType(MRSignInType::Facebook);
    user.firstName = "Ana";
    store->calls.clear();
    EXPECT_TRUE(manager.logout().removed);
    EXPECT_EQ(keychainChanges(),
              (std::vector<std::string>{"remove ovtokenaccount", "remove ovpasswordaccount",
                                        "remove MirethGoogleOAuth2"}));
    EXPECT_EQ(stored(K::kOVEmailAccount, K::kOVEmailKey), "a@b.c");
    EXPECT_EQ(keychain().getLoginType(), MRSignInType::Facebook);
    EXPECT_EQ(user.firstName, "Ana");
    EXPECT_TRUE(manager.logout().removed);  // nothing left to delete

    // What a failed removal leaves stays in the keyring but is not used again.
    keychain().saveValue(K::kOVTokenAccount, K::kOVTokenKey, "t");
    store->failRemovals = true;
    EXPECT_FALSE(manager.logout().removed);
    EXPECT_EQ(store->items.count("ovtokenaccount"), 1u);
    EXPECT_FALSE(stored(K::kOVTokenAccount, K::kOVTokenKey));
    EXPECT_EQ(stored(K::kOVEmailAccount, K::kOVEmailKey), "a@b.c");
}

// The window's step of a sign-out (logoutInBackground) returns at once: the listing and the
// removals run beside it, and the window learns when the sign-out is safe (each account listed on
// disk or gone from the keyring) by a queued call. With another process holding the list's lock (a
// hung instance, or an older version waiting on the keyring's dialog inside it) the window's
// thread waits under 50 ms, the listing gives up within its own bound, and the removals run at
// once all the same: nothing of the sign-in is left to a later start. A sign-in again after it is
// a fresh item, kept and unlisted.
TEST_F(SessionManagerTest, TheWindowsStepOfASignOutListsItOrReturnsWithinItsBound) {
    // Both cases use their own scratch list, store and session, so nothing carries over from the
    // first pass to the second.
    for (const bool lockHeld : {false, true}) {
        SCOPED_TRACE(lockHeld ? "another instance holds the list's lock" : "the lock is free");
        testsupport::ScratchDirectory scratch;
        const std::string path = scratch.sub("orvane/list");
        auto lasting = std::make_shared<testsupport::InMemorySecretStore>();
        // The in-memory store is wrapped so its work runs on its own thread. finish(bound) is
        // awaited before the test goes on, so the sign-in's writes are in place first.
        auto runStore = std::make_shared<platform::FallbackSecretStore>(
            lasting, platform::FallbackSecretStore::Work::OwnThread);
        MRLockSmithKeychain run(runStore, std::make_shared<platform::SecretStoreLeftBehind>(path));
        MRSessionManager session{client, run, user};
        run.beginSignIn();
        ASSERT_TRUE(run.saveValue(K::kOVTokenAccount, K::kOVTokenKey, "signed in"));
        ASSERT_TRUE(run.saveValue(K::kOVPasswordAccount, K::kOVPasswordKey, "p"));
        ASSERT_TRUE(runStore->finish(5s));
        int held = -1;
        // The list is seeded with one account. Its lock file is then locked exclusively through a
        // separate descriptor, which stands for another instance holding it.
        if (lockHeld) {
            ASSERT_TRUE(platform::SecretStoreLeftBehind(path).add({"ovemailaccount"}, nullptr));
            held = ::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(held, 0);
            ASSERT_EQ(::flock(held, LOCK_EX), 0);
        }
        QObject context;
        bool done = false;
        bool safe = false;
        const auto began = std::chrono::steady_clock::now();
        // The first callback reports completion, the second is left empty, and the third reports
        // that the sign-out is safe.
        session.logoutInBackground(
            &context, [&](const K::SignOutResult&) { done = true; }, {},
            [&](const platform::SignOutSafety::Safe&) { safe = true; });
        const auto took = std::chrono::steady_clock::now() - began;
        // The window's step may take under 50 ms when the lock is held, or 500 ms when it is free.
        EXPECT_LT(took, lockHeld ? 50ms : 500ms) << "the window's step waited on the list";
        const bool listed = platform::SecretStoreLeftBehind(path).contains(K::kOVTokenAccount);
        if (lockHeld) {
            EXPECT_FALSE(listed) << "listed though another instance held the lock";
            // Removed without waiting for the lock: the hung holder still has it.
            EXPECT_TRUE(testsupport::waitUntil(
                [&] { return runStore->finish(0ms) && lasting->items.empty(); }, 5s))
                << "the sign-out's removals waited on the list's lock";
            ASSERT_TRUE(testsupport::waitUntil([&] { return done; }, 5s));
            // Signed in again, the lock still held: the write first waits as long as a slow
            // listing may hold the lock, to note that it began, then is made all the same, since
            // the account is not listed (nothing removes what the file does not list).
            run.beginSignIn();
            ASSERT_TRUE(run.saveValue(K::kOVTokenAccount, K::kOVTokenKey, "again"));
            ASSERT_TRUE(runStore->finish(platform::SignInCredentials::kWriteWaitsForListing + 5s));
            EXPECT_EQ(lasting->items.at("ovtokenaccount"), R"({"ovtokenkey":"again"})");
            ::close(held);
        }
        // Both cases must report safety, the held-lock case only because its removals ran without
        // the lock.
        EXPECT_TRUE(testsupport::waitUntil([&] { return safe; }, 5s))
            << "the window never learnt that the sign-out was safe";
        ASSERT_TRUE(testsupport::waitUntil([&] { return done; }, 15s));
        ASSERT_TRUE(runStore->finish(15s));
        platform::SecretStoreLeftBehind atTheEnd(path);
        // By the end, the password is neither listed nor in the store in either case.
        EXPECT_FALSE(atTheEnd.contains(K::kOVPasswordAccount));
        EXPECT_EQ(lasting->items.count("ovpasswordaccount"), 0u);
        if (lockHeld) {
            EXPECT_EQ(lasting->items.at("ovtokenaccount"), R"({"ovtokenkey":"again"})");
            EXPECT_FALSE(atTheEnd.contains(K::kOVTokenAccount))
                << "the sign-in after the sign-out was listed by it";
        } else {
            EXPECT_EQ(lasting->items.count("ovtokenaccount"), 0u);
            EXPECT_FALSE(atTheEnd.contains(K::kOVTokenAccount));
        }
    }
}

// A Google sign-in keeps its access and refresh tokens under an item of their own: the sign-out
// removes it like the token and the password, listed first, and a keyring that keeps it (locked)
// leaves it listed.
TEST_F(SessionManagerTest, SignOutRemovesTheGoogleAuthorizationLikeTheTokenAndPassword) {
    const std::string google = "MirethGoogleOAuth2";  // the Google sign-in's item
    store->items[google] = R"({"access_token":"a","refresh_token":"r"})";
    keychain().saveValue(K::kOVTokenAccount, K::kOVTokenKey, "t");
    std::vector<bool> listedWhileRemoved;
    // The hook runs on each store call and records, at the moment the Google item is removed,
    // whether the list already names it.
    store->during = [&](const std::string& call) {
        if (call == "remove " + google) listedWhileRemoved.push_back(leftBehind->contains(google));
    };
    EXPECT_TRUE(manager.logout().removed);
    store->during = nullptr;
    EXPECT_EQ(store->items.count(google), 0u) << "the Google authorization outlived the sign-out";
    EXPECT_EQ(listedWhileRemoved, std::vector<bool>{true}) << "not listed before its removal";
    EXPECT_FALSE(leftBehind->contains(google));

    // With the store locked the removal fails. The item stays, and it must remain listed.
    store->items[google] = R"({"access_token":"a","refresh_token":"r"})";
    store->locked = true;
    EXPECT_FALSE(manager.logout().removed);
    EXPECT_EQ(store->items.count(google), 1u);
    EXPECT_TRUE(leftBehind->contains(google)) << "what stayed is not listed";
}

// One sign-in whose writes the keyring refused (locked) keeps it in memory for that sign-in;
// once the keyring is unlocked, the next sign-in is kept by it again, and the next start signs
// in with it.
TEST_F(SessionManagerTest, ARefusedSignInDoesNotTurnTheKeyringOffForTheNextOne) {
    // The store works in its default mode here, since no work mode is passed.
    auto runStore = std::make_shared<platform::FallbackSecretStore>(store);
    MRSessionManager run{client, MRLockSmithKeychain(runStore, leftBehind), user};
    // The reply goes straight to handleLoginReply, so the sign-in's writes are tested without the
    // network.
    const auto signIn = [&](const char* password) {
        const auto reply = platform::Json::parse(R"({"token":"tok"})");
        ASSERT_TRUE(reply);
        run.handleLoginReply(*reply, "ana@b.c", password, MRSignInType::Mireth, {});
    };
    // While locked, the password write is refused and the token service does not keep its state
    // across starts.
    store->locked = true;
    signIn("refused pw");
    EXPECT_EQ(store->items.count("ovpasswordaccount"), 0u);
    EXPECT_FALSE(run.tokenService.keepsAcrossStarts());

    // A new keychain over a new wrapper of the same store reads what a later start would find.
    store->locked = false;  // unlocked, as the notice advises, and signed in again
    signIn("kept pw");
    EXPECT_EQ(store->items.count("ovpasswordaccount"), 1u)
        << "the new sign-in was kept in memory only";
    EXPECT_TRUE(run.tokenService.keepsAcrossStarts());
    MRLockSmithKeychain nextStart(std::make_shared<platform::FallbackSecretStore>(store),
                                  leftBehind);
    EXPECT_EQ(nextStart.loadValue(K::kOVPasswordAccount, K::kOVPasswordKey), "kept pw");
}

// A sign-in made while a sign-out waits on the keyring's unlock prompt: its writes wait behind
// the prompt on the store's thread. The person is told at once (a quit before the prompt is
// answered would drop them), the writes are counted as waiting (what a quit logs), and once the
// prompt is answered they reach the keyring, untouched by the sign-out's removal.
TEST_F(SessionManagerTest, ASignInQueuedBehindASignOutsUnlockPromptIsToldWhileItWaits) {
    auto runStore = std::make_shared<platform::FallbackSecretStore>(
        store, platform::FallbackSecretStore::Work::OwnThread);
    MRSessionManager run{client, MRLockSmithKeychain(runStore, leftBehind), user};
    const auto signIn = [&](const char* password) {
        const auto reply = platform::Json::parse(R"({"token":"tok"})");
        ASSERT_TRUE(reply);
        run.handleLoginReply(*reply, "ana@b.c", password, MRSignInType::Mireth, {});
    };
    // The first sign-in is finished before the notice is installed, so it is not counted.
    signIn("first pw");
    ASSERT_TRUE(runStore->finish(10s));
    int waitsTold = 0;
    MRSessionManager::setSignInWaitsNotice([&waitsTold] { ++waitsTold; });

    // The keyring locks; the sign-out's prompt opens and the person has not answered yet.
    std::mutex mutex;
    std::condition_variable answered;
    bool answer = false;
    store->locked = true;
    store->promptSeenOpen = true;
    store->during = [&](const std::string& call) {
        if (call.rfind("unlock", 0) != 0) return;
        std::unique_lock<std::mutex> lock(mutex);
        answered.wait_for(lock, 30s, [&] { return answer; });
    };
    QObject context;
    bool promptOpen = false;
    std::optional<MRLockSmithKeychain::SignOutResult> signedOut;
    // The second callback runs when the sign-out reaches the open prompt.
    run.logoutInBackground(
        &context, [&](MRLockSmithKeychain::SignOutResult result) { signedOut = result; },
        [&](MRLockSmithKeychain::SignOutResult) { promptOpen = true; });
    ASSERT_TRUE(testsupport::waitUntil([&] { return promptOpen; }, 10s));
    EXPECT_TRUE(MRSessionManager::signOutAtTheUnlockPrompt());
    EXPECT_EQ(waitsTold, 0);

    // The notice must fire once, and the four writes (token, e-mail, password, type) must wait
    // behind the prompt.
    signIn("second pw");
    EXPECT_EQ(waitsTold, 1) << "the sign-in waiting on the prompt was not told";
    EXPECT_EQ(runStore->writesWaiting(), 4u) << "token, e-mail, password and type wait";

    // Answered: the sign-out goes on, and the sign-in's writes reach the keyring after it.
    {
        std::lock_guard<std::mutex> lock(mutex);
        store->unlockPromptAnswered = true;
        answer = true;
    }
    answered.notify_all();
    ASSERT_TRUE(testsupport::waitUntil([&] { return signedOut.has_value(); }, 20s));
    ASSERT_TRUE(runStore->finish(10s));
    EXPECT_FALSE(MRSessionManager::signOutAtTheUnlockPrompt());
    EXPECT_EQ(runStore->writesWaiting(), 0u);
    store->during = nullptr;
    EXPECT_EQ(store->items.count("ovpasswordaccount"), 1u);
    // The password item holds the second sign-in's value, so its writes landed after the
    // sign-out's removal.
    EXPECT_EQ(store->items["ovpasswordaccount"], R"({"ovpasswordkey":"second pw"})");
    // The notice is static and captures waitsTold by reference. It is reset so no later test calls
    // it after this test's stack is gone.
    MRSessionManager::setSignInWaitsNotice(nullptr);
}

// Dates are 1000, 2000 and 3000 s, with Left1 set to 0, 1 and 2. The descending comparator puts 2
// first and 0 last, so the caller's order is the one used.
TEST_F(SessionManagerTest, SortTakesTheCallersOrder) {
    std::vector<MRDbrDataViewModel> data(3);
    for (int i = 0; i < 3; ++i) {
        data[static_cast<size_t>(i)].date = QDateTime::fromSecsSinceEpoch(1000 * (i + 1));
        data[static_cast<size_t>(i)].left.index1 = i;
    }
    MRSessionManager::sortDbrDataByDate(
        data, [](const auto& a, const auto& b) { return a.date > b.date; });
    EXPECT_EQ(data[0].left.index1, 2);
    EXPECT_EQ(data[2].left.index1, 0);
}

}  // namespace
