/*
 * Collects a data task's body in memory, reports each chunk to its session, and on completion
 * calls its handler once before telling the session.
 */
#include "kits/host/network/CRKURLSessionDataTask.h"

#include "kits/host/network/CRKURLSession.h"

CRKURLSessionDataTask::CRKURLSessionDataTask(CompletionHandler handler)
    : CRKURLSessionTask(!handler), completionHandler_(std::move(handler)) {}

void CRKURLSessionDataTask::handleResponse(const CRKURLResponse& response) {
    CRKURLSessionTask::handleResponse(response);
}

void CRKURLSessionDataTask::handleData(const std::string& chunk) {
    // data_ stays empty until the first chunk, so a response without a body completes with no data
    // rather than an empty string.
    if (!data_) data_.emplace();
    data_->append(chunk);
    if (auto s = session()) s->taskDidReceiveData(*this, chunk);
}

void CRKURLSessionDataTask::complete() {
    // Only the first caller gets past this check.
    if (!claimCompletion()) return;
    HSTErrorRef failure = error();
    if (completionHandler_) completionHandler_(data_, response(), failure);
    // Clearing the handler releases what its block captured.
    completionHandler_ = nullptr;  // drops what the block holds
    if (auto s = session()) s->taskDidComplete(*this, failure);
}
