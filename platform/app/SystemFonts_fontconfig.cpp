#include <fontconfig/fontconfig.h>

#include <future>

#include "platform/app/SystemFonts.h"

namespace platform {

void startLoadingSystemFonts() {
    static std::future<void> load;
    if (!load.valid()) load = std::async(std::launch::async, [] { FcInit(); });
}

}  // namespace platform
