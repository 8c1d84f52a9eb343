// The start-up and the sign-in sheet over the real session layer, against a scripted loopback
// service and an in-memory keychain.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>

#include "LocalService.h"
#include "api/MRAPIClient.h"
#include "api/MRPasswordEncryptor.h"
#include "api/MRSessionManager.h"
#include "app/MRChangePasswordViewController.h"
#include "app/MRDialogFactory.h"
#include "app/MRLocalizedString.h"
#include "app/MROVViewController.h"
#include "app/MRSessionAccountService.h"
#include "app/MRSessionUserService.h"
#include "app/MRTechSupportViewController.h"
#include "core/MRNotificationNames.h"
#include "core/MRUserInfo.h"
#include "platform/app/RNCryptor.h"
#include "platform/app/audio/SystemVolume.h"
#include "platform/app/secrets/FallbackSecretStore.h"
#include "platform/app/secrets/MemorySecretStore.h"
#include "platform/app/secrets/SecretStoreLeftBehind.h"
#include "tests/support/AppLogCapture.h"
#include "tests/support/FakeAudioMixer.h"
#include "tests/support/FakeScheduler.h"
#include "tests/support/InMemorySecretStore.h"
#include "tests/support/PollUntil.h"
#include "tests/support/QtEventLoop.h"
#include "tests/support/QtTestApplication.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/ScratchSignOutList.h"
#include "tests/support/StandInServer.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedReply;

// Canned sign-in reply used by several tests. Its single timestamp key under dbrValues is why the
// record later holds exactly one dbrData entry. Its names give "Ana Lima", its isOutDatedVersion
// is true, and its token is "tok-1". Its locationCode "PT" differs from the "BR" the record falls
// back to after sign-out, so a reset is visible.
constexpr char kAccountReply[] =
    R"({"token":"tok-1","email":"ana@example.com","firstName":"Ana","lastName":"Lima",)"
    R"("locationCode":"PT","isOutDatedVersion":true,)"
    R"("dbrValues":{"2024-03-01T10:00:00Z":{"Left1":41,"Left2":40,"Left3":40,"Left4":40,)"
    R"("Left5":40,"Left6":40,"Left7":40,"Left8":40,"Left9":40,"Right1":40,"Right2":40,)"
    R"("Right3":40,"Right4":40,"Right5":40,"Right6":40,"Right7":40,"Right8":40,"Right9":52}}})";

// Builds a scripted reply that answers at once (0 ms delay) with the given status and body,
// labelled as JSON. The last field is left false, as in the other literal replies here.
ScriptedReply json(int status, const std::string& body) {
    return {status, {{"Content-Type", "application/json"}}, body, 0ms, false};
}

// No test here is about the bound itself: it only keeps a stand-in that never answers from
// holding a test for the application's 60 s. In a sanitizer build the local service's sign-up
// (its key derivations, its database) and this thread's painting of the sheets, which delays
// reading the reply, take several times longer.
std::shared_ptr<platform::HttpClient> httpClient() {
    platform::HttpClientOptions options;
    options.transferTimeout = 800ms * testsupport::kSanitizerSlowdown;
    return platform::makeHttpClient(options);
}

class AccountServiceTest : public ::testing::Test, testsupport::WithQtApplication {
protected:
    // Parses the body of the most recent request as a JSON object. It needs at least one recorded
    // request, because back() on an empty list is undefined. A body that is not a JSON object,
    // such as the empty body of a GET, gives an empty QJsonObject, so value() lookups return
    // undefined values rather than failing.
    QJsonObject lastRequestBody() {
        return QJsonDocument::fromJson(QByteArray::fromStdString(server.requests().back().body))
            .object();
    }

    testsupport::StandInServer server;
    std::shared_ptr<testsupport::InMemorySecretStore> store =
        std::make_shared<testsupport::InMemorySecretStore>();
    // The sign-out list is shared by both keychains, like the store, so a removal the session
    // lists is seen by the client's keychain as well.
    std::shared_ptr<platform::SecretStoreLeftBehind> leftBehind = testsupport::scratchSignOutList();
    MRAPIClient client{QString::fromStdString(server.baseUrl()), httpClient(),
                       MRLockSmithKeychain(store, leftBehind)};
    MRUserInfo user;
    // Tests seed and read credentials through session.tokenService, the session's keychain, and go
    // through account for what the sheets see.
    MRSessionManager session{client, MRLockSmithKeychain(store, leftBehind), user};
    MRSessionAccountService account{session, user};
};

// A typed sign-in must reach the service and the keychain exactly as typed, fill the user record
// from the reply, and leave a keychain that keeps items with no notice to give.
TEST_F(AccountServiceTest, SuccessfulSignInStoresTokenUserAndCredentialsAsTyped) {
    int notices = 0;  // a keychain that keeps its items across starts has nothing to tell
    // The notice counter is registered before the sign-in starts, so a notice fired during the
    // save of token, e-mail or password would be counted.
    account.setCredentialsNotKeptNotice([&] { ++notices; });
    // The notice is the process's: taken back before `notices` goes, however the test ends, so
    // that a later test's keychain never reaches it.
    struct TakenBack {
        MRSessionAccountService& account;
        ~TakenBack() { account.setCredentialsNotKeptNotice(nullptr); }
    } takenBack{account};
    server.enqueue(json(200, kAccountReply));
    std::optional<std::pair<int, bool>> result;
    // The password has leading, trailing and inner spaces. The checks below prove it is neither
    // trimmed in the request nor in the keychain.
    account.signIn("ana@example.com", " Pass word ", MRSignInType::Mireth, [&](int code, bool ok) {
        result = {code, ok};
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return result.has_value(); }));
    // On success the completion reports code 0 with true, not the HTTP status 200.
    EXPECT_EQ(*result, std::make_pair(0, true));

    EXPECT_EQ(lastRequestBody().value("password").toString(), " Pass word ");
    EXPECT_EQ(server.requests().back().path, "/ovapp/signin");
    EXPECT_EQ(account.storedEmail(), QString("ana@example.com"));
    EXPECT_EQ(account.storedPassword(), QString(" Pass word "));
    // The token comes from the reply's "token" field and is stored under account "ovtokenaccount",
    // key "ovtokenkey". The sign-in type passed to signIn is stored beside it.
    EXPECT_EQ(session.tokenService.loadValue("ovtokenaccount", "ovtokenkey"), QString("tok-1"));
    EXPECT_EQ(session.tokenService.getLoginType(), MRSignInType::Mireth);
    EXPECT_EQ(user.getName(), "Ana Lima");
    // One entry, because kAccountReply has exactly one timestamp under dbrValues.
    EXPECT_EQ(user.dbrData.size(), 1u);
    EXPECT_TRUE(account.isOutDatedVersion());
    EXPECT_EQ(notices, 0);

    // Sign-out forgets the record: the next account never sees this one's data.
    account.clearSignedInUser();
    // After clearSignedInUser the record holds its defaults, not the reply's values: the name
    // "Anonymous", empty e-mail, password and dbrData, the outdated flag false, and location "BR"
    // in place of the reply's "PT".
    EXPECT_EQ(user.getName(), "Anonymous");
    EXPECT_TRUE(user.email.isEmpty());
    EXPECT_TRUE(user.password.isEmpty());
    EXPECT_TRUE(user.dbrData.empty());
    EXPECT_FALSE(account.isOutDatedVersion());
    EXPECT_EQ(user.locationCode, "BR");
}

// A 401 reply must leave the secret store completely empty: no token, no e-mail, no password and
// no stored sign-in type.
TEST_F(AccountServiceTest, FailedSignInStoresNothing) {
    server.enqueue(json(401, "{}"));
    std::optional<std::pair<int, bool>> result;
    account.signIn("ana@example.com", "wrong", MRSignInType::Mireth, [&](int code, bool ok) {
        result = {code, ok};
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return result.has_value(); }));
    // A failed sign-in reports the HTTP status itself (401) with false, unlike the 0 reported for
    // success.
    EXPECT_EQ(*result, std::make_pair(401, false));
    EXPECT_TRUE(store->items.empty());
}

TEST_F(AccountServiceTest, StoredSignInUsesTheStoredTypeAndNeverRewritesTheCredentials) {
    session.tokenService.saveValue("ovemailaccount", "ovemailkey", "g@example.com");
    session.tokenService.saveValue("ovpasswordaccount", "ovpasswordkey", "g@example.com");
    session.tokenService.saveLoginType(MRSignInType::Google);
    // Both a 200 and a 500 reply must leave the stored e-mail and password untouched. Calls are
    // cleared at the start of each pass, so only that pass's keychain calls are checked.
    for (const int status : {200, 500}) {
        store->calls.clear();
        server.enqueue(json(status, kAccountReply));
        std::optional<bool> result;
        // The e-mail and password come back out of the keychain, so the sign-in uses exactly what
        // was stored.
        account.signInWithStoredCredentials(*account.storedEmail(), *account.storedPassword(),
                                            [&](bool ok) { result = ok; });
        ASSERT_TRUE(testsupport::waitUntil([&] { return result.has_value(); }));
        EXPECT_EQ(*result, status == 200);
        const QJsonObject body = lastRequestBody();
        // The stored type Google sends the credential as "googletoken" and never as "password",
        // even though the caller passed it in the password argument.
        EXPECT_TRUE(body.contains("googletoken"));
        EXPECT_FALSE(body.contains("password"));
        // rfind(prefix, 0) tests whether a call starts with the prefix. Any call starting "store
        // ovemail", "store ovpassword" or "remove" fails the test. A store of the token account is
        // allowed, because it does not match these prefixes.
        for (const auto& call : store->calls) {
            EXPECT_EQ(call.rfind("store ovemail", 0), std::string::npos) << call;
            EXPECT_EQ(call.rfind("store ovpassword", 0), std::string::npos) << call;
            EXPECT_EQ(call.rfind("remove", 0), std::string::npos) << call;
        }
    }
    // The 200 pass filled the record from kAccountReply, and the later 500 pass leaves that first
    // name in place.
    EXPECT_EQ(user.firstName, "Ana");
}

// No HTTP response at all: the transfer time-out turns it into a failed sign-in, and the
// introduction ends five seconds later with the sign-in sheet.
TEST_F(AccountServiceTest, NoReplyEndsTheIntroductionLikeAFailedSignIn) {
    // Stored credentials make the start-up attempt a sign-in with them, which sends the one
    // request waited for below.
    session.tokenService.saveValue("ovemailaccount", "ovemailkey", "ana@example.com");
    session.tokenService.saveValue("ovpasswordaccount", "ovpasswordkey", "pw");
    // A service that never answers within the transfer time-out.
    server.setDefaultReply({.status = 200, .body = "{}", .delay = 5000ms});

    // The fake scheduler runs one-shots only when advanced. The five-second end of the
    // introduction therefore happens exactly at clock.advance(5s), not in real time.
    testsupport::FakeScheduler clock;
    testsupport::FakeAudioMixer mixer;
    platform::SystemVolume volume(mixer);
    MRDialogFactory dialogs(account, clock, volume);
    platform::NotificationCenter center;
    MROVViewController controller({account, clock, dialogs, center, [] {}});
    controller.viewDidLoad();
    // Posting kOVStartLogin begins the start-up sign-in that the controller set up in viewDidLoad.
    center.post(kOVStartLogin);

    ASSERT_TRUE(testsupport::waitUntil([&] { return server.requestCount() == 1; }, 5000ms));
    // The introduction's one-shot is pending only once the transfer time-out has turned the silent
    // request into a failed sign-in. Until then the intro dialog stays up.
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingOneShots() == 1; }, 5000ms));
    EXPECT_TRUE(controller.introDialog()->isPresented());
    clock.advance(5s);
    EXPECT_FALSE(controller.introDialog()->isPresented());
    ASSERT_NE(controller.loginDialog(), nullptr);
    EXPECT_TRUE(controller.loginDialog()->isPresented());
    // A sign-in that failed for lack of a reply removes nothing: the stored password is still
    // "pw".
    EXPECT_EQ(account.storedPassword(), QString("pw"));
}

// A changed password is what the next start-up signs in with; a Google account's stored
// "password" (its e-mail) is not the service password and stays.
TEST_F(AccountServiceTest, AnAcceptedPasswordChangeIsWhatTheNextStartUpSignsInWith) {
    // Each case gives the stored sign-in type and the password the keychain must hold after a 200
    // reply. A typed account takes the new password, and a Google account keeps the old one.
    struct Case {
        MRSignInType type;
        const char* storedAfter;
    } cases[] = {{MRSignInType::Mireth, "new pass"}, {MRSignInType::Google, "old pass"}};
    for (const Case& c : cases) {
        // Reseeded on every pass because the Mireth pass replaces the stored password with "new
        // pass".
        session.tokenService.saveValue("ovtokenaccount", "ovtokenkey", "tok-9");
        session.tokenService.saveValue("ovemailaccount", "ovemailkey", "ana@example.com");
        session.tokenService.saveValue("ovpasswordaccount", "ovpasswordkey", "old pass");
        session.tokenService.saveLoginType(c.type);
        MRSessionUserService service(session, user);
        MRChangePasswordViewController sheet(service);
        sheet.presentAsSheet(nullptr);
        sheet.currentPasswordTxt()->setText("old pass");
        sheet.novaPasswordTxt()->setText("new pass");
        sheet.confirmNewPasswdTxt()->setText("new pass");
        const size_t before = server.requestCount();
        // An empty 200 body counts as an accepted change.
        server.enqueue(json(200, ""));
        sheet.updateBtn()->click();
        // The sheet reports isSending() until the reply is handled. Once it is false, the keychain
        // update has either happened or been skipped.
        ASSERT_TRUE(testsupport::waitUntil([&] { return !sheet.isSending(); }));
        ASSERT_EQ(server.requestCount(), before + 1);
        EXPECT_EQ(server.requests().back().path, "/ovapp/changepassword");
        // The stored token from the seed goes out as a Bearer header on the change-password
        // request.
        EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer tok-9");
        EXPECT_EQ(lastRequestBody().value("newpassword").toString(), "new pass");
        EXPECT_EQ(account.storedPassword(), QString(c.storedAfter));
    }
}

// Sign-out must remove token and password, in that order, and keep the e-mail and the sign-in type
// for the next sheet.
TEST_F(AccountServiceTest, SignOutRemovesTokenThenPasswordAndKeepsEmailAndType) {
    session.tokenService.saveValue("ovtokenaccount", "ovtokenkey", "tok-9");
    session.tokenService.saveValue("ovemailaccount", "ovemailkey", "ana@example.com");
    session.tokenService.saveValue("ovpasswordaccount", "ovpasswordkey", "pw");
    session.tokenService.saveLoginType(MRSignInType::Facebook);
    // Calls are cleared so that only removals made by the sign-out are collected below, not the
    // seeding writes.
    store->calls.clear();
    MRSessionUserService service(session, user);
    std::optional<bool> removed;
    // The completion receives an MRSignOutOutcome, and the two trailing arguments are left empty.
    service.deleteTokenAndPassword(
        [&](const MRSignOutOutcome& answer) { removed = answer.removed; }, {}, {});
    EXPECT_FALSE(removed) << "answered later, off the window's thread";
    ASSERT_TRUE(testsupport::waitUntil([&] { return removed.has_value(); }));
    EXPECT_TRUE(*removed);
    std::vector<std::string> removals;
    // Only calls starting "remove " are collected, in the order the store saw them.
    for (const std::string& call : store->calls) {
        if (call.rfind("remove ", 0) == 0) removals.push_back(call);
    }
    // The token first, then the password (and a Google authorization); a removal that went before
    // its listing was written is made again once it is, of the same accounts only.
    const std::vector<std::string> first = {"remove ovtokenaccount", "remove ovpasswordaccount",
                                            "remove MirethGoogleOAuth2"};
    ASSERT_GE(removals.size(), first.size());
    // The first three removals must be exactly token, password, Google authorization, in that
    // order.
    EXPECT_EQ(std::vector<std::string>(removals.begin(), removals.begin() + 3), first);
    // Any removal after the first three must repeat one of those same accounts. Any other account
    // removed fails here.
    for (const std::string& removal : removals)
        EXPECT_NE(std::find(first.begin(), first.end(), removal), first.end()) << removal;
    EXPECT_EQ(account.storedEmail(), QString("ana@example.com"));
    // The stored password is gone (an empty optional), while e-mail and type are still read back.
    EXPECT_FALSE(account.storedPassword());
    EXPECT_EQ(session.tokenService.getLoginType(), MRSignInType::Facebook);
}

// Pictures are fetched with a byte limit, without the stored token, and only over allowed URLs.
// The banner list itself goes to the service.
TEST_F(AccountServiceTest, BannerPicturesGoWithoutTheTokenAndWithinTheirLimits) {
    session.tokenService.saveValue("ovtokenaccount", "ovtokenkey", "tok-9");
    // Exactly 1000 bytes, so a limit of 1000 loads it and a limit of 999 must refuse it.
    const std::string picture(1000, 'p');
    server.setRoute("GET", "/a.png", {200, {{"Content-Type", "image/png"}}, picture, 0ms, false});
    server.setRoute("GET", "/gone.png", {404, {}, "", 0ms, false});
    // This service is given its own HTTP client for the fetches.
    MRSessionUserService service(session, user, httpClient());
    struct Case {
        std::string url;
        qint64 maxBytes;
        bool loaded;
        bool sent;
    } cases[] = {
        {server.baseUrl() + "/a.png", 1000, true, true},
        {server.baseUrl() + "/a.png", 999, false, true},
        {server.baseUrl() + "/gone.png", 1000, false, true},
        {"http://banners.example/a.png", 1000, false, false},  // plain http off loopback
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + " " + std::to_string(c.maxBytes));
        const size_t before = server.requestCount();
        // The outer optional is set when the callback runs. The inner optional holds the bytes or
        // is empty when nothing loaded.
        std::optional<std::optional<QByteArray>> result;
        service.fetchImage(QUrl(QString::fromStdString(c.url)), c.maxBytes,
                           [&](std::optional<QByteArray> bytes) { result = bytes; });
        ASSERT_TRUE(testsupport::waitUntil([&] { return result.has_value(); }));
        EXPECT_EQ(result->has_value(), c.loaded);
        if (c.loaded) {
            EXPECT_EQ(result->value().toStdString(), picture);
        }
        ASSERT_EQ(server.requestCount(), before + (c.sent ? 1 : 0));
        if (c.sent) {
            EXPECT_EQ(server.requests().back().method, "GET");
            // A token is stored, yet a picture request never carries an Authorization header.
            EXPECT_FALSE(server.requests().back().hasHeader("Authorization"));
        }
    }

    // The banner list asks with the distributor code.
    server.enqueue(json(200, R"([{"image":"a","webpage":"b"}])"));
    std::optional<platform::Json> reply;
    service.downloadBannerData([&](const platform::Json& r) { reply = r; });
    ASSERT_TRUE(testsupport::waitUntil([&] { return reply.has_value(); }));
    // The reply is a JSON array handed back as parsed, so index 0's "webpage" reads "b".
    EXPECT_EQ((*reply)[0]["webpage"].stringValue(), "b");
    EXPECT_EQ(server.requests().back().path, "/ovapp/getbanner");
    // The distributor code is compared as the fixed string the service is sent.
    EXPECT_EQ(lastRequestBody().value("distributorCode").toString(),
              "4f1c9a07e2b65d38c0a7f19e4b2d6c53");
}

// A support message carries the record's name and e-mail, the typed text as typed, and a fixed
// type, and uses the stored token.
TEST_F(AccountServiceTest, ATechSupportMessageGoesOutWithTheUsersNameAndEmailAndItsType) {
    session.tokenService.saveValue("ovtokenaccount", "ovtokenkey", "tok-9");
    // Only the e-mail is set, so the name falls back to the record's default.
    user.email = "ana@example.com";
    MRSessionUserService service(session, user);
    MRTechSupportViewController sheet(service);
    sheet.presentAsSheet(nullptr);
    // Leading and trailing spaces must survive into the request's "message".
    sheet.suggestionText()->setPlainText(" It hums. ");
    server.enqueue(json(200, ""));
    sheet.sendBtn()->click();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !sheet.isSending(); }));
    EXPECT_EQ(server.requests().back().path, "/ovweb/sendsupportmessage");
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer tok-9");
    const QJsonObject body = lastRequestBody();
    EXPECT_EQ(body.value("name").toString(), "Anonymous");  // no names in the record
    EXPECT_EQ(body.value("email").toString(), "ana@example.com");
    EXPECT_EQ(body.value("message").toString(), " It hums. ");
    EXPECT_EQ(body.value("type").toString(), "VIZoriraver");
    // An empty status label after the reply means the send succeeded, with no error shown.
    EXPECT_TRUE(sheet.status()->text().isEmpty());
}

// A pre-registration or sign-up the user walked away from: its reply stores nothing, even a
// successful one, and nobody is told of it; a request sent after that is handled again.
TEST_F(AccountServiceTest, RegistrationRepliesAfterCancelStoreNothing) {
    // The log capture is what proves the cancelled reply was handled: the handler logs "dropped"
    // instead of calling back.
    testsupport::AppLogCapture log;
    // The loop checks pre-registration first and then sign-up, each with a successful reply that
    // must be ignored.
    for (const bool signUp : {false, true}) {
        server.enqueue(json(200, kAccountReply));
        int completions = 0;
        if (signUp) {
            MRAccountService::SignUp request;
            request.email = "ana@example.com";
            request.password = "pw";
            request.age = 30;
            account.signUp(request, [&](int) { ++completions; });
        } else {
            account.preRegister("ana@example.com", "pw", MRSignInType::Mireth,
                                [&](int) { ++completions; });
        }
        account.cancelRegistrationRequests();
        // Cleared after the cancel, so a "dropped" match below can only come from handling the
        // reply.
        log.clear();
        ASSERT_TRUE(testsupport::waitUntil([&] { return log.contains("dropped"); }));
        // Even a 200 carrying a token leaves no completion, no stored items and no e-mail in the
        // record.
        EXPECT_EQ(completions, 0);
        EXPECT_TRUE(store->items.empty());
        EXPECT_TRUE(user.email.isEmpty());
    }

    // After the cancels, a new pre-registration is handled normally: its completion gets 200 and
    // its e-mail is stored.
    server.enqueue(json(200, kAccountReply));
    std::optional<int> code;
    account.preRegister("ana@example.com", "pw", MRSignInType::Mireth, [&](int c) { code = c; });
    ASSERT_TRUE(testsupport::waitUntil([&] { return code.has_value(); }));
    EXPECT_EQ(*code, 200);
    EXPECT_EQ(account.storedEmail(), QString("ana@example.com"));
}

// The Register request as it leaves the questionnaire: the answers' codes, the age as an
// integer, the flag as a boolean, the identity of the user record and the route's credential,
// encrypted.
TEST_F(AccountServiceTest, QuestionnaireSendsTheRegisterBody) {
    // Each sign-in route sends its credential under its own key. The clear value is the typed
    // password for MRSignInType::Mireth and, for the providers, the e-mail followed by
    // "-TorMelva", as expected below.
    struct Case {
        MRSignInType type;
        const char* credentialKey;
        const char* credential;  // in clear
    } cases[] = {
        {MRSignInType::Mireth, "password", "typed pw"},
        {MRSignInType::Google, "googletoken", "new@example.com-TorMelva"},
        {MRSignInType::Facebook, "fbtoken", "new@example.com-TorMelva"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.credentialKey);
        // The record is filled as the earlier sheets leave it. The password is set for every
        // route, and only the typed route may send it.
        user.signInType = c.type;
        user.email = "new@example.com";
        user.password = "typed pw";
        user.firstName = "Ana";
        user.lastName = "Lima";
        MRSignUpAdditionalInfoController questionnaire(account);
        questionnaire.presentAsSheet(nullptr);
        // Answers are chosen by their shown text. The last purpose entry is expected to go out as
        // "OTHER".
        questionnaire.ageList()->setCurrentIndex(questionnaire.ageList()->findText("10"));
        questionnaire.genderList()->setCurrentIndex(
            questionnaire.genderList()->findText(MRLocalizedString("GENDER_MALE")));
        questionnaire.professionList()->setCurrentIndex(
            questionnaire.professionList()->findText(MRLocalizedString("PROFESSION_ENGINEER")));
        questionnaire.purposeList()->setCurrentIndex(questionnaire.purposeList()->count() - 1);
        questionnaire.hearingAidUse()->click();
        // A 500 reply keeps the loop from storing anything and makes the sheet show
        // PROCESSING_ERROR_MSG, checked at the end of each pass.
        server.enqueue(json(500, "{}"));
        const size_t before = server.requestCount();
        questionnaire.registerButton()->click();
        ASSERT_TRUE(testsupport::waitUntil([&] { return !questionnaire.isRequestPending(); }));
        ASSERT_EQ(server.requestCount(), before + 1);

        const auto request = server.requests().back();  // requests() returns a copy
        EXPECT_EQ(request.path, "/ovapp/signup");
        const QJsonObject body = lastRequestBody();
        EXPECT_EQ(body.value("email").toString(), "new@example.com");
        EXPECT_EQ(body.value("firstName").toString(), "Ana");
        EXPECT_EQ(body.value("lastName").toString(), "Lima");
        // QJsonValue keeps every JSON number as a double, so isDouble() checks that age went out
        // as a number and not as the string "10".
        EXPECT_TRUE(body.value("age").isDouble());
        EXPECT_EQ(body.value("age").toInt(), 10);
        EXPECT_EQ(body.value("gender").toString(), "M");
        EXPECT_EQ(body.value("profession").toString(), "ENGINEER");
        EXPECT_EQ(body.value("purpose").toString(), "OTHER");
        EXPECT_EQ(body.value("usingHearingAid"), QJsonValue(true));
        EXPECT_FALSE(body.value("distributorCode").toString().isEmpty());
        EXPECT_FALSE(body.value("ovversion").toString().isEmpty());
        // The credential goes out as Base64 of an RNCryptor message under
        // MRPasswordEncryptor::encryptionPassword(). Decrypting it must give the clear credential
        // of the case.
        const auto clear = platform::RNCryptor::decrypt(
            QByteArray::fromBase64(body.value(c.credentialKey).toString().toLatin1()),
            MRPasswordEncryptor::encryptionPassword().toUtf8());
        ASSERT_TRUE(clear.has_value());
        EXPECT_EQ(QString::fromUtf8(*clear), c.credential);
        EXPECT_EQ(questionnaire.status()->text(), MRLocalizedString("PROCESSING_ERROR_MSG"));
    }
}

// Registration through the sheets, over the real session layer, against the local service run
// in process on a loopback port: what the sheets send must create the account there.
class RegistrationWithLocalServiceTest : public ::testing::Test, testsupport::WithQtApplication {
protected:
    // The main window is shown first, so the sheets it opens are presented over a visible window.
    RegistrationWithLocalServiceTest() { controller.show(); }

    // Opens the registration sheet from the sign-in sheet, as a click on Register does.
    MRRegisterViewController* openRegistration() {
        // The sign-in sheet is shown first, because the registration sheet is reached only through
        // its Register button.
        controller.showLoginDialog();
        controller.loginDialog()->registerButton()->click();
        return controller.registerDialog();
    }

    // Answers every question with its first answer and sends Register; true once the
    // signed-in steps showed the volume notice.
    bool answerQuestionnaire() {
        MRSignUpAdditionalInfoController* questionnaire = controller.additionalInfoDialog();
        if (questionnaire == nullptr || !questionnaire->isPresented()) return false;
        for (QComboBox* list : {questionnaire->ageList(), questionnaire->genderList(),
                                questionnaire->professionList(), questionnaire->purposeList()}) {
            // Index 1 is taken as each list's first answer.
            list->setCurrentIndex(1);
        }
        questionnaire->hearingAidUse()->click();
        questionnaire->registerButton()->click();
        // Success is judged by the volume-adjust dialog, which comes only after the account is
        // created and signed in.
        return testsupport::waitUntil([&] {
            return controller.volumeAdjustDialog() != nullptr &&
                   controller.volumeAdjustDialog()->isPresented();
        });
    }

    bool waitForQuestionnaire() {
        return testsupport::waitUntil([&] {
            return controller.additionalInfoDialog() != nullptr &&
                   controller.additionalInfoDialog()->isPresented();
        });
    }

    // Bound before the client below is given its address.
    LocalService local;
    // A view into the local service's own store, used to check that the account was really created
    // there.
    service::ServiceStore& serviceStore = local.store;
    std::shared_ptr<testsupport::InMemorySecretStore> store =
        std::make_shared<testsupport::InMemorySecretStore>();
    std::shared_ptr<platform::SecretStoreLeftBehind> leftBehind = testsupport::scratchSignOutList();
    // The client is pointed at the in-process service, so the session layer and the sheets are
    // used unchanged.
    MRAPIClient client{local.baseUrl(), httpClient(), MRLockSmithKeychain(store, leftBehind)};
    MRUserInfo user;
    MRSessionManager session{client, MRLockSmithKeychain(store, leftBehind), user};
    MRSessionAccountService account{session, user};
    // Same wiring as the application: a fake clock and a fake audio mixer, so no test waits in
    // real time or changes the system volume.
    testsupport::FakeScheduler clock;
    testsupport::FakeAudioMixer mixer;
    platform::SystemVolume volume{mixer};
    MRDialogFactory dialogs{account, clock, volume};
    platform::NotificationCenter center;
    MROVViewController controller{{account, clock, dialogs, center, [] {}}};
};

TEST_F(RegistrationWithLocalServiceTest, TypedRegistrationCreatesTheAccountAndSignsIn) {
    // Without a listening service every request would fail, so the test stops here.
    ASSERT_TRUE(local.listening);
    MRRegisterViewController* registration = openRegistration();
    ASSERT_NE(registration, nullptr);
    registration->firstName()->setText("Rui");
    registration->lastName()->setText("Sousa");
    registration->email()->setText("rui@example.com");
    registration->password()->setText("long enough");
    registration->confirmPassword()->setText("long enough");
    registration->registerBtn()->click();
    // On failure, the sheet's status text is printed to show why the questionnaire never appeared.
    ASSERT_TRUE(waitForQuestionnaire()) << registration->status()->text().toStdString();
    ASSERT_TRUE(answerQuestionnaire())
        << controller.additionalInfoDialog()->status()->text().toStdString();

    const auto created = serviceStore.account("rui@example.com");
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->firstName, "Rui");
    // The service records a typed registration with sign-in type "MIRETH".
    EXPECT_EQ(created->signInType, "MIRETH");
    EXPECT_EQ(account.storedEmail(), QString("rui@example.com"));
    EXPECT_EQ(account.storedPassword(), QString("long enough"));
    // The typed password is kept in the keychain but no longer in the user record.
    EXPECT_TRUE(user.password.isEmpty());

    // Registering the same address again is refused with its message.
    registration = openRegistration();
    registration->firstName()->setText("Rui");
    registration->lastName()->setText("Sousa");
    registration->email()->setText("rui@example.com");
    registration->password()->setText("another one");
    registration->confirmPassword()->setText("another one");
    registration->registerBtn()->click();
    // Waiting for the request to finish, so the status shows the service's answer rather than a
    // pending state.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !registration->isRequestPending(); }));
    EXPECT_EQ(registration->status()->text(), MRLocalizedString("EMAIL_ALREADY_REGISTERED"));
}

// A provider account whose profile the main window put into the user record, after an earlier
// typed attempt left a password there: the account is created with the provider's credential.
TEST_F(RegistrationWithLocalServiceTest, ProviderRegistrationCreatesTheAccount) {
    // The same flow runs for Google and Facebook. Both must create the account with the provider's
    // sign-in type.
    for (const MRSignInType type : {MRSignInType::Google, MRSignInType::Facebook}) {
        const bool google = type == MRSignInType::Google;
        const QString email = google ? "g@example.com" : "f@example.com";
        MRRegisterViewController* registration = openRegistration();
        // A leftover typed password sits in the record to show that the provider route ignores it.
        user.password = "typed earlier";
        user.email = email;
        user.firstName = "Eva";
        user.lastName = "Prado";
        user.signInType = type;
        if (google) {
            // Stands in for the provider sheet reporting success, after the record was filled with
            // the profile.
            registration->googleSignUpSucceded();
        } else {
            registration->facebookSignUpSucceded();
        }
        ASSERT_TRUE(waitForQuestionnaire()) << registration->status()->text().toStdString();
        ASSERT_TRUE(answerQuestionnaire())
            << controller.additionalInfoDialog()->status()->text().toStdString();
        const auto created = serviceStore.account(email.toStdString());
        ASSERT_TRUE(created.has_value());
        EXPECT_EQ(created->signInType, google ? "GOOGLE" : "FACEBOOK");
        // For a provider account the stored password is the e-mail.
        EXPECT_EQ(account.storedPassword(), email);
        EXPECT_EQ(session.tokenService.getLoginType(), type);
        // Dismissed, so the next sign-up's check sees a new presentation of the dialog.
        controller.volumeAdjustDialog()->dismiss();

        // The provider's next sign-up is a sign-in.
        registration = openRegistration();
        user.email = email;
        // No questionnaire is expected this time. Success is seen only in the volume dialog
        // showing again.
        google ? registration->googleSignUpSucceded() : registration->facebookSignUpSucceded();
        ASSERT_TRUE(testsupport::waitUntil([&] { return !registration->isRequestPending(); }));
        EXPECT_TRUE(controller.volumeAdjustDialog()->isPresented());
        controller.volumeAdjustDialog()->dismiss();
    }
}

// The notice that the sign-in is not kept names why the keyring could not keep it: none there,
// locked, not answering in time at the start, failing to be read, or refusing a write since.
TEST_F(AccountServiceTest, TheNotKeptNoticeNamesWhyTheKeyringCouldNotKeepTheSignIn) {
    using NotKept = platform::SecretStore::NotKept;
    // Each not-kept cause maps to its own message key. The title is the same for all of them.
    const struct {
        NotKept why;
        const char* text;
    } cases[] = {
        {NotKept::NoService, "CREDENTIALS_NOT_KEPT_MSG"},
        {NotKept::Locked, "CREDENTIALS_NOT_KEPT_LOCKED_MSG"},
        {NotKept::NotAnswered, "CREDENTIALS_NOT_KEPT_NOT_ANSWERED_MSG"},
        {NotKept::Failed, "CREDENTIALS_NOT_KEPT_FAILED_MSG"},
        {NotKept::Refused, "CREDENTIALS_NOT_KEPT_REFUSED_MSG"},
    };
    testsupport::AppLogCapture console;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        MRUserInfo someone;
        // A manager over a MemorySecretStore built with the cause stands for a start whose keyring
        // could not keep items for that reason.
        MRSessionManager memoryOnly{
            client,
            MRLockSmithKeychain(std::make_shared<platform::MemorySecretStore>("why", c.why)),
            someone};
        const MRAlert notice =
            MRSessionAccountService{memoryOnly, someone}.credentialsNotKeptAlert();
        EXPECT_EQ(notice.messageText, MRLocalizedString("CREDENTIALS_NOT_KEPT_TITLE"));
        EXPECT_EQ(notice.informativeText, MRLocalizedString(c.text));
        // MRLocalizedString returns the key itself when no text exists, so inequality proves a
        // real text was found.
        EXPECT_NE(notice.informativeText, QString(c.text)) << "no such text";
        // Only the no-service case may speak of having no keyring.
        if (c.why != NotKept::NoService) {
            EXPECT_FALSE(notice.informativeText.contains("no keyring")) << "the wrong cause";
        }
    }
}

// The notice says what the keyring did with the sign-in's writes: turned one down, was found
// locked, or did not answer in time (not a refusal); "not remembered" only when it kept none of
// them. A Google authorization written ahead of the run's first sign-in is not that sign-in's:
// the sign-in itself is told.
TEST_F(AccountServiceTest, TheNotKeptNoticeSaysWhatTheKeyringDidWithTheSignInsWrites) {
    using Sight = platform::SignInCredentials::Sight;
    // The ways a write goes wrong: turned down, found locked, or not answered in time.
    enum class Write { TurnedDown, Locked, NotAnswered };
    // googleFirst writes the Google authorization before beginSignIn. oneKeptFirst lets the e-mail
    // write succeed before writes start failing, which turns the title into a "partly kept" one.
    const struct {
        const char* name;
        Sight start;
        bool googleFirst;  // the Google authorization is written before the sign-in begins
        bool oneKeptFirst;
        Write then;
        const char* title;
        const char* text;
    } cases[] = {
        {"turned down", Sight::Keyring, false, false, Write::TurnedDown,
         "CREDENTIALS_NOT_KEPT_TITLE", "CREDENTIALS_NOT_KEPT_REFUSED_MSG"},
        {"locked since the start", Sight::Keyring, false, false, Write::Locked,
         "CREDENTIALS_NOT_KEPT_TITLE", "CREDENTIALS_NOT_KEPT_LOCKED_MSG"},
        {"not answered in time", Sight::Keyring, false, false, Write::NotAnswered,
         "CREDENTIALS_NOT_KEPT_TITLE", "CREDENTIALS_NOT_KEPT_NOT_ANSWERED_MSG"},
        {"turned down after one was kept", Sight::Keyring, false, true, Write::TurnedDown,
         "CREDENTIALS_PARTLY_KEPT_TITLE", "CREDENTIALS_PARTLY_KEPT_REFUSED_MSG"},
        {"locked after one was kept", Sight::Keyring, false, true, Write::Locked,
         "CREDENTIALS_PARTLY_KEPT_TITLE", "CREDENTIALS_PARTLY_KEPT_LOCKED_MSG"},
        {"not answered after one was kept", Sight::Keyring, false, true, Write::NotAnswered,
         "CREDENTIALS_PARTLY_KEPT_TITLE", "CREDENTIALS_PARTLY_KEPT_NOT_ANSWERED_MSG"},
        {"a Google sign-in first in the run, keyring locked at the start", Sight::Locked, true,
         false, Write::Locked, "CREDENTIALS_NOT_KEPT_TITLE", "CREDENTIALS_NOT_KEPT_LOCKED_MSG"},
        {"a Google sign-in first in the run, writes turned down", Sight::Keyring, true, false,
         Write::TurnedDown, "CREDENTIALS_NOT_KEPT_TITLE", "CREDENTIALS_NOT_KEPT_REFUSED_MSG"},
    };
    testsupport::AppLogCapture console;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchDirectory scratch;
        auto keyring = std::make_shared<testsupport::InMemorySecretStore>();
        // The keyring answers whether it can see items, and starts locked only for a Sight::Locked
        // start.
        keyring->answersSee = true;
        keyring->locked = c.start == Sight::Locked;
        // Makes every later write fail. For the locked case it also locks the keyring. For the
        // timeout case, the error ends with kNotAnsweredSuffix, which marks it as not answered
        // rather than refused.
        const auto fail = [&] {
            keyring->failWrites = true;
            if (c.then == Write::Locked) keyring->locked = true;
            if (c.then == Write::NotAnswered) {
                keyring->writeError =
                    std::string("the Secret Service did not answer within 2000 ms ") +
                    platform::SecretStore::kNotAnsweredSuffix;
            }
        };
        // Work on the caller's thread makes each write finish before saveValue returns, so told
        // can be checked right after.
        auto run = std::make_shared<platform::FallbackSecretStore>(
            keyring, platform::FallbackSecretStore::Work::CallersThread,
            std::map<std::string, std::string>(), c.start);
        MRLockSmithKeychain keychain(
            run, std::make_shared<platform::SecretStoreLeftBehind>(scratch.sub("orvane/list")));
        int told = 0;
        // The notice is process-wide, so it is reset after the loop. Otherwise it would keep
        // pointing at this test's counter.
        MRLockSmithKeychain::setNotKeptNotice([&told] { ++told; });
        if (!c.oneKeptFirst) fail();
        if (c.googleFirst) {
            // As the Google sheet writes its authorization, before the service has answered.
            EXPECT_TRUE(
                run->store(MRLockSmithKeychain::kGoogleAuthorizationAccount, "{}", nullptr));
            EXPECT_EQ(told, 0);
        }
        keychain.beginSignIn();
        if (c.oneKeptFirst) {
            EXPECT_TRUE(keychain.saveValue(MRLockSmithKeychain::kOVEmailAccount,
                                           MRLockSmithKeychain::kOVEmailKey, "ana@example.com"));
            EXPECT_EQ(told, 0);
            fail();
        }
        // The test expects saveValue to report true even when the keyring turned the write down,
        // because the run still holds the value.
        EXPECT_TRUE(keychain.saveValue(MRLockSmithKeychain::kOVTokenAccount,
                                       MRLockSmithKeychain::kOVTokenKey, "tok-1"));
        EXPECT_TRUE(keychain.saveValue(MRLockSmithKeychain::kOVPasswordAccount,
                                       MRLockSmithKeychain::kOVPasswordKey, "first pass"));
        // Two failing writes in one sign-in give exactly one notice.
        EXPECT_EQ(told, 1) << "the sign-in that is not kept is told once";
        MRUserInfo someone;
        MRSessionManager signedIn{client, keychain, someone};
        const MRAlert notice = MRSessionAccountService{signedIn, someone}.credentialsNotKeptAlert();
        EXPECT_EQ(notice.messageText, MRLocalizedString(c.title));
        EXPECT_EQ(notice.informativeText, MRLocalizedString(c.text));
        EXPECT_NE(notice.informativeText, QString(c.text)) << "no such text";
    }
    // Cleared so that no later test's keychain calls a counter that no longer exists.
    MRLockSmithKeychain::setNotKeptNotice({});
}

// A typed sign-in whose accounts an earlier sign-out listed, with the list's folder failing: the
// notice names what the folder did (the disk full, read-only, an I/O error; the list cut short),
// and the step that helps for that cause, never the keyring, which a list it cannot change for
// the write is not even asked about. A list that cannot be read keeps the write in the keyring,
// but no start signs in with it: the sign-in is told as not kept, and how to repair the list. The
// texts are printed, as the person reads them.
TEST_F(AccountServiceTest, TheNotKeptNoticeNamesWhatTheListsFolderDid) {
    using NotKept = platform::SecretStore::NotKept;
    using K = MRLockSmithKeychain;
    // Full, ReadOnly and IoError break writes to the list. CutShort leaves a list that cannot be
    // read.
    enum class Fault { Full, ReadOnly, IoError, CutShort };
    const QString folder = QString::fromStdString(platform::secretStoreLeftBehindFolder());
    // Builds the expected text: the message's first place takes the folder, the second the reason,
    // and the third the step, which itself names the folder.
    const auto written = [&](const char* reason, const char* step) {
        return MRLocalizedString("CREDENTIALS_NOT_KEPT_LIST_NOT_WRITTEN_MSG")
            .arg(folder, MRLocalizedString(reason), MRLocalizedString(step).arg(folder));
    };
    const struct {
        const char* name;
        Fault fault;
        NotKept why;
        QString text;
        // Whether the keyring is asked to store the token. It is not asked when the list cannot be
        // written, and it is asked when the list cannot be read.
        bool keyringAsked;
    } cases[] = {
        {"the disk full", Fault::Full, NotKept::ListNotWritten,
         written("SIGN_OUT_LIST_DISK_FULL", "LIST_STEP_DISK_FULL"), false},
        {"the disk read-only", Fault::ReadOnly, NotKept::ListNotWritten,
         written("SIGN_OUT_LIST_READ_ONLY", "LIST_STEP_READ_ONLY"), false},
        {"an I/O error", Fault::IoError, NotKept::ListNotWritten,
         written("SIGN_OUT_LIST_IO_ERROR", "LIST_STEP_IO_ERROR"), false},
        {"the list cut short", Fault::CutShort, NotKept::ListUnreadable,
         MRLocalizedString("CREDENTIALS_NOT_KEPT_LIST_UNREADABLE_MSG")
             .arg(folder, MRLocalizedString("SIGN_OUT_LIST_CUT_SHORT"),
                  MRLocalizedString("LIST_REPAIR_MSG").arg(folder)),
         true},
    };
    testsupport::AppLogCapture console;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchDirectory scratch;
        const std::string path = scratch.sub("orvane/list");
        auto list = std::make_shared<platform::SecretStoreLeftBehind>(path);
        std::string error;
        // The list starts by naming token and password, as an earlier sign-out that could not
        // remove them leaves it.
        ASSERT_TRUE(list->add({K::kOVTokenAccount, K::kOVPasswordAccount}, &error)) << error;
        if (c.fault == Fault::CutShort) {
            // The end line gone, as a disk that lost the file's end leaves it.
            QFile file(QString::fromStdString(path));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            QByteArray bytes = file.readAll();
            file.close();
            // The kEnd marker and one more byte (its newline) are chopped. For an end marker of 5
            // bytes, the file loses its last 6 bytes.
            bytes.chop(QByteArray(platform::SecretStoreLeftBehind::kEnd).size() + 1);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(bytes);
            file.close();
        } else {
            // The errno the write hook reports: ENOSPC for the full disk, EROFS for read-only, and
            // EIO otherwise.
            const int code = c.fault == Fault::Full       ? ENOSPC
                             : c.fault == Fault::ReadOnly ? EROFS
                                                          : EIO;
            platform::SecretStoreLeftBehind::Files files;
            // Every write to the list fails with -1 and the chosen errno, so the list can never be
            // rewritten.
            files.write = [code](int, const void*, std::size_t) -> long {
                errno = code;
                return -1;
            };
            list->useFiles(files);
        }
        auto keyring = std::make_shared<testsupport::InMemorySecretStore>();
        keyring->answersSee = true;
        auto run = std::make_shared<platform::FallbackSecretStore>(
            keyring, platform::FallbackSecretStore::Work::CallersThread,
            std::map<std::string, std::string>());
        MRLockSmithKeychain keychain(run, list);
        int told = 0;
        MRLockSmithKeychain::setNotKeptNotice([&told] { ++told; });
        keychain.beginSignIn();
        EXPECT_TRUE(
            keychain.saveValue(K::kOVTokenAccount, K::kOVTokenKey, QStringLiteral("tok-1")));
        EXPECT_TRUE(keychain.saveValue(K::kOVPasswordAccount, K::kOVPasswordKey,
                                       QStringLiteral("first pass")));
        // Two saves under a failing list still give one notice.
        EXPECT_EQ(told, 1) << "the sign-in that is not kept is told once";
        // The cause stored on the keychain tells a list that could not be written apart from one
        // that could not be read.
        EXPECT_EQ(keychain.whyNotKept(), c.why);
        // Looks for a "store ovtokenaccount" call among the keyring's calls, which shows whether
        // the write ever reached it.
        const bool asked =
            std::find(keyring->calls.begin(), keyring->calls.end(),
                      "store " + std::string(K::kOVTokenAccount)) != keyring->calls.end();
        EXPECT_EQ(asked, c.keyringAsked);
        // What this run signed in with is what it sends, kept or not.
        EXPECT_EQ(keychain.loadValue(K::kOVTokenAccount, K::kOVTokenKey), QStringLiteral("tok-1"));
        MRUserInfo someone;
        MRSessionManager signedIn{client, keychain, someone};
        const MRAlert notice = MRSessionAccountService{signedIn, someone}.credentialsNotKeptAlert();
        EXPECT_EQ(notice.messageText, MRLocalizedString("CREDENTIALS_NOT_KEPT_TITLE"));
        EXPECT_EQ(notice.informativeText, c.text);
        // Any '%' left means a place in the text was not filled by arg().
        EXPECT_FALSE(notice.informativeText.contains("%")) << "a place left unfilled";
        EXPECT_FALSE(notice.informativeText.contains("restart your keyring"));
        std::cout << "[notice] sign-in, " << c.name << ": " << notice.informativeText.toStdString()
                  << "\n";
    }
    MRLockSmithKeychain::setNotKeptNotice({});
}

// A start with a sign-out list it cannot read (cut short, a folder it cannot trust, an I/O error
// reading it) says so as the introduction ends, with what repairs it, whatever the keyring let it
// read: no start signs in by itself until the list is repaired.
TEST_F(AccountServiceTest, AStartWithAListItCannotReadSaysSoAndHowToRepairIt) {
    using K = MRLockSmithKeychain;
    // spoil damages the freshly written list or its folder before the start reads it. reason and
    // repair name the expected message keys.
    const struct {
        const char* name;
        std::function<void(const std::string& path)> spoil;
        const char* reason;
        const char* repair;
    } cases[] = {
        {"the list cut short",
         [](const std::string& path) {
             // Rewrites the file with only the header and one entry, with no end line after it.
             QFile file(QString::fromStdString(path));
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
             file.write(QByteArray(platform::SecretStoreLeftBehind::kHeader) +
                        "\novtokenaccount\t1\n");
         },
         "SIGN_OUT_LIST_CUT_SHORT", "LIST_REPAIR_MSG"},
        {"its folder writable by others",
         [](const std::string& path) {
             const QString folder = QFileInfo(QString::fromStdString(path)).absolutePath();
             // A folder that others can write to makes the list untrusted, even with its content
             // intact.
             ASSERT_EQ(::chmod(folder.toLocal8Bit().constData(), 0777), 0);
         },
         "SIGN_OUT_LIST_UNTRUSTED", "LIST_REPAIR_UNTRUSTED_MSG"},
    };
    testsupport::AppLogCapture console;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchDirectory scratch;
        const std::string path = scratch.sub("orvane/list");
        {
            platform::SecretStoreLeftBehind writer(path);
            std::string error;
            ASSERT_TRUE(writer.add({K::kOVTokenAccount}, &error)) << error;
        }
        c.spoil(path);
        auto list = std::make_shared<platform::SecretStoreLeftBehind>(path);
        auto run = std::make_shared<platform::FallbackSecretStore>(
            std::make_shared<testsupport::InMemorySecretStore>(),
            platform::FallbackSecretStore::Work::CallersThread,
            std::map<std::string, std::string>());
        MRUserInfo someone;
        MRSessionManager started{client, MRLockSmithKeychain(run, list), someone};
        MRSessionAccountService service{started, someone};
        int told = 0;
        service.setCredentialsNotReadNotice([&told] { ++told; });
        // false means the start did not sign in by itself. With an unreadable list it could not
        // have done so anyway.
        service.introductionEnded(false);
        // The notice comes exactly once, as the introduction ends.
        EXPECT_EQ(told, 1);
        const std::optional<MRAlert> notice = service.credentialsNotReadAlert();
        ASSERT_TRUE(notice.has_value());
        const QString folder = QFileInfo(QString::fromStdString(path)).absolutePath();
        EXPECT_EQ(notice->messageText, MRLocalizedString("LIST_UNREADABLE_TITLE"));
        // The message names the folder, the reason, and the repair step, which names the folder
        // too.
        EXPECT_EQ(notice->informativeText, MRLocalizedString("LIST_UNREADABLE_MSG")
                                               .arg(folder, MRLocalizedString(c.reason),
                                                    MRLocalizedString(c.repair).arg(folder)));
        EXPECT_FALSE(notice->informativeText.contains("%")) << "a place left unfilled";
        std::cout << "[notice] start, " << c.name << ": " << notice->informativeText.toStdString()
                  << "\n";
    }
}

// What the start could not read of the keyring (items it keeps locked, asked for in its own
// dialog and not allowed there) is told as the introduction ends, with why: the stored sign-in not
// read (unless the start signed in by itself all the same), and what an earlier sign-out listed
// not removed. Nothing is told where nothing that matters was left unread.
TEST_F(AccountServiceTest, TheNotReadNoticeSaysWhyTheStartCouldNotReadTheKeyring) {
    using Unlocked = platform::SecretStore::Unlocked;
    using K = MRLockSmithKeychain;
    // Both strings report Unlocked::NotAnswered. The suffix tells them apart: the unanswered
    // dialog gives KEYRING_ACCESS_NOT_ANSWERED_MSG, and the silent keyring gives
    // KEYRING_ACCESS_FAILED_MSG.
    const std::string dialogOpen =
        std::string("the keyring's dialog was not answered within 120000 ms ") +
        platform::SecretStore::kPromptNotAnsweredSuffix;
    const std::string keyringSilent =
        std::string("the Secret Service did not answer within 2000 ms ") +
        platform::SecretStore::kNotAnsweredSuffix;
    // The three items a stored sign-in needs. If any is unread, the start cannot sign in with
    // them.
    const std::vector<std::string> signIn = {K::kOVEmailAccount, K::kOVPasswordAccount,
                                             K::kOVTokenAccount};
    // Each case gives the items the start could not read, whether the token was listed by a
    // sign-out, why and with what error, whether the start signed in anyway, and the expected
    // title and texts. A null title means nothing is told.
    const struct {
        const char* name;
        std::vector<std::string> unread;
        bool tokenListed;
        Unlocked why;
        std::string error;
        bool signedIn;
        const char* title;               // none: nothing is told
        std::vector<const char*> texts;  // in this order
    } cases[] = {
        {"turned down",
         signIn,
         false,
         Unlocked::Refused,
         "turned down",
         false,
         "KEYRING_ACCESS_SIGN_IN_NOT_READ_TITLE",
         {"KEYRING_ACCESS_REFUSED_MSG", "KEYRING_ACCESS_SIGN_IN_NOT_READ_MSG"}},
        {"allowed only in part",
         signIn,
         false,
         Unlocked::Refused,
         std::string("only part of them (not ovtokenaccount) ") +
             platform::SecretStore::kAccessPartlyAllowedSuffix,
         false,
         "KEYRING_ACCESS_SIGN_IN_NOT_READ_TITLE",
         {"KEYRING_ACCESS_PARTLY_REFUSED_MSG", "KEYRING_ACCESS_SIGN_IN_NOT_READ_MSG"}},
        {"its dialog not answered in time",
         signIn,
         false,
         Unlocked::NotAnswered,
         dialogOpen,
         false,
         "KEYRING_ACCESS_SIGN_IN_NOT_READ_TITLE",
         {"KEYRING_ACCESS_NOT_ANSWERED_MSG", "KEYRING_ACCESS_SIGN_IN_NOT_READ_MSG"}},
        {"the keyring not answering",
         signIn,
         false,
         Unlocked::NotAnswered,
         keyringSilent,
         false,
         "KEYRING_ACCESS_SIGN_IN_NOT_READ_TITLE",
         {"KEYRING_ACCESS_FAILED_MSG", "KEYRING_ACCESS_SIGN_IN_NOT_READ_MSG"}},
        {"turned down, the token listed",
         signIn,
         true,
         Unlocked::Refused,
         "turned down",
         false,
         "KEYRING_ACCESS_SIGN_IN_NOT_READ_TITLE",
         {"KEYRING_ACCESS_REFUSED_MSG", "KEYRING_ACCESS_SIGN_IN_NOT_READ_MSG",
          "KEYRING_ACCESS_LEFT_BEHIND_MSG"}},
        {"only the listed token left locked, signed in by itself",
         {K::kOVTokenAccount},
         true,
         Unlocked::Refused,
         "part",
         true,
         "SIGN_OUT_LEFT_BEHIND_TITLE",
         {"KEYRING_ACCESS_REFUSED_MSG", "KEYRING_ACCESS_LEFT_BEHIND_MSG"}},
        {"the token left locked, signed in by itself",
         {K::kOVTokenAccount},
         false,
         Unlocked::Refused,
         "part",
         true,
         nullptr,
         {}},
        {"everything read", {}, true, Unlocked::Done, "", false, nullptr, {}},
    };
    testsupport::AppLogCapture console;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchDirectory scratch;
        auto list = std::make_shared<platform::SecretStoreLeftBehind>(scratch.sub("orvane/list"));
        std::string error;
        if (c.tokenListed) {
            ASSERT_TRUE(list->add({K::kOVTokenAccount}, &error)) << error;
        }
        auto run = std::make_shared<platform::FallbackSecretStore>(
            std::make_shared<testsupport::InMemorySecretStore>(),
            platform::FallbackSecretStore::Work::CallersThread,
            std::map<std::string, std::string>());
        // Simulates the start's read of the keyring: nothing read, with the case's unread items,
        // cause and error.
        run->readIn({}, {c.unread, c.why, c.error});
        MRUserInfo someone;
        MRSessionManager started{client, MRLockSmithKeychain(run, list), someone};
        MRSessionAccountService service{started, someone};
        int told = 0;
        service.setCredentialsNotReadNotice([&told] { ++told; });
        // The case's signedIn flag decides whether an unread sign-in still counts. For example, an
        // unread token after the start signed in by itself is told only when a sign-out listed it.
        service.introductionEnded(c.signedIn);
        const std::optional<MRAlert> notice = service.credentialsNotReadAlert();
        // The silent cases must neither call the notice nor offer an alert.
        if (c.title == nullptr) {
            EXPECT_EQ(told, 0);
            EXPECT_FALSE(notice.has_value());
            continue;
        }
        EXPECT_EQ(told, 1);
        ASSERT_TRUE(notice.has_value());
        EXPECT_EQ(notice->messageText, MRLocalizedString(c.title));
        QStringList texts;
        for (const char* text : c.texts) {
            EXPECT_NE(MRLocalizedString(text), QString(text)) << "no such text";
            texts << MRLocalizedString(text);
        }
        // The expected text is the case's texts in order, joined by single spaces.
        EXPECT_EQ(notice->informativeText, texts.join(" "));
    }
}

// A start whose keyring turned its dialog down ends the introduction on the sign-in sheet, and
// the notice comes once the sheet shows, over it.
TEST_F(AccountServiceTest, TheNotReadNoticeComesOnceTheSignInSheetShows) {
    auto run = std::make_shared<platform::FallbackSecretStore>(
        store, platform::FallbackSecretStore::Work::CallersThread,
        std::map<std::string, std::string>());
    // Only e-mail and password are unread, turned down. That leaves the start nothing to sign in
    // with.
    run->readIn({},
                {{MRLockSmithKeychain::kOVEmailAccount, MRLockSmithKeychain::kOVPasswordAccount},
                 platform::SecretStore::Unlocked::Refused,
                 "turned down"});
    testsupport::ScratchDirectory scratch;
    MRUserInfo someone;
    MRSessionManager started{
        client,
        MRLockSmithKeychain(
            run, std::make_shared<platform::SecretStoreLeftBehind>(scratch.sub("orvane/list"))),
        someone};
    MRSessionAccountService service{started, someone};
    testsupport::FakeScheduler clock;
    testsupport::FakeAudioMixer mixer;
    platform::SystemVolume volume(mixer);
    MRDialogFactory dialogs(service, clock, volume);
    platform::NotificationCenter center;
    MROVViewController controller({service, clock, dialogs, center, [] {}});
    std::vector<bool> sheetShownWhenTold;
    // Records, at each notice, whether the sign-in sheet was already presented.
    service.setCredentialsNotReadNotice([&] {
        sheetShownWhenTold.push_back(controller.loginDialog() != nullptr &&
                                     controller.loginDialog()->isPresented());
    });
    controller.viewDidLoad();
    center.post(kOVStartLogin);
    // The introduction's one-shot is pending, and no notice may have come yet.
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock.pendingOneShots() == 1; }, 5000ms));
    EXPECT_TRUE(sheetShownWhenTold.empty()) << "told before the introduction ended";
    clock.advance(5s);
    ASSERT_NE(controller.loginDialog(), nullptr);
    EXPECT_TRUE(controller.loginDialog()->isPresented());
    // Exactly one notice, and it came with the sign-in sheet already shown.
    EXPECT_EQ(sheetShownWhenTold, std::vector<bool>{true});
    // No request at all: the start did not sign in with credentials it could not read.
    EXPECT_EQ(server.requestCount(), 0u) << "signed in with what was not read";
}

// No notice names one desktop's tool: the keyring may be any of several, with its own.
TEST_F(AccountServiceTest, NoNoticeNamesOneDesktopsKeyringTool) {
    // The keys of the notices that speak of the keyring and of what a sign-out left behind.
    for (const char* key :
         {"CREDENTIALS_NOT_KEPT_MSG", "CREDENTIALS_NOT_KEPT_LOCKED_MSG",
          "CREDENTIALS_NOT_KEPT_REFUSED_MSG", "CREDENTIALS_PARTLY_KEPT_LOCKED_MSG",
          "CREDENTIALS_PARTLY_KEPT_REFUSED_MSG", "SIGN_OUT_LEFT_LISTED_MSG",
          "SIGN_OUT_LEFT_NOT_LISTED_MSG"}) {
        SCOPED_TRACE(key);
        const QString text = MRLocalizedString(key);
        EXPECT_NE(text, QString(key)) << "no such text";
        // None of these texts may carry a particular desktop's keyring tool names or a start-up
        // instruction tied to one desktop.
        EXPECT_FALSE(text.contains("Passwords and Keys")) << text.toStdString();
        EXPECT_FALSE(text.contains("Seahorse")) << text.toStdString();
        EXPECT_FALSE(text.contains("before you start Orvane")) << text.toStdString();
    }
}

}  // namespace
