#pragma once
// Captures the application's console lines (platform::appLog) for the lifetime of the object.

#include "platform/app/AppLog.h"
#include "tests/support/LineCapture.h"

namespace testsupport {

using AppLogCapture = LineCapture<&platform::setAppLogSink>;

}  // namespace testsupport
