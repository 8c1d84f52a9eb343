#include "platform/app/SystemFonts.h"

#include <fontconfig/fontconfig.h>

#include <future>

namespace platform {

void startLoadingSystemFonts() {
    static std::future<void> load;
    if (!load.valid()) load = std::async(std::launch::async, [] { FcInit(); });
}

}  // namespace platform
