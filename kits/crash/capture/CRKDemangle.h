#pragma once
// Turns the mangled name of a thrown type (std::type_info::name(), Itanium C++ ABI) into the
// name a person reads: "St13runtime_error" -> "std::runtime_error", "PKc" -> "char const*",
// "N3app5ErrorE" -> "app::Error". Covers the names exceptions usually have (nested names, the
// std abbreviations, pointers, references, qualifiers, builtin types, simple templates); a name
// outside that is given back as it stands.
//
// Runs during a crash: no allocation (the runtime's demangler allocates), no lock.
// Thread: any.

#include <cstddef>

// Writes the readable name (or the mangled one) into output, NUL-terminated and cut to size;
// true when it was demangled.
bool CRKDemangleTypeName(const char* mangled, char* output, std::size_t size) noexcept;
