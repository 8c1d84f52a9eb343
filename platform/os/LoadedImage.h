#pragma once
// Which loaded object (the executable or a shared library) holds an address, as the dynamic
// loader knows it.
//
// Thread: any. The returned text belongs to the dynamic loader and stays valid while that object
// stays loaded; copy it before the object could be unloaded.

#include <cstdint>
#include <optional>

namespace platform {

// The path of the loaded object whose mapping holds address; null for a null address or one
// that lies in no loaded object.
const char* loadedImagePath(const void* address);

// The name of the exported symbol nearest below address in its loaded object; null when the
// loader knows none (a static function, or no loaded object).
const char* nearestSymbolName(const void* address);

// The exported symbol nearest below address, with where it starts; name null when the loader
// knows the object but no symbol for the address. Nothing for an address in no loaded object.
struct LoadedSymbol {
    const char* name = nullptr;
    std::uintptr_t start = 0;
};
std::optional<LoadedSymbol> nearestSymbol(const void* address);

}  // namespace platform
