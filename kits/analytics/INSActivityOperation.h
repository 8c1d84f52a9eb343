#pragma once
// An operation that holds a process activity from the moment it is made until it runs: the
// controller queues one after the work the activity protects. An operation that is never queued
// holds its activity until it is destroyed.
//
// Thread: any (an operation).

#include <cstdint>
#include <memory>
#include <string>

#include "kits/analytics/INSActivity.h"
#include "platform/runtime/Operation.h"

class INSActivityOperation : public platform::Operation {
public:
    // Makes the operation and begins its activity at once.
    static std::shared_ptr<INSActivityOperation> operationByStartingActivityName(
        const std::string& name, std::uint64_t options);

    void main() override;
    const std::shared_ptr<INSActivity>& activity() const { return activity_; }

private:
    void startActivityWithName(const std::string& name, std::uint64_t options);
    std::shared_ptr<INSActivity> activity_;
};
