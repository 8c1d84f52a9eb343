// Runs inside tests/support/with-keyring.sh: a sign-in against the loopback stand-in whose
// credentials land in a real Secret Service (a private gnome-keyring), then sign-out.
#include <gtest/gtest.h>

#include "api/MRSessionManager.h"
#include "platform/app/secrets/MemorySecretStore.h"
#include "platform/app/secrets/SecretStoreLeftBehind.h"
#include "tests/support/LateAnsweringPrompter.h"
#include "tests/support/LoginKeyring.h"
#include "tests/support/QtEventLoop.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/StandInServer.h"

namespace {

using namespace std::chrono_literals;
using K = MRLockSmithKeychain;

TEST(SignInKeyringTest, CredentialsLandInTheSecretServiceAndSignOutRemovesTokenAndPassword) {
    auto secrets = platform::defaultSecretStore();
    ASSERT_EQ(dynamic_cast<platform::MemorySecretStore*>(secrets.get()), nullptr)
        << "no Secret Service in the test session";

    testsupport::StandInServer server;
    server.enqueue({200,
                    {{"Content-Type", "application/json"}},
                    R"({"token":"tok-from-service","firstName":"Ana","lastName":"Lima"})",
                    0ms,
                    false});
    server.setDefaultReply({200, {{"Content-Type", "application/json"}}, "{}", 0ms, false});
    platform::HttpClientOptions options;
    options.transferTimeout = 3000ms;
    MRAPIClient client(QString::fromStdString(server.baseUrl()), platform::makeHttpClient(options),
                       MRLockSmithKeychain());
    MRUserInfo user;
    MRSessionManager manager(client, MRLockSmithKeychain(), user);

    std::optional<bool> signedIn;
    manager.login("ana@b.c", "p\xc3\xa4ss", MRSignInType::Google,
                  [&](int, bool ok) { signedIn = ok; });
    ASSERT_TRUE(testsupport::waitUntil([&] { return signedIn.has_value(); }));
    EXPECT_TRUE(*signedIn);

    // A fresh keychain object reads the items back from the daemon.
    MRLockSmithKeychain keychain;
    EXPECT_EQ(keychain.loadValue(K::kOVTokenAccount, K::kOVTokenKey), "tok-from-service");
    EXPECT_EQ(keychain.loadValue(K::kOVEmailAccount, K::kOVEmailKey), "ana@b.c");
    EXPECT_EQ(keychain.loadValue(K::kOVPasswordAccount, K::kOVPasswordKey),
              QString::fromUtf8("p\xc3\xa4ss"));
    EXPECT_EQ(keychain.getLoginType(), MRSignInType::Google);
    EXPECT_EQ(secrets->lookup("ovtokenaccount").secret, R"({"ovtokenkey":"tok-from-service"})");

    // The next request carries the stored token; the stored-credential sign-in works.
    std::optional<bool> again;
    manager.isLoggedInWithCompletion([&](bool ok) { again = ok; });
    ASSERT_TRUE(testsupport::waitUntil([&] { return again.has_value(); }));
    EXPECT_TRUE(*again);
    EXPECT_EQ(server.requests().at(1).header("Authorization"), "Bearer tok-from-service");

    EXPECT_TRUE(manager.logout().removed);
    EXPECT_FALSE(keychain.loadValue(K::kOVTokenAccount, K::kOVTokenKey));
    EXPECT_FALSE(keychain.loadValue(K::kOVPasswordAccount, K::kOVPasswordKey));
    EXPECT_EQ(keychain.loadValue(K::kOVEmailAccount, K::kOVEmailKey), "ana@b.c");
    EXPECT_EQ(keychain.getLoginType(), MRSignInType::Google);

    // With token and password gone, the start-up sign-in finds nothing to sign in with.
    std::optional<bool> afterLogout;
    manager.isLoggedInWithCompletion([&](bool ok) { afterLogout = ok; });
    EXPECT_EQ(afterLogout, false);
}

// A second keyring of the person's, locked, beside the unlocked login one (the one the store
// writes to): a sign-out removes the token and password, knows them gone, tells nothing, and
// leaves nothing listed for the next start.
TEST(SignInKeyringTest, AnotherLockedCollectionLeavesASignOutDoneAndNothingListed) {
    testsupport::LateAnsweringPrompter prompter(qgetenv("DBUS_SESSION_BUS_ADDRESS"),
                                                testsupport::kKeyringPassword);
    ASSERT_TRUE(prompter.ready()) << "the stand-in prompter is not on the bus";
    ASSERT_TRUE(testsupport::unlockLoginCollection(prompter));
    testsupport::SecondLockedCollection second("second", prompter);
    ASSERT_TRUE(second.ready()) << "the second collection did not come up";

    const std::string service = "org.orvane.second-collection-test";
    testsupport::ScratchDirectory scratch;
    const std::string listPath = scratch.sub("left-behind");
    auto store = platform::makeSecretStore(service);
    ASSERT_TRUE(store->credentials().seesKeyring());
    MRLockSmithKeychain keychain(store,
                                 std::make_shared<platform::SecretStoreLeftBehind>(listPath));
    keychain.beginSignIn();
    ASSERT_TRUE(keychain.saveValue(K::kOVPasswordAccount, K::kOVPasswordKey, "pass"));
    ASSERT_TRUE(keychain.saveValue(K::kOVTokenAccount, K::kOVTokenKey, "tok"));
    ASSERT_TRUE(keychain.finishKeyringWork(10s));

    const auto result = keychain.removeForSignOut({K::kOVTokenAccount, K::kOVPasswordAccount});
    EXPECT_TRUE(result.removed) << "told as left behind, cause " << static_cast<int>(result.cause);
    EXPECT_EQ(result.cause, K::SignOutResult::Cause::None);
    // The next start reads the list from its file: nothing of these on it.
    platform::SecretStoreLeftBehind list(listPath);
    EXPECT_FALSE(list.contains(K::kOVTokenAccount));
    EXPECT_FALSE(list.contains(K::kOVPasswordAccount));
    auto nextStart = platform::makeSecretStore(service);
    EXPECT_EQ(nextStart->lookup(K::kOVTokenAccount).status, platform::SecretStore::Status::Missing);
    EXPECT_EQ(nextStart->lookup(K::kOVPasswordAccount).status,
              platform::SecretStore::Status::Missing);
}

}  // namespace
