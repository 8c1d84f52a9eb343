/*
 * Holds the three queue pointers in a struct that is never destroyed, behind one mutex.
 * CRKContextMakeQueues replaces all three together. Each getter hands out its own shared
 * reference, so a queue a caller already holds stays alive even if the queues are made again.
 */
#include "kits/crash/CRKContextQueues.h"

#include <mutex>

namespace {

struct Queues {
    std::mutex mutex;
    std::shared_ptr<platform::DispatchQueue> logging, binaryImages, exception;
};

Queues& queues() {
    static Queues* instance = new Queues;  // lives for the process, like the context
    return *instance;
}

}  // namespace

void CRKContextMakeQueues() {
    std::lock_guard lock(queues().mutex);
    queues().logging = platform::DispatchQueue::serial("com.kitvendor.crashkit.mac.logging");
    queues().binaryImages =
        platform::DispatchQueue::serial("com.kitvendor.crashkit.mac.binary-images");
    queues().exception = platform::DispatchQueue::serial("com.kitvendor.crashkit.mac.exception");
}

std::shared_ptr<platform::DispatchQueue> CRKContextLoggingQueue() {
    std::lock_guard lock(queues().mutex);
    return queues().logging;
}

std::shared_ptr<platform::DispatchQueue> CRKContextBinaryImagesQueue() {
    std::lock_guard lock(queues().mutex);
    return queues().binaryImages;
}

std::shared_ptr<platform::DispatchQueue> CRKContextExceptionQueue() {
    std::lock_guard lock(queues().mutex);
    return queues().exception;
}
