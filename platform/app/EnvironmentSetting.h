#pragma once
// Settings read from ORVANE_... environment variables, each with a default.
// Thread: any (reads the environment only).

#include <QString>

namespace platform {

// The variable's value, or fallback when it is unset or empty.
QString environmentSetting(const char* name, const QString& fallback);

// The variable as a positive integer, or fallback when it is unset, empty or not a positive
// integer (a malformed value is logged).
int environmentIntSetting(const char* name, int fallback);

}  // namespace platform
