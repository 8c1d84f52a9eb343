/*
 * Runs the set sub-operations on its own operation queue and finishes itself at most once. main
 * wraps each sub-operation's two completion blocks and then hands them to the queue. The async
 * wrapper counts a success or records an error, and the completion-block wrapper checks whether
 * successes plus errors now cover the whole list. completedOperations_, errors_ and done_ are
 * touched only on the counting queue, while operations_ and handedToQueue_ sit under mutex_.
 * cancel passes cancellation to the sub-operations and reruns the same check.
 */
#include "kits/host/HSTCompoundOperation.h"

HSTCompoundOperation::HSTCompoundOperation()
    : queue_(std::make_shared<platform::OperationQueue>()),
      countingQueue_(platform::DispatchQueue::serial(kCountingQueueLabel)) {}

HSTCompoundOperation::~HSTCompoundOperation() = default;

void HSTCompoundOperation::setOperations(
    std::vector<std::shared_ptr<HSTAsyncOperation>> operations) {
    std::lock_guard<std::mutex> lock(mutex_);
    operations_ = std::move(operations);
}

std::vector<std::shared_ptr<HSTAsyncOperation>> HSTCompoundOperation::operations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return operations_;
}

std::uint64_t HSTCompoundOperation::completedOperations() const {
    std::uint64_t count = 0;
    countingQueue_->sync([&] { count = completedOperations_; });
    return count;
}

std::vector<HSTErrorRef> HSTCompoundOperation::errors() const {
    std::vector<HSTErrorRef> result;
    countingQueue_->sync([&] { result = errors_; });
    return result;
}

std::weak_ptr<HSTCompoundOperation> HSTCompoundOperation::weakSelf() {
    return std::static_pointer_cast<HSTCompoundOperation>(shared_from_this());
}

HSTErrorRef HSTCompoundOperation::cancellationError() const {
    const std::string operationName = name();
    return HSTError::make(kErrorDomain, kCancelledCode,
                          (operationName.empty() ? "(null)" : operationName) + " cancelled");
}

void HSTCompoundOperation::main() {
    const auto subOperations = operations();
    if (subOperations.empty()) {
        // Nothing would ever count towards the finish: finish now rather than hang the queue.
        countingQueue_->sync([this] { finishOnce(nullptr); });
        return;
    }
    // Every sub-operation is wrapped before any is queued, so no completion can run unwrapped and
    // go uncounted.
    for (const auto& op : subOperations) {
        injectCompoundAsyncCompletionInOperation(op);
        injectCompoundSyncCompletionInOperation(op);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before queueing, so a cancel arriving from here on takes a branch that does not
        // queue the list again.
        handedToQueue_ = true;
    }
    for (const auto& op : subOperations) queue_->addOperation(op);
}

void HSTCompoundOperation::injectCompoundAsyncCompletionInOperation(
    const std::shared_ptr<HSTAsyncOperation>& op) {
    AsyncCompletion earlier = op->asyncCompletion();
    std::weak_ptr<HSTCompoundOperation> weak = weakSelf();
    auto counting = countingQueue_;
    op->setAsyncCompletion([weak, earlier, counting](const HSTErrorRef& error) {
        // The earlier block runs inside sync on the counting queue; the count is updated
        // afterwards in its own sync call. If the compound operation is already gone, the weak
        // reference makes the count a no-op.
        if (earlier) counting->sync([&] { earlier(error); });
        if (auto self = weak.lock()) self->updateCompletionCountsWithError(error);
    });
}

void HSTCompoundOperation::injectCompoundSyncCompletionInOperation(
    const std::shared_ptr<HSTAsyncOperation>& op) {
    std::function<void()> earlier = op->completionBlock();
    std::weak_ptr<HSTCompoundOperation> weak = weakSelf();
    auto counting = countingQueue_;
    op->setCompletionBlock([weak, earlier, counting] {
        // The check runs inside sync on the counting queue because attemptCompoundCompletion reads
        // counting-queue state without a lock of its own.
        if (earlier) counting->sync([&] { earlier(); });
        counting->sync([&] {
            if (auto self = weak.lock()) self->attemptCompoundCompletion();
        });
    });
}

void HSTCompoundOperation::updateCompletionCountsWithError(const HSTErrorRef& error) {
    countingQueue_->sync([&] {
        if (error) {
            errors_.push_back(error);
        } else {
            ++completedOperations_;
        }
    });
}

void HSTCompoundOperation::attemptCompoundCompletion() {
    if (done_) return;
    if (isCancelled()) {
        finishOnce(cancellationError());
        setAsyncCompletion(nullptr);
        return;
    }
    // Example: with three sub-operations, two successes and no error give 2 + 0 != 3, so the check
    // waits. When the third reports an error, 2 + 1 == 3 and the operation finishes with a
    // gathered error holding that one error.
    if (completedOperations_ + errors_.size() != operations().size()) return;
    if (errors_.empty()) {
        finishOnce(nullptr);
        return;
    }
    // The gathered error has no description. The failures travel in underlyingErrors, in the order
    // their async completions ran.
    auto gathered = std::make_shared<HSTError>();
    gathered->domain = kErrorDomain;
    gathered->code = kUnderlyingErrorsCode;
    gathered->underlyingErrors = errors_;
    finishOnce(gathered);
}

void HSTCompoundOperation::finishOnce(const HSTErrorRef& error) {
    if (done_) return;
    done_ = true;
    finishWithError(error);
}

void HSTCompoundOperation::cancel() {
    bool handedOver = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handedOver = handedToQueue_;
    }
    // Some sub-operations are still in the queue, so they are cancelled there and the check runs
    // at once.
    if (queue_->operationCount() > 0) {
        queue_->cancelAllOperations();
        countingQueue_->sync([this] { attemptCompoundCompletion(); });
        HSTAsyncOperation::cancel();
        return;
    }
    if (handedOver) {
        // Every sub-operation has already left the queue; they are never handed over twice.
        HSTAsyncOperation::cancel();
        countingQueue_->sync([this] { attemptCompoundCompletion(); });
        return;
    }
    // Cancelled before main queued anything: each sub-operation is cancelled and then queued.
    // handedToQueue_ is set first, so a second cancel takes the branch above.
    const auto subOperations = operations();
    for (const auto& op : subOperations) op->cancel();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handedToQueue_ = true;
    }
    for (const auto& op : subOperations) queue_->addOperation(op);
    HSTAsyncOperation::cancel();
}
