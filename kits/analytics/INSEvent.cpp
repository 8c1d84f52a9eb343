/*
 * Each event takes, when constructed, the current wall time of the kits' clock and a newly
 * generated UUID string.
 */
#include "kits/analytics/INSEvent.h"

#include "kits/host/HSTDataEncoding.h"
#include "platform/runtime/Clock.h"

INSEvent::INSEvent()
    : timestamp_(platform::Clock::current()->wallNow()), identifier_(HSTGenerateUUIDString()) {}

std::string INSEvent::description() const { return "<INSEvent: " + name() + ">"; }
