// The owner of the sign-in's credentials state, fed the sequences of what a run meets: the start's
// store, sign-ins, a refused write, a lock and an unlock at a sign-out's prompt, sign-outs, late
// answers, a quit, and a second instance that could not see the keyring. Each row is a sequence
// of events and what the owner answers and ends in.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/app/SignInCredentials.h"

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
struct Event {
    enum Kind {
        SignIn,
        Write,       // asked: does it go to the keyring? (checked against goesToKeyring)
        Answered,    // the keyring's answer to write `number`: kept, or refused
        Unlocked,    // the keyring unlocked at a sign-out's prompt
        SignOut,     // a sign-out begins at mark `number`
        Removal,     // what its removal found of one account (checked against takesOffList)
        SignOutEnd,  // the sign-out begun at `number` ends
        Quit,
    } kind;
    std::uint64_t number = 0;
    bool flag = false;  // Answered: kept; SignOutEnd: left something
    Left left = Left::Nothing;
    // What the owner answers.
    bool goesToKeyring = true;
    Kept kept = Kept::Lasting;
    bool takesOffList = true;
};

Event signIn() {
    return {Event::SignIn};
}
Event write(bool goes) {
    Event e{Event::Write};
    e.goesToKeyring = goes;
    return e;
}
Event answered(std::uint64_t number, bool kept, Kept outcome) {
    Event e{Event::Answered, number, kept};
    e.kept = outcome;
    return e;
}
Event unlocked() {
    return {Event::Unlocked};
}
Event signOut(std::uint64_t mark) {
    return {Event::SignOut, mark};
}
Event removal(Left left, bool takesOff) {
    Event e{Event::Removal};
    e.left = left;
    e.takesOffList = takesOff;
    return e;
}
Event signOutEnd(std::uint64_t mark, bool leftSomething) {
    return {Event::SignOutEnd, mark, leftSomething};
}
Event quit() {
    return {Event::Quit};
}

struct Sequence {
    const char* name;
    Sight start;
    std::vector<Event> events;
    State state;
    NotKept notKept;
};

const Sequence kSequences[] = {
    {"signed in and kept",
     Sight::Keyring,
     {signIn(), write(true), answered(1, true, Kept::Lasting)},
     State::SignedInKept,
     NotKept::Kept},
    {"a refused write keeps the sign-in for this run and its later writes in memory",
     Sight::Keyring,
     {signIn(), write(true), answered(1, false, Kept::ThisRunOnly), write(false),
      answered(2, false, Kept::ThisRunOnly)},
     State::SignedInForThisRun,
     NotKept::Refused},
    {"a later sign-in tries the keyring again after a refusal",
     Sight::Keyring,
     {signIn(), answered(1, false, Kept::ThisRunOnly), write(false), signIn(), write(true),
      answered(2, true, Kept::Lasting)},
     State::SignedInKept,
     NotKept::Kept},
    {"the keyring unlocked at a sign-out's prompt is tried again",
     Sight::Keyring,
     {signIn(), answered(1, false, Kept::ThisRunOnly), write(false), signOut(2), unlocked(),
      write(true)},
     State::SigningOut,
     NotKept::Kept},
    {"a sign-out that removed everything",
     Sight::Keyring,
     {signIn(), answered(1, true, Kept::Lasting), signOut(3), removal(Left::Nothing, true),
      signOutEnd(3, false)},
     State::SignedOutRemoved,
     NotKept::Kept},
    {"a locked keyring at a sign-out leaves its accounts listed",
     Sight::Keyring,
     {signIn(), answered(1, true, Kept::Lasting), signOut(3), removal(Left::Something, false),
      removal(Left::Unknown, false), signOutEnd(3, true)},
     State::SignedOutListed,
     NotKept::Kept},
    {"a save in flight as a sign-out begins keeps its listing",
     Sight::Keyring,
     {signIn(), signOut(3), answered(2, true, Kept::LastingBeforeSignOut),
      answered(1, false, Kept::ThisRunOnly)},
     State::SigningOut,
     NotKept::Kept},
    {"a sign-in during the sign-out: its writes unlist, the late end changes nothing",
     Sight::Keyring,
     {signIn(), signOut(3), signIn(), answered(4, true, Kept::Lasting), signOutEnd(3, true)},
     State::SignedInKept,
     NotKept::Kept},
    {"an earlier sign-out's late end after a later sign-out",
     Sight::Keyring,
     {signOut(3), signOut(5), signOutEnd(3, false)},
     State::SigningOut,
     NotKept::Kept},
    {"keyring locked at the start: nothing goes to it, nothing leaves the list",
     Sight::Locked,
     {signIn(), write(false), answered(1, false, Kept::ThisRunOnly), signOut(3),
      removal(Left::Nothing, false), signOutEnd(3, true)},
     State::SignedOutListed,
     NotKept::Locked},
    {"no answer at the start",
     Sight::NotAnswered,
     {signIn(), write(false), signOut(2), removal(Left::Nothing, false)},
     State::SigningOut,
     NotKept::NotAnswered},
    {"reading the keyring's items failed at the start",
     Sight::Failed,
     {signIn(), write(false), signOut(2), removal(Left::Nothing, false), signOutEnd(2, true)},
     State::SignedOutListed,
     NotKept::Failed},
    {"no Secret Service (or no default collection)",
     Sight::NoService,
     {signIn(), write(false), signOut(2), removal(Left::Nothing, false), signOutEnd(2, true)},
     State::SignedOutListed,
     NotKept::NoService},
    {"a second instance on the memory fallback never unlists another's entries",
     Sight::Locked,
     {removal(Left::Nothing, false), unlocked(), write(false), signOut(1),
      removal(Left::Nothing, false)},
     State::SigningOut,
     NotKept::Locked},
    {"a quit: late answers and sign-ins change nothing",
     Sight::Keyring,
     {signIn(), signOut(2), quit(), signOutEnd(2, false), signIn(),
      answered(3, true, Kept::Lasting)},
     State::Ended,
     NotKept::Kept},
};

TEST(SignInCredentialsTest, EachSequenceEndsInItsNamedState) {
    for (const Sequence& sequence : kSequences) {
        SCOPED_TRACE(sequence.name);
        SignInCredentials credentials(sequence.start);
        EXPECT_EQ(credentials.state(), State::SignedOut);
        int step = 0;
        for (const Event& event : sequence.events) {
            SCOPED_TRACE("event " + std::to_string(step++));
            switch (event.kind) {
                case Event::SignIn:
                    credentials.signInBegan();
                    break;
                case Event::Write:
                    EXPECT_EQ(credentials.writeGoesToKeyring(), event.goesToKeyring);
                    break;
                case Event::Answered:
                    EXPECT_EQ(credentials.writeAnswered(event.number, event.flag), event.kept);
                    break;
                case Event::Unlocked:
                    credentials.keyringUnlocked();
                    break;
                case Event::SignOut:
                    credentials.signOutBegan(event.number);
                    EXPECT_TRUE(credentials.signOutIsCurrent(event.number));
                    break;
                case Event::Removal:
                    EXPECT_EQ(credentials.removalTakesOffList(event.left), event.takesOffList);
                    break;
                case Event::SignOutEnd:
                    credentials.signOutEnded(event.number, event.flag);
                    break;
                case Event::Quit:
                    credentials.quitting();
                    break;
            }
        }
        EXPECT_EQ(credentials.state(), sequence.state);
        EXPECT_EQ(credentials.notKept(), sequence.notKept);
        EXPECT_EQ(credentials.keepsAcrossStarts(), sequence.notKept == NotKept::Kept);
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

}  // namespace
}  // namespace sign_in_credentials_test
