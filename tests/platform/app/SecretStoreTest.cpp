// Runs inside tests/support/with-keyring.sh: a private D-Bus session with its own unlocked
// gnome-keyring, so these are the real Secret Service calls.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QtGlobal>
#include <chrono>

#include "platform/app/secrets/MemorySecretStore.h"
#include "platform/app/secrets/SecretStore.h"
#include "platform/app/secrets/SignInCredentials.h"

namespace {

using platform::SecretStore;

TEST(SecretStoreTest, StoresReplacesAndRemovesOneItemPerAccount) {
    auto store = platform::makeSecretStore("org.orvane.test");
    ASSERT_EQ(dynamic_cast<platform::MemorySecretStore*>(store.get()), nullptr)
        << "no Secret Service in the test session";

    EXPECT_EQ(store->lookup("ovtokenaccount").status, SecretStore::Status::Missing);
    std::string error;
    ASSERT_TRUE(store->store("ovtokenaccount", R"({"ovtokenkey":"t1"})", &error)) << error;
    ASSERT_TRUE(store->store("ovemailaccount", R"({"ovemailkey":"a@b.c"})", &error)) << error;
    ASSERT_TRUE(store->store("ovtokenaccount", R"({"ovtokenkey":"t2"})", &error)) << error;

    // This run reads back what it wrote at once; the keyring has it once the store's queue has
    // run, and a store made then (the next start) reads it in.
    EXPECT_EQ(store->lookup("ovtokenaccount").secret, R"({"ovtokenkey":"t2"})");
    ASSERT_TRUE(store->finish(std::chrono::seconds(10)));
    auto other = platform::makeSecretStore("org.orvane.test");
    auto token = other->lookup("ovtokenaccount");
    ASSERT_EQ(token.status, SecretStore::Status::Found);
    EXPECT_EQ(token.secret, R"({"ovtokenkey":"t2"})");
    EXPECT_FALSE(token.thisRun) << "read from the keyring, not written by this store";
    EXPECT_EQ(other->lookup("ovemailaccount").secret, R"({"ovemailkey":"a@b.c"})");

    // Another service name does not see them.
    EXPECT_EQ(platform::makeSecretStore("org.orvane.other")->lookup("ovtokenaccount").status,
              SecretStore::Status::Missing);

    EXPECT_TRUE(store->remove("ovtokenaccount", &error)) << error;
    EXPECT_EQ(store->lookup("ovtokenaccount").status, SecretStore::Status::Missing);
    auto later = platform::makeSecretStore("org.orvane.test");
    EXPECT_EQ(later->lookup("ovtokenaccount").status, SecretStore::Status::Missing);
    EXPECT_EQ(later->lookup("ovemailaccount").status, SecretStore::Status::Found);
    EXPECT_TRUE(store->remove("ovtokenaccount", &error)) << "removing nothing is no failure";
}

TEST(SecretStoreTest, KeepsSecretsWithAnyCharacters) {
    auto store = platform::makeSecretStore("org.orvane.test");
    const std::string secret = "{\"ovpasswordkey\":\"p\\u00e4ss \\\"w\\\" \xc3\xa9\xe4\xb8\xad\"}";
    ASSERT_TRUE(store->store("ovpasswordaccount", secret, nullptr));
    EXPECT_EQ(store->lookup("ovpasswordaccount").secret, secret);
    ASSERT_TRUE(store->finish(std::chrono::seconds(10)));
    EXPECT_EQ(platform::makeSecretStore("org.orvane.test")->lookup("ovpasswordaccount").secret,
              secret);
}

// The application's quit ends the sign-in state of its store without making the store (a quit
// before the keyring was ever read must not start reading it), and a store whose making was under
// way as the quit came starts ended: a sign-in begun on it changes nothing.
TEST(SecretStoreTest, TheQuitEndsTheApplicationsStoreWithoutMakingIt) {
    using State = platform::SignInCredentials::State;
    qputenv("ORVANE_KEYCHAIN_SERVICE", "org.orvane.quit");
    ASSERT_FALSE(platform::defaultSecretStoreMade()) << "some test made the store before";

    platform::defaultSecretStoreQuitting();
    EXPECT_FALSE(platform::defaultSecretStoreMade()) << "the quit made the store";
    EXPECT_FALSE(platform::defaultSecretStoreBeingMade()) << "the quit began making the store";

    auto store = platform::defaultSecretStore();
    ASSERT_EQ(dynamic_cast<platform::MemorySecretStore*>(store.get()), nullptr)
        << "no Secret Service in the test session";
    EXPECT_TRUE(platform::defaultSecretStoreMade());
    EXPECT_EQ(store->credentials().state(), State::Ended);
    store->credentials().signInBegan();
    EXPECT_EQ(store->credentials().state(), State::Ended);
    platform::defaultSecretStoreQuitting();
    EXPECT_EQ(store->credentials().state(), State::Ended);
}

}  // namespace
