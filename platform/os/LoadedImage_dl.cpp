#include <dlfcn.h>

#include "platform/os/LoadedImage.h"

namespace platform {

const char* loadedImagePath(const void* address) {
    if (address == nullptr) return nullptr;
    Dl_info info{};
    if (::dladdr(address, &info) == 0) return nullptr;
    return info.dli_fname;
}

const char* nearestSymbolName(const void* address) {
    if (address == nullptr) return nullptr;
    Dl_info info{};
    if (::dladdr(address, &info) == 0) return nullptr;
    return info.dli_sname;
}

}  // namespace platform
