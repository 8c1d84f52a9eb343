#include "kits/crash/capture/CRKUnwind.h"

#include <atomic>
#include <cstring>

#include "kits/crash/capture/CRKBinaryImage.h"
#include "kits/crash/capture/CRKContext.h"
#include "kits/crash/capture/CRKCrashSafe.h"
#include "kits/crash/capture/CRKDwarfUnwind.h"
#include "kits/crash/capture/CRKFile.h"
#include "kits/crash/capture/CRKMemoryCache.h"
#include "kits/crash/capture/CRKSDKFileLog.h"
#include "kits/crash/capture/CRKUnwindCache.h"

namespace {

constexpr std::uint64_t kFirstValidAddress = 4096;
// Stack words read with one call during the scan; a block that cannot be read whole (the top of
// the stack's mapping) is read word by word.
constexpr std::size_t kScanBlockWords = 64;

bool valid(std::uint64_t address) noexcept {
    return address >= kFirstValidAddress;
}

CRKMemoryCache* memoryCacheOf(const CRKUnwindCursor* cursor) noexcept {
    return cursor->cache ? &cursor->cache->memory : nullptr;
}

// Room for a step's log lines where no walk-long batch is open: a step with logging on writes
// about a kilobyte (its call-frame instructions, one line each).
constexpr std::size_t kStepLogBufferSize = 4096;

// The frame after a return into the kernel's signal return path is the interrupted code, whose
// registers the kernel saved just above that return address.
bool stepThroughSignalFrame(CRKUnwindCursor* cursor) noexcept {
    CRKThreadState interrupted;
    if (!platform::crash::registersFromSignalFrame(cursor->registers.rsp, &interrupted)) {
        CRK_LOG_WARN("Error: unable to read the signal frame at %p\n",
                     reinterpret_cast<void*>(cursor->registers.rsp));
        return false;
    }
    cursor->registers = interrupted;
    cursor->pcIsReturnAddress = false;
    cursor->contextFrame = cursor->frameCount;
    return true;
}

}  // namespace

// A caller's frame lies above its callee's on the same stack, so a saved frame pointer that
// does not climb (a corrupt or looping chain) is not followed: the walk ends after the return
// address read here.
bool CRKCompactUnwindBPFrame(CRKUnwindCursor* cursor) noexcept {
    if (!cursor) return false;
    const std::uint64_t framePointer = cursor->registers.rbp;
    if (framePointer < cursor->registers.rsp) {
        CRK_LOG_WARN("Frame pointer %p lies below the stack pointer %p\n",
                     reinterpret_cast<void*>(framePointer),
                     reinterpret_cast<void*>(cursor->registers.rsp));
        return false;
    }
    CRKMemoryCacheScope scope(memoryCacheOf(cursor));
    std::uint64_t frame[2];
    if (!CRKReadMemoryCached(framePointer, frame, sizeof frame)) {
        CRK_LOG_WARN("Error: failed to read memory at address %p\n",
                     reinterpret_cast<void*>(framePointer));
        return false;
    }
    std::uint64_t callerFramePointer = frame[0];
    if (callerFramePointer != 0 && callerFramePointer <= framePointer) {
        CRK_LOG_WARN("Frame pointer %p does not climb from %p, ending the walk\n",
                     reinterpret_cast<void*>(callerFramePointer),
                     reinterpret_cast<void*>(framePointer));
        callerFramePointer = 0;
    }
    cursor->registers.rip = frame[1];
    cursor->registers.rbp = callerFramePointer;
    cursor->registers.rsp = framePointer + 16;
    cursor->pcIsReturnAddress = true;
    return true;
}

namespace {

// A row found now or kept from an earlier step: the same lines either way.
bool applyRow(const CRKDwarfRegisterState& row, bool signalFrame, std::uint64_t limit,
              CRKUnwindCursor* cursor) noexcept {
    if (CRKDwarfUnwindApplyRow(&row, signalFrame, limit, cursor)) return true;
    CRK_LOG_ERROR("Failed to compute DWARF registers\n");
    return false;
}

// A kept row in its fast form (CRKUnwindFastRow): false, with nothing changed, where the general
// path must apply it (a form it does not have, a window it cannot read, a CFA that does not
// climb), so that path's lines are written as before.
bool applyFastRow(const CRKUnwindCachedRow& kept, CRKUnwindCursor* cursor) noexcept {
    const CRKUnwindFastRow& fast = kept.fast;
    if (!fast.usable) return false;
    constexpr std::uint64_t kWindowBytes = 8 * CRKUnwindFastRowWindowWords;
    const auto* words = reinterpret_cast<const std::uint64_t*>(&cursor->registers);
    const std::uint64_t cfa = words[fast.cfaWord] + static_cast<std::uint64_t>(fast.cfaOffset);
    const std::uint64_t sp = cursor->registers.rsp;
    if (cfa < kFirstValidAddress + kWindowBytes || cfa == sp || (!kept.signalFrame && cfa < sp)) {
        return false;
    }
    std::uint64_t window[CRKUnwindFastRowWindowWords];
    if (!CRKReadMemoryCached(cfa - kWindowBytes, window, sizeof window)) return false;
    // Nothing can fail from here on: the caller's registers are written in place.
    auto* out = reinterpret_cast<std::uint64_t*>(&cursor->registers);
    for (std::uint8_t i = 0; i < fast.count; ++i) out[fast.words[i]] = window[fast.slots[i]];
    cursor->registers.rsp = cfa;
    cursor->pcIsReturnAddress = !kept.signalFrame;
    return true;
}

bool isSignalReturn(CRKUnwindCursor* cursor) noexcept {
    const std::uint64_t pc = cursor->registers.rip;
    if (!cursor->pcIsReturnAddress || pc == cursor->lastPlainReturn) return false;
    // A row kept for the call before this return address was found there by a step that had
    // already made this check.
    if (CRKUnwindCacheFindRow(cursor->cache, pc - 1)) return false;
    unsigned char code[platform::crash::kSignalReturnCodeSize];
    if (CRKReadMemoryCached(pc, code, sizeof code) && platform::crash::isSignalReturnCode(code)) {
        return true;
    }
    cursor->lastPlainReturn = pc;
    return false;
}

bool stackScan(CRKUnwindCursor* cursor) noexcept {
    std::uint64_t found = 0;
    if (!CRKUnwindFirstExecutableAddress(cursor->registers.rsp, cursor->registers.rbp, &found)) {
        return false;
    }
    // Only the PC moves: the frame pointer still belongs to the caller's frame, so the next
    // step goes on from there.
    cursor->registers.rip = found;
    cursor->pcIsReturnAddress = true;
    return true;
}

}  // namespace

bool CRKUnwindInit(CRKUnwindCursor* cursor, const CRKThreadState* registers) noexcept {
    if (!cursor || !registers) return false;
    memset(cursor, 0, sizeof *cursor);
    cursor->registers = *registers;
    return true;
}

bool CRKUnwindInitFromUContext(CRKUnwindCursor* cursor, const void* ucontext) noexcept {
    CRKThreadState registers;
    if (!cursor || !platform::crash::registersFromSignalContext(ucontext, &registers)) {
        return false;
    }
    return CRKUnwindInit(cursor, &registers);
}

__attribute__((noinline)) bool CRKUnwindInitFromCaller(CRKUnwindCursor* cursor) noexcept {
    if (!cursor) return false;
    CRKThreadState registers;
    memset(&registers, 0, sizeof registers);
    auto* frame = static_cast<std::uint64_t*>(__builtin_frame_address(0));
    registers.rip = reinterpret_cast<std::uint64_t>(__builtin_return_address(0));
    registers.rbp = frame[0];  // the caller's own frame pointer, saved by our prologue
    registers.rsp = reinterpret_cast<std::uint64_t>(frame) + 16;
    if (!CRKUnwindInit(cursor, &registers)) return false;
    // The caller stands just after its call to us.
    cursor->pcIsReturnAddress = true;
    return true;
}

void CRKUnwindUseCache(CRKUnwindCursor* cursor, CRKUnwindCache* cache) noexcept {
    if (!cursor) return;
    CRKUnwindCacheReset(cache);
    cursor->cache = cache;
}

void CRKUnwindContinueWithCache(CRKUnwindCursor* cursor, CRKUnwindCache* cache) noexcept {
    if (cursor) cursor->cache = cache;
}

bool CRKUnwindNextFrame(CRKUnwindCursor* cursor) noexcept {
    if (!cursor) {
        CRK_LOG_WARN("Error: invalid inputs\n");
        return false;
    }
    char logLines[kStepLogBufferSize];
    CRKSDKLogBatch batch(logLines, sizeof logLines);
    CRKMemoryCacheScope scope(memoryCacheOf(cursor));
    if (!valid(cursor->registers.rip) || !valid(cursor->registers.rsp)) {
        if (cursor->frameCount == 0) {
            CRK_LOG_WARN("Cancelling unwind for thread with invalid PC/SP\n");
        } else {
            CRK_LOG_WARN("Error: thread PC/SP invalid before unwind\n");
        }
        return false;
    }
    if (cursor->frameCount >= CRKUnwindMaximumFrames) {
        CRK_LOG_WARN("Exceeded maximum number of frames\n");
        CRK_LOG_ERROR("Failed to advance to the next frame\n");
        return false;
    }
    if (cursor->frameCount != 0) {
        // The address looked up is inside the call when rip is a return address; the registers
        // keep the unadjusted value.
        const std::uint64_t lookup = cursor->registers.rip - (cursor->pcIsReturnAddress ? 1 : 0);
        if (!valid(lookup)) {
            CRK_LOG_ERROR("PC is invalid\n");
            CRK_LOG_ERROR("Failed to advance to the next frame\n");
            return false;
        }
        // A row kept from an earlier step whose lookup logged nothing at this level: applied
        // at once (the check for a signal return was made when it was found).
        const CRKUnwindCachedRow* kept = CRKUnwindCacheFindRow(cursor->cache, lookup);
        if (kept && kept->linesLength == 0 && kept->logLevel == CRKSDKFileLogMinimumLevel() &&
            applyFastRow(*kept, cursor)) {
            // The caller's registers came from the kept row.
        } else if (isSignalReturn(cursor)) {
            // A return into the signal return path: what follows is the interrupted frame.
            if (!stepThroughSignalFrame(cursor)) {
                CRK_LOG_ERROR("Failed to advance to the next frame\n");
                return false;
            }
        } else if (CRKUnwindWithUnwindTables(cursor, lookup)) {
            // The caller's registers came from the image's tables.
        } else if (cursor->registers.rbp == 0) {
            CRK_LOG_WARN("FP is zero, aborting unwind\n");
            return false;
        } else if (!CRKUnwindWithFramePointer(cursor,
                                              cursor->frameCount == cursor->contextFrame + 1)) {
            CRK_LOG_ERROR("Unable to use frame pointer\n");
            CRK_LOG_ERROR("Failed to advance to the next frame\n");
            return false;
        }
    }
    const std::uint64_t pc = cursor->registers.rip;
    if (!valid(pc)) return false;
    if (!valid(cursor->registers.rsp)) {
        CRK_LOG_WARN("Error: SP (%p) isn't a valid pointer\n",
                     reinterpret_cast<void*>(cursor->registers.rsp));
        return false;
    }
    cursor->repeatCount =
        (cursor->frameCount != 0 && pc == cursor->lastPC) ? cursor->repeatCount + 1 : 0;
    cursor->frameCount += 1;
    cursor->lastPC = pc;
    return true;
}

std::uint64_t CRKUnwindGetPC(const CRKUnwindCursor* cursor) noexcept {
    return cursor ? cursor->registers.rip : 0;
}

std::uint64_t CRKUnwindGetStackPointer(const CRKUnwindCursor* cursor) noexcept {
    return cursor ? cursor->registers.rsp : 0;
}

std::uint32_t CRKUnwindGetRepeatCount(const CRKUnwindCursor* cursor) noexcept {
    return cursor ? cursor->repeatCount : 0;
}

bool CRKUnwindCursorIsValid(const CRKUnwindCursor* cursor) noexcept {
    return CRKIsValidPointer(cursor) && valid(cursor->registers.rip) &&
           valid(cursor->registers.rsp);
}

std::uint64_t CRKThreadContextGetPC(const CRKThreadState* state) noexcept {
    return CRKIsValidPointer(state) ? state->rip : 0;
}

bool CRKThreadContextSetPC(CRKThreadState* state, std::uint64_t value) noexcept {
    if (!CRKIsValidPointer(state)) return false;
    state->rip = value;
    return true;
}

std::uint64_t CRKThreadContextGetStackPointer(const CRKThreadState* state) noexcept {
    return CRKIsValidPointer(state) ? state->rsp : 0;
}

bool CRKThreadContextSetStackPointer(CRKThreadState* state, std::uint64_t value) noexcept {
    if (!CRKIsValidPointer(state)) return false;
    state->rsp = value;
    return true;
}

std::uint64_t CRKThreadContextGetFramePointer(const CRKThreadState* state) noexcept {
    return CRKIsValidPointer(state) ? state->rbp : 0;
}

bool CRKThreadContextSetFramePointer(CRKThreadState* state, std::uint64_t value) noexcept {
    if (!CRKIsValidPointer(state)) return false;
    state->rbp = value;
    return true;
}

const std::uint64_t* CRKUnwindRegisterBase(const CRKThreadState* state) noexcept {
    return CRKIsValidPointer(state) ? &state->rax : nullptr;
}

bool CRKUnwindIsAddressInImage(std::uint64_t address) noexcept {
    CRKBinaryImageRuntimeNode node;
    return CRKBinaryImageSafeFindImageForAddress(address, &node);
}

bool CRKUnwindFirstExecutableAddress(std::uint64_t start, std::uint64_t end,
                                     std::uint64_t* outAddress) noexcept {
    if (outAddress) *outAddress = 0;
    if (!outAddress) return false;
    CRK_LOG_INFO("Attempting stack scan\n");
    std::uint64_t words[kScanBlockWords];
    std::size_t examined = 0;
    std::uint64_t address = start;
    while (examined < CRKUnwindStackScanLimit) {
        std::size_t count = kScanBlockWords;
        if (count > CRKUnwindStackScanLimit - examined) count = CRKUnwindStackScanLimit - examined;
        // Never past end, but the word at start always.
        if (address < end && (end - address) / 8 < count) count = (end - address + 7) / 8;
        if (address >= end) count = 1;
        if (!CRKReadMemoryCached(address, words, count * 8)) {
            // The block may reach past the stack's mapping: take the readable words one by one.
            std::size_t readable = 0;
            while (readable < count &&
                   CRKReadMemoryCached(address + readable * 8, &words[readable], 8)) {
                ++readable;
            }
            if (readable == 0) return false;
            count = readable;
        }
        for (std::size_t i = 0; i < count; ++i) {
            CRK_LOG_DEBUG("Checking address %p => %p\n", reinterpret_cast<void*>(address + i * 8),
                          reinterpret_cast<void*>(words[i]));
            if (CRKUnwindIsAddressInImage(words[i])) {
                *outAddress = words[i];
                CRK_LOG_INFO("Stack scan successful\n");
                return true;
            }
        }
        examined += count;
        address += count * 8;
        if (address >= end) return false;
    }
    return false;
}

bool CRKUnwindWithFramePointer(CRKUnwindCursor* cursor, bool tryStackScan) noexcept {
    if (!cursor) return false;
    if (tryStackScan && stackScan(cursor)) return true;
    return CRKCompactUnwindBPFrame(cursor);
}

bool CRKUnwindWithUnwindTables(CRKUnwindCursor* cursor, std::uint64_t lookupPC) noexcept {
    if (!cursor) return false;
    CRKMemoryCacheScope scope(memoryCacheOf(cursor));
    const int logLevel = CRKSDKFileLogMinimumLevel();
    if (const CRKUnwindCachedRow* kept = CRKUnwindCacheFindRow(cursor->cache, lookupPC)) {
        // The lookup's lines as it logged them, then the row applied to this frame.
        if (kept->logLevel == logLevel && kept->linesLength >= 0) {
            CRKSDKFileLogRepeat(kept->lines, kept->linesLength);
            if (applyFastRow(*kept, cursor)) return true;
            return applyRow(kept->row, kept->signalFrame, kept->limit, cursor);
        }
    }
    // The lines of the lookup, gathered by the step's batch, are kept with the row.
    CRKSDKLogBatch* batch = CRKSDKLogBatch::current();
    const int linesFrom = batch ? batch->size() : 0;
    const unsigned writesBefore = batch ? batch->writes() : 0;
    CRKBinaryImageRuntimeNode node;
    if (!CRKBinaryImageSafeFindImageForAddress(lookupPC, &node)) {
        CRK_LOG_WARN("Unable to find binary for %p\n", reinterpret_cast<void*>(lookupPC));
        return false;
    }
    CRK_LOG_DEBUG("Binary image for %p at %p\n", reinterpret_cast<void*>(lookupPC),
                  reinterpret_cast<void*>(node.baseAddress));
    // The tables lie in one readable segment (from the search table on, in every linker's
    // layout): the first miss there checks all of it at once.
    const std::uint64_t tables =
        node.unwindInfoAddress > node.unwindDataStart ? node.unwindInfoAddress : node.unwindDataStart;
    CRKMemoryCacheExtentScope extent(tables, node.unwindDataEnd);
    if (valid(node.compactUnwindAddress)) {
        if (!CRKCompactUnwindInit(&cursor->compactUnwind, node.compactUnwindAddress,
                                  node.ehFrameAddress, node.baseAddress, node.unwindDataStart,
                                  node.unwindDataEnd)) {
            CRK_LOG_ERROR("Unable to read unwind info\n");
            return false;
        }
        return CRKCompactUnwindLookupAndCompute(&cursor->compactUnwind, cursor, lookupPC);
    }
    if (!valid(node.unwindInfoAddress)) {
        CRK_LOG_INFO("Binary image at %p has no unwind info\n",
                     reinterpret_cast<void*>(node.baseAddress));
        return false;
    }
    CRKDwarfRecord record;
    if (!CRKDwarfFindFDEInHeader(node.unwindInfoAddress, node.unwindDataStart, node.unwindDataEnd,
                                 lookupPC, &record)) {
        CRK_LOG_INFO("Unable to find an FDE for pc %p\n", reinterpret_cast<void*>(lookupPC));
        return false;
    }
    CRKDwarfRegisterState row;
    if (!CRKDwarfUnwindFindRow(&record, lookupPC, &row)) {
        CRK_LOG_ERROR("Failed to compute DWARF registers\n");
        return false;
    }
    const bool linesWhole = batch && batch == CRKSDKLogBatch::current() &&
                            batch->writes() == writesBefore && batch->size() >= linesFrom;
    CRKUnwindCacheStoreRow(cursor->cache, lookupPC, row, record.limit, record.cie.signalFrame,
                           logLevel, linesWhole ? batch->data() + linesFrom : nullptr,
                           linesWhole ? batch->size() - linesFrom : -1);
    return applyRow(row, record.cie.signalFrame, record.limit, cursor);
}

void CRKUnwindRecordStacktrace(CRKFile* file, CRKUnwindCursor* cursor, std::uint64_t* repeatedPC,
                               std::uint32_t* repeatCount) noexcept {
    std::uint64_t repeated = 0;
    std::uint32_t repeats = 0;
    CRKContextWritable* writable = CRKContextGetWritable();
    int savedLevel = 0;
    // The recorder's cache, kept across the walks of a crash; else one for this walk alone.
    CRKUnwindCache* const given = cursor ? cursor->cache : nullptr;
    CRKUnwindCache* cache = given;
    if (!cache) {
        cache = CRKUnwindCacheClaimShared();
        if (cursor && cache) CRKUnwindUseCache(cursor, cache);
    }
    {
        // Every read of the walk is a safe one: its lines are written when the buffer fills and
        // when the walk ends (here, before the cache that holds the buffer is released).
        CRKSDKLogBatch batch(cache ? cache->logLines : nullptr, cache ? CRKUnwindCacheLogSize : 0);
        CRKFileWriteHashKey(file, "stacktrace");
        CRKFileWriteArrayStart(file);
        while (CRKUnwindNextFrame(cursor)) {
            const std::uint64_t pc = CRKUnwindGetPC(cursor);
            const std::uint32_t count = CRKUnwindGetRepeatCount(cursor);
            if (repeated == 0 && count >= CRKUnwindRecursionThreshold) {
                CRK_LOG_WARN("Possible infinite recursion - suppressing logging\n");
                // Only warnings and errors while the recursion is skipped: the walk's debug lines
                // would fill sdk.log with the same frame.
                if (writable) {
                    std::atomic_ref<int> level(writable->logLevel);
                    savedLevel = level.load(std::memory_order_relaxed);
                    level.store(CRKLogLevelWarn, std::memory_order_relaxed);
                }
                repeated = pc;
            }
            if (repeated != 0 && pc == repeated) {
                repeats = count;
                continue;
            }
            if (repeated != 0 && writable && savedLevel != 0) {
                std::atomic_ref<int>(writable->logLevel)
                    .store(savedLevel, std::memory_order_relaxed);
                savedLevel = 0;
            }
            CRKFileWriteArrayEntryUint64(file, pc);
        }
        CRKFileWriteArrayEnd(file);
    }
    if (writable && savedLevel != 0) {
        std::atomic_ref<int>(writable->logLevel).store(savedLevel, std::memory_order_relaxed);
    }
    if (!given) {
        if (cursor && cursor->cache == cache) cursor->cache = nullptr;
        CRKUnwindCacheReleaseShared(cache);
    }
    if (repeatedPC) *repeatedPC = repeated;
    if (repeatCount) *repeatCount = repeated != 0 ? repeats : 0;
}
