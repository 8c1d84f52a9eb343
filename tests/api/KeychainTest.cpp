#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/MRLockSmithKeychain.h"
#include "platform/app/FallbackSecretStore.h"
#include "tests/support/AppLogCapture.h"
#include "tests/support/InMemorySecretStore.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using testsupport::InMemorySecretStore;
using K = MRLockSmithKeychain;

class KeychainTest : public testing::Test {
protected:
    // The left-behind list as a start of the application reads it.
    std::shared_ptr<platform::SecretStoreLeftBehind> listAtStart() const {
        return std::make_shared<platform::SecretStoreLeftBehind>(leftBehindPath);
    }

    testsupport::ScratchDirectory state;
    const std::string leftBehindPath = state.sub("orvane/com.mireth.orvane.keychain-left-behind");
    std::shared_ptr<InMemorySecretStore> store = std::make_shared<InMemorySecretStore>();
    MRLockSmithKeychain keychain{store, listAtStart()};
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
    MRLockSmithKeychain kept(std::make_shared<platform::FallbackSecretStore>(store), listAtStart());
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
    MRLockSmithKeychain kept(std::make_shared<platform::FallbackSecretStore>(store), listAtStart());
    int notices = 0;
    MRLockSmithKeychain::setNotKeptNotice([&] { ++notices; });
    EXPECT_TRUE(kept.saveValue(K::kOVTokenAccount, K::kOVTokenKey, "signed in"));
    EXPECT_TRUE(kept.saveValue(K::kOVEmailAccount, K::kOVEmailKey, "ana@example.com"));
    EXPECT_EQ(notices, 0) << "the keyring kept everything so far";

    store->locked = true;  // its items stay, out of sight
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

// Signed in with the credentials in the keyring, which is locked by the time the person signs
// out. The removal is tried anyway, and what stays locked is seen; the keyring is asked to
// unlock (its prompt, once, for both items). Answered, the items go; dismissed, they stay, are
// listed as left behind, and no later start uses them until a sign-in the keyring keeps
// replaces them.
TEST_F(KeychainTest, SignOutWithTheKeyringLockedRemovesOrListsWhatStays) {
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "prompt answered" : "prompt dismissed");
        store = std::make_shared<InMemorySecretStore>();
        auto run = [&] {
            return MRLockSmithKeychain(std::make_shared<platform::FallbackSecretStore>(store),
                                       listAtStart());
        };
        MRLockSmithKeychain firstRun = run();
        ASSERT_TRUE(firstRun.saveValue(K::kOVEmailAccount, K::kOVEmailKey, "ana@example.com"));
        ASSERT_TRUE(firstRun.saveValue(K::kOVTokenAccount, K::kOVTokenKey, "tok"));
        ASSERT_TRUE(firstRun.saveValue(K::kOVPasswordAccount, K::kOVPasswordKey, "pw"));
        // The next start signs in from them (the reply renews the token only), and the keyring
        // is locked while the person is signed in.
        MRLockSmithKeychain signedIn = run();
        ASSERT_EQ(signedIn.loadValue(K::kOVPasswordAccount, K::kOVPasswordKey), "pw");
        ASSERT_TRUE(signedIn.saveValue(K::kOVTokenAccount, K::kOVTokenKey, "tok 2"));
        store->locked = true;
        store->unlockPromptAnswered = answered;
        store->calls.clear();

        testsupport::AppLogCapture console;
        EXPECT_EQ(signedIn.removeForSignOut({K::kOVTokenAccount, K::kOVPasswordAccount}).removed,
                  answered);
        std::vector<std::string> asked;
        for (const std::string& call : store->calls)
            if (call.rfind("lookup", 0) != 0) asked.push_back(call);
        std::vector<std::string> expected{"remove ovtokenaccount", "remove ovpasswordaccount",
                                          "unlock ovtokenaccount ovpasswordaccount"};
        if (answered) {
            expected.push_back("remove ovtokenaccount");
            expected.push_back("remove ovpasswordaccount");
        }
        EXPECT_EQ(asked, expected);
        EXPECT_EQ(store->items.count("ovtokenaccount"), answered ? 0u : 1u);
        EXPECT_EQ(store->items.count("ovpasswordaccount"), answered ? 0u : 1u);
        EXPECT_EQ(store->items.count("ovemailaccount"), 1u);
        EXPECT_FALSE(signedIn.loadValue(K::kOVTokenAccount, K::kOVTokenKey));
        EXPECT_FALSE(signedIn.loadValue(K::kOVPasswordAccount, K::kOVPasswordKey));

        struct stat file {};
        if (answered) {
            EXPECT_NE(::stat(leftBehindPath.c_str(), &file), 0) << "nothing to list";
            continue;
        }
        ASSERT_EQ(::stat(leftBehindPath.c_str(), &file), 0);
        EXPECT_EQ(file.st_mode & 07777, 0600u);
        struct stat folder {};
        ASSERT_EQ(::stat(state.sub("orvane").c_str(), &folder), 0);
        EXPECT_EQ(folder.st_mode & 07777, 0700u);
        std::stringstream listed;
        listed << std::ifstream(leftBehindPath).rdbuf();
        EXPECT_EQ(listed.str(), "ovpasswordaccount\novtokenaccount\n") << "names, no secret";
        EXPECT_TRUE(
            console.contains("Keychain: sign-out left ovtokenaccount, ovpasswordaccount "
                             "in the keyring; listed in " +
                             leftBehindPath + ", not used again"));

        // Later starts, the keyring unlocked again: what stayed is there and is not used.
        store->locked = false;
        EXPECT_FALSE(run().loadValue(K::kOVTokenAccount, K::kOVTokenKey));
        EXPECT_FALSE(run().loadValue(K::kOVPasswordAccount, K::kOVPasswordKey));
        EXPECT_EQ(run().loadValue(K::kOVEmailAccount, K::kOVEmailKey), "ana@example.com");

        // A sign-in that the keyring does not keep (locked again) replaces nothing for later.
        store->locked = true;
        MRLockSmithKeychain lockedRun = run();
        EXPECT_TRUE(lockedRun.saveValue(K::kOVPasswordAccount, K::kOVPasswordKey, "kept for now"));
        store->locked = false;
        EXPECT_FALSE(run().loadValue(K::kOVPasswordAccount, K::kOVPasswordKey));

        // A sign-in that it keeps does, one account at a time.
        MRLockSmithKeychain nextSignIn = run();
        EXPECT_TRUE(nextSignIn.saveValue(K::kOVPasswordAccount, K::kOVPasswordKey, "new pw"));
        EXPECT_EQ(run().loadValue(K::kOVPasswordAccount, K::kOVPasswordKey), "new pw");
        EXPECT_FALSE(run().loadValue(K::kOVTokenAccount, K::kOVTokenKey));
        EXPECT_TRUE(nextSignIn.saveValue(K::kOVTokenAccount, K::kOVTokenKey, "new tok"));
        EXPECT_EQ(run().loadValue(K::kOVTokenAccount, K::kOVTokenKey), "new tok");
        EXPECT_NE(::stat(leftBehindPath.c_str(), &file), 0) << "the list goes with its last name";
    }
}

// A removal the keyring confirms takes the account off the list too (a later sign-out with the
// keyring open), and one it cannot confirm leaves it on.
TEST_F(KeychainTest, AConfirmedRemovalTakesTheAccountOffTheList) {
    ASSERT_TRUE(listAtStart()->add({"ovtokenaccount", "ovpasswordaccount"}, nullptr));
    store->items["ovtokenaccount"] = R"({"ovtokenkey":"left"})";
    store->items["ovpasswordaccount"] = R"({"ovpasswordkey":"left"})";
    store->failRemovals = true;
    EXPECT_FALSE(keychain.removeForSignOut({K::kOVTokenAccount, K::kOVPasswordAccount}).removed);
    EXPECT_TRUE(listAtStart()->contains("ovtokenaccount"));
    store->failRemovals = false;
    EXPECT_TRUE(keychain.removeForSignOut({K::kOVTokenAccount, K::kOVPasswordAccount}).removed);
    EXPECT_TRUE(store->items.empty());
    EXPECT_FALSE(listAtStart()->contains("ovtokenaccount"));
    EXPECT_FALSE(listAtStart()->contains("ovpasswordaccount"));
}

}  // namespace
