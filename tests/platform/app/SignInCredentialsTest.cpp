// The owner of the sign-in's credentials state, fed the sequences of what a run meets: the start's
// store, the keyring seen again at a sign-in, sign-ins, a refused write, a lock and an unlock at a
// sign-out's prompt, sign-outs, a start's removal of what an earlier sign-out left, late answers,
// a quit, and a second instance that could not see the keyring. Two instances over one list (this
// run, and another instance whose start's clean-up read the list before this run's events) are
// rows too. Each row is a sequence of events and what the owner answers, what the left-behind
// list says, and the state this run ends in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/secrets/SecretStoreLeftBehind.h"
#include "platform/app/secrets/SignInCredentials.h"
#include "tests/support/ScratchDirectory.h"

// Its own namespace: the level keeper's test, built in the same unit, has its own State and Event.
namespace sign_in_credentials_test {
namespace {

using platform::SignInCredentials;
using Sight = SignInCredentials::Sight;
using State = SignInCredentials::State;
using NotKept = SignInCredentials::NotKept;
using Kept = SignInCredentials::Kept;
using Left = SignInCredentials::Left;

// One event; the number is the store's count of its changes (writes and forgets) at the event.
// Every event is about the one account "ovtokenaccount"; `listed` is what the list says of it
// after the event, checked where set.
struct Event {
    enum Kind {
        SignIn,
        Write,         // asked: does it go to the keyring? (checked against goesToKeyring)
        Answered,      // the keyring's answer to write `number`: kept, or refused
        Unlocked,      // the keyring unlocked at a sign-out's prompt
        Seen,          // the store asked the keyring again: it sees `sight` now
        SignOut,       // a sign-out begins at mark `number`
        List,          // the sign-out lists the account
        Removal,       // what the removal of the sign-out at `number` found of the account
        Leftover,      // what a start's removal of an earlier sign-out's item found
        LeftoverRead,  // the start's clean-up reads the list (else it read it at the start)
        SignOutEnd,    // the sign-out begun at `number` ends
        Quit,
    } kind;
    std::uint64_t number = 0;
    bool flag = false;  // Answered: kept; SignOutEnd: left something; SignIn: kept already
    Left left = Left::Nothing;
    Sight sight = Sight::Keyring;
    NotKept why = NotKept::Refused;  // Answered, not kept: what the keyring did
    // What the owner answers.
    bool goesToKeyring = true;
    Kept kept = Kept::Lasting;
    bool tell = false;  // Answered: the person is told now that the sign-in is not kept
    bool takesOffList = true;
    // Leftover: whether the keyring's item is removed (the entry was still as the start read it).
    bool removes = false;
    std::optional<bool> listed;
    int who = 0;  // 0: this run; 1: another instance over the same list and keyring
};

// A sign-in begun at mark (the store's number of its last change then).
Event signIn(std::uint64_t mark = 0) {
    return {Event::SignIn, mark};
}
// A start's sign-in with the stored credentials the keyring kept.
Event signInWithStored(std::uint64_t mark) {
    return {Event::SignIn, mark, true};
}
Event write(bool goes) {
    Event e{Event::Write};
    e.goesToKeyring = goes;
    return e;
}
Event answered(std::uint64_t number, bool kept, Kept outcome, bool tell = false,
               NotKept why = NotKept::Refused) {
    Event e{Event::Answered, number, kept};
    e.kept = outcome;
    e.tell = tell;
    e.why = why;
    return e;
}
Event unlocked() {
    return {Event::Unlocked};
}
Event seen(Sight sight) {
    Event e{Event::Seen};
    e.sight = sight;
    return e;
}
Event signOut(std::uint64_t mark) {
    return {Event::SignOut, mark};
}
Event listing() {
    Event e{Event::List};
    e.listed = true;
    return e;
}
Event removal(Left left, bool takesOff, std::uint64_t mark = 0) {
    Event e{Event::Removal, mark};
    e.left = left;
    e.takesOffList = takesOff;
    return e;
}
Event leftover(Left left, bool takesOff, bool removes = true) {
    Event e{Event::Leftover};
    e.left = left;
    e.takesOffList = takesOff;
    e.removes = removes;
    return e;
}
Event leftoverRead() {
    return {Event::LeftoverRead};
}
// The event in the other instance.
Event other(Event e) {
    e.who = 1;
    return e;
}
Event signOutEnd(std::uint64_t mark, bool leftSomething) {
    return {Event::SignOutEnd, mark, leftSomething};
}
Event quit() {
    return {Event::Quit};
}
// Checks what the list says of the account after the event.
Event listedAfter(Event e, bool listed) {
    e.listed = listed;
    return e;
}

struct Sequence {
    const char* name;
    Sight start;
    std::vector<Event> events;
    State state;
    NotKept notKept;
    bool listedAtStart = false;  // an earlier start's sign-out listed the account
    // Whether the keyring kept part of the current sign-in, checked where set.
    std::optional<bool> keptPart;
};

const Sequence kSequences[] = {
    {"signed in and kept",
     Sight::Keyring,
     {signIn(), write(true), answered(1, true, Kept::Lasting)},
     State::SignedInKept,
     NotKept::Kept},
    {"a refused write keeps the sign-in for this run and its later writes in memory, told once",
     Sight::Keyring,
     {signIn(), write(true), answered(1, false, Kept::ThisRunOnly, true), write(false),
      answered(2, false, Kept::ThisRunOnly, false)},
     State::SignedInForThisRun,
     NotKept::Refused},
    {"a later sign-in tries the keyring again after a refusal, not told again",
     Sight::Keyring,
     {signIn(), answered(1, false, Kept::ThisRunOnly, true), write(false), signIn(), write(true),
      answered(2, false, Kept::ThisRunOnly, false), signIn(), answered(3, true, Kept::Lasting)},
     State::SignedInKept,
     NotKept::Kept},
    {"a sign-in after a sign-out that is not kept is told too",
     Sight::Keyring,
     {signIn(), answered(1, false, Kept::ThisRunOnly, true), signOut(2), signOutEnd(2, false),
      signIn(), answered(3, false, Kept::ThisRunOnly, true)},
     State::SignedInForThisRun,
     NotKept::Refused},
    {"the keyring unlocked at a sign-out's prompt is tried again",
     Sight::Keyring,
     {signIn(), answered(1, false, Kept::ThisRunOnly, true), write(false), signOut(2), unlocked(),
      write(true)},
     State::SigningOut,
     NotKept::Kept},
    {"a sign-out that removed everything",
     Sight::Keyring,
     {signIn(), answered(1, true, Kept::Lasting), signOut(3), listing(),
      listedAfter(removal(Left::Nothing, true, 3), false), signOutEnd(3, false)},
     State::SignedOutRemoved,
     NotKept::Kept},
    {"a locked keyring at a sign-out leaves its accounts listed",
     Sight::Keyring,
     {signIn(), answered(1, true, Kept::Lasting), signOut(3), listing(),
      listedAfter(removal(Left::Something, false, 3), true), removal(Left::Unknown, false, 3),
      signOutEnd(3, true)},
     State::SignedOutListed,
     NotKept::Kept},
    {"a save in flight as a sign-out begins keeps its listing, and its refusal is not told",
     Sight::Keyring,
     {signIn(), signOut(3), listing(),
      listedAfter(answered(2, true, Kept::LastingBeforeSignOut), true),
      answered(1, false, Kept::ThisRunOnly, false)},
     State::SigningOut,
     NotKept::Kept},
    {"a write kept before the sign-out began leaves the list first; the sign-out's listing stands",
     Sight::Keyring,
     {signIn(), listedAfter(answered(1, true, Kept::Lasting), false), signOut(2),
      listedAfter(listing(), true), removal(Left::Something, false, 2), signOutEnd(2, true)},
     State::SignedOutListed,
     NotKept::Kept,
     true},
    {"a sign-in during the sign-out: its writes unlist, the late end changes nothing",
     Sight::Keyring,
     {signIn(), signOut(3), listing(), signIn(),
      listedAfter(answered(4, true, Kept::Lasting), false), signOutEnd(3, true)},
     State::SignedInKept,
     NotKept::Kept},
    {"an earlier sign-out's removal found after a later sign-out began leaves the listing",
     Sight::Keyring,
     {signOut(3), listing(), signOut(5), listedAfter(removal(Left::Nothing, false, 3), true),
      signOutEnd(3, false)},
     State::SigningOut,
     NotKept::Kept},
    {"a write ahead of a sign-in after a sign-out leaves the sign-out's state and notice",
     Sight::Keyring,
     {signIn(), signOut(2), listing(), removal(Left::Something, false, 2), signOutEnd(2, true),
      listedAfter(answered(3, true, Kept::Lasting), false),
      answered(4, false, Kept::ThisRunOnly, false)},
     State::SignedOutListed,
     NotKept::Kept},
    {"keyring locked at the start: nothing goes to it, nothing leaves the list",
     Sight::Locked,
     {signIn(), write(false), answered(1, false, Kept::ThisRunOnly, true), signOut(3), listing(),
      listedAfter(removal(Left::Nothing, false, 3), true), signOutEnd(3, true)},
     State::SignedOutListed,
     NotKept::Locked},
    {"keyring locked at the start and unlocked before the sign-in: the sign-in is kept",
     Sight::Locked,
     {write(false), seen(Sight::Keyring), signIn(), write(true),
      listedAfter(answered(1, true, Kept::Lasting), false)},
     State::SignedInKept,
     NotKept::Kept,
     true},
    {"keyring seen at the start and locked at the sign-in: its refusal tells, it is still seen",
     Sight::Keyring,
     {seen(Sight::Locked), signIn(), write(true), answered(1, false, Kept::ThisRunOnly, true),
      signOut(2), listing(), listedAfter(removal(Left::Nothing, true, 2), false)},
     State::SigningOut,
     NotKept::Kept},
    {"keyring locked at the start, silent at the sign-in: the notice says what is true now",
     Sight::Locked,
     {seen(Sight::NotAnswered), signIn(), write(false),
      answered(1, false, Kept::ThisRunOnly, true)},
     State::SignedInForThisRun,
     NotKept::NotAnswered},
    {"no answer at the start",
     Sight::NotAnswered,
     {signIn(), write(false), signOut(2), removal(Left::Nothing, false, 2)},
     State::SigningOut,
     NotKept::NotAnswered},
    {"reading the keyring's items failed at the start",
     Sight::Failed,
     {signIn(), write(false), signOut(2), removal(Left::Nothing, false, 2), signOutEnd(2, true)},
     State::SignedOutListed,
     NotKept::Failed},
    {"no Secret Service (or no default collection)",
     Sight::NoService,
     {signIn(), write(false), signOut(2), removal(Left::Nothing, false, 2), signOutEnd(2, true)},
     State::SignedOutListed,
     NotKept::NoService},
    {"a second instance on the memory fallback never unlists another's entries",
     Sight::Locked,
     {listedAfter(leftover(Left::Nothing, false, false), true), unlocked(), write(false),
      signOut(1), listedAfter(removal(Left::Nothing, false, 1), true)},
     State::SigningOut,
     NotKept::Locked,
     true},
    {"a start that sees the keyring takes an earlier sign-out's removed item off the list",
     Sight::Keyring,
     {listedAfter(leftover(Left::Nothing, true), false)},
     State::SignedOut,
     NotKept::Kept,
     true},
    {"a start's removal that left the item, or could not check, keeps it listed",
     Sight::Keyring,
     {listedAfter(leftover(Left::Something, false), true),
      listedAfter(leftover(Left::Unknown, false), true)},
     State::SignedOut,
     NotKept::Kept,
     true},
    {"a start's removal found after a sign-out began keeps that sign-out's listing",
     Sight::Keyring,
     {signIn(), signOut(2), listing(), listedAfter(leftover(Left::Nothing, false, false), true)},
     State::SigningOut,
     NotKept::Kept,
     true},
    {"a sign-out in another instance after this start read the list stays listed",
     Sight::Keyring,
     {other(signIn()), listedAfter(other(answered(1, true, Kept::Lasting)), false),
      other(signOut(2)), listedAfter(other(listing()), true),
      listedAfter(leftover(Left::Nothing, false, false), true)},
     State::SignedOut,
     NotKept::Kept,
     true},
    {"a sign-in in another instance after this start read the list stays in the keyring",
     Sight::Keyring,
     {other(signIn()), listedAfter(other(answered(1, true, Kept::Lasting)), false),
      listedAfter(leftover(Left::Nothing, false, false), false)},
     State::SignedOut,
     NotKept::Kept,
     true},
    {"a start's clean-up that reads the list again removes what it finds listed then",
     Sight::Keyring,
     {other(signIn()), other(answered(1, true, Kept::Lasting)), other(signOut(2)), other(listing()),
      leftoverRead(), listedAfter(leftover(Left::Nothing, true), false)},
     State::SignedOut,
     NotKept::Kept,
     true},
    {"a sign-out's removal leaves the listing of another instance's later sign-out",
     Sight::Keyring,
     {signIn(), signOut(2), listing(), other(signIn()), other(signOut(5)),
      listedAfter(other(listing()), true), listedAfter(removal(Left::Nothing, false, 2), true),
      signOutEnd(2, false)},
     State::SignedOutRemoved,
     NotKept::Kept},
    {"a write ahead of the run's first sign-in (a Google authorization) is not its notice",
     Sight::Locked,
     {write(false), answered(1, false, Kept::ThisRunOnly, false), signIn(1), write(false),
      answered(2, false, Kept::ThisRunOnly, true), answered(3, false, Kept::ThisRunOnly, false)},
     State::SignedInForThisRun,
     NotKept::Locked,
     false,
     false},
    {"a write ahead of the first sign-in answered after it began is not its notice either",
     Sight::NoService,
     {signIn(1), answered(1, false, Kept::ThisRunOnly, false),
      answered(2, false, Kept::ThisRunOnly, true)},
     State::SignedInForThisRun,
     NotKept::NoService},
    {"a write ahead of the first sign-in that the keyring kept leaves the sign-in to its own",
     Sight::Keyring,
     {listedAfter(answered(1, true, Kept::Lasting), false), signIn(1),
      answered(2, false, Kept::ThisRunOnly, true)},
     State::SignedInForThisRun,
     NotKept::Refused,
     true,
     false},
    {"a write the keyring did not answer in time is told as such, not as a refusal",
     Sight::Keyring,
     {signIn(), answered(1, false, Kept::ThisRunOnly, true, NotKept::NotAnswered), write(false),
      answered(2, false, Kept::ThisRunOnly, false)},
     State::SignedInForThisRun,
     NotKept::NotAnswered,
     false,
     false},
    {"a write to a keyring locked since the start is told as locked",
     Sight::Keyring,
     {signIn(), answered(1, false, Kept::ThisRunOnly, true, NotKept::Locked)},
     State::SignedInForThisRun,
     NotKept::Locked},
    {"a write turned down after one was kept: part of the sign-in is kept",
     Sight::Keyring,
     {signIn(), answered(1, true, Kept::Lasting), answered(2, false, Kept::ThisRunOnly, true)},
     State::SignedInForThisRun,
     NotKept::Refused,
     false,
     true},
    {"a start's sign-in with the stored credentials keeps part whatever its writes",
     Sight::Keyring,
     {signInWithStored(0), answered(1, false, Kept::ThisRunOnly, true, NotKept::Locked)},
     State::SignedInForThisRun,
     NotKept::Locked,
     false,
     true},
    {"a sign-out ends what the last sign-in kept; the next is told afresh",
     Sight::Keyring,
     {signIn(), answered(1, true, Kept::Lasting), signOut(1), signOutEnd(1, false), signIn(1),
      answered(2, false, Kept::ThisRunOnly, true)},
     State::SignedInForThisRun,
     NotKept::Refused,
     false,
     false},
    {"a quit: late answers and sign-ins change nothing, nor are they told",
     Sight::Keyring,
     {signIn(), signOut(2), quit(), signOutEnd(2, false), signIn(),
      answered(3, true, Kept::Lasting), answered(4, false, Kept::ThisRunOnly, false)},
     State::Ended,
     NotKept::Kept},
};

TEST(SignInCredentialsTest, EachSequenceEndsInItsNamedStateAndList) {
    constexpr char kAccount[] = "ovtokenaccount";
    for (const Sequence& sequence : kSequences) {
        SCOPED_TRACE(sequence.name);
        testsupport::ScratchDirectory scratch;
        const std::string path = scratch.sub("orvane/list");
        if (sequence.listedAtStart) {
            ASSERT_TRUE(platform::SecretStoreLeftBehind(path).add({kAccount}, nullptr));
        }
        // This run, and another instance over the same list.
        SignInCredentials runs[] = {SignInCredentials(sequence.start),
                                    SignInCredentials(sequence.start)};
        SignInCredentials::Entries read[2];  // what each start's clean-up read
        std::uint64_t lastMark[2] = {0, 0};
        for (int who = 0; who < 2; ++who) {
            auto list = std::make_shared<platform::SecretStoreLeftBehind>(path);
            read[who] = list->entries();
            runs[who].useList(list);
        }
        SignInCredentials& credentials = runs[0];
        EXPECT_EQ(credentials.state(), State::SignedOut);
        int step = 0;
        for (const Event& event : sequence.events) {
            SCOPED_TRACE("event " + std::to_string(step++) + (event.who ? " (other)" : ""));
            SignInCredentials& run = runs[event.who];
            switch (event.kind) {
                case Event::SignIn:
                    run.signInBegan(event.number, event.flag);
                    break;
                case Event::Write:
                    EXPECT_EQ(run.writeGoesToKeyring(), event.goesToKeyring);
                    break;
                case Event::Answered: {
                    const auto outcome =
                        run.writeAnswered(kAccount, event.number, event.flag, event.why);
                    EXPECT_EQ(outcome.kept, event.kept);
                    EXPECT_EQ(outcome.tellNotKept, event.tell);
                    break;
                }
                case Event::Unlocked:
                    run.keyringUnlocked();
                    break;
                case Event::Seen:
                    run.keyringSeen(event.sight);
                    break;
                case Event::SignOut:
                    lastMark[event.who] = event.number;
                    run.signOutBegan(event.number);
                    EXPECT_TRUE(run.signOutIsCurrent(event.number));
                    break;
                case Event::List:
                    EXPECT_TRUE(run.listForSignOut({kAccount}, lastMark[event.who], nullptr));
                    EXPECT_EQ(run.listedForSignOut(lastMark[event.who]), std::optional<bool>(true));
                    break;
                case Event::Removal:
                    EXPECT_EQ(run.removalFound(kAccount, event.left, event.number),
                              event.takesOffList);
                    break;
                case Event::LeftoverRead:
                    read[event.who] = platform::SecretStoreLeftBehind(path).entries();
                    break;
                case Event::Leftover: {
                    const auto entry = read[event.who].find(kAccount);
                    ASSERT_NE(entry, read[event.who].end()) << "the start read nothing to remove";
                    bool removed = false;
                    EXPECT_EQ(run.removeLeftover(kAccount, entry->second,
                                                 [&] {
                                                     removed = true;
                                                     return event.left;
                                                 }),
                              event.takesOffList);
                    EXPECT_EQ(removed, event.removes) << "the keyring's item removed";
                    break;
                }
                case Event::SignOutEnd:
                    run.signOutEnded(event.number, event.flag);
                    break;
                case Event::Quit:
                    run.quitting();
                    break;
            }
            // What the file says, as the next start reads it.
            if (event.listed) {
                EXPECT_EQ(platform::SecretStoreLeftBehind(path).contains(kAccount), *event.listed);
            }
        }
        EXPECT_EQ(credentials.state(), sequence.state);
        if (sequence.state == State::SignedOutListed || sequence.state == State::SignedOutRemoved) {
            EXPECT_TRUE(credentials.signOutIsCurrent(lastMark[0])) << "its notice would be dropped";
        }
        EXPECT_EQ(credentials.notKept(), sequence.notKept);
        EXPECT_EQ(credentials.keepsAcrossStarts(), sequence.notKept == NotKept::Kept);
        if (sequence.keptPart) {
            EXPECT_EQ(credentials.keptPartOfSignIn(), *sequence.keptPart);
        }
    }
}

// What a sign-out found may be told only while it is still the state: not after a sign-in, a
// later sign-out, or the quit.
TEST(SignInCredentialsTest, ASignOutsFindingIsCurrentUntilSomethingReplacesIt) {
    SignInCredentials credentials;
    credentials.signOutBegan(4);
    credentials.signOutEnded(4, true);
    EXPECT_TRUE(credentials.signOutIsCurrent(4));
    credentials.signInBegan();
    EXPECT_FALSE(credentials.signOutIsCurrent(4)) << "a sign-in since";
    credentials.signOutBegan(6);
    EXPECT_FALSE(credentials.signOutIsCurrent(4)) << "a later sign-out";
    EXPECT_TRUE(credentials.signOutIsCurrent(6));
    credentials.quitting();
    EXPECT_FALSE(credentials.signOutIsCurrent(6)) << "the quit";
}

// A hung process holding the locks of both lists (the state folder's and the runtime folder's),
// and this run's own listing perhaps still due: the write waits for all of them together as long
// as one listing may take, then goes to the keyring all the same (after the one try to mark the
// entry, which has a lock bound of its own). Waited for in turn, each with the whole bound, the
// person's sign-in would reach the keyring two or three bounds late. After the keyring's answer
// the kept point is noted within one bound of its own, each list tried once past it.
TEST(SignInCredentialsTest, AWriteWaitsForEveryListingWithinOneBound) {
    using namespace std::chrono_literals;
    constexpr auto kBound = 1500ms;
    constexpr auto kMark = platform::SecretStoreLeftBehind::kLockBound;
    for (const bool ownListingDue : {false, true}) {
        SCOPED_TRACE(ownListingDue ? "this run's own listing due too" : "only the locks held");
        testsupport::ScratchDirectory scratch;
        const std::string statePath = scratch.sub("state/orvane/list");
        const std::string runtimePath = scratch.sub("runtime/orvane/list");
        SignInCredentials credentials;
        credentials.useList(std::make_shared<platform::SecretStoreLeftBehind>(statePath));
        credentials.useRuntimeList(std::make_shared<platform::SecretStoreLeftBehind>(runtimePath));
        credentials.setListingWait(kBound);
        credentials.setHoldWait(0ms);
        std::vector<int> held;
        for (const std::string& path : {statePath, runtimePath}) {
            ASSERT_TRUE(platform::SecretStoreLeftBehind(path).add({"ovemailaccount"}, nullptr));
            const int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::flock(fd, LOCK_EX), 0);
            held.push_back(fd);
        }
        if (ownListingDue) credentials.signOutBegan(1);
        credentials.signInBegan();
        std::optional<std::chrono::steady_clock::duration> asked;
        const auto began = std::chrono::steady_clock::now();
        credentials.write("ovtokenaccount", 2, [&](NotKept*) {
            asked = std::chrono::steady_clock::now() - began;
            return true;
        });
        const auto took = std::chrono::steady_clock::now() - began;
        for (const int fd : held) ::close(fd);
        ASSERT_TRUE(asked) << "the write never reached the keyring";
        EXPECT_GE(*asked, kBound + kMark - 50ms) << "the write did not wait for the listing";
        EXPECT_LT(*asked, kBound + kMark + 800ms) << "each list's wait took the whole bound";
        EXPECT_LT(took - *asked, kBound + 800ms)
            << "after the keyring's answer, each list's wait took the whole bound";
    }
}

// Another instance's synced change (a slow disk's: a sync of seconds) holds the list's lock as
// the keyring answers a write of a listed account, longer than the lock's own bound and within a
// listing's: the write's mark is let go of and its kept point noted once the lock is free, and
// the write is told as kept. Given up on at the lock's own bound, the person would be told that
// the sign-in is not kept, and the entry it marked would stay listed for the next start to
// remove.
TEST(SignInCredentialsTest, AWriteWaitsOutAnotherInstancesSlowChangeAfterTheKeyringAnswers) {
    using namespace std::chrono_literals;
    constexpr auto kSlowChange = platform::SecretStoreLeftBehind::kLockBound + 1000ms;
    testsupport::ScratchDirectory scratch;
    const std::string statePath = scratch.sub("state/orvane/list");
    SignInCredentials credentials;
    credentials.useList(std::make_shared<platform::SecretStoreLeftBehind>(statePath));
    credentials.setListingWait(kSlowChange + 3000ms);
    // Listed by an earlier sign-out: the write marks the entry before the keyring is asked.
    ASSERT_TRUE(platform::SecretStoreLeftBehind(statePath).add({"ovtokenaccount"}, nullptr));
    credentials.signInBegan();
    std::thread slowChange;
    const auto outcome = credentials.write("ovtokenaccount", 2, [&](NotKept*) {
        const int fd = ::open((statePath + ".lock").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return true;
        slowChange = std::thread([fd, kSlowChange] {
            std::this_thread::sleep_for(kSlowChange);
            ::close(fd);
        });
        return true;
    });
    if (slowChange.joinable()) slowChange.join();
    EXPECT_EQ(outcome.kept, Kept::Lasting);
    EXPECT_FALSE(outcome.tellNotKept);
    EXPECT_EQ(credentials.notKept(), NotKept::Kept);
    EXPECT_FALSE(platform::SecretStoreLeftBehind(statePath).contains("ovtokenaccount"))
        << "the entry the write marked stays listed: the next start would remove the sign-in";
    EXPECT_NE(credentials.keptPoint("ovtokenaccount").list, 0u) << "its kept point was not noted";
}

}  // namespace
}  // namespace sign_in_credentials_test
