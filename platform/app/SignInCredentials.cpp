#include "platform/app/SignInCredentials.h"

namespace platform {

SignInCredentials::State SignInCredentials::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

SignInCredentials::NotKept SignInCredentials::startNotKept() const {
    switch (sight_) {
        case Sight::Keyring:
            return NotKept::Kept;
        case Sight::Locked:
            return NotKept::Locked;
        case Sight::NotAnswered:
            return NotKept::NotAnswered;
        case Sight::Failed:
            return NotKept::Failed;
        case Sight::NoService:
            break;
    }
    return NotKept::NoService;
}

SignInCredentials::NotKept SignInCredentials::notKept() const {
    if (!seesKeyring()) return startNotKept();
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == State::SignedInForThisRun ? NotKept::Refused : NotKept::Kept;
}

void SignInCredentials::signInBegan() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::Ended) return;
    refused_ = false;
    // What the keyring refused stays this run's only until a write of the new sign-in is kept.
    if (state_ == State::SignedInForThisRun) return;
    state_ = seesKeyring() ? State::SignedInKept : State::SignedInForThisRun;
}

bool SignInCredentials::writeGoesToKeyring() const {
    if (!seesKeyring()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return !refused_;
}

SignInCredentials::Kept SignInCredentials::writeAnswered(std::uint64_t number, bool kept) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Begun before the latest sign-out: the signed-out session's, whatever the keyring said.
    const bool late = signOutSeen_ && number <= lastSignOut_;
    if (!kept) {
        if (late) return Kept::ThisRunOnly;
        if (seesKeyring()) refused_ = true;
        if (state_ != State::Ended) state_ = State::SignedInForThisRun;
        return Kept::ThisRunOnly;
    }
    if (late) return Kept::LastingBeforeSignOut;
    // A write with no sign-in begun (a renewed token, a changed password) is the session's own;
    // one kept after a refusal is a sign-in tried again.
    if (state_ != State::Ended) state_ = State::SignedInKept;
    return Kept::Lasting;
}

void SignInCredentials::keyringUnlocked() {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_ = false;
}

void SignInCredentials::signOutBegan(std::uint64_t mark) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::Ended) return;
    lastSignOut_ = mark;
    signOutSeen_ = true;
    state_ = State::SigningOut;
}

bool SignInCredentials::removalTakesOffList(Left left) const {
    return seesKeyring() && left == Left::Nothing;
}

void SignInCredentials::signOutEnded(std::uint64_t mark, bool leftSomething) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A sign-in, a later sign-out or the quit since: this answer is late and changes nothing.
    if (state_ != State::SigningOut || mark != lastSignOut_) return;
    state_ = leftSomething ? State::SignedOutListed : State::SignedOutRemoved;
}

bool SignInCredentials::signOutIsCurrent(std::uint64_t mark) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return signOutSeen_ && mark == lastSignOut_ &&
           (state_ == State::SigningOut || state_ == State::SignedOutListed ||
            state_ == State::SignedOutRemoved);
}

void SignInCredentials::quitting() {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = State::Ended;
}

}  // namespace platform
