#pragma once
// The reachability test the account screens and saveDbrOnServer make before a request.
// Thread: main thread.

#include <memory>

#include "platform/app/Reachability.h"

class MRCheckInternetConnection {
public:
    static bool connected();
    // Replaces the probe (made on first use over the system's network information).
    static void setReachability(std::shared_ptr<platform::Reachability> reachability);
};
