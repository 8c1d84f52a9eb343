// libFuzzer target: the DWARF call-frame reader and its expression machine on made-up unwind data,
// registers and stack, the way an unwinder meets them in a corrupt or hostile image.
//
// The input is a header, then the bytes of a stack, then the unwind data (all little-endian):
//   0   mode: 0 an .eh_frame_hdr search table at the start of the unwind data, 1 an FDE at the
//       offset below, 2 a DWARF expression (its ULEB128 length first) at the start
//   1   bit 0: the PC is a return address (the row looked up is the byte before it)
//   2   u16 length of the stack that follows the header
//   4   u32 offset of the FDE in the unwind data (mode 1)
//   8   u64 PC, as an offset from the start of the unwind data
//   16  17 x u64 DWARF registers 0-16, each an offset from the start of the stack
//
// The unwind data lie in a heap block of exactly their size, so an in-place read past what the
// reader was allowed to read is an address-sanitizer report. Every other read (the stack, a
// personality pointer, what an expression dereferences) goes through the crash-safe memory read,
// which this target replaces: it serves the stack and the unwind data and refuses anything else,
// so the walk is deterministic and stays inside the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kits/crash/capture/CRKDwarfUnwind.h"
#include "kits/crash/capture/CRKUnwind.h"
#include "platform/crash/SafeMemory.h"

namespace {

struct Region {
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;

    bool copy(std::uintptr_t address, void* destination, std::size_t length) const {
        const auto start = reinterpret_cast<std::uintptr_t>(bytes);
        if (!bytes || address < start || address - start > size ||
            length > size - (address - start))
            return false;
        memcpy(destination, bytes + (address - start), length);
        return true;
    }
};

// The memory of the fuzzed "process": the fake stack and the unwind data of one input.
Region stackRegion;
Region unwindRegion;

constexpr std::size_t kHeaderSize = 16 + CRKDwarfRegisterCount * 8;

std::uint64_t readU64(const std::uint8_t* at) {
    std::uint64_t value;
    memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace

// The crash-safe reads of this fuzz target (they take the place of the process_vm_readv ones at
// link time): only the input's stack and unwind data are memory.
namespace platform::crash {
bool readMemory(const void* source, void* destination, std::size_t size) noexcept {
    if (size == 0) return true;
    const auto address = reinterpret_cast<std::uintptr_t>(source);
    return stackRegion.copy(address, destination, size) ||
           unwindRegion.copy(address, destination, size);
}

// Pieces of the same memory.
std::size_t readMemoryPieces(const void* source, std::size_t pieceSize, void* const* destinations,
                             std::size_t count) noexcept {
    const auto* at = static_cast<const unsigned char*>(source);
    std::size_t read = 0;
    while (read < count && readMemory(at + read * pieceSize, destinations[read], pieceSize)) ++read;
    return read;
}

// A walk with a cache would copy in place from pages this says are readable; the input's memory
// is not whole pages, so none is (the walks here have no cache, and read through the above).
std::size_t readablePages(const void*, std::size_t, std::size_t) noexcept {
    return 0;
}
}  // namespace platform::crash

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kHeaderSize) return 0;
    const std::uint8_t mode = data[0] % 3;
    const bool returnAddress = (data[1] & 1) != 0;
    std::uint16_t stackLength;
    memcpy(&stackLength, data + 2, sizeof stackLength);
    std::uint32_t fdeOffset;
    memcpy(&fdeOffset, data + 4, sizeof fdeOffset);
    const std::size_t rest = size - kHeaderSize;
    const std::size_t stackSize = stackLength < rest ? stackLength : rest;

    // Separate blocks of exactly their sizes: an overrun of either lands in a red zone.
    std::vector<std::uint8_t> stack(data + kHeaderSize, data + kHeaderSize + stackSize);
    std::vector<std::uint8_t> unwind(data + kHeaderSize + stackSize, data + size);
    if (stack.empty()) stack.resize(8);  // a stack pointer always has a page behind it
    if (unwind.empty()) return 0;
    stackRegion = {stack.data(), stack.size()};
    unwindRegion = {unwind.data(), unwind.size()};
    const auto stackBase = reinterpret_cast<std::uint64_t>(stack.data());
    const auto unwindBase = reinterpret_cast<std::uint64_t>(unwind.data());
    const std::uint64_t unwindEnd = unwindBase + unwind.size();

    CRKThreadState registers{};
    for (std::uint64_t number = 0; number < CRKDwarfRegisterCount; ++number) {
        CRKDwarfUnwindSetRegisterValue(&registers, number,
                                       stackBase + readU64(data + 16 + number * 8));
    }
    const std::uint64_t pc = unwindBase + readU64(data + 8);
    registers.rip = pc;

    if (mode == 2) {
        std::uint64_t result = 0;
        (void)CRKDwarfEvalulateExpression(unwindBase, unwindEnd, &registers, stackBase, &result);
    } else {
        CRKDwarfRecord record{};
        const std::uint64_t lookupPC = returnAddress ? pc - 1 : pc;
        const bool found =
            mode == 0
                ? CRKDwarfFindFDEInHeader(unwindBase, unwindBase, unwindEnd, lookupPC, &record)
                : CRKDwarfFindAndParseFDE(&record, unwindBase, fdeOffset, unwindBase, unwindEnd);
        if (found) {
            CRKUnwindCursor cursor;
            CRKUnwindInit(&cursor, &registers);
            cursor.pcIsReturnAddress = returnAddress;
            (void)CRKDwarfUnwindComputeRegisters(&record, &cursor, lookupPC);
        }
    }
    stackRegion = {};
    unwindRegion = {};
    return 0;
}
