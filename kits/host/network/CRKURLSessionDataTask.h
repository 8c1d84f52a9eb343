#pragma once
// A task that collects the response body in memory. Made by CRKURLSession.
//
// Thread: see CRKURLSessionTask.

#include <functional>
#include <optional>
#include <string>

#include "kits/host/network/CRKURLSessionTask.h"

class CRKURLSessionDataTask : public CRKURLSessionTask {
public:
    // data: nothing when no byte arrived; response: null when none arrived.
    using CompletionHandler = std::function<void(
        const std::optional<std::string>& data,
        const std::shared_ptr<const CRKURLResponse>& response, const HSTErrorRef& error)>;

    explicit CRKURLSessionDataTask(CompletionHandler handler);
    Kind kind() const override { return Kind::Data; }

protected:
    void handleResponse(const CRKURLResponse& response) override;
    void handleData(const std::string& chunk) override;
    void complete() override;

private:
    CompletionHandler completionHandler_;
    std::optional<std::string> data_;  // on the task's queue only
};

// A data task whose body is a file (the session set it on the request).
class CRKURLSessionUploadTask final : public CRKURLSessionDataTask {
public:
    using CRKURLSessionDataTask::CRKURLSessionDataTask;
    Kind kind() const override { return Kind::Upload; }
};
