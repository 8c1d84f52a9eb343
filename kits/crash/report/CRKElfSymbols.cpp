#include "kits/crash/report/CRKElfSymbols.h"

#include <elf.h>

#include <algorithm>
#include <cstring>

#include "platform/os/MappedFile.h"

namespace {

template <typename T>
bool readAt(const platform::MappedFile& file, std::uint64_t offset, T* out) {
    if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
    std::memcpy(out, file.data() + offset, sizeof(T));
    return true;
}

bool rangeInside(const platform::MappedFile& file, std::uint64_t offset, std::uint64_t size) {
    return offset <= file.size() && size <= file.size() - offset;
}

// The build-id note in one note area of the file; empty when there is none.
std::string buildIdIn(const platform::MappedFile& file, std::uint64_t offset, std::uint64_t size,
                      std::uint64_t alignment) {
    if (!rangeInside(file, offset, size)) return {};
    const std::uint64_t align = alignment == 8 ? 8 : 4;
    const auto aligned = [align](std::uint64_t value) {
        return (value + align - 1) & ~(align - 1);
    };
    std::uint64_t position = 0;
    while (size - position >= sizeof(Elf64_Nhdr)) {
        Elf64_Nhdr note;
        std::memcpy(&note, file.data() + offset + position, sizeof note);
        const std::uint64_t nameStart = position + sizeof note;
        const std::uint64_t nameSize = aligned(note.n_namesz);
        if (nameSize > size - nameStart) return {};
        const std::uint64_t descStart = nameStart + nameSize;
        const std::uint64_t descSize = aligned(note.n_descsz);
        if (note.n_descsz > size - descStart) return {};
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
            std::memcmp(file.data() + offset + nameStart, "GNU", 4) == 0) {
            return CRKElfSymbols::uuidStringForBuildId(file.data() + offset + descStart,
                                                       note.n_descsz);
        }
        if (descSize > size - descStart) return {};
        position = descStart + descSize;
    }
    return {};
}

}  // namespace

std::string CRKElfSymbols::uuidStringForBuildId(const std::uint8_t* buildId, std::size_t size) {
    if (!buildId || size == 0) return {};
    // Padded as the crash-time image list writes it: linkers' short ids (lld's default is
    // 8 bytes) would otherwise never match the record and no frame of such an image be named.
    std::uint8_t uuid[16] = {};
    std::memcpy(uuid, buildId, std::min<std::size_t>(size, sizeof uuid));
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : uuid) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0xf]);
    }
    return text;
}

std::shared_ptr<const CRKElfSymbols> CRKElfSymbols::load(const std::string& path,
                                                         std::string* error) {
    const auto fail = [error](const std::string& why) -> std::shared_ptr<const CRKElfSymbols> {
        if (error) *error = why;
        return nullptr;
    };
    std::string mapError;
    platform::MappedFile file = platform::MappedFile::open(path, sizeof(Elf64_Ehdr), &mapError);
    if (!file.isMapped()) return fail(mapError);
    Elf64_Ehdr header;
    if (!readAt(file, 0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
        return fail("not a 64-bit little-endian ELF object");
    }
    auto symbols = std::make_shared<CRKElfSymbols>();

    // The segment that maps file offset 0 puts the header at its virtual address.
    bool headerFound = false;
    if (header.e_phentsize == sizeof(Elf64_Phdr)) {
        for (unsigned i = 0; i < header.e_phnum; ++i) {
            Elf64_Phdr segment;
            if (!readAt(file, header.e_phoff + std::uint64_t{i} * sizeof segment, &segment)) break;
            if (segment.p_type == PT_LOAD && segment.p_offset == 0 && !headerFound) {
                symbols->headerAddress_ = segment.p_vaddr;
                headerFound = true;
            }
            if (segment.p_type == PT_NOTE && symbols->uuid_.empty()) {
                symbols->uuid_ =
                    buildIdIn(file, segment.p_offset, segment.p_filesz, segment.p_align);
            }
        }
    }

    if (header.e_shentsize != sizeof(Elf64_Shdr)) return symbols;
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        if (!readAt(file, header.e_shoff + std::uint64_t{i} * sizeof(Elf64_Shdr), &sections[i])) {
            return symbols;
        }
    }
    // .symtab holds everything .dynsym does; .dynsym only when the file was stripped.
    const Elf64_Shdr* table = nullptr;
    for (const auto& section : sections) {
        if (section.sh_type == SHT_SYMTAB) table = &section;
    }
    if (!table) {
        for (const auto& section : sections) {
            if (section.sh_type == SHT_DYNSYM) table = &section;
        }
    }
    if (!table || table->sh_link >= sections.size() || table->sh_entsize != sizeof(Elf64_Sym) ||
        !rangeInside(file, table->sh_offset, table->sh_size)) {
        return symbols;
    }
    const Elf64_Shdr& strings = sections[table->sh_link];
    if (!rangeInside(file, strings.sh_offset, strings.sh_size)) return symbols;
    const char* stringBase = reinterpret_cast<const char*>(file.data() + strings.sh_offset);

    const std::uint64_t count = table->sh_size / sizeof(Elf64_Sym);
    symbols->symbols_.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        Elf64_Sym entry;
        std::memcpy(&entry, file.data() + table->sh_offset + i * sizeof entry, sizeof entry);
        const unsigned type = ELF64_ST_TYPE(entry.st_info);
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || entry.st_value == 0 ||
            entry.st_shndx == SHN_UNDEF || entry.st_name >= strings.sh_size) {
            continue;
        }
        const char* name = stringBase + entry.st_name;
        const std::size_t length = ::strnlen(name, strings.sh_size - entry.st_name);
        if (length == 0 || length == strings.sh_size - entry.st_name) continue;
        symbols->symbols_.push_back({entry.st_value, entry.st_size, std::string(name, length)});
    }
    // Aliases share a start: the global (first sorted by name length, then name) names it.
    std::sort(symbols->symbols_.begin(), symbols->symbols_.end(),
              [](const Symbol& a, const Symbol& b) {
                  if (a.start != b.start) return a.start < b.start;
                  return a.size > b.size;
              });
    return symbols;
}

std::optional<CRKElfSymbols::Symbol> CRKElfSymbols::symbolForAddress(std::uint64_t address) const {
    auto after =
        std::upper_bound(symbols_.begin(), symbols_.end(), address,
                         [](std::uint64_t value, const Symbol& s) { return value < s.start; });
    // Walk back over the symbols starting at or below the address: the nearest whose range
    // holds it wins; one without a size holds everything up to the next symbol.
    while (after != symbols_.begin()) {
        --after;
        if (after->size == 0) {
            auto next = std::next(after);
            if (next == symbols_.end() || address < next->start) return *after;
            continue;
        }
        if (address - after->start < after->size) return *after;
        // Symbols nested inside a larger one are rare; one step back is enough to find the
        // enclosing function when the nearest ends before the address.
        if (after != symbols_.begin()) {
            auto previous = std::prev(after);
            if (previous->size != 0 && address - previous->start < previous->size) {
                return *previous;
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}
