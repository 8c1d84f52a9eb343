#pragma once
// A blocking call made on a thread of its own and waited for until a deadline that may move
// while the caller waits: past it the call is asked to stop (cancel) and given a grace; one
// still running after that is left to end alone, and the caller goes on with no answer. For
// calls into a library that may wait on something that never answers, whatever its own
// cancellation says: libsecret, asked to write or delete, performs the keyring's prompt (an
// unlock, an access request) and, cancelled, withdraws it and then waits for the keyring to say
// the prompt is done, which a keyring that keeps the prompt open never says. The thread that
// asked (the secret store's) is never parked for the rest of the run: every keyring call is
// bounded.
//
// The deadline is the caller's bound at first. Another party may move it while the call runs:
// later (the keyring showed a dialog, which a person answers), or to now (what the call carries
// is no longer wanted). A giveUp predicate, for a wish that can only be asked, is asked about
// every tenth of a second while the caller waits and moves the deadline to now when it says so.
// Once the call is cancelled its deadline no longer moves: the grace is counted from the cancel.
//
// The call must own what it uses (copies, or references it holds itself): it may outlive the
// caller and this object, and its answer is then dropped when it returns. The cancel and the
// predicate run on the caller's thread, inside run(), and may use the caller's frame.
//
// Copies share one deadline, so that a party that may outlive the wait (a D-Bus filter, which
// may still run once removed) can hold its own. Thread: any; run() once, on one thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace platform {

class BoundedCall {
public:
    using Clock = std::chrono::steady_clock;

    // How the wait ended.
    enum class End {
        InTime,        // the call answered before its deadline
        PastDeadline,  // the deadline passed (or was moved to now) first: the call was cancelled
        GivenUp,       // the giveUp predicate said so first: the call was cancelled
    };

    // The deadline is bound from now; a cancelled call is waited for grace more.
    BoundedCall(std::chrono::milliseconds bound, std::chrono::milliseconds grace);

    // Moves the deadline, later or earlier; a deadline already past cancels the call at once.
    // False, and without effect, once the call answered or was cancelled.
    bool moveDeadline(Clock::time_point deadline);
    // Moves the deadline out to now + bound (a dialog, which a person answers).
    bool allowFromNow(std::chrono::milliseconds bound);
    // Moves the deadline to now.
    bool endNow();

    // Makes call on a thread of its own and waits for it as above. Its answer, or nothing when it
    // was left to end alone.
    template <typename Result>
    std::optional<Result> run(std::function<Result()> call, const std::function<void()>& cancel,
                              const std::function<bool()>& giveUp = {});

    // InTime until the call is cancelled; then why it was.
    End end() const;
    bool cancelled() const { return end() != End::InTime; }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;  // an answer, or a moved deadline
        Clock::time_point deadline;
        bool answered = false;
        End end = End::InTime;
    };

    // Waits on the caller's thread until the call answered (true) or was cancelled and its grace
    // ran out (false).
    bool wait(const std::function<void()>& cancel, const std::function<bool()>& giveUp);

    std::shared_ptr<Shared> shared_;
    std::chrono::milliseconds grace_;
};

template <typename Result>
std::optional<Result> BoundedCall::run(std::function<Result()> call,
                                       const std::function<void()>& cancel,
                                       const std::function<bool()>& giveUp) {
    // The answer's slot is the worker's as much as the caller's: a call left alone fills it after
    // the caller went.
    auto answer = std::make_shared<std::optional<Result>>();
    std::thread worker([shared = shared_, answer, call = std::move(call)] {
        Result result = call();
        std::lock_guard<std::mutex> lock(shared->mutex);
        *answer = std::move(result);
        shared->answered = true;
        shared->changed.notify_all();
    });
    if (!wait(cancel, giveUp)) {
        // Left to end alone: it holds what it uses, and its answer goes with it.
        worker.detach();
        return std::nullopt;
    }
    worker.join();
    return std::move(*answer);
}

}  // namespace platform
