#pragma once
// A blocking call made on a thread of its own and waited for at most its bound: past it the call
// is asked to stop (cancel) and given a grace; one still running after that is left to finish
// alone, and the caller goes on with no answer. For calls into a library that may wait on
// something that never answers, whatever its own cancellation says: libsecret, asked to write
// or delete, performs the keyring's prompt (an unlock, an access request) and, cancelled,
// withdraws it and then waits for the keyring to say the prompt is done, which a keyring that
// keeps the prompt open never says. The thread that asked (the secret store's) is never parked
// for the rest of the run: every keyring call is bounded.
//
// The call must own what it uses (copies, or references it holds itself): it may outlive the
// caller, and its answer is then dropped when it returns.
//
// Thread: any.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace platform {

template <typename Result>
std::optional<Result> callWithin(std::chrono::milliseconds bound, std::chrono::milliseconds grace,
                                 std::function<Result()> call,
                                 const std::function<void()>& cancel) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result> result;
    };
    auto shared = std::make_shared<Shared>();
    std::thread worker([shared, call = std::move(call)] {
        Result result = call();
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->result = std::move(result);
        shared->done.notify_all();
    });
    const auto answered = [&shared] { return shared->result.has_value(); };
    std::unique_lock<std::mutex> lock(shared->mutex);
    bool finished = shared->done.wait_for(lock, bound, answered);
    if (!finished) {
        lock.unlock();
        if (cancel) cancel();
        lock.lock();
        finished = shared->done.wait_for(lock, grace, answered);
    }
    if (!finished) {
        lock.unlock();
        // Left to end alone: it holds what it uses, and its answer goes with it.
        worker.detach();
        return std::nullopt;
    }
    std::optional<Result> answer = std::move(shared->result);
    lock.unlock();
    worker.join();
    return answer;
}

}  // namespace platform
