#pragma once
// Reachability a test switches by hand, counting how often it was asked.

#include "platform/app/Reachability.h"

namespace testsupport {

class FakeReachability final : public platform::Reachability {
public:
    bool isReachable() override {
        ++asked;
        return reachable;
    }
    bool reachable = true;
    int asked = 0;
};

}  // namespace testsupport
