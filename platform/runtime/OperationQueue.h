#pragma once
// Runs operations on the global concurrent queue's threads, at most maxConcurrentOperationCount at
// a time, each once it is ready (its dependencies finished), in the order they were added.
// An asynchronous operation occupies its slot from start() until it reports itself finished.
//
// A queue with a maximum of 1 is serial. Its quality of service is the class its operations run
// in (QualityOfService.h); one already running keeps the class it started in, as does the
// serial chain a thread runs on from it. OperationQueue::current() answers the queue whose
// operation the calling thread is starting or running synchronously (null elsewhere).
//
// Ownership: the queue holds its operations until they finish; its bookkeeping outlives the queue
// object while operations are still running. Thread: any.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/Operation.h"
#include "platform/runtime/QualityOfService.h"

namespace platform {

class OperationQueue {
public:
    static constexpr int kDefaultMaxConcurrentOperationCount = -1;  // as many as are ready

    explicit OperationQueue(std::string name = {});
    ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    const std::string& name() const;
    void setMaxConcurrentOperationCount(int count);
    int maxConcurrentOperationCount() const;
    void setSuspended(bool suspended);
    bool isSuspended() const;
    void setQualityOfService(QualityOfService quality);
    QualityOfService qualityOfService() const;

    // An operation that already is in a queue, or has finished or started, is refused with a log
    // line.
    void addOperation(const std::shared_ptr<Operation>& operation);
    std::shared_ptr<Operation> addOperation(std::function<void()> block);
    void addOperations(const std::vector<std::shared_ptr<Operation>>& operations,
                       bool waitUntilFinished);

    void cancelAllOperations();
    void waitUntilAllOperationsAreFinished();
    bool waitUntilAllOperationsAreFinished(std::chrono::milliseconds timeout);

    std::vector<std::shared_ptr<Operation>> operations() const;
    size_t operationCount() const;

    static OperationQueue* current();

    struct State;  // shared with running operations

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform
