// The application's sign-out steps (SignOutSteps) over a scripted keyring and a list whose file
// writes fail or take long: the removals run beside the listing and never remove less for a
// listing that failed; the sign-out is told safe at the first proof (gone or listed on disk);
// the runtime folder's list takes the listing where the list's own file cannot, and a start
// honours it and removes what it lists.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/secrets/FallbackSecretStore.h"
#include "platform/app/secrets/SecretStoreLeftBehind.h"
#include "platform/app/secrets/SignOutSteps.h"
#include "tests/support/InMemorySecretStore.h"
#include "tests/support/ScratchDirectory.h"

namespace sign_out_steps {

using platform::SecretStoreLeftBehind;
using platform::SignOutResult;
using platform::SignOutSafety;
using platform::SignOutSteps;
using namespace std::chrono_literals;

const std::vector<std::string> kAccounts = {"ovtokenaccount", "ovpasswordaccount"};

// A file write that fails with code, at the temporary file's write or at its sync.
SecretStoreLeftBehind::Files failing(int code, bool atSync) {
    SecretStoreLeftBehind::Files files;
    const auto fail = [code] {
        errno = code;
        return -1;
    };
    if (atSync)
        files.fsync = [fail](int) { return fail(); };
    else
        files.write = [fail](int, const void*, std::size_t) -> long { return fail(); };
    return files;
}

// A start's or a sign-out's world: the keyring (shared by every run), the list's folder and the
// runtime folder's.
struct World {
    testsupport::ScratchDirectory scratch;
    std::shared_ptr<testsupport::InMemorySecretStore> keyring =
        std::make_shared<testsupport::InMemorySecretStore>();
    std::string statePath;
    std::string runtimePath;
    World() {
        ::mkdir(scratch.sub("state").c_str(), 0700);
        ::mkdir(scratch.sub("run").c_str(), 0700);
        statePath = scratch.sub("state/orvane/list");
        runtimePath = scratch.sub("run/orvane/list");
        for (const std::string& account : kAccounts) keyring->items[account] = "{\"k\":\"v\"}";
    }
    // A run's store over the keyring, with the lists (the state folder's writes going through
    // files), as the application makes it.
    std::shared_ptr<platform::FallbackSecretStore> run(
        const std::optional<SecretStoreLeftBehind::Files>& files, bool withRuntime,
        bool runtimeFoundByEveryStart = true) {
        std::map<std::string, std::string> known = keyring->items;
        auto store = std::make_shared<platform::FallbackSecretStore>(
            keyring, platform::FallbackSecretStore::Work::OwnThread, known);
        auto list = std::make_shared<SecretStoreLeftBehind>(statePath);
        if (files) list->useFiles(*files);
        store->credentials().useList(list);
        if (withRuntime)
            store->credentials().useRuntimeList(
                std::make_shared<SecretStoreLeftBehind>(runtimePath), runtimeFoundByEveryStart);
        return store;
    }
};

// The listing (a thread of its own) and the removals (this one) as the application runs them;
// what the safety told, and when.
struct SignedOut {
    SignOutResult result;
    std::optional<SignOutSafety::Safe> safe;
    std::chrono::steady_clock::duration safeAfter{};
    bool listed = false;
};
SignedOut signOut(platform::SecretStore& store) {
    SignOutSteps steps(store);
    const std::uint64_t mark = steps.begin(kAccounts);
    SignOutSafety safety(kAccounts);
    SignedOut out;
    std::promise<void> told;
    const auto began = std::chrono::steady_clock::now();
    safety.whenSafe([&](const SignOutSafety::Safe& safe) {
        out.safe = safe;
        out.safeAfter = std::chrono::steady_clock::now() - began;
        told.set_value();
    });
    std::thread listing([&] { out.listed = steps.list(kAccounts, mark, 30ms, &safety); });
    out.result = steps.remove(kAccounts, mark, {}, &safety);
    listing.join();
    return out;
}

// The state folder cannot take the listing (no space, an I/O error at its sync), with and without
// a runtime folder: the keyring unlocked, both secrets are removed all the same, the sign-out is
// safe as they go, and it says that the list could not be written and why.
TEST(SignOutStepsTest, AListingThatFailsNeverRemovesLess) {
    const struct {
        const char* name;
        int code;
        bool atSync;
        bool runtime;
        const char* said;
    } cases[] = {
        {"no space", ENOSPC, false, false, "No space left on device"},
        {"no space, a runtime folder", ENOSPC, false, true, "No space left on device"},
        {"an I/O error at the sync", EIO, true, false, "Input/output error"},
        {"an I/O error at the sync, a runtime folder", EIO, true, true, "Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        const auto store = world.run(failing(c.code, c.atSync), c.runtime);
        const SignedOut out = signOut(*store);
        EXPECT_TRUE(world.keyring->items.empty()) << "the removals removed less";
        EXPECT_TRUE(out.result.removed);
        EXPECT_EQ(out.result.listWritten, c.runtime);
        EXPECT_EQ(out.result.listedInRuntimeFolder, c.runtime);
        EXPECT_NE(out.result.listError.find(c.said), std::string::npos) << out.result.listError;
        ASSERT_TRUE(out.safe.has_value());
        EXPECT_TRUE(out.safe->removed || out.safe->listed);
        // Nothing kept in memory as if it were listed, and nothing left listed anywhere.
        SecretStoreLeftBehind state(world.statePath);
        SecretStoreLeftBehind runtime(world.runtimePath);
        for (const std::string& account : kAccounts) {
            EXPECT_FALSE(store->credentials().list()->contains(account)) << account;
            EXPECT_FALSE(state.contains(account)) << account;
            EXPECT_FALSE(runtime.contains(account)) << account << ": left in the runtime list";
        }
    }
}

// Every sync of the list held for 500 ms: the removals do not wait for it, and the sign-out is
// told safe once both secrets are seen gone, long before the listing is on disk.
TEST(SignOutStepsTest, ASlowListingHoldsNoRemovalBack) {
    World world;
    SecretStoreLeftBehind::Files slow;
    slow.fsync = [](int fd) {
        std::this_thread::sleep_for(500ms);
        return ::fsync(fd);
    };
    const auto store = world.run(slow, true);
    const SignedOut out = signOut(*store);
    EXPECT_TRUE(world.keyring->items.empty());
    ASSERT_TRUE(out.safe.has_value());
    EXPECT_TRUE(out.safe->removed);
    EXPECT_FALSE(out.safe->listed) << "told safe by the listing, not by the removals";
    EXPECT_LT(out.safeAfter, 400ms) << "the removals waited for the listing";
    EXPECT_TRUE(out.listed);
    EXPECT_TRUE(out.result.removed);
}

// A sign-in's one request for its items (KeePassXC's access request, askBeforeWrites()) waits on
// the store's thread for as long as the person takes: the sign-in's own writes, queued behind it,
// do not end it, but a sign-out does (what it was for is gone), so that the sign-out's removals,
// queued behind it too, run at once rather than after the person's answer.
TEST(SignOutStepsTest, ASignInsRequestForItsItemsGivesWayToASignOutOnly) {
    struct Request {
        std::mutex mutex;
        std::condition_variable changed;
        bool asking = false;
        bool answered = false;
        int polls = 0;  // how often it asked whether it is abandoned
        std::string end;
    };
    const struct {
        const char* name;
        bool signsOut;
        const char* end;
    } cases[] = {
        {"the sign-in's own writes meanwhile, then the person's answer", false, "answered"},
        {"the sign-in's own writes meanwhile, then a sign-out", true, "given up"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        auto request = std::make_shared<Request>();
        world.keyring->asking = [request](const std::function<bool()>& abandoned) {
            std::unique_lock<std::mutex> lock(request->mutex);
            request->asking = true;
            request->changed.notify_all();
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (!request->answered && std::chrono::steady_clock::now() < until) {
                request->changed.wait_for(lock, 10ms);
                lock.unlock();
                const bool gone = abandoned && abandoned();
                lock.lock();
                ++request->polls;
                request->changed.notify_all();
                if (gone) {
                    request->end = "given up";
                    return;
                }
            }
            request->end = request->answered ? "answered" : "not answered within 10 s";
        };
        const auto waitFor = [&request](const std::function<bool()>& condition) {
            std::unique_lock<std::mutex> lock(request->mutex);
            return request->changed.wait_for(lock, 5s, condition);
        };
        std::shared_ptr<platform::FallbackSecretStore> store = world.run(std::nullopt, false);
        store->askBeforeWrites(kAccounts, {});
        ASSERT_TRUE(waitFor([&] { return request->asking; })) << "the request never began";
        for (const std::string& account : kAccounts)
            store->store(account, "{\"k\":\"typed\"}", nullptr);
        // Asked again since the writes were queued.
        int polls = 0;
        {
            std::lock_guard<std::mutex> lock(request->mutex);
            polls = request->polls;
        }
        ASSERT_TRUE(waitFor([&] { return request->polls >= polls + 3 || !request->end.empty(); }));
        const auto began = std::chrono::steady_clock::now();
        if (c.signsOut) {
            signOut(*store);
            EXPECT_LT(std::chrono::steady_clock::now() - began, 2s)
                << "the sign-out's removals waited on the sign-in's request";
            for (const std::string& account : kAccounts)
                EXPECT_EQ(world.keyring->items.count(account), 0u) << account << " stayed";
        } else {
            {
                std::lock_guard<std::mutex> lock(request->mutex);
                request->answered = true;
            }
            request->changed.notify_all();
        }
        ASSERT_TRUE(store->finish(5s));
        std::lock_guard<std::mutex> lock(request->mutex);
        EXPECT_EQ(request->end, c.end);
    }
}

// The keyring locked and its prompt dismissed, the state folder full: the runtime folder's list
// takes the listing (the sign-out safe by it), a start reads neither secret from the keyring,
// and a start that finds the keyring open removes them and empties that list. With no runtime
// folder, nothing is listed, and that is what the sign-out says (the person is told that the
// next start may sign in by itself).
TEST(SignOutStepsTest, ALockedKeyringOnAFullDiskListsInTheRuntimeFolder) {
    // A runtime folder a start without XDG_RUNTIME_DIR would not look in (the variable names
    // another folder than the session's) takes no listing: the next start may sign in by itself,
    // and the result says why.
    enum class Runtime { FoundByEveryStart, NotFoundByEveryStart, None };
    for (const Runtime runtime :
         {Runtime::FoundByEveryStart, Runtime::NotFoundByEveryStart, Runtime::None}) {
        SCOPED_TRACE(runtime == Runtime::FoundByEveryStart      ? "a runtime folder"
                     : runtime == Runtime::NotFoundByEveryStart ? "one not every start finds"
                                                                : "no runtime folder");
        const bool listsThere = runtime == Runtime::FoundByEveryStart;
        World world;
        world.keyring->locked = true;
        const auto store = world.run(failing(ENOSPC, false), runtime != Runtime::None,
                                     runtime == Runtime::FoundByEveryStart);
        const SignedOut out = signOut(*store);
        EXPECT_FALSE(out.result.removed);
        EXPECT_EQ(out.result.cause, SignOutResult::Cause::Locked);
        EXPECT_EQ(out.result.listed, listsThere);
        EXPECT_EQ(out.result.listedInRuntimeFolder, listsThere);
        EXPECT_EQ(out.result.runtimeFolderNotFound, runtime == Runtime::NotFoundByEveryStart);
        EXPECT_EQ(out.safe.has_value(), listsThere) << "told safe with nothing gone or listed";
        if (runtime == Runtime::NotFoundByEveryStart) {
            EXPECT_FALSE(std::filesystem::exists(world.runtimePath));
        }
        if (!listsThere) continue;
        EXPECT_TRUE(out.safe->runtimeFolder);

        // The next start, the keyring open again: nothing of it used, all of it removed.
        world.keyring->locked = false;
        const auto next = world.run(std::nullopt, true);
        for (const std::string& account : kAccounts)
            EXPECT_FALSE(next->credentials().usableFromKeyring(account)) << account;
        next->removeLeftovers();
        ASSERT_TRUE(next->finish(5s));
        EXPECT_TRUE(world.keyring->items.empty());
        EXPECT_TRUE(SecretStoreLeftBehind(world.runtimePath).accounts().empty());
    }
}

// Items a keyring keeps locked until this program is allowed (KeePassXC's access request), the
// request turned down: said as such, not as a keyring that stayed locked; and told apart from a
// refusal the keyring kept from this run's start, which showed no window at the sign-out.
TEST(SignOutStepsTest, ATurnedDownAccessRequestIsToldAsSuch) {
    const struct {
        const char* name;
        const char* suffix;
        SignOutResult::Cause cause;
    } cases[] = {
        {"turned down at the sign-out", platform::SecretStore::kAccessRefusedSuffix,
         SignOutResult::Cause::AccessRefused},
        {"turned down at the start, no window now",
         platform::SecretStore::kAccessRefusedAtStartSuffix,
         SignOutResult::Cause::AccessRefusedAtStart},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        world.keyring->locked = true;
        world.keyring->unlockAnswer = platform::SecretStore::Unlocked::Refused;
        world.keyring->unlockError =
            std::string("the keyring's dialog was turned down ") + c.suffix;
        const auto store = world.run(std::nullopt, false);
        const SignedOut out = signOut(*store);
        EXPECT_FALSE(out.result.removed);
        EXPECT_TRUE(out.result.listed);
        EXPECT_EQ(out.result.cause, c.cause);
    }
}

}  // namespace sign_out_steps

namespace sign_out_steps {

// Another instance's sign-in, told as kept after this sign-out began, is neither listed nor
// removed by it, whether its listing lands before its removals or after them: one whose write
// began after the sign-out began, and one whose write began before it and whose keyring answered
// after it (what orders them is where the write's keeping was noted). An instance that read the
// keyring before the sign-out reads neither value back, and the next start signs in with the
// other instance's sign-in.
TEST(SignOutStepsTest, ASignInElsewhereAfterTheSignOutBeganIsNeitherListedNorRemoved) {
    const std::string& written = kAccounts[1];
    const std::string& notWritten = kAccounts[0];
    for (const bool removalsFirst : {false, true}) {
        for (const bool writeBeganBefore : {false, true}) {
            SCOPED_TRACE(std::string(removalsFirst ? "the removals before the listing"
                                                   : "the listing first") +
                         (writeBeganBefore ? ", the write begun before the sign-out"
                                           : ", the write begun after the sign-out"));
            World world;
            const auto signingOut = world.run(std::nullopt, true);
            const auto signingIn = world.run(std::nullopt, true);
            const auto onlooker = world.run(std::nullopt, true);
            SignOutSteps steps(*signingOut);
            std::uint64_t mark = 0;
            if (writeBeganBefore) {
                // The sign-out is confirmed as the other instance's write reaches the keyring.
                world.keyring->storing = [&](const std::string& account) {
                    if (account == written && mark == 0) mark = steps.begin(kAccounts);
                };
            } else {
                mark = steps.begin(kAccounts);
            }

            // The other instance's sign-in, kept and told so, while the listing is under way.
            signingIn->credentials().signInBegan(signingIn->writeMark());
            std::optional<platform::SignInCredentials::Kept> told;
            signingIn->storeThen(
                written, "{\"k\":\"new\"}", nullptr,
                [&](platform::SecretStore::WriteOutcome outcome) { told = outcome.kept; });
            ASSERT_TRUE(signingIn->finish(5s));
            world.keyring->storing = nullptr;
            ASSERT_NE(mark, 0u);
            ASSERT_EQ(told, platform::SignInCredentials::Kept::Lasting);

            SignOutResult result;
            if (removalsFirst) {
                // The removals run unclaimed, and the listing lands once they have run.
                result = steps.remove(kAccounts, mark, {}, nullptr);
            } else {
                EXPECT_TRUE(steps.list(kAccounts, mark, 30ms));
                result = steps.remove(kAccounts, mark, {}, nullptr);
            }
            EXPECT_EQ(world.keyring->items.count(written), 1u) << "the other sign-in was deleted";
            EXPECT_EQ(world.keyring->items.count(notWritten), 0u);
            EXPECT_EQ(world.keyring->items[written], "{\"k\":\"new\"}");
            EXPECT_FALSE(SecretStoreLeftBehind(world.statePath).contains(written))
                << "the late listing listed the other instance's sign-in";
            EXPECT_TRUE(result.removed);
            // An instance that read the keyring before the sign-out uses neither value it read.
            for (const std::string& account : kAccounts)
                EXPECT_FALSE(onlooker->credentials().usableFromKeyring(account)) << account;

            // The next start signs in by itself with the other instance's sign-in.
            const auto next = world.run(std::nullopt, true);
            EXPECT_TRUE(next->credentials().usableFromKeyring(written));
            next->removeLeftovers();
            ASSERT_TRUE(next->finish(5s));
            EXPECT_EQ(world.keyring->items.count(written), 1u);
        }
    }
}

}  // namespace sign_out_steps
