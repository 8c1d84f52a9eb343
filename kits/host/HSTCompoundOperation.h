#pragma once
// An asynchronous operation that runs a list of other asynchronous operations on a queue of its
// own and finishes when every one of them has finished, with nil when all succeeded or one error
// that gathers the errors of those that failed (in the order their completions ran).
//
// Each sub-operation's asyncCompletion and completionBlock are wrapped when the compound
// operation starts: the wrappers run the sub-operation's own blocks first, then count it (on its
// asyncCompletion) and then check whether the compound operation can finish (on its completion
// block). Counting and checking are serialised on the counting queue. An empty list finishes at
// once with nil. The compound operation finishes once: a later check, a second cancel or a
// late sub-operation changes nothing.
//
// Ownership: the compound operation holds its sub-operations and its queue; the wrappers hold it
// weakly. Thread: any, except that cancel() must not be called from a sub-operation's blocks
// (they run on the counting queue).

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "kits/host/HSTAsyncOperation.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/OperationQueue.h"

class HSTCompoundOperation : public HSTAsyncOperation {
public:
    static constexpr const char* kErrorDomain = "com.kitvendor.HSTCompoundOperation.error";
    // The 32-bit patterns of -2 and -3, widened without sign extension.
    static constexpr std::int64_t kCancelledCode = 4294967294;
    static constexpr std::int64_t kUnderlyingErrorsCode = 4294967293;
    // The user-info key the gathered errors are known by (they travel in underlyingErrors).
    static constexpr const char* kUnderlyingErrorsKey =
        "com.kitvendor.HSTCompoundOperation.error.user-info-key.underlying-errors";
    static constexpr const char* kCountingQueueLabel =
        "com.kitvendor.HSTCompoundOperation.dispatch-queue.counting-queue";

    HSTCompoundOperation();
    ~HSTCompoundOperation() override;

    // Set before the operation starts.
    void setOperations(std::vector<std::shared_ptr<HSTAsyncOperation>> operations);
    std::vector<std::shared_ptr<HSTAsyncOperation>> operations() const;
    const std::shared_ptr<platform::OperationQueue>& compoundQueue() const { return queue_; }
    const std::shared_ptr<platform::DispatchQueue>& countingQueue() const { return countingQueue_; }
    // Read on the counting queue.
    std::uint64_t completedOperations() const;
    std::vector<HSTErrorRef> errors() const;

    void main() override;
    void cancel() override;

    // "<name> cancelled" ("(null)" for an operation without a name).
    HSTErrorRef cancellationError() const;

private:
    void injectCompoundAsyncCompletionInOperation(const std::shared_ptr<HSTAsyncOperation>& op);
    void injectCompoundSyncCompletionInOperation(const std::shared_ptr<HSTAsyncOperation>& op);
    void updateCompletionCountsWithError(const HSTErrorRef& error);
    // Runs on the counting queue.
    void attemptCompoundCompletion();
    void finishOnce(const HSTErrorRef& error);
    std::weak_ptr<HSTCompoundOperation> weakSelf();

    std::shared_ptr<platform::OperationQueue> queue_;
    std::shared_ptr<platform::DispatchQueue> countingQueue_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<HSTAsyncOperation>> operations_;  // guarded by mutex_
    bool handedToQueue_ = false;                                  // guarded by mutex_
    // On the counting queue only.
    std::uint64_t completedOperations_ = 0;
    std::vector<HSTErrorRef> errors_;
    bool done_ = false;
};
