/*
 * Answers each address lookup with one dladdr() call after turning away a null address. It returns
 * fields of the loader's Dl_info, whose strings the loader owns. dladdr() returning 0 means the
 * address lies in no loaded object.
 */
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

std::optional<LoadedSymbol> nearestSymbol(const void* address) {
    if (address == nullptr) return std::nullopt;
    Dl_info info{};
    if (::dladdr(address, &info) == 0) return std::nullopt;
    LoadedSymbol symbol;
    // Name and start are set together or not at all, so a caller never sees a name with start 0.
    // An address inside a known object but with no symbol still yields a value, with name null.
    if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
        symbol.name = info.dli_sname;
        symbol.start = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
    }
    return symbol;
}

}  // namespace platform
