/*
 * Begins an activity when the operation is made and ends it when the operation runs.
 */
#include "kits/analytics/INSActivityOperation.h"

std::shared_ptr<INSActivityOperation> INSActivityOperation::operationByStartingActivityName(
    const std::string& name, std::uint64_t options) {
    auto operation = std::make_shared<INSActivityOperation>();
    operation->startActivityWithName(name, options);
    return operation;
}

void INSActivityOperation::startActivityWithName(const std::string& name, std::uint64_t options) {
    activity_ = INSActivity::beginActivity(name, options);
}

void INSActivityOperation::main() {
    // An operation built without the factory has no activity, so running it does nothing.
    if (activity_) activity_->end();
}
