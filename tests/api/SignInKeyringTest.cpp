// Runs inside tests/support/with-keyring.sh: a sign-in against the loopback stand-in whose
// credentials land in a real Secret Service (a private gnome-keyring), then sign-out.
#include <gtest/gtest.h>

#include "api/MRSessionManager.h"
#include "platform/app/MemorySecretStore.h"
#include "tests/support/QtEventLoop.h"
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

}  // namespace
