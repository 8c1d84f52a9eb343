// A desktop without a Secret Service: no session bus at all (its address unset, an empty
// runtime directory). The application's own keychain keeps the credentials for the run, so the
// signed-in session works against the local service: the token goes with each request and a
// password change keeps the user signed in. The user is told once that nothing outlives the run.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <chrono>

#include "LocalService.h"
#include "api/MRAPIClient.h"
#include "api/MRCheckInternetConnection.h"
#include "api/MRSessionManager.h"
#include "app/MRChangePasswordViewController.h"
#include "app/MRSessionAccountService.h"
#include "app/MRSessionUserService.h"
#include "core/MRUserInfo.h"
#include "platform/app/MemorySecretStore.h"
#include "tests/support/FakeReachability.h"
#include "tests/support/QtEventLoop.h"
#include "tests/support/QtTestApplication.h"

namespace {

using namespace std::chrono_literals;

struct PasswordOutcome final : MRChangePasswordViewControllerDelegate {
    void changePasswordCancelled(MRChangePasswordViewController*) override { ++cancelled; }
    void changePasswordSuccessful(MRChangePasswordViewController*) override { ++succeeded; }
    void changePasswordTokenRefused(MRChangePasswordViewController*) override { ++refused; }
    int cancelled = 0;
    int succeeded = 0;
    int refused = 0;
};

class NoSecretServiceTest : public ::testing::Test, testsupport::WithQtApplication {
protected:
    static std::shared_ptr<platform::HttpClient> httpClient() {
        platform::HttpClientOptions options;
        options.transferTimeout = 3000ms;
        return platform::makeHttpClient(options);
    }

    LocalService local;
    service::ServiceStore& serviceStore = local.store;
    // The keychains reach the application's own store, as the application's do.
    MRAPIClient client{local.baseUrl(), httpClient(), MRLockSmithKeychain()};
    MRUserInfo user;
    MRSessionManager session{client, MRLockSmithKeychain(), user};
    MRSessionAccountService account{session, user};
};

TEST_F(NoSecretServiceTest, TheSignedInSessionSavesLevelsAndChangesThePassword) {
    ASSERT_TRUE(local.listening);
    ASSERT_TRUE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
    ASSERT_TRUE(serviceStore.createAccount({"ana@example.com", "Ana", "Lima", "MIRETH", "PT"},
                                           "first pass"));
    EXPECT_NE(dynamic_cast<platform::MemorySecretStore*>(platform::defaultSecretStore().get()),
              nullptr);
    int notices = 0;
    account.setCredentialsNotKeptNotice([&] { ++notices; });

    std::optional<bool> signedIn;
    account.signIn("ana@example.com", "first pass", MRSignInType::Mireth,
                   [&](int, bool ok) { signedIn = ok; });
    ASSERT_TRUE(testsupport::waitUntil([&] { return signedIn.has_value(); }, 10s));
    ASSERT_TRUE(*signedIn);
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(account.storedPassword(), QString("first pass"));

    // A level save carries the kept token: the service takes it (it answers 401 without one).
    MRCheckInternetConnection::setReachability(std::make_shared<testsupport::FakeReachability>());
    MRDbrLevels levels;
    levels.left.index1 = 41;
    session.setDbrLevelsProvider([levels] { return levels; });
    session.saveDbrOnServer();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return !serviceStore.levels("ana@example.com").empty(); }, 10s));
    EXPECT_EQ(serviceStore.levels("ana@example.com").begin()->second[0], 41);

    // The password change is accepted and the user stays signed in with the new password.
    MRSessionUserService userService(session, user);
    MRChangePasswordViewController sheet(userService);
    PasswordOutcome outcome;
    sheet.delegate = &outcome;
    sheet.presentAsSheet(nullptr);
    sheet.currentPasswordTxt()->setText("first pass");
    sheet.novaPasswordTxt()->setText("second pass");
    sheet.confirmNewPasswdTxt()->setText("second pass");
    sheet.updateBtn()->click();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !sheet.isSending(); }, 10s));
    EXPECT_EQ(outcome.succeeded, 1);
    EXPECT_EQ(outcome.refused, 0);
    EXPECT_TRUE(serviceStore.checkPassword("ana@example.com", "second pass"));
    EXPECT_EQ(account.storedPassword(), QString("second pass"));

    // Signing in again this run tells nobody a second time.
    signedIn.reset();
    account.signIn("ana@example.com", "second pass", MRSignInType::Mireth,
                   [&](int, bool ok) { signedIn = ok; });
    ASSERT_TRUE(testsupport::waitUntil([&] { return signedIn.has_value(); }, 10s));
    EXPECT_TRUE(*signedIn);
    EXPECT_EQ(notices, 1);
}

}  // namespace
