// The local service's endpoints against a temporary database, in process.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <atomic>
#include <thread>

#include "CredentialDecryptor.h"
#include "ServiceApi.h"
#include "ServiceStore.h"
#include "core/MRDbrDataViewModel.h"
#include "platform/app/Json.h"
#include "platform/app/RNCryptor.h"
#include "tests/support/EmailAddressCases.h"

namespace {

// The same passphrase seals test credentials (seal) and opens them in the api's credential
// decryptor, so a value sealed with the default key is readable by the service, while one sealed
// with any other key is not.
constexpr char kKey[] = "test-encryption-password";

// Encrypts the clear text with RNCryptor under the given key and returns it as base64, the form
// the service expects in password and social-token fields; tests pass a second key to produce a
// value the service cannot open.
std::string seal(const std::string& clear, const char* key = kKey) {
    return platform::RNCryptor::encrypt(QByteArray::fromStdString(clear), key)
        ->toBase64()
        .toStdString();
}

// Builds a savedbr body with the eighteen lowercase keys left1..left9 and right1..right9, every
// value 40 except left1 and right9; for example, levelsBody(55, 62) gives left1 55, right9 62 and
// sixteen 40s.
std::string levelsBody(int left1, int right9) {
    QJsonObject body;
    for (int i = 1; i <= 9; ++i) {
        body.insert(QStringLiteral("left%1").arg(i), i == 1 ? left1 : 40);
        body.insert(QStringLiteral("right%1").arg(i), i == 9 ? right9 : 40);
    }
    // toJson's default indented format writes each pair as "key": value with one space after the
    // colon; the string replacements in SavedLevelsComeBackDatedAtTheNextSignIn search for exactly
    // that spelling.
    return QJsonDocument(body).toJson().toStdString();
}

class ServiceApiTest : public ::testing::Test {
protected:
    // Members are built in declaration order, not in this list's order: clock, dir, path, store,
    // api. So the temporary dir exists before path asks it for a file name, and the store exists
    // before the api takes it. The store reads time only through the lambda over clock, which lets
    // tests expire tokens by advancing clock.
    ServiceApiTest()
        : path(dir.filePath("service.sqlite").toStdString()),
          store(path, {kTokenLifetime, [this] { return clock.load(); }}),
          api(store, {service::makeCredentialDecryptor(kKey), "TorMelva", "1.3.0", ""}) {
        store.createAccount({"demo@example.com", "Demo", "User", "MIRETH", "BR"}, "s3cret pass");
    }

    // Calls the api in process, with no socket; a non-empty token is sent as a lowercase
    // authorization header holding "Bearer " followed by the token.
    service::Response post(const std::string& endpoint, const std::string& body,
                           const std::string& token = "") {
        service::Request request{"POST", endpoint, {}, body};
        if (!token.empty()) request.headers["authorization"] = "Bearer " + token;
        return api.handle(request);
    }

    // A body that is not a JSON object, or not JSON at all, yields an empty object, so value()
    // lookups on it return undefined values instead of failing.
    static QJsonObject object(const service::Response& r) {
        return QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
    }

    // Builds the JSON by plain concatenation without escaping, so callers pass only addresses and
    // passwords free of quotes and backslashes. The status check is EXPECT, not ASSERT: on failure
    // the test continues and gets an empty or absent token back.
    std::string signInToken(const std::string& email, const std::string& password) {
        const auto reply = post("ovapp/signin",
                                R"({"email":")" + email + R"(","password":")" + password + R"("})");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return object(reply).value("token").toString().toStdString();
    }

    // The database with its write-ahead log, where the latest commits are until a checkpoint.
    QByteArray fileBytes() const {
        // Files that do not exist, such as a WAL that has not been created yet, are skipped; the
        // main file and its log are concatenated so that a byte search covers both.
        QByteArray bytes;
        for (const char* suffix : {"", "-wal"}) {
            QFile file(QString::fromStdString(path + suffix));
            if (file.open(QIODevice::ReadOnly)) bytes += file.readAll();
        }
        EXPECT_FALSE(bytes.isEmpty());
        return bytes;
    }

    // Tokens live 3600 seconds of the fixture's clock, which starts at 1,700,000,000. The clock is
    // atomic because the store's lambda may read it from the threads of the concurrent sign-in
    // test.
    static constexpr std::int64_t kTokenLifetime = 3600;
    std::atomic<std::int64_t> clock{1'700'000'000};
    QTemporaryDir dir;
    std::string path;
    service::ServiceStore store;
    service::ServiceApi api;
};

TEST_F(ServiceApiTest, SignInAnswersTheAccountReplyWithAFreshTokenEachTime) {
    const auto reply =
        post("ovapp/signin", R"({"email":"demo@example.com","password":"s3cret pass",)"
                             R"("ovversion":"1.3.3","ostype":"Macintosh"})");
    ASSERT_EQ(reply.status, 200);
    const QJsonObject account = object(reply);
    EXPECT_EQ(account.value("email").toString(), "demo@example.com");
    EXPECT_EQ(account.value("firstName").toString(), "Demo");
    EXPECT_EQ(account.value("lastName").toString(), "User");
    EXPECT_EQ(account.value("locationCode").toString(), "BR");
    EXPECT_FALSE(account.value("isOutDatedVersion").toBool());
    EXPECT_TRUE(account.value("dbrValues").isObject());
    // A token is 64 characters; TheDatabaseKeepsNoTokenInClearAndTokensExpire also reads it as
    // hex.
    EXPECT_EQ(account.value("token").toString().size(), 64);
    // A second sign-in to the same account must not reuse the first token.
    EXPECT_NE(signInToken("demo@example.com", "s3cret pass"),
              account.value("token").toString().toStdString());

    // With the ovversion field reporting 1.2.9 the reply must flag an outdated version, where
    // 1.3.3 above did not.
    const auto old =
        post("ovapp/signin",
             R"({"email":"demo@example.com","password":"s3cret pass","ovversion":"1.2.9"})");
    EXPECT_TRUE(object(old).value("isOutDatedVersion").toBool());
}

// Each row is sent through handle with no headers, so every protected endpoint here must refuse
// with 401 for lack of a token before reading its body.
TEST_F(ServiceApiTest, RefusalsAndMalformedRequests) {
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
    };
    // Kept in a named local because the case table stores only levels.c_str(); the string must
    // outlive the vector built in the loop header.
    const std::string levels = levelsBody(40, 40);
    // The rows cover a wrong password, a password differing only in case, an unknown address, a
    // missing password, and quote characters that must be matched as plain text. They also cover a
    // body that is not JSON, a JSON array instead of an object, a wrong method, an unknown path,
    // and the token-protected endpoints called without a token.
    for (const Case& c : std::vector<Case>{
             {"POST", "ovapp/signin", R"({"email":"demo@example.com","password":"wrong"})", 401},
             {"POST", "ovapp/signin", R"({"email":"demo@example.com","password":"S3cret pass"})",
              401},
             {"POST", "ovapp/signin", R"({"email":"nobody@example.com","password":"x"})", 401},
             {"POST", "ovapp/signin", R"({"email":"demo@example.com"})", 401},
             {"POST", "ovapp/signin", R"({"email":"x' OR '1'='1","password":"x' OR '1'='1"})", 401},
             {"POST", "ovapp/signin", "not json", 400},
             {"POST", "ovapp/signin", "[1,2]", 400},
             {"GET", "ovapp/signin", "{}", 405},
             {"POST", "ovapp/nothing", "{}", 404},
             {"POST", "ovapp/savedbr", levels.c_str(), 401},
             {"POST", "ovapp/changepassword", R"({"oldpassword":"a","newpassword":"b"})", 401},
             {"POST", "ovapp/ovsessioncheck_v5.php", "{}", 401},
             {"POST", "ovapp/getdbrindexes", "{}", 401},
         }) {
        service::Request request{c.method, c.path, {}, c.body};
        EXPECT_EQ(api.handle(request).status, c.status) << c.path << " " << c.body;
    }
    // A well-formed bearer header whose token was never issued must be refused like a missing one.
    service::Request forged{
        "POST", "ovapp/savedbr", {{"authorization", "Bearer nope"}}, levelsBody(40, 40)};
    EXPECT_EQ(api.handle(forged).status, 401);
}

TEST_F(ServiceApiTest, SavedLevelsComeBackDatedAtTheNextSignIn) {
    const std::string token = signInToken("demo@example.com", "s3cret pass");
    // The save goes under a token from a real sign-in; the session check afterwards shows that
    // saving does not use up or end the session.
    ASSERT_EQ(post("ovapp/savedbr", levelsBody(55, 62), token).status, 200);
    EXPECT_EQ(post("ovapp/ovsessioncheck_v5.php", "{}", token).status, 200);

    const QJsonObject account =
        object(post("ovapp/signin", R"({"email":"demo@example.com","password":"s3cret pass"})"));
    const QJsonObject values = account.value("dbrValues").toObject();
    // One save yields exactly one history entry, keyed by its date.
    ASSERT_EQ(values.size(), 1);
    const QString date = values.keys().front();
    // The key is date and time to the second followed by a literal Z, for example
    // 2023-11-14T22:13:20Z.
    EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)").match(date).hasMatch())
        << date.toStdString();
    const QJsonObject entry = values.value(date).toObject();
    // The reply's keys are capitalized (Left1, Right9), unlike the lowercase keys savedbr accepts.
    // Eighteen entries means nine bands on each side.
    EXPECT_EQ(entry.value("Left1").toInt(), 55);
    EXPECT_EQ(entry.value("Left2").toInt(), 40);
    EXPECT_EQ(entry.value("Right9").toInt(), 62);
    EXPECT_EQ(entry.size(), 18);

    const auto fetched = post("ovapp/getdbrindexes", "{}", token);
    // getdbrindexes must return the same history object that the sign-in reply carries.
    EXPECT_EQ(object(fetched).value("dbrValues").toObject(), values);

    // Levels must be eighteen integers.
    std::string missing = levelsBody(40, 40);
    // Swaps the 7-character key "left3" for "leftX", leaving left3 absent, so the body no longer
    // holds all eighteen levels.
    missing.replace(missing.find("\"left3\""), 7, "\"leftX\"");
    EXPECT_EQ(post("ovapp/savedbr", missing, token).status, 400);
    std::string fraction = levelsBody(40, 40);
    // Replaces the 11 characters of "left1": 40 with 40.5, keeping the key but giving it a
    // non-integer value.
    fraction.replace(fraction.find("\"left1\": 40"), 11, "\"left1\": 40.5");
    EXPECT_EQ(post("ovapp/savedbr", fraction, token).status, 400);
    // Both refused saves must have left the history at its single entry.
    EXPECT_EQ(
        object(post("ovapp/signin", R"({"email":"demo@example.com","password":"s3cret pass"})"))
            .value("dbrValues")
            .toObject()
            .size(),
        1);
}

// The history the application's record parser reads from the account reply is what savedbr
// stored, every level in its place.
TEST_F(ServiceApiTest, TheApplicationReadsBackTheLevelsSavedbrStored) {
    const std::string token = signInToken("demo@example.com", "s3cret pass");
    QJsonObject body;
    // Every band gets a distinct value (left 11 to 19, right 21 to 29), so a level stored under
    // the wrong band or side shows up as a mismatch.
    for (int band = 1; band <= 9; ++band) {
        body.insert(QStringLiteral("left%1").arg(band), 10 + band);
        body.insert(QStringLiteral("right%1").arg(band), 20 + band);
    }
    ASSERT_EQ(post("ovapp/savedbr", QJsonDocument(body).toJson().toStdString(), token).status, 200);

    // The reply is read with the application's own JSON parser and record model, not with QJson,
    // so this checks the format the application accepts.
    const auto reply = platform::Json::parse(QByteArray::fromStdString(
        post("ovapp/signin", R"({"email":"demo@example.com","password":"s3cret pass"})").body));
    ASSERT_TRUE(reply.has_value());
    const auto entries = (*reply)["dbrValues"].dictionary();
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 1u);
    const auto& [date, entry] = entries->front();
    MRDbrDataViewModel model;
    // updateFromJSON returns null when it cannot read the entry; the date is printed so a rejected
    // date format is visible.
    ASSERT_NE(model.updateFromJSON(date, entry), nullptr) << date.toStdString();
    for (int band = 1; band <= 9; ++band) {
        EXPECT_EQ(model.left.level(band), 10 + band) << band;
        EXPECT_EQ(model.right.level(band), 20 + band) << band;
    }
}

TEST_F(ServiceApiTest, SignUpOpensTheEncryptedPasswordAndKeepsOnlyAHash) {
    const std::string body = R"({"email":"new@example.com","firstName":"Ana","lastName":"Lima",)"
                             R"("password":")" +
                             seal("brand new pw") + R"(","age":33,"usingHearingAid":false})";
    // The password arrives sealed; the second identical sign-up must be refused with 406 because
    // the address is already taken.
    ASSERT_EQ(post("ovapp/signup", body).status, 200);
    EXPECT_EQ(post("ovapp/signup", body).status, 406);
    // Signing in with the clear text proves the service opened the sealed value before hashing it.
    EXPECT_FALSE(signInToken("new@example.com", "brand new pw").empty());

    // Neither this account's clear password nor the fixture account's may appear in the database
    // file or its write-ahead log.
    const QByteArray bytes = fileBytes();
    EXPECT_FALSE(bytes.contains("brand new pw"));
    EXPECT_FALSE(bytes.contains("s3cret pass"));

    // Encrypted with another key: unreadable, refused.
    EXPECT_EQ(post("ovapp/signup", R"({"email":"other@example.com","password":")" +
                                       seal("pw", "another key") + R"("})")
                  .status,
              400);
}

// An e-mail or name with a control character is refused at sign-up (a NUL one could be stored
// but never signed in to again); the same account without it signs up and in.
TEST_F(ServiceApiTest, SignUpRefusesControlCharactersInTheEmailAndNames) {
    // Every case uses the same sealed password and varies only the address and the names.
    auto signUp = [&](const QString& email, const QString& first, const QString& last) {
        QJsonObject body{{"email", email},
                         {"firstName", first},
                         {"lastName", last},
                         {"password", QString::fromStdString(seal("pw of nul"))}};
        return post("ovapp/signup", QJsonDocument(body).toJson().toStdString()).status;
    };
    struct Case {
        const char* name;
        QString email, first, last;
    };
    // A one-character string holding U+0000, to be spliced into the addresses and names below.
    const QString nul(QChar(0));
    // The cases cover C0 controls (NUL, line feed, escape), DEL (0x7f) and the C1 range (U+0085),
    // in the e-mail and in each name.
    const std::vector<Case> cases = {
        {"NUL in the e-mail", "nul" + nul + "byte@e.com", "A", "B"},
        {"line feed in the e-mail", "lf\n@e.com", "A", "B"},
        {"escape in the first name", "esc@e.com", "A\x1b[2J", "B"},
        {"NUL in the last name", "nul2@e.com", "A", "B" + nul},
        {"C1 control in the last name", "c1@e.com", "A", QString(QChar(0x85))},
        {"delete in the first name", "del@e.com", "A\x7f", "B"},
    };
    for (const Case& c : cases) EXPECT_EQ(signUp(c.email, c.first, c.last), 400) << c.name;
    // Looks up the part of the first address before its NUL, so an address stored cut short at the
    // NUL would be caught too.
    EXPECT_FALSE(store.account("nul").has_value());
    // The same address without the NUL, with a non-ASCII first name ("João" in UTF-8), must be
    // accepted: only control characters are refused, not non-ASCII letters.
    EXPECT_EQ(signUp("nulbyte@e.com", QString::fromUtf8("Jo\xc3\xa3o"), "B"), 200);
    EXPECT_FALSE(signInToken("nulbyte@e.com", "pw of nul").empty());
}

// Sign-up and the support messages give every address of the table the application's screens
// use the same verdict: stored when valid, refused with 400 when not.
TEST_F(ServiceApiTest, AddressesGetTheApplicationsVerdict) {
    // Counts the table's rows so the test cannot pass vacuously on an empty table.
    int n = 0;
    for (const auto& c : testsupport::emailAddressCases()) {
        SCOPED_TRACE(c.name);
        // Each valid address makes a new account: the table's valid ones differ from each other.
        const QJsonObject signUp{{"email", c.address},
                                 {"firstName", "Ana"},
                                 {"lastName", "Lima"},
                                 {"password", QString::fromStdString(seal("pw"))}};
        EXPECT_EQ(post("ovapp/signup", QJsonDocument(signUp).toJson().toStdString()).status,
                  c.valid ? 200 : 400);
        // The store must hold an account for the address exactly when the reply accepted it.
        EXPECT_EQ(store.account(c.address.toStdString()).has_value(), c.valid);
        const QJsonObject message{
            {"name", "Ana"}, {"email", c.address}, {"message", "help"}, {"type", "VIZoriraver"}};
        // The support endpoint needs no token, and its verdict on the same address must match
        // sign-up's.
        EXPECT_EQ(
            post("ovweb/sendsupportmessage", QJsonDocument(message).toJson().toStdString()).status,
            c.valid ? 200 : 400);
        ++n;
    }
    // Blanks round an address are the application's to trim; sent as they are, they are refused.
    const QJsonObject padded{
        {"name", "Ana"}, {"email", " demo@example.com"}, {"message", "help"}, {"type", "t"}};
    // A leading space alone turns the fixture's valid address into a refused one.
    EXPECT_EQ(post("ovweb/sendsupportmessage", QJsonDocument(padded).toJson().toStdString()).status,
              400);
    EXPECT_GT(n, 0);
}

// The texts the application holds to a length are refused past it, so a request made without the
// application (or by an older one) stores nothing the main screen could not show.
TEST_F(ServiceApiTest, TextsPastTheApplicationsLengthsAreRefused) {
    auto signUp = [&](const QString& email, const QString& first, const QString& last,
                      const std::string& password) {
        const QJsonObject body{{"email", email},
                               {"firstName", first},
                               {"lastName", last},
                               {"password", QString::fromStdString(seal(password))}};
        return post("ovapp/signup", QJsonDocument(body).toJson().toStdString()).status;
    };
    auto support = [&](const QString& name, const QString& message) {
        const QJsonObject body{
            {"name", name}, {"email", "demo@example.com"}, {"message", message}, {"type", "t"}};
        return post("ovweb/sendsupportmessage", QJsonDocument(body).toJson().toStdString()).status;
    };
    // Each name limit is probed on both sides: 100 characters pass and 101 are refused.
    const QString n100(100, QLatin1Char('n'));
    const QString n101(101, QLatin1Char('n'));
    EXPECT_EQ(signUp("a1@example.com", QString(10000, QLatin1Char('W')), "B", "pw"), 400);
    EXPECT_EQ(signUp("a2@example.com", "A", n101, "pw"), 400);
    EXPECT_EQ(signUp("a3@example.com", "A", "B", std::string(129, 'p')), 400);
    // A refused sign-up must leave no account behind, not even a partial one.
    for (const char* refused : {"a1@example.com", "a2@example.com", "a3@example.com"})
        EXPECT_FALSE(store.account(refused).has_value()) << refused;
    EXPECT_EQ(signUp("a4@example.com", n100, n100, std::string(128, 'p')), 200);
    // The accepted name is stored whole, not trimmed to some shorter length.
    EXPECT_EQ(store.account("a4@example.com")->firstName, n100.toStdString());

    // Support limits, as the test expects them: a name of 201 characters passes and 202 are
    // refused; a message of 5000 passes and 5001 are refused.
    EXPECT_EQ(support(QString(202, QLatin1Char('n')), "help"), 400);
    EXPECT_EQ(support("Ana", QString(5001, QLatin1Char('m'))), 400);
    EXPECT_EQ(support(QString(201, QLatin1Char('n')), QString(5000, QLatin1Char('m'))), 200);
}

// The links the application opens at the service's address, the logo's home page and "Forgot
// your password?", answer pages a browser shows, not the API's 404.
TEST_F(ServiceApiTest, TheHomeAndPasswordResetLinksAnswerSmallPages) {
    // The path "" is the service's root. Each page is checked for a text it must contain: the home
    // page must mention the /changepassword link, and the reset page must say it sends no e-mail.
    const struct {
        const char* path;
        const char* says;
    } pages[] = {
        {"", "/changepassword"},
        {"changepassword", "sends no e-mail"},
    };
    for (const auto& page : pages) {
        SCOPED_TRACE(page.path);
        const service::Response reply = api.handle({"GET", page.path, {}, ""});
        EXPECT_EQ(reply.status, 200);
        // rfind with a start position of 0 can match only at offset 0, so the check reads as
        // "starts with".
        EXPECT_EQ(reply.contentType.rfind("text/html", 0), 0u) << reply.contentType;
        EXPECT_EQ(reply.body.rfind("<!DOCTYPE html>", 0), 0u);
        EXPECT_NE(reply.body.find(page.says), std::string::npos) << reply.body;
        // Both pages answer GET only.
        EXPECT_EQ(api.handle({"POST", page.path, {}, "{}"}).status, 405);
    }
    const std::string reset = api.handle({"GET", "changepassword", {}, ""}).body;
    EXPECT_NE(reset.find("Change password"), std::string::npos) << reset;
    // Only the exact path is served; anything below it falls back to the API's 404.
    EXPECT_EQ(api.handle({"GET", "changepassword/x", {}, ""}).status, 404);
}

TEST_F(ServiceApiTest, TheDatabaseHoldingHashesAndTokensIsTheOwnersAlone) {
    // The file holds password hashes and live bearer tokens: nobody else may read it, whatever
    // the umask the service was started under.
    signInToken("demo@example.com", "s3cret pass");
    // Run after a sign-in so the file exists and holds a token.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the permission bits are compared: read and write for the owner, nothing for anyone
    // else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const mode_t previous = ::umask(0);
    const std::string other = dir.filePath("other.sqlite").toStdString();
    { service::ServiceStore fresh(other); }
    ::umask(previous);
    ASSERT_EQ(::stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ServiceApiTest, ADatabaseFailureAnswers500AndTheServiceGoesOn) {
    // Another process damages the database under the running service: the sign-in that can no
    // longer store its token fails alone.
    sqlite3* other = nullptr;
    // A second, independent SQLite connection to the same file drops the table that stores token
    // digests.
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "DROP TABLE token_digests", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);

    const auto reply =
        post("ovapp/signin", R"({"email":"demo@example.com","password":"s3cret pass"})");
    // The sign-in cannot store its token and must answer 500 instead of a token the service would
    // never recognize.
    EXPECT_EQ(reply.status, 500);
    // validatesignup for an unknown address still gets its normal 401, so the api keeps answering
    // requests that need no token.
    const auto unknown = post("ovapp/validatesignup",
                              R"({"email":"fresh@example.com","password":")" + seal("x") + R"("})");
    EXPECT_EQ(unknown.status, 401);  // requests that need no token still work
}

TEST_F(ServiceApiTest, TheDatabaseKeepsNoTokenInClearAndTokensExpire) {
    std::vector<std::string> tokens;
    for (int i = 0; i < 3; ++i) tokens.push_back(signInToken("demo@example.com", "s3cret pass"));
    const QByteArray bytes = fileBytes();
    for (const std::string& token : tokens) {
        // A token must appear neither as its 64 hex characters nor as the 32 raw bytes those
        // characters encode.
        EXPECT_FALSE(bytes.contains(QByteArray::fromStdString(token))) << token;
        EXPECT_FALSE(bytes.contains(QByteArray::fromHex(QByteArray::fromStdString(token))));
        EXPECT_EQ(post("ovapp/ovsessioncheck_v5.php", "{}", token).status, 200);
    }

    // The token is issued at 1,700,000,000 and is still accepted at 1,700,003,599, one second
    // short of its lifetime.
    clock += kTokenLifetime - 1;
    EXPECT_EQ(post("ovapp/getdbrindexes", "{}", tokens[0]).status, 200);
    clock += 1;
    EXPECT_EQ(post("ovapp/ovsessioncheck_v5.php", "{}", tokens[0]).status, 401);
    EXPECT_EQ(post("ovapp/savedbr", levelsBody(40, 40), tokens[1]).status, 401);
    // Expiry ends sessions, not the account: a fresh sign-in is accepted.
    EXPECT_EQ(
        post("ovapp/ovsessioncheck_v5.php", "{}", signInToken("demo@example.com", "s3cret pass"))
            .status,
        200);
}

// The token table holds the live tokens only: a sign-in clears out the expired ones, so it does
// not grow by a row per sign-in for ever.
TEST_F(ServiceApiTest, ExpiredTokensLeaveTheTableAtTheNextSignIn) {
    // Counts rows through a separate read-only connection. If the query fails, the count comes
    // back as -1, which fails every expectation below.
    auto rows = [&] {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* count = nullptr;
        sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM token_digests", -1, &count, nullptr);
        const int n = sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int(count, 0) : -1;
        sqlite3_finalize(count);
        sqlite3_close(db);
        return n;
    };
    for (int i = 0; i < 5; ++i) signInToken("demo@example.com", "s3cret pass");
    EXPECT_EQ(rows(), 5);
    // Half a lifetime (1800 s) later, the first five tokens are still live, so the sixth sign-in
    // removes none of them.
    clock += kTokenLifetime / 2;
    const std::string live = signInToken("demo@example.com", "s3cret pass");
    EXPECT_EQ(rows(), 6);
    // Another 1800 s brings the first five to exactly 3600 s old, the age at which they are
    // expired. The next sign-in clears them, leaving the 1800-second-old live token and the new
    // one: 2 rows.
    clock += kTokenLifetime / 2;
    signInToken("demo@example.com", "s3cret pass");
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(post("ovapp/ovsessioncheck_v5.php", "{}", live).status, 200);
}

// Builds by hand a database in the older layout, where tokens are stored as clear text in a tokens
// table. Its only account is a GOOGLE one with null salt and hash.
TEST_F(ServiceApiTest, AnOlderDatabasesClearTokensBecomeDigestsAndStayValid) {
    const std::string old = dir.filePath("old.sqlite").toStdString();
    const std::string token = "00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(old.c_str(), &db), SQLITE_OK);
    const std::string sql =
        "CREATE TABLE accounts (email TEXT PRIMARY KEY, first_name TEXT NOT NULL, last_name TEXT"
        " NOT NULL, sign_in_type TEXT NOT NULL, location_code TEXT NOT NULL, salt BLOB, hash"
        " BLOB);"
        "INSERT INTO accounts VALUES ('old@example.com', 'O', 'L', 'GOOGLE', 'BR', NULL, NULL);"
        "CREATE TABLE tokens (token TEXT PRIMARY KEY, email TEXT NOT NULL REFERENCES"
        " accounts(email), created TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);"
        "INSERT INTO tokens (token, email) VALUES ('" +
        token + "', 'old@example.com');";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    {
        // Opening the store on the old file must keep both the account and the token's link to it.
        service::ServiceStore reopened(old);
        EXPECT_EQ(reopened.emailForToken(token), "old@example.com");
        EXPECT_TRUE(reopened.account("old@example.com"));
    }
    // Read after the store is destroyed: the clear token must no longer be anywhere in the file.
    QFile file(QString::fromStdString(old));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains(QByteArray::fromStdString(token)));
    // A second opening of the already converted file must still resolve the token.
    service::ServiceStore again(old);
    EXPECT_EQ(again.emailForToken(token), "old@example.com");
}

TEST_F(ServiceApiTest, EverySignInWithAPasswordCostsOneKeyDerivationWhateverTheAccount) {
    // An unknown e-mail, a social account and a wrong password must cost what a right password
    // does, or the time of the answer tells which accounts exist.
    ASSERT_TRUE(store.createAccount({"g@example.com", "G", "U", "GOOGLE", "BR"}, ""));
    struct Case {
        const char* email;
        const char* password;
        int status;
    };
    for (const Case& c : std::vector<Case>{
             {"demo@example.com", "s3cret pass", 200},
             {"demo@example.com", "wrong", 401},
             {"nobody@example.com", "s3cret pass", 401},
             {"g@example.com", "s3cret pass", 401},
         }) {
        // keyDerivations is a counter on the store; each sign-in with a password, whatever its
        // outcome, must raise it by exactly one.
        const std::uint64_t before = store.keyDerivations();
        EXPECT_EQ(post("ovapp/signin", std::string(R"({"email":")") + c.email +
                                           R"(","password":")" + c.password + R"("})")
                      .status,
                  c.status)
            << c.email;
        EXPECT_EQ(store.keyDerivations() - before, 1u) << c.email << " " << c.password;
    }
}

TEST_F(ServiceApiTest, SignInsOnSeveralThreadsAtOnceEachGetAWorkingToken) {
    std::vector<std::string> tokens(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < tokens.size(); ++i) {
        threads.emplace_back([&, i] {
            const auto reply =
                post("ovapp/signin", R"({"email":"demo@example.com","password":"s3cret pass"})");
            if (reply.status == 200)
                tokens[i] = object(reply).value("token").toString().toStdString();
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& token : tokens) {
        ASSERT_FALSE(token.empty());
        EXPECT_EQ(post("ovapp/ovsessioncheck_v5.php", "{}", token).status, 200);
    }
}

TEST_F(ServiceApiTest, PreRegistrationTellsUnknownMatchingAndTakenApart) {
    auto pre = [&](const std::string& email, const std::string& sealed) {
        return post("ovapp/validatesignup",
                    R"({"email":")" + email + R"(","password":")" + sealed + R"("})");
    };
    // validatesignup sorts addresses three ways: unknown gives 401; known with the right password
    // gives 200 and a token; known with a wrong or unreadable password gives 406.
    EXPECT_EQ(pre("fresh@example.com", seal("x")).status, 401);
    const auto matching = pre("demo@example.com", seal("s3cret pass"));
    EXPECT_EQ(matching.status, 200);
    EXPECT_FALSE(object(matching).value("token").toString().isEmpty());
    EXPECT_EQ(pre("demo@example.com", seal("wrong")).status, 406);
    // A value that seal did not produce, so the service cannot open it as a password.
    EXPECT_EQ(pre("demo@example.com", "bm90IGEgY2lwaGVy").status, 406);
}

TEST_F(ServiceApiTest, SocialAccountsSignInWithTheirSealedEmail) {
    const std::string email = "g@example.com";
    // A social credential is the account's own e-mail followed by "-TorMelva", sealed; the api is
    // built with "TorMelva" in its configuration.
    ASSERT_EQ(post("ovapp/signup", R"({"email":")" + email + R"(","googletoken":")" +
                                       seal(email + "-TorMelva") + R"("})")
                  .status,
              200);
    EXPECT_EQ(post("ovapp/signin", R"({"email":")" + email + R"(","googletoken":")" +
                                       seal(email + "-TorMelva") + R"("})")
                  .status,
              200);
    // Someone else's token, the wrong provider, or a password: refused.
    EXPECT_EQ(post("ovapp/signin", R"({"email":")" + email + R"(","googletoken":")" +
                                       seal("demo@example.com-TorMelva") + R"("})")
                  .status,
              401);
    // The same sealed credential under fbtoken instead of googletoken is refused, because the
    // account signed up through the other provider.
    EXPECT_EQ(post("ovapp/signin", R"({"email":")" + email + R"(","fbtoken":")" +
                                       seal(email + "-TorMelva") + R"("})")
                  .status,
              401);
    // Social accounts have no password, so even an empty one is refused.
    EXPECT_EQ(post("ovapp/signin", R"({"email":")" + email + R"(","password":""})").status, 401);
}

TEST_F(ServiceApiTest, PasswordChangeAndTheOtherEndpoints) {
    const std::string token = signInToken("demo@example.com", "s3cret pass");
    // A wrong old password answers 206, not 401: the token is valid and only the password check
    // failed.
    EXPECT_EQ(
        post("ovapp/changepassword", R"({"oldpassword":"nope","newpassword":"n"})", token).status,
        206);
    EXPECT_EQ(post("ovapp/changepassword",
                   R"({"oldpassword":"s3cret pass","newpassword":"changed"})", token)
                  .status,
              200);
    EXPECT_EQ(
        post("ovapp/signin", R"({"email":"demo@example.com","password":"s3cret pass"})").status,
        401);
    EXPECT_FALSE(signInToken("demo@example.com", "changed").empty());

    // No host header is sent here, so the array is expected to be empty (see the banner test at
    // the end).
    const auto banners = post("ovapp/getbanner", R"({"distributorCode":"x"})");
    EXPECT_EQ(banners.status, 200);
    EXPECT_TRUE(QJsonDocument::fromJson(QByteArray::fromStdString(banners.body)).isArray());
    EXPECT_EQ(post("ovweb/sendsupportmessage",
                   R"({"name":"D","email":"demo@example.com","message":"hi","type":"VIZoriraver"})")
                  .status,
              200);
    // A support message missing its e-mail, message and type is refused.
    EXPECT_EQ(post("ovweb/sendsupportmessage", R"({"name":"D"})").status, 400);
}

// A password change ends the account's other sessions; the one that asked for it goes on (the
// application keeps its token after a change), and other accounts' sessions are untouched.
TEST_F(ServiceApiTest, APasswordChangeRevokesTheAccountsOtherTokensOnly) {
    // A second account whose session must survive the first account's password change.
    store.createAccount({"other@example.com", "O", "P", "MIRETH", "BR"}, "other pass");
    const std::string elsewhere = signInToken("demo@example.com", "s3cret pass");
    const std::string changer = signInToken("demo@example.com", "s3cret pass");
    const std::string otherAccount = signInToken("other@example.com", "other pass");
    ASSERT_EQ(post("ovapp/changepassword",
                   R"({"oldpassword":"s3cret pass","newpassword":"changed"})", changer)
                  .status,
              200);
    struct Case {
        const char* name;
        const std::string& token;
        int status;
    };
    // Each Case holds a reference to one of the token strings above, which live until the end of
    // the test.
    for (const Case& c : {Case{"other session", elsewhere, 401}, Case{"changer", changer, 200},
                          Case{"other account", otherAccount, 200}}) {
        EXPECT_EQ(post("ovapp/ovsessioncheck_v5.php", "{}", c.token).status, c.status) << c.name;
        // Revocation must apply to savedbr too, not only to the session check.
        EXPECT_EQ(post("ovapp/savedbr", levelsBody(40, 40), c.token).status, c.status) << c.name;
    }
    // A second change with the surviving token still works and keeps it.
    EXPECT_EQ(
        post("ovapp/changepassword", R"({"oldpassword":"changed","newpassword":"again"})", changer)
            .status,
        200);
    EXPECT_EQ(post("ovapp/ovsessioncheck_v5.php", "{}", changer).status, 200);
}

// The banner list names the demo pictures at the loopback address the request came to, and the
// pictures are PNGs; a request under another host name gets no banners.
TEST_F(ServiceApiTest, BannersPointAtTheirPicturesOnTheLoopbackAddressUsed) {
    // The banners' picture addresses are built from this host header.
    service::Request list{
        "POST", "ovapp/getbanner", {{"host", "127.0.0.1:8410"}}, R"({"distributorCode":"x"})"};
    const auto reply = api.handle(list);
    ASSERT_EQ(reply.status, 200);
    const QJsonArray banners =
        QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).array();
    ASSERT_EQ(banners.size(), 3);
    int videos = 0;
    for (int i = 0; i < 3; ++i) {
        const QJsonObject banner = banners[i].toObject();
        // The image address reuses the request's host and port, with banners numbered from 1.
        EXPECT_EQ(banner.value("image").toString(),
                  QStringLiteral("http://127.0.0.1:8410/banners/%1.png").arg(i + 1));
        if (banner.value("webpage").toString().startsWith("https://www.youtube.com/watch?v=")) {
            ++videos;
        }
        const auto picture =
            api.handle({"GET", "banners/" + std::to_string(i + 1) + ".png", {}, ""});
        EXPECT_EQ(picture.status, 200);
        EXPECT_EQ(picture.contentType, "image/png");
        // Each picture body must start with the 8-byte PNG file signature.
        EXPECT_EQ(picture.body.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
    }
    EXPECT_EQ(videos, 1);

    // An empty host, another host name, a host carrying a path, and a loopback address without a
    // port each yield an empty list.
    for (const char* host : {"", "service.example:8410", "127.0.0.1:8410/evil", "127.0.0.1"}) {
        list.headers["host"] = host;
        EXPECT_EQ(api.handle(list).body, "[]") << host;
    }
    EXPECT_EQ(api.handle({"GET", "banners/4.png", {}, ""}).status, 404);
    // A path that climbs out of the banners directory towards the database file gets the same 404
    // as a missing picture.
    EXPECT_EQ(api.handle({"GET", "banners/../service.sqlite", {}, ""}).status, 404);
    EXPECT_EQ(api.handle({"POST", "banners/1.png", {}, ""}).status, 405);
}

}  // namespace
