/*
 * Drives the operation life cycle. start() marks the operation started once, then either finishes
 * a cancelled operation at once or runs main() between executing and finished announcements. Every
 * state change goes through willChange and didChange, which call observers from a copied list. The
 * didChange of isFinished wakes waiters, schedules the completion block once and makes each
 * dependent announce isReady again, which is how a queue learns that a dependency has finished.
 */
#include "platform/runtime/Operation.h"

#include <algorithm>
#include <exception>

#include "platform/runtime/ConsoleLog.h"
#include "platform/runtime/DispatchQueue.h"

namespace platform {

Operation::Operation() = default;
Operation::~Operation() = default;

void Operation::start() {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // The flag is tested and set under one lock, so of two concurrent start() calls only one
        // gets past here.
        if (started_) {
            consoleLog("[operation] \"" + name() + "\" was started twice; ignored");
            return;
        }
        started_ = true;
    }
    // A cancelled operation never announces isExecuting; announcing isFinished is still enough to
    // wake waiters and schedule its completion block.
    if (isCancelled()) {
        willChangeValueForKey("isFinished");
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            finished_ = true;
        }
        didChangeValueForKey("isFinished");
        return;
    }
    willChangeValueForKey("isExecuting");
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        executing_ = true;
    }
    didChangeValueForKey("isExecuting");
    // Exceptions from main() are logged and swallowed, so the operation still reaches finished and
    // its waiters and dependents are released.
    try {
        main();
    } catch (const std::exception& e) {
        consoleLog("[operation] \"" + name() + "\" threw: " + e.what());
    } catch (...) {
        consoleLog("[operation] \"" + name() + "\" threw an unknown exception");
    }
    // Both will-announcements come before the flags change and both did-announcements after, so a
    // DidChange observer sees executing false and finished true together.
    willChangeValueForKey("isExecuting");
    willChangeValueForKey("isFinished");
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        executing_ = false;
        finished_ = true;
    }
    didChangeValueForKey("isExecuting");
    didChangeValueForKey("isFinished");
}

void Operation::cancel() {
    // A repeat cancel returns here without announcing again; isReady is announced too because a
    // cancelled operation counts as ready.
    if (cancelled_.load()) return;
    willChangeValueForKey("isCancelled");
    willChangeValueForKey("isReady");
    cancelled_.store(true);
    didChangeValueForKey("isCancelled");
    didChangeValueForKey("isReady");
}

bool Operation::isExecuting() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return executing_;
}

bool Operation::isFinished() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return finished_;
}

bool Operation::isReady() const {
    if (isCancelled()) return true;
    for (const auto& dependency : dependencies()) {
        if (!dependency->isFinished()) return false;
    }
    return true;
}

void Operation::addDependency(const std::shared_ptr<Operation>& operation) {
    // Null and self are ignored, and a dependency already listed is not listed twice.
    if (!operation || operation.get() == this) return;
    willChangeValueForKey("isReady");
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        if (std::find(dependencies_.begin(), dependencies_.end(), operation) ==
            dependencies_.end()) {
            dependencies_.push_back(operation);
        }
    }
    {
        std::lock_guard<std::mutex> lock(operation->dataMutex_);
        // If this operation is not owned by a shared_ptr, the weak pointer is empty and no finish
        // notice will reach it.
        operation->dependents_.push_back(weak_from_this());
    }
    didChangeValueForKey("isReady");
}

void Operation::removeDependency(const std::shared_ptr<Operation>& operation) {
    if (!operation) return;
    willChangeValueForKey("isReady");
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        dependencies_.erase(std::remove(dependencies_.begin(), dependencies_.end(), operation),
                            dependencies_.end());
    }
    didChangeValueForKey("isReady");
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const {
    std::lock_guard<std::mutex> lock(dataMutex_);
    return dependencies_;
}

void Operation::setCompletionBlock(std::function<void()> block) {
    std::lock_guard<std::mutex> lock(dataMutex_);
    completionBlock_ = std::move(block);
}

std::function<void()> Operation::completionBlock() const {
    std::lock_guard<std::mutex> lock(dataMutex_);
    return completionBlock_;
}

void Operation::setName(std::string name) {
    std::lock_guard<std::mutex> lock(dataMutex_);
    name_ = std::move(name);
}

std::string Operation::name() const {
    std::lock_guard<std::mutex> lock(dataMutex_);
    return name_;
}

void Operation::waitUntilFinished() {
    std::unique_lock<std::mutex> lock(waitMutex_);
    // Waits on finishedSignal_, which didChangeValueForKey sets, and not on isFinished().
    finishedCv_.wait(lock, [this] { return finishedSignal_.load(); });
}

bool Operation::waitUntilFinished(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(waitMutex_);
    // Returns false if the timeout passes before the finish is announced.
    return finishedCv_.wait_for(lock, timeout, [this] { return finishedSignal_.load(); });
}

Operation::ObserverToken Operation::addObserver(Observer observer) {
    std::lock_guard<std::mutex> lock(observerMutex_);
    const ObserverToken token = nextToken_++;
    observers_.emplace_back(token, std::move(observer));
    return token;
}

void Operation::removeObserver(ObserverToken token) {
    std::lock_guard<std::mutex> lock(observerMutex_);
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                    [token](const auto& o) { return o.first == token; }),
                     observers_.end());
}

void Operation::willChangeValueForKey(std::string_view key) {
    notify(key, Phase::WillChange);
}

void Operation::didChangeValueForKey(std::string_view key) {
    notify(key, Phase::DidChange);
    // Only a DidChange of isFinished whose getter now answers true goes on; asynchronous
    // subclasses supply that getter.
    if (key != "isFinished" || !isFinished()) return;
    // Waiters check only this flag under waitMutex_: asking isFinished() there would take a
    // subclass's state lock in the opposite order to a finisher that holds it while announcing.
    finishedSignal_.store(true);
    {
        std::lock_guard<std::mutex> lock(waitMutex_);
        finishedCv_.notify_all();
    }
    // The exchange lets the completion block and the dependent notices happen once, even if
    // finished is announced twice.
    if (!completionScheduled_.exchange(true)) {
        if (auto block = completionBlock()) DispatchQueue::global()->async(std::move(block));
        std::vector<std::weak_ptr<Operation>> dependents;
        {
            std::lock_guard<std::mutex> lock(dataMutex_);
            // Dependents are copied and then called outside dataMutex_, because their observers,
            // such as a queue pumping, take other locks.
            dependents = dependents_;
        }
        for (auto& weak : dependents) {
            if (auto dependent = weak.lock()) dependent->dependencyFinished();
        }
    }
}

void Operation::dependencyFinished() {
    // No state changes here; the announcement makes observers re-evaluate isReady.
    willChangeValueForKey("isReady");
    didChangeValueForKey("isReady");
}

void Operation::notify(std::string_view key, Phase phase) {
    std::vector<std::pair<ObserverToken, Observer>> observers;
    {
        std::lock_guard<std::mutex> lock(observerMutex_);
        // Observers are called from a copy, so one may add or remove observers without deadlock;
        // one removed now is still called this round.
        observers = observers_;
    }
    for (auto& entry : observers) entry.second(*this, key, phase);
}

}  // namespace platform
