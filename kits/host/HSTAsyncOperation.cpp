/*
 * start() finishes a cancelled operation at once, or else marks it executing and runs main();
 * finishWithError() runs the completion and then marks it done. Every flag write is wrapped in
 * will/did notifications for its key, all under the recursive lock.
 */
#include "kits/host/HSTAsyncOperation.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

HSTAsyncOperation::HSTAsyncOperation() = default;
HSTAsyncOperation::~HSTAsyncOperation() = default;

bool HSTAsyncOperation::isExecuting() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return internalExecuting_;
}

bool HSTAsyncOperation::isFinished() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return internalFinished_;
}

void HSTAsyncOperation::start() {
    // A cancelled operation is finished here, before main() and without its completion.
    if (checkForCancellation()) return;
    markStarted();
    main();
}

void HSTAsyncOperation::finishWithError(const HSTErrorRef& error) {
    // The completion runs outside lock_ and before the operation is marked finished, so a queue
    // watching isFinished sees the end only after the completion has returned.
    if (auto completion = asyncCompletion()) completion(error);
    markDone();
}

bool HSTAsyncOperation::checkForCancellation() {
    if (!isCancelled()) return false;
    markDone();
    return true;
}

void HSTAsyncOperation::setAsyncCompletion(AsyncCompletion completion) {
    std::lock_guard<std::mutex> guard(completionMutex_);
    asyncCompletion_ = std::move(completion);
}

HSTAsyncOperation::AsyncCompletion HSTAsyncOperation::asyncCompletion() const {
    std::lock_guard<std::mutex> guard(completionMutex_);
    // Returns a copy, so the caller runs it without holding completionMutex_.
    return asyncCompletion_;
}

std::string HSTAsyncOperation::lockName() const {
    const char* mangled = typeid(*this).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    // The class's own name, without the namespaces around it.
    if (const auto colons = name.rfind("::"); colons != std::string::npos) {
        // Example: "kits::UploadOperation" becomes "UploadOperation", giving
        // "com.kitvendor.UploadOperation-lock"; when demangling fails the mangled name is used.
        name = name.substr(colons + 2);
    }
    return "com.kitvendor." + name + "-lock";
}

void HSTAsyncOperation::markStarted() {
    lock([this] { changeValueForKey("isExecuting", [this] { internalExecuting_ = true; }); });
}

void HSTAsyncOperation::markDone() {
    lock([this] {
        changeValueForKey("isExecuting", [this] { internalExecuting_ = false; });
        changeValueForKey("isFinished", [this] { internalFinished_ = true; });
    });
}

void HSTAsyncOperation::lock(const std::function<void()>& block) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    block();
}

void HSTAsyncOperation::changeValueForKey(const char* key, const std::function<void()>& block) {
    willChangeValueForKey(key);
    block();
    didChangeValueForKey(key);
}
