/*
 * Runs FcInit() once on an async worker; the function-local future lets the finishing call wait on
 * that same run.
 */
#include <fontconfig/fontconfig.h>

#include <future>

#include "platform/app/SystemFonts.h"

namespace platform {

namespace {

std::future<void>& loading() {
    static std::future<void> load;
    return load;
}

}  // namespace

void startLoadingSystemFonts() {
    if (!loading().valid()) loading() = std::async(std::launch::async, [] { FcInit(); });
}

void finishLoadingSystemFonts() {
    if (loading().valid()) loading().wait();
}

}  // namespace platform
