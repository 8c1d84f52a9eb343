#pragma once
// Base of the kit operations whose work ends after main() has returned (a network exchange, a
// chain of other operations). It reports itself asynchronous and keeps its own executing and
// finished flags under a recursive lock, announcing every change of "isExecuting" and
// "isFinished" itself so that a queue learns when the work has really ended.
//
// A subclass overrides main(), begins its work and, when the work has ended (possibly later, on
// another thread), calls finishWithError(). A cancelled operation that has not started finishes
// inside start() without main() and without its asyncCompletion.
//
// Thread: any. The flags are written only under the lock; asyncCompletion runs without the lock,
// on the thread that calls finishWithError(). Observers run under the lock (it is recursive, so
// they may read the flags).

#include <functional>
#include <mutex>
#include <string>

#include "kits/host/HSTError.h"
#include "platform/runtime/Operation.h"

class HSTAsyncOperation : public platform::Operation {
public:
    using AsyncCompletion = std::function<void(const HSTErrorRef& error)>;

    HSTAsyncOperation();
    ~HSTAsyncOperation() override;

    bool isAsynchronous() const override { return true; }
    bool isExecuting() const override;
    bool isFinished() const override;
    void start() override;
    void main() override = 0;

    // Calls asyncCompletion (when set) with the error, nil meaning success, then marks the
    // operation finished.
    void finishWithError(const HSTErrorRef& error);
    // When cancelled: marks the operation finished and answers true.
    bool checkForCancellation();

    void setAsyncCompletion(AsyncCompletion completion);
    AsyncCompletion asyncCompletion() const;

    // "com.kitvendor.<class name>-lock", with the class of the object itself.
    std::string lockName() const;

protected:
    void markStarted();
    void markDone();
    void lock(const std::function<void()>& block);

private:
    void changeValueForKey(const char* key, const std::function<void()>& block);

    mutable std::recursive_mutex lock_;
    bool internalExecuting_ = false;  // guarded by lock_
    bool internalFinished_ = false;   // guarded by lock_
    mutable std::mutex completionMutex_;
    AsyncCompletion asyncCompletion_;
};
