#pragma once
// A unit of work with a life cycle (ready, executing, finished), dependencies on other operations,
// cancellation and a completion block, run by an OperationQueue or started by hand.
//
// The state is observable: observers are told before and after "isExecuting", "isFinished",
// "isReady" and "isCancelled" change (willChange / didChange), on the thread that changes it.
// Synchronous operations override main(); asynchronous ones override start() and the state
// getters, and announce their own changes with willChangeValueForKey/didChangeValueForKey.
//
// The completion block runs once, after the operation has finished, on the global concurrent
// queue, whether the work succeeded, failed or was cancelled.
//
// Ownership: operations are shared objects; a queue holds its operations until they finish, an
// operation holds its dependencies. Thread: any.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Operation : public std::enable_shared_from_this<Operation> {
public:
    enum class Phase { WillChange, DidChange };
    using Observer = std::function<void(Operation&, std::string_view key, Phase phase)>;
    using ObserverToken = std::uint64_t;

    Operation();
    virtual ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // Runs the operation on the calling thread: a cancelled operation finishes without main().
    // A second start() is refused with a log line.
    virtual void start();
    virtual void main() {}
    virtual void cancel();

    virtual bool isExecuting() const;
    virtual bool isFinished() const;
    virtual bool isAsynchronous() const { return false; }
    bool isConcurrent() const { return isAsynchronous(); }
    bool isCancelled() const { return cancelled_.load(); }
    // Ready once every dependency has finished (or the operation is cancelled).
    virtual bool isReady() const;

    void addDependency(const std::shared_ptr<Operation>& operation);
    void removeDependency(const std::shared_ptr<Operation>& operation);
    std::vector<std::shared_ptr<Operation>> dependencies() const;

    void setCompletionBlock(std::function<void()> block);
    std::function<void()> completionBlock() const;

    void setName(std::string name);
    std::string name() const;

    // Blocks until the operation has finished; never call it from the operation's own work.
    void waitUntilFinished();
    bool waitUntilFinished(std::chrono::milliseconds timeout);

    ObserverToken addObserver(Observer observer);
    void removeObserver(ObserverToken token);

protected:
    void willChangeValueForKey(std::string_view key);
    void didChangeValueForKey(std::string_view key);

private:
    void notify(std::string_view key, Phase phase);
    void dependencyFinished();

    friend class OperationQueue;
    std::atomic<bool> inQueue_{false};

    mutable std::mutex stateMutex_;
    std::mutex waitMutex_;
    std::condition_variable finishedCv_;
    bool executing_ = false;  // guarded by stateMutex_ (synchronous operations only)
    bool finished_ = false;   // guarded by stateMutex_ (synchronous operations only)
    bool started_ = false;    // guarded by stateMutex_
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> completionScheduled_{false};
    std::atomic<bool> finishedSignal_{false};  // set once finished has been announced

    mutable std::mutex dataMutex_;
    std::vector<std::shared_ptr<Operation>> dependencies_;
    std::vector<std::weak_ptr<Operation>> dependents_;
    std::function<void()> completionBlock_;
    std::string name_;

    mutable std::mutex observerMutex_;
    std::vector<std::pair<ObserverToken, Observer>> observers_;
    ObserverToken nextToken_ = 1;
};

// An operation that runs one function.
class BlockOperation : public Operation {
public:
    explicit BlockOperation(std::function<void()> block) : block_(std::move(block)) {}
    static std::shared_ptr<BlockOperation> create(std::function<void()> block) {
        return std::make_shared<BlockOperation>(std::move(block));
    }
    void main() override {
        if (block_) block_();
    }

private:
    std::function<void()> block_;
};

}  // namespace platform
