/*
 * Finds and applies the x86-64 compact unwind encoding for one PC. CRKCompactUnwindInit reads the
 * seven-word section header into a context and records the readable range [start, limit).
 * CRKCompactUnwindLookupAndCompute then scans the first-level index, which stores the entry it
 * finds in the context, and binary-searches the compressed second-level page that entry names. The
 * resulting encoding goes to a frame-pointer step, a frameless step or the DWARF reader, and each
 * of these rewrites the cursor's registers. Every section read goes through readSection, which is
 * bounded by the context's limit, so a lookup needs a context filled by a successful Init.
 */
#include "kits/crash/capture/CRKCompactUnwind.h"

#include <cstring>

#include "kits/crash/capture/CRKCrashSafe.h"
#include "kits/crash/capture/CRKDwarfUnwind.h"
#include "kits/crash/capture/CRKMemoryCache.h"
#include "kits/crash/capture/CRKSDKFileLog.h"
#include "kits/crash/capture/CRKUnwind.h"

namespace {

// Page kinds, as read from the first word of a second-level page.
constexpr std::uint32_t kRegularPage = 2;
constexpr std::uint32_t kCompressedPage = 3;
// In the permutation numbering the header declares, 6 is rbp. It is the only register
// CRKCompactUnwindRestoreRegisters writes back into the cursor.
constexpr std::uint32_t kRegisterRbp = 6;

// Refuses anything inside the first 4096-byte page, which covers 0 and small offsets passed where
// an address is expected.
bool validAddress(std::uint64_t address) noexcept {
    return address >= 4096;
}

// size bytes at unwindInfo + offset, when they lie inside the readable data.
bool readSection(const CRKCompactUnwindContext* context, std::uint64_t offset, void* out,
                 std::uint64_t size) noexcept {
    const std::uint64_t start = context->unwindInfo;
    // Both tests subtract rather than add offset + size, so a huge offset cannot wrap round and
    // pass. Example: unwindInfo 0x2000, limit 0x2100, offset 0xF8, size 12: 0xF8 is within the
    // 0x100 bytes, but 12 > 0x100 - 0xF8 = 8, so the read is refused. limit - start cannot go
    // below zero because Init only accepts unwindInfo <= limit.
    if (offset > context->limit - start || size > context->limit - start - offset) {
        CRK_LOG_WARN("Error: unwind info offset %llx runs past its section\n",
                     static_cast<unsigned long long>(offset));
        return false;
    }
    // Through the safe read: the image may have been unloaded since the table listed it.
    if (!CRKReadMemoryCached(start + offset, out, size)) {
        CRK_LOG_WARN("Error: unable to read unwind info at %p\n",
                     reinterpret_cast<void*>(start + offset));
        return false;
    }
    return true;
}

bool readWord(const CRKCompactUnwindContext* context, std::uint64_t offset,
              std::uint32_t* out) noexcept {
    // Reads one 32-bit word at a section offset, with the same bounds check.
    return readSection(context, offset, out, sizeof *out);
}

}  // namespace

// The getters here return absolute addresses: section offsets are added to unwindInfo.
std::uint64_t CRKCompactUnwindGetIndexData(const CRKCompactUnwindContext* context) noexcept {
    return context->unwindInfo + context->indexSectionOffset;
}

std::uint64_t CRKCompactUnwindGetCommonEncodings(const CRKCompactUnwindContext* context) noexcept {
    return context->unwindInfo + context->commonEncodingsArraySectionOffset;
}

std::uint64_t CRKCompactUnwindGetSecondLevelData(const CRKCompactUnwindContext* context) noexcept {
    return context->unwindInfo + context->firstLevelSecondLevelPageStart;
}

// Function offsets are relative to the image, so they are added to loadAddress rather than to the
// section.
std::uint64_t CRKCompactUnwindGetFunctionBase(const CRKCompactUnwindContext* context) noexcept {
    return context->loadAddress + context->firstLevelFunctionOffset;
}

std::uint32_t CRKCompactUnwindGetSecondLevelPageKind(
    const CRKCompactUnwindContext* context) noexcept {
    std::uint32_t kind = 0;
    // Reads the first word of the page chosen by the last first-level lookup. A failed read gives
    // 0, which matches neither page kind, so CRKCompactUnwindLookupSecondLevel takes its default
    // branch.
    if (!readWord(context, context->firstLevelSecondLevelPageStart, &kind)) return 0;
    return kind;
}

std::uint64_t CRKCompactUnwindGetTargetAddress(const CRKCompactUnwindContext* context,
                                               std::uint64_t pc) noexcept {
    const std::uint64_t base = CRKCompactUnwindGetFunctionBase(context);
    // A PC at or below the first-level entry's function start yields 0, the same value as a PC at
    // offset 0.
    if (base >= pc) {
        CRK_LOG_WARN("Error: PC is invalid\n");
        return 0;
    }
    return pc - base;
}

bool CRKCompactUnwindInit(CRKCompactUnwindContext* context, std::uint64_t unwindInfo,
                          std::uint64_t ehFrame, std::uint64_t loadAddress, std::uint64_t start,
                          std::uint64_t limit) noexcept {
    // These checks run before the memset, so a failure here leaves the context untouched.
    if (!CRKIsValidPointer(context)) {
        CRK_LOG_WARN("Error: invalid context passed to compact unwind init");
        return false;
    }
    if (!validAddress(unwindInfo)) {
        CRK_LOG_WARN("Error: invalid unwind info passed to compact unwind init");
        return false;
    }
    if (!validAddress(loadAddress)) {
        CRK_LOG_WARN("Error: invalid load address passed to compact unwind init");
        return false;
    }
    // From here on, a failure leaves the context zeroed, with no offsets left over from an earlier
    // image.
    memset(context, 0, sizeof *context);
    std::uint32_t header[7];
    // The 28-byte header must lie wholly inside [start, limit) before it is read.
    if (unwindInfo < start || limit < unwindInfo || limit - unwindInfo < sizeof header ||
        !CRKReadMemory(reinterpret_cast<const void*>(unwindInfo), header, sizeof header)) {
        CRK_LOG_WARN("Error: could not read memory contents of unwindInfo\n");
        return false;
    }
    // Only version 1 is accepted. The other six words are copied as read and are bounded later, on
    // each use, by readSection.
    if (header[0] != 1) {
        CRK_LOG_WARN("Error: bad unwind_info structure version (%d != %d)\n",
                     static_cast<int>(header[0]), 1);
        return false;
    }
    context->version = header[0];
    context->commonEncodingsArraySectionOffset = header[1];
    context->commonEncodingsArrayCount = header[2];
    context->personalityArraySectionOffset = header[3];
    context->personalityArrayCount = header[4];
    context->indexSectionOffset = header[5];
    context->indexCount = header[6];
    context->unwindInfo = unwindInfo;
    context->ehFrame = ehFrame;
    context->loadAddress = loadAddress;
    context->start = start;
    context->limit = limit;
    return true;
}

// Index entries are 12 bytes each: function offset, second-level page offset and LSDA offset. Each
// consecutive pair is compared, so the last entry only marks the upper bound, and fewer than two
// entries never match. Example: offsets 0x1000, 0x5000, 0x9000 with target 0x6000 match the pair
// at i = 1, which stores 0x5000 as the function offset and 0x9000 as the next one.
// LookupAndCompute rejects pc < loadAddress, so the subtraction cannot wrap.
bool CRKCompactUnwindLookupFirstLevel(CRKCompactUnwindContext* context, std::uint64_t pc) noexcept {
    const std::uint64_t target = pc - context->loadAddress;
    if (context->indexCount >= 2) {
        std::uint32_t current[3];
        if (!readSection(context, context->indexSectionOffset, current, sizeof current)) {
            return false;
        }
        for (std::uint32_t i = 0; i + 1 < context->indexCount; ++i) {
            std::uint32_t next[3];
            if (!readSection(context, context->indexSectionOffset + (i + 1) * 12ull, next,
                             sizeof next)) {
                return false;
            }
            if (current[0] <= target && next[0] > target) {
                context->firstLevelFunctionOffset = current[0];
                context->firstLevelSecondLevelPageStart = current[1];
                context->firstLevelLSDAIndexArraySectionOffset = current[2];
                context->firstLevelNextFunctionOffset = next[0];
                CRK_LOG_DEBUG("Found first level (second => %u)\n", current[1]);
                return true;
            }
            // The window slides forward, so each index entry is read once.
            memcpy(current, next, sizeof current);
        }
    }
    CRK_LOG_WARN("Unable to find pc in first level\n");
    return false;
}

// Regular pages are not decoded: the lookup fails and the caller has to unwind some other way.
bool CRKCompactUnwindLookupSecondLevelRegular(CRKCompactUnwindContext*, std::uint64_t,
                                              CRKCompactUnwindEntry*) noexcept {
    CRK_LOG_WARN("Encountered a regular second-level page\n");
    return false;
}

bool CRKCompactUnwindLookupSecondLevelCompressed(CRKCompactUnwindContext* context, std::uint64_t pc,
                                                 CRKCompactUnwindEntry* outEntry) noexcept {
    // The entry is cleared first, so every failure returns an empty entry.
    memset(outEntry, 0, sizeof *outEntry);
    const std::uint64_t target = CRKCompactUnwindGetTargetAddress(context, pc);
    const std::uint64_t page = context->firstLevelSecondLevelPageStart;
    std::uint16_t header[4];  // entries offset, entry count, encodings offset, encodings count
    // After the kind word come four 16-bit fields, and both offsets in them are relative to the
    // page start.
    if (!readSection(context, page + 4, header, sizeof header)) return false;
    const std::uint64_t entries = page + header[0];
    const std::uint32_t count = header[1];
    if (count == 0) {
        CRK_LOG_INFO("Unable to find PC in second level\n");
        return false;
    }
    // Every entry the search may touch lies inside the section.
    std::uint32_t probe[1];
    // Reading the last entry first shows that the whole array lies below limit before the search
    // touches it.
    if (!readSection(context, entries + (count - 1) * 4ull, probe, 4)) return false;
    bool readable = true;
    // A failed read does not return here. It clears readable, which stops the loop, and the lookup
    // is then refused after the end is computed.
    auto entryAt = [&](std::uint32_t index) {
        std::uint32_t value = 0;
        if (!readSection(context, entries + index * 4ull, &value, sizeof value)) readable = false;
        return value;
    };
    // The last entry whose offset is not above the target, or the first.
    std::uint32_t low = 0, high = count;
    while (readable && high - low > 1) {
        const std::uint32_t middle = low + (high - low) / 2;
        // The low 24 bits hold the function offset from the first-level function base; the top 8
        // bits hold the encoding index.
        if ((entryAt(middle) & 0x00FFFFFF) <= target) {
            low = middle;
        } else {
            high = middle;
        }
    }
    const std::uint32_t entry = entryAt(low);
    const std::uint64_t start =
        (entry & 0x00FFFFFF) + context->loadAddress + context->firstLevelFunctionOffset;
    std::uint64_t end;
    // A function ends where the next entry starts; the last entry on the page ends at the next
    // first-level function.
    if (low + 1 < count) {
        end = context->loadAddress + static_cast<std::uint32_t>((entryAt(low + 1) & 0x00FFFFFF) +
                                                                context->firstLevelFunctionOffset);
    } else {
        end = context->loadAddress + context->firstLevelNextFunctionOffset;
    }
    if (!readable) return false;
    // This also rejects a target below entry 0, which the search still resolves to low = 0.
    if (start > pc || end <= pc) {
        CRK_LOG_WARN("PC does not match computed function range\n");
        return false;
    }
    // Indices below the common count select the section-wide encodings; the rest select the page's
    // own list. Example: with 10 common encodings, index 12 reads page-local encoding 2 at page +
    // header[2] + 8.
    const std::uint32_t index = entry >> 24;
    std::uint32_t encoding = 0;
    if (index < context->commonEncodingsArrayCount) {
        if (!readWord(context, context->commonEncodingsArraySectionOffset + index * 4ull,
                      &encoding)) {
            return false;
        }
    } else {
        const std::uint32_t pageIndex = index - context->commonEncodingsArrayCount;
        if (pageIndex >= header[3]) {
            CRK_LOG_WARN("Error: encoding index %u outside the page's %u encodings\n", index,
                         static_cast<unsigned>(header[3]));
            return false;
        }
        if (!readWord(context, page + header[2] + pageIndex * 4ull, &encoding)) return false;
    }
    // An encoding of 0 carries no unwind information, so there is nothing to apply.
    if (encoding == 0) {
        CRK_LOG_INFO("Entry has has no unwind info\n");
        return false;
    }
    outEntry->encoding = encoding;
    outEntry->functionStart = start;
    outEntry->functionEnd = end;
    return true;
}

bool CRKCompactUnwindLookupSecondLevel(CRKCompactUnwindContext* context, std::uint64_t pc,
                                       CRKCompactUnwindEntry* outEntry) noexcept {
    switch (CRKCompactUnwindGetSecondLevelPageKind(context)) {
        case kCompressedPage:
            CRK_LOG_INFO("Found a second level compressed header\n");
            return CRKCompactUnwindLookupSecondLevelCompressed(context, pc, outEntry);
        case kRegularPage:
            CRK_LOG_INFO("Found a second level regular header\n");
            return CRKCompactUnwindLookupSecondLevelRegular(context, pc, outEntry);
        default:
            CRK_LOG_ERROR("Unrecognized header kind - unable to continue\n");
            return false;
    }
}

bool CRKCompactUnwindLookup(CRKCompactUnwindContext* context, std::uint64_t pc,
                            CRKCompactUnwindEntry* outEntry) noexcept {
    if (!CRKIsValidPointer(context) || !CRKIsValidPointer(outEntry)) return false;
    // The first-level lookup fills the context fields that the second-level search reads, so it
    // has to run first.
    if (!CRKCompactUnwindLookupFirstLevel(context, pc)) return false;
    if (!CRKCompactUnwindLookupSecondLevel(context, pc, outEntry)) {
        CRK_LOG_INFO("Second-level PC lookup failed\n");
        return false;
    }
    return true;
}

bool CRKCompactUnwindComputeStackSize(std::uint32_t encoding, std::uint64_t functionStart,
                                      bool indirect, std::uint64_t* outSize) noexcept {
    // Bits 16 to 23 hold the size field. In immediate mode it counts 8-byte units, so 5 gives 40
    // bytes. In indirect mode it is the offset inside the function of the stack-adjusting
    // instruction's 32-bit immediate, and bits 13 to 15 add further 8-byte units. Example:
    // immediate 0x38 with adjust 1 gives 0x40.
    const std::uint32_t field = (encoding >> 16) & 0xFF;
    if (!indirect) {
        *outSize = field * 8ull;
        return true;
    }
    std::uint32_t immediate = 0;
    if (!CRKReadMemory(reinterpret_cast<const void*>(functionStart + field), &immediate,
                       sizeof immediate)) {
        CRK_LOG_WARN("Error: unable to read subl value\n");
        return false;
    }
    *outSize = immediate + ((encoding >> 13) & 0x7) * 8ull;
    return true;
}

bool CRKCompactUnwindDecompressPermutation(std::uint32_t encoding,
                                           std::uint32_t digits[6]) noexcept {
    // Bits 10 to 12 give the register count, and bits 0 to 9 give the permutation as a mixed-radix
    // number. Example: count 3 and p = 47 give 47/20 = 2, (47%20)/4 = 1 and 47%4 = 3.
    const std::uint32_t count = (encoding >> 10) & 0x7;
    std::uint32_t p = encoding & 0x3FF;
    for (int i = 0; i < 6; ++i) digits[i] = 0;
    switch (count) {
        case 0:
            break;
        case 1:
            digits[0] = p;
            break;
        case 2:
            digits[0] = p / 5;
            digits[1] = p % 5;
            break;
        case 3:
            digits[0] = p / 20;
            digits[1] = (p % 20) / 4;
            digits[2] = p % 4;
            break;
        case 4:
            digits[0] = p / 60;
            digits[1] = (p % 60) / 12;
            digits[2] = (p % 60 % 12) / 3;
            digits[3] = p % 60 % 12 % 3;
            break;
        case 5:
        // With six registers the last choice is forced, so its digit stays 0 and the same
        // five-digit split serves both counts.
        case 6:
            digits[0] = p / 120;
            digits[1] = (p % 120) / 24;
            digits[2] = (p % 120 % 24) / 6;
            digits[3] = (p % 120 % 24 % 6) / 2;
            digits[4] = p % 2;
            break;
        // Only a count of 7 reaches this branch.
        default:
            CRK_LOG_WARN("Error: unhandled number of register permutations for encoding %x\n",
                         encoding);
            return false;
    }
    return true;
}

bool CRKCompactUnwindRemapRegisters(std::uint32_t encoding, const std::uint32_t digits[6],
                                    std::uint32_t registers[6]) noexcept {
    const std::uint32_t count = (encoding >> 10) & 0x7;
    if (count > 6) {
        CRK_LOG_WARN("Error: invalid register number count %d\n", static_cast<int>(count));
        return false;
    }
    // Indexed by register number 1 to 6; slot 0 is unused.
    bool taken[7] = {};
    for (std::uint32_t i = 0; i < count; ++i) {
        // The (digit + 1)-th register number still free, counting up from 1.
        std::uint32_t skip = digits[i];
        std::uint32_t chosen = 0;
        for (std::uint32_t number = 1; number <= 6; ++number) {
            if (taken[number]) continue;
            if (skip == 0) {
                chosen = number;
                break;
            }
            --skip;
        }
        // A digit at or above the number of still-free registers selects nothing.
        if (chosen == 0) {
            CRK_LOG_WARN("Error: invalid register permutation %x\n", encoding);
            return false;
        }
        taken[chosen] = true;
        registers[i] = chosen;
    }
    return true;
}

bool CRKCompactUnwindRestoreRegisters(CRKUnwindCursor* cursor, std::uint32_t count,
                                      const std::uint32_t registers[6],
                                      std::uint64_t saveArea) noexcept {
    if (!CRKIsValidPointer(cursor) || count > 6) {
        CRK_LOG_WARN("Error: invalid inputs\n");
        return false;
    }
    // registers[i] was saved at saveArea + 8 * i.
    std::uint64_t slot = saveArea;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Only rbp's saved value reaches the cursor. Other registers are logged and skipped, but
        // the slot still advances so later registers keep their places.
        if (registers[i] == kRegisterRbp) {
            std::uint64_t value = 0;
            if (!CRKReadMemory(reinterpret_cast<const void*>(slot), &value, sizeof value)) {
                CRK_LOG_WARN("Error: unable to read memory to set register\n");
                return false;
            }
            if (!CRKThreadContextSetFramePointer(&cursor->registers, value)) {
                CRK_LOG_WARN("Error: unable to set FP\n");
                return false;
            }
        } else {
            CRK_LOG_WARN("Error: skipping a restore of register %d at %p\n",
                         static_cast<int>(registers[i]), reinterpret_cast<void*>(slot));
        }
        slot += 8;
    }
    return true;
}

bool CRKCompactUnwindFrameless(std::uint32_t encoding, CRKUnwindCursor* cursor,
                               std::uint64_t functionStart, bool indirect) noexcept {
    CRK_LOG_WARN("Frameless unwind encountered with encoding %x\n", encoding);
    std::uint64_t stackSize = 0;
    if (!CRKCompactUnwindComputeStackSize(encoding, functionStart, indirect, &stackSize)) {
        CRK_LOG_WARN("Error: unable to compute stack size for encoding %x\n", encoding);
        return false;
    }
    std::uint32_t digits[6];
    if (!CRKCompactUnwindDecompressPermutation(encoding, digits)) {
        CRK_LOG_WARN("Error: unable to decompress registers %x\n", encoding);
        return false;
    }
    std::uint32_t registers[6] = {};
    if (!CRKCompactUnwindRemapRegisters(encoding, digits, registers)) {
        CRK_LOG_WARN("Error: unable to remap registers %x\n", encoding);
        return false;
    }
    const std::uint32_t count = (encoding >> 10) & 0x7;
    const std::uint64_t sp = cursor->registers.rsp;
    // The return address sits at the top of the frame, the saved registers just below it.
    if (stackSize < 8 + 8ull * count) {
        CRK_LOG_WARN("Error: stack size %llu too small for %u saved registers\n",
                     static_cast<unsigned long long>(stackSize), count);
        return false;
    }
    // Example: sp 0x1000, stack size 40 and count 2 give a return slot at 0x1020, a save area at
    // 0x1010, and a new rsp of 0x1028.
    const std::uint64_t returnSlot = sp + stackSize - 8;
    if (!CRKCompactUnwindRestoreRegisters(cursor, count, registers, returnSlot - 8ull * count)) {
        CRK_LOG_WARN("Error: unable to restore registers\n");
        return false;
    }
    CRK_LOG_WARN("SP is %p and we are reading %p\n", reinterpret_cast<void*>(sp),
                 reinterpret_cast<void*>(returnSlot));
    std::uint64_t pc = 0;
    if (!CRKReadMemory(reinterpret_cast<const void*>(returnSlot), &pc, sizeof pc)) {
        CRK_LOG_WARN("Error: unable to read memory to set register\n");
        return false;
    }
    CRK_LOG_WARN("Read PC to be %p\n", reinterpret_cast<void*>(pc));
    if (!validAddress(pc)) {
        CRK_LOG_WARN("Error: computed PC is invalid\n");
        return false;
    }
    cursor->registers.rip = pc;
    cursor->registers.rsp = returnSlot + 8;
    // The new PC is a return address, not the faulting instruction.
    cursor->pcIsReturnAddress = true;
    return true;
}

bool CRKCompactUnwindDwarfFrame(CRKCompactUnwindContext* context, std::uint64_t fdeOffset,
                                CRKUnwindCursor* cursor) noexcept {
    CRK_LOG_INFO("Trying to read dwarf data with offset %lx\n",
                 static_cast<unsigned long>(fdeOffset));
    CRKDwarfRecord record;
    // The parse is bounded by the same [start, limit) range, and it uses the pc that
    // LookupAndCompute stored in the context.
    if (!CRKDwarfFindAndParseFDE(&record, context->ehFrame, fdeOffset, context->start,
                                 context->limit)) {
        CRK_LOG_ERROR("Unable to init FDE\n");
        return false;
    }
    if (!CRKDwarfUnwindComputeRegisters(&record, cursor, context->pc)) {
        CRK_LOG_ERROR("Failed to compute DWARF registers\n");
        return false;
    }
    return true;
}

bool CRKCompactUnwindComputeRegisters(CRKCompactUnwindContext* context,
                                      const CRKCompactUnwindEntry* entry,
                                      CRKUnwindCursor* cursor) noexcept {
    if (!CRKIsValidPointer(context) || !CRKIsValidPointer(entry) || !CRKIsValidPointer(cursor)) {
        CRK_LOG_ERROR("invalid inputs\n");
        return false;
    }
    const std::uint32_t encoding = entry->encoding;
    CRK_LOG_DEBUG("Computing registers for encoding %x\n", encoding);
    // The mode lives in bits 24 to 27. For DWARF, the low 24 bits give the FDE's offset into
    // __eh_frame.
    switch (encoding & CRKCompactUnwindModeMask) {
        case CRKCompactUnwindModeFrame:
            return CRKCompactUnwindBPFrame(cursor);
        case CRKCompactUnwindModeFramelessImmediate:
            return CRKCompactUnwindFrameless(encoding, cursor, entry->functionStart, false);
        case CRKCompactUnwindModeFramelessIndirect:
            return CRKCompactUnwindFrameless(encoding, cursor, entry->functionStart, true);
        case CRKCompactUnwindModeDwarf:
            return CRKCompactUnwindDwarfFrame(context, encoding & 0x00FFFFFF, cursor);
        default:
            CRK_LOG_ERROR("Invalid encoding %x\n", encoding);
            return false;
    }
}

bool CRKCompactUnwindLookupAndCompute(CRKCompactUnwindContext* context, CRKUnwindCursor* cursor,
                                      std::uint64_t lookupPC) noexcept {
    if (!CRKIsValidPointer(context) || !CRKIsValidPointer(cursor)) return false;
    // Refusing a PC below the load address keeps the first-level subtraction from wrapping.
    if (lookupPC < context->loadAddress) return false;
    // Stored for the DWARF step, which reads the PC from the context rather than from the entry.
    context->pc = lookupPC;
    CRKCompactUnwindEntry entry;
    memset(&entry, 0, sizeof entry);
    if (!CRKCompactUnwindLookup(context, lookupPC, &entry)) {
        CRK_LOG_INFO("Unable to lookup compact unwind for pc %p\n",
                     reinterpret_cast<void*>(lookupPC));
        return false;
    }
    if (!CRKCompactUnwindComputeRegisters(context, &entry, cursor)) {
        CRK_LOG_ERROR("Failed to compute registers\n");
        return false;
    }
    return true;
}
