#pragma once
// Captures the kits' console lines (platform::consoleLog) for the lifetime of the object.

#include "platform/runtime/ConsoleLog.h"
#include "tests/support/LineCapture.h"

namespace testsupport {

using ConsoleCapture = LineCapture<&platform::setConsoleSink>;

}  // namespace testsupport
