#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/MRLockSmithKeychain.h"
#include "platform/app/FallbackSecretStore.h"
#include "tests/support/AppLogCapture.h"
#include "tests/support/InMemorySecretStore.h"

namespace {

using testsupport::InMemorySecretStore;
using K = MRLockSmithKeychain;

class KeychainTest : public testing::Test {
protected:
    std::shared_ptr<InMemorySecretStore> store = std::make_shared<InMemorySecretStore>();
    MRLockSmithKeychain keychain{store};
};

TEST_F(KeychainTest, SavesOneEntryDictionaryPerAccountAndReplacesIt) {
    EXPECT_FALSE(keychain.loadValue(K::kOVTokenAccount, K::kOVTokenKey));
    EXPECT_TRUE(keychain.saveValue(K::kOVTokenAccount, K::kOVTokenKey, "t1"));
    EXPECT_EQ(store->items.at("ovtokenaccount"), R"({"ovtokenkey":"t1"})");
    EXPECT_TRUE(keychain.saveValue(K::kOVTokenAccount, K::kOVTokenKey, "t2"));
    EXPECT_EQ(keychain.loadValue(K::kOVTokenAccount, K::kOVTokenKey), "t2");
    EXPECT_EQ(store->items.size(), 1u);

    // A second keychain object sees the same items at once.
    MRLockSmithKeychain other(store);
    EXPECT_EQ(other.loadValue("ovtokenaccount", "ovtokenkey"), "t2");
    EXPECT_FALSE(other.loadValue("ovtokenaccount", "ovemailkey"));
}

TEST_F(KeychainTest, ItemsWithoutAStringUnderTheKeyLoadAsNothing) {
    const char* items[] = {
        R"({"ovtokenkey":12})",  R"({"other":"x"})", R"(["ovtokenkey"])", "not json", "",
        R"({"ovtokenkey":null})"};
    for (const char* item : items) {
        store->items["ovtokenaccount"] = item;
        EXPECT_FALSE(keychain.loadValue(K::kOVTokenAccount, K::kOVTokenKey)) << item;
    }
    store->items["ovtokenaccount"] = R"({"ovtokenkey":""})";
    EXPECT_EQ(keychain.loadValue(K::kOVTokenAccount, K::kOVTokenKey), "");
}

TEST_F(KeychainTest, SignInTypeRoundTripsAndUnknownTextsMeanMireth) {
    struct Case {
        const char* stored;
        MRSignInType type;
    } cases[] = {
        {nullptr, MRSignInType::Mireth},      {"MIRETH", MRSignInType::Mireth},
        {"FACEBOOK", MRSignInType::Facebook}, {"GOOGLE", MRSignInType::Google},
        {"facebook", MRSignInType::Mireth},   {"GOOGLE ", MRSignInType::Mireth},
    };
    for (const Case& c : cases) {
        store->items.clear();
        if (c.stored) keychain.saveValue(K::kOVLoginTypeAccount, K::kOVLoginTypeKey, c.stored);
        EXPECT_EQ(keychain.getLoginType(), c.type) << (c.stored ? c.stored : "(none)");
    }
    for (MRSignInType type : {MRSignInType::Facebook, MRSignInType::Google, MRSignInType::Mireth}) {
        EXPECT_TRUE(keychain.saveLoginType(type));
        EXPECT_EQ(keychain.getLoginType(), type);
    }
    EXPECT_EQ(store->items.at("ovlogintypeaccount"), R"({"ovlogintypekey":"MIRETH"})");
}

TEST_F(KeychainTest, FailuresPrintTheirLineAndAreReported) {
    keychain.saveValue(K::kOVTokenAccount, K::kOVTokenKey, "t1");

    testsupport::AppLogCapture console;
    EXPECT_TRUE(keychain.deleteValue(K::kOVPasswordAccount));  // nothing to delete
    EXPECT_TRUE(console.lines().empty());

    store->failWrites = true;
    store->failRemovals = true;
    EXPECT_FALSE(keychain.saveValue(K::kOVEmailAccount, K::kOVEmailKey, "a@b.c"));
    EXPECT_FALSE(keychain.saveLoginType(MRSignInType::Google));
    EXPECT_FALSE(keychain.deleteValue(K::kOVTokenAccount));
    EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                   "Error in saving token",
                                   "Keychain write of ovemailaccount failed: keyring locked",
                                   "Error in saving token",
                                   "Keychain write of ovlogintypeaccount failed: keyring locked",
                                   "Error in deleting key:ovtokenaccount",
                                   "Keychain removal of ovtokenaccount failed: keyring locked",
                               }));
    EXPECT_EQ(keychain.loadValue(K::kOVTokenAccount, K::kOVTokenKey), "t1");

    // A keychain that cannot even be read still gets the removal tried.
    store->failRemovals = false;
    store->failLookups = true;
    EXPECT_FALSE(keychain.loadValue(K::kOVTokenAccount, K::kOVTokenKey));
    EXPECT_TRUE(keychain.deleteValue(K::kOVTokenAccount));
    EXPECT_EQ(store->items.count("ovtokenaccount"), 0u);
}

// Over a keyring that turns writes down once the run has begun (locked or removed meanwhile).
TEST_F(KeychainTest, WhatTheKeyringRefusesIsKeptForTheRunAndReadBeforeTheKeyringsCopy) {
    MRLockSmithKeychain kept(std::make_shared<platform::FallbackSecretStore>(store));
    EXPECT_TRUE(kept.saveValue(K::kOVTokenAccount, K::kOVTokenKey, "from an earlier run"));
    EXPECT_TRUE(kept.keepsAcrossStarts());

    store->failWrites = true;
    testsupport::AppLogCapture console;
    EXPECT_TRUE(kept.saveValue(K::kOVTokenAccount, K::kOVTokenKey, "this run's"));
    EXPECT_TRUE(kept.saveValue(K::kOVPasswordAccount, K::kOVPasswordKey, "pw"));
    EXPECT_EQ(kept.loadValue(K::kOVTokenAccount, K::kOVTokenKey), "this run's");
    EXPECT_EQ(kept.loadValue(K::kOVPasswordAccount, K::kOVPasswordKey), "pw");
    EXPECT_FALSE(kept.keepsAcrossStarts());
    ASSERT_EQ(console.lines().size(), 1u) << "one line for the run, not one per write";
    EXPECT_NE(console.lines()[0].find("ovtokenaccount (keyring locked)"), std::string::npos)
        << console.lines()[0];

    // Sign-out removes this run's copy and the keyring's: nothing older shows through.
    EXPECT_TRUE(kept.deleteValue(K::kOVTokenAccount));
    EXPECT_FALSE(kept.loadValue(K::kOVTokenAccount, K::kOVTokenKey));
    EXPECT_EQ(store->items.count("ovtokenaccount"), 0u);
}

// The keyring took the sign-in's credentials and is locked later in the run: it answers
// lookups as if it had nothing (or fails them), and turns writes down. The session keeps what it
// wrote, the changed password is kept for the run, and the user is told once, at the first
// write refused.
TEST_F(KeychainTest, AKeyringLockedWhileSignedInTakesNothingAwayAndTellsOnce) {
    MRLockSmithKeychain kept(std::make_shared<platform::FallbackSecretStore>(store));
    int notices = 0;
    MRLockSmithKeychain::setNotKeptNotice([&] { ++notices; });
    EXPECT_TRUE(kept.saveValue(K::kOVTokenAccount, K::kOVTokenKey, "signed in"));
    EXPECT_TRUE(kept.saveValue(K::kOVEmailAccount, K::kOVEmailKey, "ana@example.com"));
    EXPECT_EQ(notices, 0) << "the keyring kept everything so far";

    store->items.clear();  // locked: its items are out of sight
    EXPECT_EQ(kept.loadValue(K::kOVTokenAccount, K::kOVTokenKey), "signed in");
    store->failLookups = true;
    store->failWrites = true;
    testsupport::AppLogCapture console;
    EXPECT_EQ(kept.loadValue(K::kOVTokenAccount, K::kOVTokenKey), "signed in");
    EXPECT_EQ(kept.loadValue(K::kOVEmailAccount, K::kOVEmailKey), "ana@example.com");
    EXPECT_EQ(notices, 0) << "reads alone lose nothing";
    EXPECT_TRUE(kept.saveValue(K::kOVPasswordAccount, K::kOVPasswordKey, "changed"));
    EXPECT_EQ(kept.loadValue(K::kOVPasswordAccount, K::kOVPasswordKey), "changed");
    EXPECT_EQ(notices, 1);
    EXPECT_TRUE(kept.saveValue(K::kOVTokenAccount, K::kOVTokenKey, "renewed"));
    EXPECT_EQ(kept.loadValue(K::kOVTokenAccount, K::kOVTokenKey), "renewed");
    EXPECT_EQ(notices, 1);
    EXPECT_FALSE(console.contains("Error in saving token"));
    MRLockSmithKeychain::setNotKeptNotice(nullptr);
}

}  // namespace
