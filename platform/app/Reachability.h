#pragma once
// Whether the network looks usable before a request is sent. Only a definite "disconnected"
// counts as unreachable: a machine whose network state cannot be told (no backend) is treated as
// reachable, so the request is tried and fails on its own if it must.
//
// Thread: main thread (after the QCoreApplication exists).

#include <memory>

namespace platform {

class Reachability {
public:
    virtual ~Reachability() = default;
    virtual bool isReachable() = 0;
};

// Over Qt's network information (the system's network backend where one exists).
std::shared_ptr<Reachability> makeReachability();

}  // namespace platform
