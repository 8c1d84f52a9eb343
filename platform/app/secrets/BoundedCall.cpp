/*
 * Carries out the deadline moves and the caller's wait for BoundedCall. All state lives in Shared
 * under one mutex, which the worker thread and every copy share, and changed is signalled on an
 * answer or a moved deadline. Once wait records an end other than InTime, moveDeadline refuses
 * further moves and only the grace remains.
 */
#include "platform/app/secrets/BoundedCall.h"

#include <algorithm>

namespace platform {

namespace {
// How often a giveUp predicate is asked while the caller waits.
constexpr std::chrono::milliseconds kAskEvery{100};
}  // namespace

BoundedCall::BoundedCall(std::chrono::milliseconds bound, std::chrono::milliseconds grace)
    : shared_(std::make_shared<Shared>()), grace_(grace) {
    // The bound counts from construction, not from run().
    shared_->deadline = Clock::now() + bound;
}

bool BoundedCall::moveDeadline(Clock::time_point deadline) {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->answered || shared_->end != End::InTime) return false;
        shared_->deadline = deadline;
    }
    // Wakes a waiting caller so it recomputes against the new deadline, and cancels at once if
    // that deadline is already past.
    shared_->changed.notify_all();
    return true;
}

bool BoundedCall::allowFromNow(std::chrono::milliseconds bound) {
    return moveDeadline(Clock::now() + bound);
}

bool BoundedCall::endNow() {
    return moveDeadline(Clock::now());
}

BoundedCall::End BoundedCall::end() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->end;
}

bool BoundedCall::wait(const std::function<void()>& cancel, const std::function<bool()>& giveUp) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    while (!shared_->answered) {
        const Clock::time_point now = Clock::now();
        End end = End::InTime;
        if (now >= shared_->deadline) {
            end = End::PastDeadline;
        } else if (giveUp) {
            // Unlocked while giveUp runs, so the worker may answer meanwhile. That is why answered
            // is checked again afterwards.
            lock.unlock();
            const bool given = giveUp();
            lock.lock();
            if (given && !shared_->answered) end = End::GivenUp;
        }
        if (end != End::InTime) {
            // From here the deadline stands: the grace is the call's last chance.
            shared_->end = end;
            lock.unlock();
            // Runs without the lock, so a cancel that makes the worker answer at once cannot
            // deadlock.
            if (cancel) cancel();
            lock.lock();
            // True if the answer arrives within the grace after the cancel, false otherwise.
            return shared_->changed.wait_for(lock, grace_, [this] { return shared_->answered; });
        }
        if (shared_->answered) break;
        Clock::time_point until = shared_->deadline;
        // With a deadline 5 s away and a giveUp predicate, the caller wakes after 100 ms to ask
        // the predicate again.
        if (giveUp) until = std::min(until, now + kAskEvery);
        shared_->changed.wait_until(lock, until);
    }
    return true;
}

}  // namespace platform
