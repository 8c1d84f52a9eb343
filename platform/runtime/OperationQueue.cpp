#include "platform/runtime/OperationQueue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/runtime/ConsoleLog.h"
#include "platform/runtime/DispatchQueue.h"

namespace platform {
namespace {
thread_local OperationQueue* tlsCurrentQueue = nullptr;

// The queue state whose operation this worker thread is running, and the next operation of that
// queue it picked when the previous one finished here: the worker runs it next itself instead of
// handing it to another worker, which would cost a thread wake-up per step of a serial chain.
thread_local const void* tlsRunningState = nullptr;
thread_local std::function<void()> tlsContinuation;
thread_local bool tlsDrainingContinuations = false;
}  // namespace

// Never held while calling into an operation: operations announce their state changes under their
// own locks and the queue's observer then takes this mutex, so the reverse order must not occur.
struct OperationQueue::State : std::enable_shared_from_this<OperationQueue::State> {
    mutable std::mutex mutex;
    std::condition_variable idle;
    std::string name;
    OperationQueue* owner = nullptr;
    int maxConcurrent = kDefaultMaxConcurrentOperationCount;
    bool suspended = false;
    QualityOfService quality = QualityOfService::Default;
    std::deque<std::shared_ptr<Operation>> pending;
    std::vector<std::shared_ptr<Operation>> running;
    std::map<const Operation*, Operation::ObserverToken> tokens;

    bool atCapacity() const {
        return maxConcurrent >= 0 && static_cast<int>(running.size()) >= maxConcurrent;
    }

    void add(const std::shared_ptr<Operation>& op) {
        if (!op) return;
        if (op->inQueue_.exchange(true) || op->isFinished() || op->isExecuting()) {
            consoleLog("[operation] \"" + op->name() +
                       "\" is already queued, running or finished; not added to \"" + name + "\"");
            return;
        }
        auto self = shared_from_this();
        // The observer holds the bookkeeping until the operation has finished, so operations
        // added to a queue still run when the queue object goes away first.
        const auto token =
            op->addObserver([self](Operation& o, std::string_view key, Operation::Phase phase) {
                if (phase != Operation::Phase::DidChange) return;
                if (key == "isFinished") {
                    if (o.isFinished()) self->finished(o);
                } else if (key == "isReady" || key == "isCancelled") {
                    self->pump();
                }
            });
        {
            std::lock_guard<std::mutex> lock(mutex);
            tokens[op.get()] = token;
            pending.push_back(op);
        }
        pump();
    }

    void pump() {
        for (;;) {
            // The front of a long queue is nearly always ready: look there first, so that a
            // pump does not copy thousands of waiting operations to start one.
            constexpr size_t kFront = 8;
            std::vector<std::shared_ptr<Operation>> front;
            size_t total = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (suspended || atCapacity() || pending.empty()) return;
                total = pending.size();
                front.assign(pending.begin(),
                             pending.begin() + static_cast<std::ptrdiff_t>(std::min(kFront, total)));
            }
            std::shared_ptr<Operation> pick;
            for (auto& op : front) {
                if (op->isReady()) {
                    pick = op;
                    break;
                }
            }
            if (!pick && total > kFront) {
                std::deque<std::shared_ptr<Operation>> snapshot;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    snapshot = pending;
                }
                for (auto& op : snapshot) {
                    if (op->isReady()) {
                        pick = op;
                        break;
                    }
                }
            }
            if (!pick) return;
            QualityOfService pickQuality = QualityOfService::Default;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (suspended || atCapacity()) return;
                auto it = std::find(pending.begin(), pending.end(), pick);
                if (it == pending.end()) continue;  // another thread took it
                pending.erase(it);
                running.push_back(pick);
                pickQuality = quality;
            }
            auto self = shared_from_this();
            if (tlsRunningState == this && !tlsContinuation) {
                tlsContinuation = [self, pick] { self->run(pick); };
                continue;
            }
            DispatchQueue::global(pickQuality)->async([self, pick] { self->run(pick); });
        }
    }

    // Runs op, then whatever operation was left to this thread as it finished (see
    // tlsContinuation), in a loop rather than nested, so a long chain does not grow the stack.
    void run(const std::shared_ptr<Operation>& op) {
        runOne(op);
        if (tlsDrainingContinuations) return;  // the loop below, further up this stack, runs it
        tlsDrainingContinuations = true;
        while (tlsContinuation) {
            std::function<void()> next = std::move(tlsContinuation);
            tlsContinuation = nullptr;
            next();
        }
        tlsDrainingContinuations = false;
    }

    void runOne(const std::shared_ptr<Operation>& op) {
        OperationQueue* previous = tlsCurrentQueue;
        const void* previousState = tlsRunningState;
        {
            std::lock_guard<std::mutex> lock(mutex);
            tlsCurrentQueue = owner;
        }
        tlsRunningState = this;
        op->start();
        tlsRunningState = previousState;
        tlsCurrentQueue = previous;
    }

    void finished(Operation& op) {
        std::shared_ptr<Operation> keep;
        Operation::ObserverToken token = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto match = [&op](const std::shared_ptr<Operation>& p) { return p.get() == &op; };
            if (auto it = std::find_if(running.begin(), running.end(), match);
                it != running.end()) {
                keep = *it;
                running.erase(it);
            } else if (auto pit = std::find_if(pending.begin(), pending.end(), match);
                       pit != pending.end()) {
                keep = *pit;
                pending.erase(pit);
            } else {
                return;  // announced twice
            }
            if (auto t = tokens.find(&op); t != tokens.end()) {
                token = t->second;
                tokens.erase(t);
            }
            // Waiters wait for an empty queue only: waking them at every step of a long chain
            // would cost a wake-up per operation.
            if (pending.empty() && running.empty()) idle.notify_all();
        }
        keep->removeObserver(token);
        pump();
    }
};

OperationQueue::OperationQueue(std::string name) : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    state_->owner = this;
}

OperationQueue::~OperationQueue() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->owner = nullptr;
}

const std::string& OperationQueue::name() const {
    return state_->name;
}

void OperationQueue::setMaxConcurrentOperationCount(int count) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->maxConcurrent = count < 0 ? kDefaultMaxConcurrentOperationCount : count;
    }
    state_->pump();
}

int OperationQueue::maxConcurrentOperationCount() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->maxConcurrent;
}

void OperationQueue::setSuspended(bool suspended) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->suspended = suspended;
    }
    state_->pump();
}

bool OperationQueue::isSuspended() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->suspended;
}

void OperationQueue::setQualityOfService(QualityOfService quality) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->quality = quality;
}

QualityOfService OperationQueue::qualityOfService() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->quality;
}

void OperationQueue::addOperation(const std::shared_ptr<Operation>& operation) {
    state_->add(operation);
}

std::shared_ptr<Operation> OperationQueue::addOperation(std::function<void()> block) {
    auto op = BlockOperation::create(std::move(block));
    state_->add(op);
    return op;
}

void OperationQueue::addOperations(const std::vector<std::shared_ptr<Operation>>& operations,
                                   bool waitUntilFinished) {
    for (const auto& op : operations) state_->add(op);
    if (!waitUntilFinished) return;
    for (const auto& op : operations) {
        if (op) op->waitUntilFinished();
    }
}

void OperationQueue::cancelAllOperations() {
    for (auto& op : operations()) op->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->idle.wait(lock, [this] { return state_->pending.empty() && state_->running.empty(); });
}

bool OperationQueue::waitUntilAllOperationsAreFinished(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->idle.wait_for(
        lock, timeout, [this] { return state_->pending.empty() && state_->running.empty(); });
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<std::shared_ptr<Operation>> all(state_->running.begin(), state_->running.end());
    all.insert(all.end(), state_->pending.begin(), state_->pending.end());
    return all;
}

size_t OperationQueue::operationCount() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->running.size() + state_->pending.size();
}

OperationQueue* OperationQueue::current() {
    return tlsCurrentQueue;
}

}  // namespace platform
