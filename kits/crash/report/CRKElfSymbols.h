#pragma once
// The function symbols of one ELF object read from its file on disk (.symtab, and .dynsym for
// objects stripped of .symtab), for names the dynamic linker cannot give: static functions and
// executables that export nothing. Also gives the object's GNU build-id and where its ELF header
// lies in its own address space, so a caller can check the file is the image that ran and
// translate a run-time address into the file's addresses.
//
// Every offset, size and index read from the file is checked against the file's size; a
// damaged or foreign file gives an object without symbols, never a read outside the mapping.
//
// Thread: any once loaded; the object is immutable.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CRKElfSymbols {
public:
    struct Symbol {
        std::uint64_t start = 0;
        std::uint64_t size = 0;
        std::string name;
    };

    // Null (with the reason) when the file cannot be mapped or is not a 64-bit little-endian
    // ELF object.
    static std::shared_ptr<const CRKElfSymbols> load(const std::string& path,
                                                     std::string* error = nullptr);

    // The first 16 bytes of the GNU build-id as 32 lower-case hexadecimal digits; empty without
    // one.
    const std::string& uuidString() const { return uuid_; }
    // The same form for any build-id: a shorter one is padded with zero bytes, as the record of
    // binary images has it. Empty for an empty id.
    static std::string uuidStringForBuildId(const std::uint8_t* buildId, std::size_t size);
    // The virtual address at which the file's first byte (its ELF header) is loaded.
    std::uint64_t headerAddress() const { return headerAddress_; }
    std::size_t symbolCount() const { return symbols_.size(); }

    // The function whose range holds address (a file address); for a symbol without a size, the
    // nearest one below the address within the same section of text. Nothing when none does.
    std::optional<Symbol> symbolForAddress(std::uint64_t address) const;

private:
    std::string uuid_;
    std::uint64_t headerAddress_ = 0;
    std::vector<Symbol> symbols_;  // sorted by start
};
