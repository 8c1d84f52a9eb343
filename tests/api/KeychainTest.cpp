#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/MRLockSmithKeychain.h"
#include "platform/app/secrets/FallbackSecretStore.h"
#include "platform/app/secrets/MemorySecretStore.h"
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
    // The removal failed, but the item is listed: no later start, and not this run, uses it.
    EXPECT_TRUE(keychain.deleteValue(K::kOVTokenAccount));
    EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                   "Error in saving token",
                                   "Keychain write of ovemailaccount failed: keyring locked",
                                   "Error in saving token",
                                   "Keychain write of ovlogintypeaccount failed: keyring locked",
                                   "Error in deleting key:ovtokenaccount",
                                   "Keychain removal of ovtokenaccount failed: keyring locked",
                               }));
    EXPECT_EQ(store->items.count("ovtokenaccount"), 1u);
    EXPECT_FALSE(keychain.loadValue(K::kOVTokenAccount, K::kOVTokenKey));
    EXPECT_TRUE(listAtStart()->contains("ovtokenaccount"));

    // A keychain that cannot even be read still gets the removal tried, and a removal seen done
    // takes the account off the list.
    store->failRemovals = false;
    store->failLookups = true;
    EXPECT_FALSE(keychain.loadValue(K::kOVTokenAccount, K::kOVTokenKey));
    EXPECT_TRUE(keychain.deleteValue(K::kOVTokenAccount));
    EXPECT_EQ(store->items.count("ovtokenaccount"), 0u);
    EXPECT_FALSE(listAtStart()->contains("ovtokenaccount"));
}

// The answer of a removal says what happened where a caller relies on it (a reply for another
// account removes the token, which must never be sent for it): true only once this run no longer
// holds the item and either the keyring was seen without it or it is listed. Over the
// application's store, whose removals run on its own thread, the answer comes before the list's
// and the keyring's (the list's lock and syncs are not for the window's thread, where a reply
// asks for it): true once this run no longer holds it, and a list that cannot be written is
// logged.
TEST_F(KeychainTest, ARemovalAnswersWhatHappenedNotWhatWasAskedFor) {
    using Work = platform::FallbackSecretStore::Work;
    struct Case {
        const char* name;
        Work work;
        bool keyringRemoves;
        bool listWritable;
        bool answer;
    } cases[] = {
        {"removed at once", Work::CallersThread, true, true, true},
        {"removed at once, list blocked", Work::CallersThread, true, false, true},
        {"failed at once, listed", Work::CallersThread, false, true, true},
        {"failed at once, list blocked", Work::CallersThread, false, false, false},
        {"on the store's thread, listed", Work::OwnThread, false, true, true},
        {"on the store's thread, list blocked", Work::OwnThread, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchDirectory scratch;
        if (!c.listWritable) {
            ASSERT_FALSE(scratch.write("orvane", "a file").empty());
        }
        auto list = std::make_shared<platform::SecretStoreLeftBehind>(scratch.sub("orvane/list"));
        auto keyring = std::make_shared<InMemorySecretStore>();
        keyring->items["ovtokenaccount"] = R"({"ovtokenkey":"for another account"})";
        keyring->failRemovals = !c.keyringRemoves;
        auto runStore = std::make_shared<platform::FallbackSecretStore>(keyring, c.work);
        MRLockSmithKeychain run(runStore, list);
        testsupport::AppLogCapture console;
        EXPECT_EQ(run.deleteValue(K::kOVTokenAccount), c.answer);
        EXPECT_FALSE(run.loadValue(K::kOVTokenAccount, K::kOVTokenKey)) << "still sent";
        ASSERT_TRUE(runStore->finish(std::chrono::seconds(10)));
        EXPECT_EQ(console.contains("could not be listed"), !c.listWritable);
        // What the keyring still holds stays listed: the next start does not use it (a list
        // whose folder is blocked lists everything).
        EXPECT_EQ(platform::SecretStoreLeftBehind(list->path()).contains("ovtokenaccount"),
                  !c.listWritable || !c.keyringRemoves);
    }
}

// A sign-in reply without a token for another account removes the stored token on the window's
// thread. The list's lock (held meanwhile by another running instance here) and its syncs wait on
// the disk: over the application's store they run on the store's thread, and the window goes on.
TEST_F(KeychainTest, ARemovalOnTheWindowsThreadNeverWaitsOnTheListsLock) {
    store->items["ovtokenaccount"] = R"({"ovtokenkey":"for another account"})";
    auto runStore = std::make_shared<platform::FallbackSecretStore>(
        store, platform::FallbackSecretStore::Work::OwnThread);
    MRLockSmithKeychain run(runStore, listAtStart());
    ASSERT_FALSE(run.loadValue(K::kOVEmailAccount, K::kOVEmailKey));  // the list read once
    ASSERT_EQ(::mkdir(state.sub("orvane").c_str(), 0700), 0);
    const int otherInstance =
        ::open((leftBehindPath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(otherInstance, 0);
    ASSERT_EQ(::flock(otherInstance, LOCK_EX), 0);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(run.deleteValue(K::kOVTokenAccount));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500))
        << "the window's thread waited on the list's lock";
    EXPECT_FALSE(run.loadValue(K::kOVTokenAccount, K::kOVTokenKey)) << "still sent";
    ::close(otherInstance);  // the other instance is done with the list
    ASSERT_TRUE(runStore->finish(std::chrono::seconds(10)));
    EXPECT_EQ(store->items.count("ovtokenaccount"), 0u);
    EXPECT_FALSE(listAtStart()->contains("ovtokenaccount")) << "removed, and still listed";
}

// Over a keyring that turns writes down once the run has begun (locked or removed meanwhile).
TEST_F(KeychainTest, WhatTheKeyringRefusesIsKeptForTheRunAndReadBeforeTheKeyringsCopy) {
    MRLockSmithKeychain kept(std::make_shared<platform::FallbackSecretStore>(store), listAtStart());
    EXPECT_TRUE(kept.saveValue(K::kOVTokenAccount, K::kOVTokenKey, "from an earlier run"));
    EXPECT_TRUE(kept.keepsAcrossStarts());

    store->failWrites = true;
    testsupport::AppLogCapture console;
    kept.beginSignIn();  // the writes the keyring turns down are a sign-in's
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
    kept.beginSignIn();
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

// The keyring turns a write down on the store's thread just as the application ends: once the
// application object is past being the instance (its children go last), the notice must be
// dropped, neither told on the store's thread nor posted to the application going away.
TEST_F(KeychainTest, ARefusalFoundAsTheApplicationEndsIsNeverToldOffTheMainThread) {
    // A keyring whose write answers, refused, only when the test lets it.
    struct RefusingWhenLet final : platform::SecretStore {
        Lookup lookup(const std::string&) override { return {}; }
        bool store(const std::string&, const std::string&, std::string* error) override {
            std::unique_lock lock(mutex);
            if (!letGo.wait_for(lock, std::chrono::seconds(10), [this] { return let; }))
                ADD_FAILURE() << "the write was never let answer";
            if (error) *error = "the keyring's collection is locked";
            return false;
        }
        bool remove(const std::string&, std::string*) override { return true; }
        void answer() {
            std::lock_guard lock(mutex);
            let = true;
            letGo.notify_all();
        }
        std::mutex mutex;
        std::condition_variable letGo;
        bool let = false;
    };
    // Lets the write answer as the application's children go, and waits for its outcome.
    struct AnswersAsTheApplicationEnds final : QObject {
        AnswersAsTheApplicationEnds(QObject* application, RefusingWhenLet& keyring,
                                    platform::FallbackSecretStore& store)
            : QObject(application), keyring_(keyring), store_(store) {}
        ~AnswersAsTheApplicationEnds() override {
            keyring_.answer();
            EXPECT_TRUE(store_.finish(std::chrono::seconds(10)));
        }
        RefusingWhenLet& keyring_;
        platform::FallbackSecretStore& store_;
    };

    int argc = 1;
    char name[] = "api-unit-test";
    char* argv[] = {name, nullptr};
    auto application = std::make_unique<QCoreApplication>(argc, argv);
    auto keyring = std::make_shared<RefusingWhenLet>();
    auto runStore = std::make_shared<platform::FallbackSecretStore>(
        keyring, platform::FallbackSecretStore::Work::OwnThread);
    MRLockSmithKeychain kept(runStore, listAtStart());
    new AnswersAsTheApplicationEnds(application.get(), *keyring, *runStore);
    const std::thread::id mainThread = std::this_thread::get_id();
    std::atomic<int> told{0};
    std::atomic<int> toldElsewhere{0};
    MRLockSmithKeychain::setNotKeptNotice([&] {
        ++told;
        if (std::this_thread::get_id() != mainThread) ++toldElsewhere;
    });
    kept.beginSignIn();
    EXPECT_TRUE(kept.saveValue(K::kOVTokenAccount, K::kOVTokenKey, "signed in"));
    application.reset();
    EXPECT_EQ(toldElsewhere, 0) << "told on the store's thread";
    EXPECT_EQ(told, 0) << "told after the application ended";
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
        // Names and when they were listed, no secret.
        EXPECT_EQ(std::regex_replace(listed.str(), std::regex("\t[0-9]+\n"), "\n"),
                  std::string(platform::SecretStoreLeftBehind::kHeader) + "\n" +
                      platform::SecretStoreLeftBehind::kHoldsLine +
                      "\novpasswordaccount\novtokenaccount\n" +
                      platform::SecretStoreLeftBehind::kEnd + "\n")
            << listed.str();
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

namespace {

// A sign-in this run stored is what this run reads back, whatever the list of what earlier
// sign-outs left says: after a sign-out with the keyring locked (its prompt dismissed), with
// the keyring still locked, or on a desktop without a Secret Service. What stayed behind is
// still kept off the next start.
TEST_F(KeychainTest, WhatThisRunSignedInWithIsReadBackWhateverTheLeftBehindListSays) {
    struct Case {
        const char* name;
        bool secretService;
    } cases[] = {{"keyring locked", true}, {"no Secret Service", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store = std::make_shared<InMemorySecretStore>();
        store->items["ovtokenaccount"] = R"({"ovtokenkey":"old"})";
        store->items["ovpasswordaccount"] = R"({"ovpasswordkey":"old pw"})";
        store->locked = true;
        std::shared_ptr<platform::SecretStore> runStore =
            c.secretService ? std::shared_ptr<platform::SecretStore>(
                                  std::make_shared<platform::FallbackSecretStore>(store))
                            : std::make_shared<platform::MemorySecretStore>("none in the test");
        MRLockSmithKeychain signedIn(runStore, listAtStart());
        // Signed out, the keyring's unlock prompt dismissed: what stayed is listed.
        // Without sight of the keyring, nothing is known to be gone from it: listed all the same.
        signedIn.removeForSignOut({K::kOVTokenAccount, K::kOVPasswordAccount});
        ASSERT_TRUE(listAtStart()->contains("ovtokenaccount"));
        ASSERT_TRUE(listAtStart()->contains("ovpasswordaccount"));

        // Signed in again, still locked: kept in memory for the run, and sent.
        EXPECT_TRUE(signedIn.saveValue(K::kOVTokenAccount, K::kOVTokenKey, "new"));
        EXPECT_TRUE(signedIn.saveValue(K::kOVPasswordAccount, K::kOVPasswordKey, "new pw"));
        EXPECT_EQ(signedIn.loadValue(K::kOVTokenAccount, K::kOVTokenKey), "new");
        EXPECT_EQ(signedIn.loadValue(K::kOVPasswordAccount, K::kOVPasswordKey), "new pw");
        // A later start of the same kind, with the list there, and a sign-in.
        MRLockSmithKeychain later(
            c.secretService ? std::shared_ptr<platform::SecretStore>(
                                  std::make_shared<platform::FallbackSecretStore>(store))
                            : std::make_shared<platform::MemorySecretStore>("none in the test"),
            listAtStart());
        EXPECT_FALSE(later.loadValue(K::kOVTokenAccount, K::kOVTokenKey));
        EXPECT_TRUE(later.saveValue(K::kOVTokenAccount, K::kOVTokenKey, "later"));
        EXPECT_EQ(later.loadValue(K::kOVTokenAccount, K::kOVTokenKey), "later");

        // The keyring unlocked at the next start: what stayed behind is still not used.
        store->locked = false;
        MRLockSmithKeychain next(std::make_shared<platform::FallbackSecretStore>(store),
                                 listAtStart());
        EXPECT_FALSE(next.loadValue(K::kOVTokenAccount, K::kOVTokenKey));
        EXPECT_FALSE(next.loadValue(K::kOVPasswordAccount, K::kOVPasswordKey));
        ASSERT_TRUE(listAtStart()->remove("ovtokenaccount", nullptr));
        ASSERT_TRUE(listAtStart()->remove("ovpasswordaccount", nullptr));
    }
}

// Another instance (B) read the keyring at its start; this one (A) signs out and signs in again
// with a new password, which takes the account off the list. B's read of it then is the keyring's
// new value or nothing, never the signed-out one it read at its start; what B wrote itself is its
// own, whatever A did.
TEST_F(KeychainTest, AnotherInstancesReadAfterASignOutAndASignInAgainIsNeverTheSignedOutValue) {
    store->items["ovtokenaccount"] = R"({"ovtokenkey":"old"})";
    store->items["ovpasswordaccount"] = R"({"ovpasswordkey":"old pw"})";
    store->items["ovemailaccount"] = R"({"ovemailkey":"a@b.c"})";
    MRLockSmithKeychain b(
        std::make_shared<platform::FallbackSecretStore>(
            store, platform::FallbackSecretStore::Work::CallersThread,
            std::map<std::string, std::string>(store->items.begin(), store->items.end())),
        listAtStart());
    ASSERT_EQ(b.loadValue(K::kOVPasswordAccount, K::kOVPasswordKey), "old pw");
    ASSERT_TRUE(b.saveValue(K::kOVTokenAccount, K::kOVTokenKey, "b's own"));

    MRLockSmithKeychain a(std::make_shared<platform::FallbackSecretStore>(store), listAtStart());
    a.removeForSignOut({K::kOVTokenAccount, K::kOVPasswordAccount});
    a.beginSignIn();
    ASSERT_TRUE(a.saveValue(K::kOVPasswordAccount, K::kOVPasswordKey, "new pw"));
    ASSERT_FALSE(listAtStart()->contains("ovpasswordaccount")) << "A's sign-in was not kept";
    ASSERT_EQ(store->items.at("ovpasswordaccount"), R"({"ovpasswordkey":"new pw"})");

    const auto password = b.loadValue(K::kOVPasswordAccount, K::kOVPasswordKey);
    EXPECT_TRUE(!password || *password == "new pw")
        << "B read the signed-out password: " << password->toStdString();
    EXPECT_EQ(b.loadValue(K::kOVTokenAccount, K::kOVTokenKey), "b's own");
    // An account no sign-out listed reads as before.
    EXPECT_EQ(b.loadValue(K::kOVEmailAccount, K::kOVEmailKey), "a@b.c");
}

// The list is on the disk before anything is removed: a start at any point of the removal (the
// application quit, or the keyring failed, part way) does not sign in with what is still there.
TEST_F(KeychainTest, TheListIsWrittenBeforeAnythingIsRemoved) {
    store->items["ovtokenaccount"] = R"({"ovtokenkey":"tok"})";
    store->items["ovpasswordaccount"] = R"({"ovpasswordkey":"pw"})";
    std::vector<std::string> seenByANextStart;
    store->during = [&](const std::string& call) {
        MRLockSmithKeychain nextStart(std::make_shared<InMemorySecretStore>(*store), listAtStart());
        for (const char* account : {K::kOVTokenAccount, K::kOVPasswordAccount}) {
            if (nextStart.loadValue(account, account == std::string(K::kOVTokenAccount)
                                                 ? K::kOVTokenKey
                                                 : K::kOVPasswordKey))
                seenByANextStart.push_back(call + ": " + account);
        }
    };
    keychain.removeForSignOut({K::kOVTokenAccount, K::kOVPasswordAccount});
    store->during = nullptr;
    EXPECT_EQ(seenByANextStart, std::vector<std::string>{});
    EXPECT_TRUE(store->items.empty());
    struct stat file {};
    EXPECT_NE(::stat(leftBehindPath.c_str(), &file), 0) << "each name goes once removed";
}

// When the list cannot be written, the removal is still tried, and what stays is reported as not
// listed, with what follows: a list that is still read as it was (its lock held by another
// process past the bound) lets the next start sign in with what stays; one that cannot be read
// either (a file where the state folder goes) keeps every start from signing in by itself until
// it is repaired. The log claims neither the other nor "not used again".
TEST_F(KeychainTest, ASignOutThatCannotListWhatStaysSaysWhatTheNextStartDoes) {
    struct Case {
        const char* name;
        bool unreadable;
        const char* log;
    } cases[] = {
        {"its lock held by another process", false,
         "Keychain: sign-out left ovtokenaccount, ovpasswordaccount in the keyring, not listed: "
         "the next start may sign in with them"},
        {"a file in the folder's place", true,
         "Keychain: sign-out left ovtokenaccount, ovpasswordaccount in the keyring, not listed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchDirectory scratch;
        const std::string path = scratch.sub("orvane/list");
        if (c.unreadable) {
            ASSERT_FALSE(scratch.write("orvane", "a file in the folder's place").empty());
        } else {
            ASSERT_TRUE(platform::SecretStoreLeftBehind(path).add({"ovemailaccount"}, nullptr));
        }
        auto keyring = std::make_shared<InMemorySecretStore>();
        MRLockSmithKeychain run(std::make_shared<platform::FallbackSecretStore>(keyring),
                                std::make_shared<platform::SecretStoreLeftBehind>(path));
        ASSERT_TRUE(run.saveValue(K::kOVTokenAccount, K::kOVTokenKey, "tok"));
        ASSERT_TRUE(run.saveValue(K::kOVPasswordAccount, K::kOVPasswordKey, "pw"));
        int held = -1;
        if (!c.unreadable) {
            held = ::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(held, 0);
            ASSERT_EQ(::flock(held, LOCK_EX), 0);
        }
        keyring->locked = true;
        testsupport::AppLogCapture console;
        const auto result = run.removeForSignOut({K::kOVTokenAccount, K::kOVPasswordAccount});
        if (held >= 0) ::close(held);
        EXPECT_FALSE(result.removed);
        EXPECT_FALSE(result.listed);
        EXPECT_EQ(result.listUnreadable, c.unreadable);
        EXPECT_EQ(result.cause, K::SignOutResult::Cause::Locked);
        EXPECT_FALSE(console.contains("not used again"));
        EXPECT_TRUE(console.contains(c.log));
        EXPECT_EQ(console.contains("no start signs in by itself until it is repaired"),
                  c.unreadable);
        EXPECT_FALSE(run.loadValue(K::kOVTokenAccount, K::kOVTokenKey)) << "not sent by this run";
        // As the next start finds the list.
        EXPECT_EQ(platform::SecretStoreLeftBehind(path).contains(K::kOVTokenAccount), c.unreadable);

        // The keyring removes them once it answers: nothing is left, listed or not.
        keyring->locked = false;
        EXPECT_TRUE(run.removeForSignOut({K::kOVTokenAccount, K::kOVPasswordAccount}).removed);
        EXPECT_TRUE(keyring->items.empty());
    }
}

// What a sign-out leaves is reported with its cause: a keyring that stayed locked (its prompt
// dismissed, or not answered in time and still open), one whose unlock failed or did not
// answer in time, one that did not answer in time or failed the removal, and one that removed
// them but did not answer, or failed, the check that they went.
TEST_F(KeychainTest, ASignOutNamesWhyTheCredentialsStayed) {
    using Cause = K::SignOutResult::Cause;
    using Unlocked = platform::SecretStore::Unlocked;
    constexpr char kNotAnswered[] =
        "the Secret Service did not answer within 2000 ms (ORVANE_KEYCHAIN_TIMEOUT_MS)";
    struct Case {
        const char* name;
        bool locked;
        const char* removalError;  // none: removals do not fail
        Cause cause;
        std::optional<Unlocked> unlock = {};  // none: the prompt is dismissed
        const char* checkError = nullptr;     // set: the check after the removal fails so
        const char* unlockError = nullptr;    // set: what the unlock that did not happen says
    } cases[] = {
        {"locked, its prompt dismissed", true, nullptr, Cause::Locked},
        {"locked, its prompt not answered in time (and open)", true, nullptr,
         Cause::PromptNotAnswered, Unlocked::NotAnswered, nullptr,
         "the unlock prompt was not answered within 3000 ms (ORVANE_KEYCHAIN_UNLOCK_TIMEOUT_MS)"},
        {"locked, the keyring not answering the unlock", true, nullptr, Cause::NotAnswered,
         Unlocked::NotAnswered, nullptr, kNotAnswered},
        {"locked, the unlock failing", true, nullptr, Cause::UnlockFailed, Unlocked::Failed},
        {"not answering in time", false, kNotAnswered, Cause::NotAnswered},
        {"failing", false, "keyring broken", Cause::Failed},
        {"removed, the check not answered in time",
         false,
         nullptr,
         Cause::NotChecked,
         {},
         kNotAnswered},
        {"removed, the check failing", false, nullptr, Cause::CheckFailed, {}, "keyring broken"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store = std::make_shared<InMemorySecretStore>();
        store->items["ovtokenaccount"] = R"({"ovtokenkey":"tok"})";
        store->locked = c.locked;
        store->failRemovals = c.removalError != nullptr;
        if (c.removalError) store->removalError = c.removalError;
        store->unlockAnswer = c.unlock;
        if (c.checkError) store->heldError = c.checkError;
        if (c.unlockError) store->unlockError = c.unlockError;
        MRLockSmithKeychain run(std::make_shared<platform::FallbackSecretStore>(store),
                                listAtStart());
        const K::SignOutResult result = run.removeForSignOut({K::kOVTokenAccount});
        EXPECT_FALSE(result.removed);
        EXPECT_TRUE(result.listed);
        EXPECT_EQ(result.cause, c.cause);
    }
}

// A run whose store could not see the keyring at its start never asked the keyring: that is what
// the sign-out says, not what its memory store answers of the check after the removal, whatever
// kept the keyring out of sight. The accounts stay listed.
TEST_F(KeychainTest, ARunThatCouldNotSeeTheKeyringSaysSoAtTheSignOut) {
    using NotKept = platform::SecretStore::NotKept;
    for (const NotKept why :
         {NotKept::Locked, NotKept::NotAnswered, NotKept::Failed, NotKept::NoService}) {
        SCOPED_TRACE(static_cast<int>(why));
        MRLockSmithKeychain run(
            std::make_shared<platform::MemorySecretStore>("out of sight in the test", why),
            listAtStart());
        ASSERT_TRUE(run.saveValue(K::kOVTokenAccount, K::kOVTokenKey, "tok"));
        const K::SignOutResult result = run.removeForSignOut({K::kOVTokenAccount});
        EXPECT_FALSE(result.removed);
        EXPECT_TRUE(result.listed);
        EXPECT_EQ(result.cause, K::SignOutResult::Cause::NotSeen);
        EXPECT_FALSE(run.loadValue(K::kOVTokenAccount, K::kOVTokenKey)) << "still sent";
        EXPECT_TRUE(listAtStart()->contains("ovtokenaccount"));
        ASSERT_TRUE(listAtStart()->remove("ovtokenaccount", nullptr));
    }
}

// The unlock prompt is answered late, after the person signed in again on the sheet: the
// sign-out's removal leaves the new sign-in's credentials, in memory and in the keyring.
TEST_F(KeychainTest, ARemovalAnsweredAfterANewSignInLeavesTheNewCredentials) {
    using Work = platform::FallbackSecretStore::Work;
    // The keyring's work on the caller's thread, and on the store's own (as the application's
    // store does, where the new sign-in's writes wait behind the prompt).
    for (const Work work : {Work::CallersThread, Work::OwnThread}) {
        SCOPED_TRACE(work == Work::OwnThread ? "own thread" : "caller's thread");
        store = std::make_shared<InMemorySecretStore>();
        auto runStore = std::make_shared<platform::FallbackSecretStore>(store, work);
        MRLockSmithKeychain run(runStore, listAtStart());
        ASSERT_TRUE(run.saveValue(K::kOVTokenAccount, K::kOVTokenKey, "old"));
        ASSERT_TRUE(run.saveValue(K::kOVPasswordAccount, K::kOVPasswordKey, "old pw"));
        ASSERT_TRUE(runStore->finish(std::chrono::seconds(10)));
        store->locked = true;
        store->unlockPromptAnswered = true;
        MRLockSmithKeychain sheet = run;  // the sign-in sheet's sign-in, on the window's thread
        store->during = [&](const std::string& call) {
            if (call.rfind("unlock", 0) != 0) return;
            // Unlocked elsewhere while the prompt waits (another program, or the person at the
            // keyring's own window), and signed in meanwhile.
            store->locked = false;
            EXPECT_TRUE(sheet.saveValue(K::kOVTokenAccount, K::kOVTokenKey, "new"));
            EXPECT_TRUE(sheet.saveValue(K::kOVPasswordAccount, K::kOVPasswordKey, "new pw"));
        };
        run.removeForSignOut({K::kOVTokenAccount, K::kOVPasswordAccount});
        ASSERT_TRUE(runStore->finish(std::chrono::seconds(10)));
        store->during = nullptr;
        EXPECT_EQ(run.loadValue(K::kOVTokenAccount, K::kOVTokenKey), "new");
        EXPECT_EQ(run.loadValue(K::kOVPasswordAccount, K::kOVPasswordKey), "new pw");
        EXPECT_EQ(store->items.at("ovtokenaccount"), R"({"ovtokenkey":"new"})");
        EXPECT_EQ(store->items.at("ovpasswordaccount"), R"({"ovpasswordkey":"new pw"})");
        MRLockSmithKeychain nextStart(std::make_shared<platform::FallbackSecretStore>(store),
                                      listAtStart());
        EXPECT_EQ(nextStart.loadValue(K::kOVPasswordAccount, K::kOVPasswordKey), "new pw");
    }
}

// A save still under way in the keyring as the person signs out (a token renewed just before):
// the keyring keeping it must not take the sign-out's entry off the list. The removal then fails,
// and the sign-out's answer (listed) is what the file says.
TEST_F(KeychainTest, ASaveInFlightAsASignOutBeginsLeavesTheSignOutsEntryListed) {
    // The keyring, whose writes wait until the test lets them answer.
    struct HeldWrites final : platform::SecretStore {
        explicit HeldWrites(std::shared_ptr<InMemorySecretStore> inner) : items(std::move(inner)) {}
        Lookup lookup(const std::string& account) override { return items->lookup(account); }
        bool store(const std::string& account, const std::string& secret,
                   std::string* error) override {
            std::unique_lock lock(mutex);
            writing = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(10), [this] { return let; });
            return items->store(account, secret, error);
        }
        bool remove(const std::string& account, std::string* error) override {
            return items->remove(account, error);
        }
        Held held(const std::string& account, std::string* error) override {
            return items->held(account, error);
        }
        bool waitUntilWriting() {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, std::chrono::seconds(10), [this] { return writing; });
        }
        void letWrite() {
            std::lock_guard lock(mutex);
            let = true;
            changed.notify_all();
        }
        std::shared_ptr<InMemorySecretStore> items;
        std::mutex mutex;
        std::condition_variable changed;
        bool writing = false;
        bool let = false;
    };
    store->items["ovtokenaccount"] = R"({"ovtokenkey":"old"})";
    store->failRemovals = true;
    auto keyring = std::make_shared<HeldWrites>(store);
    auto runStore = std::make_shared<platform::FallbackSecretStore>(
        keyring, platform::FallbackSecretStore::Work::OwnThread);
    MRLockSmithKeychain run(runStore, listAtStart());
    ASSERT_TRUE(run.saveValue(K::kOVTokenAccount, K::kOVTokenKey, "renewed"));
    ASSERT_TRUE(keyring->waitUntilWriting());

    const std::uint64_t mark = run.forgetForSignOut({K::kOVTokenAccount});
    auto signOut = std::async(std::launch::async,
                              [&] { return run.removeForSignOut({K::kOVTokenAccount}, mark); });
    // Listed first; the removal waits behind the write.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!listAtStart()->contains("ovtokenaccount") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_TRUE(listAtStart()->contains("ovtokenaccount"));
    keyring->letWrite();
    const K::SignOutResult result = signOut.get();
    ASSERT_TRUE(runStore->finish(std::chrono::seconds(10)));
    EXPECT_FALSE(result.removed);
    EXPECT_TRUE(result.listed);
    EXPECT_TRUE(listAtStart()->contains("ovtokenaccount"))
        << "the save's answer took the sign-out's entry off the list";
    MRLockSmithKeychain nextStart(std::make_shared<platform::FallbackSecretStore>(store),
                                  listAtStart());
    EXPECT_FALSE(nextStart.loadValue(K::kOVTokenAccount, K::kOVTokenKey));
}

// A write the keyring kept, answered just before a sign-out begins, whose taking its account
// off the list is held back (a pause between the keyring's answer and the list's change): the
// sign-out lists the account meanwhile and its removal fails (the keyring locked). Whatever the
// order, what the keyring then holds stays listed, and the next start does not sign in with it.
TEST_F(KeychainTest, AKeptWriteNeverTakesOffWhatASignOutBegunMeanwhileListed) {
    // A list whose taking off waits until the test lets it.
    struct HeldTakeOff final : platform::SecretStoreLeftBehind {
        using SecretStoreLeftBehind::SecretStoreLeftBehind;
        bool add(const std::vector<std::string>& accounts, std::string* error, Entries* listed,
                 std::chrono::milliseconds bound, std::optional<Generation> signOutBegan,
                 std::set<std::string>* writtenSince) override {
            {
                std::lock_guard lock(mutex);
                ++adds;
                changed.notify_all();
            }
            return SecretStoreLeftBehind::add(accounts, error, listed, bound, signOutBegan,
                                              writtenSince);
        }
        // Held after the keyring's answer and before the list's change: a write of a listed
        // account lets go of its mark (and unlists the entry) there.
        Released release(const std::string& account, HoldKind kind, Stamp stamp, bool unlist,
                         std::string* error, std::chrono::milliseconds bound) override {
            if (unlist) {
                std::unique_lock lock(mutex);
                removing = true;
                changed.notify_all();
                changed.wait_for(lock, std::chrono::seconds(10), [this] { return let; });
            }
            return SecretStoreLeftBehind::release(account, kind, stamp, unlist, error, bound);
        }
        bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, bound, condition);
        }
        void letTakeOff() {
            std::lock_guard lock(mutex);
            let = true;
            changed.notify_all();
        }
        std::mutex mutex;
        std::condition_variable changed;
        int adds = 0;
        bool removing = false;
        bool let = false;
    };
    // An earlier start's sign-out listed the token.
    ASSERT_TRUE(listAtStart()->add({K::kOVTokenAccount}, nullptr));
    auto list = std::make_shared<HeldTakeOff>(leftBehindPath);
    auto runStore = std::make_shared<platform::FallbackSecretStore>(
        store, platform::FallbackSecretStore::Work::OwnThread);
    MRLockSmithKeychain run(runStore, list);
    run.beginSignIn();
    ASSERT_TRUE(run.saveValue(K::kOVTokenAccount, K::kOVTokenKey, "signed in"));
    // The keyring kept it; taking it off the list waits.
    ASSERT_TRUE(list->waitUntil([&] { return list->removing; }, std::chrono::seconds(10)));
    EXPECT_EQ(store->items.count("ovtokenaccount"), 1u);

    // The person signs out; the keyring is locked by then, so its removal leaves the item.
    store->locked = true;
    const auto clicked = std::chrono::steady_clock::now();
    const std::uint64_t mark = run.forgetForSignOut({K::kOVTokenAccount});
    EXPECT_LT(std::chrono::steady_clock::now() - clicked, std::chrono::milliseconds(500))
        << "the window's step of the sign-out waited on the list";
    const int addsBefore = list->adds;
    auto signOut = std::async(std::launch::async,
                              [&] { return run.removeForSignOut({K::kOVTokenAccount}, mark); });
    // The sign-out lists the account while the taking off waits, where nothing holds it back; an
    // owner that changes the list in the same step as its decision holds the sign-out's listing
    // until the taking off is done, and the wait gives up at its bound.
    list->waitUntil([&] { return list->adds > addsBefore; }, std::chrono::seconds(1));
    list->letTakeOff();
    const K::SignOutResult result = signOut.get();
    ASSERT_TRUE(runStore->finish(std::chrono::seconds(10)));
    EXPECT_FALSE(result.removed);
    EXPECT_TRUE(result.listed);
    EXPECT_EQ(store->items.count("ovtokenaccount"), 1u) << "the keyring still holds it";
    EXPECT_TRUE(listAtStart()->contains("ovtokenaccount"))
        << "the kept write's late taking off unlisted what the sign-out listed";

    store->locked = false;
    MRLockSmithKeychain nextStart(std::make_shared<platform::FallbackSecretStore>(store),
                                  listAtStart());
    EXPECT_FALSE(nextStart.loadValue(K::kOVTokenAccount, K::kOVTokenKey))
        << "the next start signs in with what the sign-out left";
}

// Two instances over one keyring and one list. Instance B starts with an earlier sign-out's token
// listed, and its clean-up pauses between its read of the list and its change; meanwhile
// instance A signs in (kept), and then either signs out with the keyring locked (the token stays,
// listed anew) or stays signed in. B's clean-up then goes on: it neither takes A's sign-out off
// the list nor deletes A's fresh sign-in.
TEST_F(KeychainTest, AStartsCleanUpNeverUndoesAnotherInstancesSignOutNorDeletesItsSignIn) {
    // A list whose reads of what to clean up wait, once read, until the test lets them go on.
    struct HeldRead final : platform::SecretStoreLeftBehind {
        using SecretStoreLeftBehind::SecretStoreLeftBehind;
        Entries entries() override {
            Entries read = SecretStoreLeftBehind::entries();
            std::unique_lock lock(mutex);
            if (!hold) return read;
            reading = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(10), [this] { return let; });
            return read;
        }
        bool waitUntilReading() {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, std::chrono::seconds(10), [this] { return reading; });
        }
        void letGoOn() {
            std::lock_guard lock(mutex);
            let = true;
            changed.notify_all();
        }
        std::mutex mutex;
        std::condition_variable changed;
        bool hold = false;
        bool reading = false;
        bool let = false;
    };
    for (const bool signsOut : {true, false}) {
        SCOPED_TRACE(signsOut ? "A signs out meanwhile" : "A signs in meanwhile");
        testsupport::ScratchDirectory scratch;
        const std::string path = scratch.sub("orvane/list");
        auto keyring = std::make_shared<InMemorySecretStore>();
        keyring->items["ovtokenaccount"] = R"({"ovtokenkey":"signed out earlier"})";
        ASSERT_TRUE(platform::SecretStoreLeftBehind(path).add({K::kOVTokenAccount}, nullptr));

        auto listB = std::make_shared<HeldRead>(path);
        auto storeB = std::make_shared<platform::FallbackSecretStore>(
            keyring, platform::FallbackSecretStore::Work::OwnThread);
        MRLockSmithKeychain instanceB(storeB, listB);
        listB->hold = true;
        storeB->removeLeftovers();
        ASSERT_TRUE(listB->waitUntilReading());

        auto storeA = std::make_shared<platform::FallbackSecretStore>(keyring);
        MRLockSmithKeychain instanceA(storeA,
                                      std::make_shared<platform::SecretStoreLeftBehind>(path));
        instanceA.beginSignIn();
        ASSERT_TRUE(instanceA.saveValue(K::kOVTokenAccount, K::kOVTokenKey, "fresh"));
        EXPECT_TRUE(instanceA.keepsAcrossStarts());
        if (signsOut) {
            keyring->locked = true;
            const K::SignOutResult result = instanceA.removeForSignOut({K::kOVTokenAccount});
            EXPECT_FALSE(result.removed);
            EXPECT_TRUE(result.listed);
            keyring->locked = false;
        }
        listB->letGoOn();
        ASSERT_TRUE(storeB->finish(std::chrono::seconds(10)));

        ASSERT_EQ(keyring->items.count("ovtokenaccount"), 1u) << "B's clean-up deleted it";
        EXPECT_EQ(keyring->items.at("ovtokenaccount"), R"({"ovtokenkey":"fresh"})");
        EXPECT_EQ(platform::SecretStoreLeftBehind(path).contains(K::kOVTokenAccount), signsOut);
        MRLockSmithKeychain nextStart(std::make_shared<platform::FallbackSecretStore>(keyring),
                                      std::make_shared<platform::SecretStoreLeftBehind>(path));
        EXPECT_EQ(nextStart.loadValue(K::kOVTokenAccount, K::kOVTokenKey),
                  signsOut ? std::nullopt : std::optional<QString>("fresh"))
            << (signsOut ? "the next start signs in with what A signed out"
                         : "A's sign-in, kept, is gone at the next start");
    }
}

// The list file as something else than a small regular file: a start neither blocks on it nor
// signs in past it (every account counts as left behind, one log line), and nothing is lost
// from it.
TEST_F(KeychainTest, AListFileThatCannotBeReadFailsClosedWithoutBlocking) {
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> make;
    } cases[] = {
        {"a FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }},
        {"a folder", [](const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; }},
        {"a link to /dev/zero",
         [](const std::string& path) { return ::symlink("/dev/zero", path.c_str()) == 0; }},
        {"larger than the bound",
         [](const std::string& path) {
             std::ofstream(path) << std::string(platform::SecretStoreLeftBehind::kMaxBytes + 1,
                                                'a');
             return true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchDirectory scratch;
        ::mkdir(scratch.sub("orvane").c_str(), 0700);
        const std::string path = scratch.sub("orvane/list");
        ASSERT_TRUE(c.make(path));
        auto list = std::make_shared<platform::SecretStoreLeftBehind>(path);
        store->items["ovpasswordaccount"] = R"({"ovpasswordkey":"pw"})";
        MRLockSmithKeychain start(std::make_shared<platform::FallbackSecretStore>(store), list);
        testsupport::AppLogCapture console;
        // Asked on a thread of its own, so that a read that blocks fails the case rather than
        // the whole run; a writer then lets it go.
        auto read = std::async(std::launch::async, [&] {
            return start.loadValue(K::kOVPasswordAccount, K::kOVPasswordKey);
        });
        const bool answered = read.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
        if (!answered) {
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        EXPECT_TRUE(answered) << "the read blocked";
        EXPECT_FALSE(read.get()) << "signed in past a list that cannot be read";
        EXPECT_FALSE(start.loadValue(K::kOVPasswordAccount, K::kOVPasswordKey));
        size_t logged = 0;
        for (const std::string& line : console.lines())
            if (line.find(path) != std::string::npos) ++logged;
        EXPECT_EQ(logged, 1u) << "one log line";
        // This run's own sign-in still works.
        EXPECT_TRUE(start.saveValue(K::kOVPasswordAccount, K::kOVPasswordKey, "this run's"));
        EXPECT_EQ(start.loadValue(K::kOVPasswordAccount, K::kOVPasswordKey), "this run's");
        ::unlink(path.c_str());
        ::rmdir(path.c_str());
    }
}

// Two running instances change the list at once: each change is merged into the file as it is
// then, so neither's entry is lost.
TEST_F(KeychainTest, TwoInstancesChangingTheListKeepEachOthersEntries) {
    platform::SecretStoreLeftBehind first(leftBehindPath);
    platform::SecretStoreLeftBehind second(leftBehindPath);
    ASSERT_FALSE(first.contains("ovtokenaccount"));
    ASSERT_FALSE(second.contains("ovtokenaccount"));  // both have read the (empty) list
    ASSERT_TRUE(first.add({"ovtokenaccount"}, nullptr));
    ASSERT_TRUE(second.add({"ovpasswordaccount"}, nullptr));
    EXPECT_TRUE(listAtStart()->contains("ovtokenaccount"));
    EXPECT_TRUE(listAtStart()->contains("ovpasswordaccount"));
    ASSERT_TRUE(first.remove("ovtokenaccount", nullptr));
    EXPECT_FALSE(listAtStart()->contains("ovtokenaccount"));
    EXPECT_TRUE(listAtStart()->contains("ovpasswordaccount"));

    // Many changes from both at once, on threads of their own.
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i) {
        writers.emplace_back([&, i] {
            platform::SecretStoreLeftBehind& list = i % 2 ? first : second;
            EXPECT_TRUE(list.add({"account " + std::to_string(i)}, nullptr));
        });
    }
    for (std::thread& writer : writers) writer.join();
    auto read = listAtStart();
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(read->contains("account " + std::to_string(i))) << i;
}

}  // namespace
