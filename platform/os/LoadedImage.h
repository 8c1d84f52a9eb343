#pragma once
// Which loaded object (the executable or a shared library) holds an address, as the dynamic
// loader knows it.
//
// Thread: any. The returned text belongs to the dynamic loader and stays valid while that object
// stays loaded; copy it before the object could be unloaded.

namespace platform {

// The path of the loaded object whose mapping holds address; null for a null address or one
// that lies in no loaded object.
const char* loadedImagePath(const void* address);

// The name of the exported symbol nearest below address in its loaded object; null when the
// loader knows none (a static function, or no loaded object).
const char* nearestSymbolName(const void* address);

}  // namespace platform
