#pragma once
// One stack frame as the application hands it over (custom exceptions) and as report processing
// fills it in: an address and, when known, the symbol, library and source position.
//
// Thread: a value; any.

#include <cstdint>
#include <optional>
#include <string>

struct CRKStackFrame {
    std::optional<std::string> symbol;     // as shown (demangled when possible)
    std::optional<std::string> rawSymbol;  // as the dynamic linker or the caller gave it
    std::optional<std::string> library;    // the last path component of the image
    std::optional<std::string> fileName;
    std::uint32_t lineNumber = 0;
    std::uint64_t offset = 0;  // distance from the symbol's start
    std::uint64_t address = 0;

    static CRKStackFrame withAddress(std::uint64_t address);
    // symbol and rawSymbol both set to symbol.
    static CRKStackFrame withSymbol(std::string symbol);
};
