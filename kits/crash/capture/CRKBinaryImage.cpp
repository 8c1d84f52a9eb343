/*
 * Tracks the loaded binary images in a fixed table kept in the writable crash context, so that
 * crash-time stack walks can find the image holding an address without locks. A load claims a free
 * slot by swapping its base address into it, and an unload clears the matching slot and frees it
 * for reuse. Each slot's size is written last on load and first on unload, so a lookup matches
 * only slots that are completely filled. A high-water mark bounds lookups to the front of the
 * table, and the record functions write an image's details, or a load or unload event, into a
 * crash file.
 */
#include "kits/crash/capture/CRKBinaryImage.h"

#include <atomic>
#include <cstring>

#include "kits/crash/capture/CRKContext.h"
#include "kits/crash/capture/CRKCrashSafe.h"
#include "kits/crash/capture/CRKFile.h"
#include "kits/crash/capture/CRKSDKFileLog.h"

namespace {

// Wraps a plain table field so that loads, unloads and crash-time lookups running on different
// threads read and write it atomically.
std::atomic_ref<std::uint64_t> word(std::uint64_t& value) noexcept {
    return std::atomic_ref<std::uint64_t>(value);
}

// One past the highest slot a load has taken: loads take the first free slot, so the images sit
// at the front of the table, and a lookup (a walk makes one a frame it has not seen) stops here
// instead of reading all of it. Only grows; a slot freed below it is skipped as empty.
std::atomic<std::size_t> gSlotsTaken{0};
static_assert(std::atomic<std::size_t>::is_always_lock_free);

void noteSlotTaken(std::size_t index) noexcept {
    std::size_t taken = gSlotsTaken.load(std::memory_order_relaxed);
    // Raises the mark to index + 1 unless it is already at least that: with a mark of 3, index 5
    // makes it 6 and index 1 leaves it at 3. A failed exchange reloads taken and checks again.
    while (taken < index + 1 &&
           !gSlotsTaken.compare_exchange_weak(taken, index + 1, std::memory_order_seq_cst)) {
    }
}

}  // namespace

CRKBinaryImageRuntimeNode* CRKBinaryImageTable() noexcept {
    CRKContextWritable* writable = CRKContextGetWritable();
    return writable ? writable->binaryImages : nullptr;
}

void CRKBinaryImageClearTable() noexcept {
    CRKBinaryImageRuntimeNode* table = CRKBinaryImageTable();
    if (!table) return;
    for (std::size_t i = 0; i < CRKBinaryImageTableSize; ++i) {
        CRKBinaryImageRuntimeNode& slot = table[i];
        word(slot.size).store(0, std::memory_order_relaxed);
        word(slot.ehFrameAddress).store(0, std::memory_order_relaxed);
        word(slot.unwindInfoAddress).store(0, std::memory_order_relaxed);
        word(slot.crashInfoAddress).store(0, std::memory_order_relaxed);
        word(slot.compactUnwindAddress).store(0, std::memory_order_relaxed);
        word(slot.unwindDataStart).store(0, std::memory_order_relaxed);
        word(slot.unwindDataEnd).store(0, std::memory_order_relaxed);
        // The base is cleared last, with full ordering, after the other fields. A slot whose base
        // is 0 is skipped by lookups and is free for the next load.
        word(slot.baseAddress).store(0, std::memory_order_seq_cst);
    }
}

bool CRKBinaryImageStoreNode(const CRKBinaryImageRuntimeNode& node, bool load) noexcept {
    CRKBinaryImageRuntimeNode* table = CRKBinaryImageTable();
    if (!table) {
        CRK_LOG_WARN("Error: Writable context is NULL\n");
        return false;
    }
    // A base of 0 is how an empty slot is marked, so it cannot be tracked.
    if (node.baseAddress == 0) {
        CRK_LOG_WARN("Error: Unable to track a %s node %p\n", load ? "loaded" : "unloaded",
                     reinterpret_cast<void*>(node.baseAddress));
        return false;
    }
    for (std::size_t i = 0; i < CRKBinaryImageTableSize; ++i) {
        CRKBinaryImageRuntimeNode& slot = table[i];
        // A load claims the first slot whose base is 0 by swapping in its own base. It does not
        // check whether that base is already in the table, so loading the same base twice takes
        // two slots.
        if (load) {
            std::uint64_t expected = 0;
            if (!word(slot.baseAddress)
                     .compare_exchange_strong(expected, node.baseAddress,
                                              std::memory_order_seq_cst)) {
                continue;  // taken, or lost to another writer: try the next slot
            }
            // The mark is raised before the size is set, so by the time the slot can match an
            // address, lookups already scan up to it.
            noteSlotTaken(i);
            word(slot.ehFrameAddress).store(node.ehFrameAddress, std::memory_order_relaxed);
            word(slot.unwindInfoAddress).store(node.unwindInfoAddress, std::memory_order_relaxed);
            word(slot.crashInfoAddress).store(node.crashInfoAddress, std::memory_order_relaxed);
            word(slot.compactUnwindAddress)
                .store(node.compactUnwindAddress, std::memory_order_relaxed);
            word(slot.unwindDataStart).store(node.unwindDataStart, std::memory_order_relaxed);
            word(slot.unwindDataEnd).store(node.unwindDataEnd, std::memory_order_relaxed);
            // Size last: until it is set the slot matches no address.
            word(slot.size).store(node.size, std::memory_order_seq_cst);
            return true;
        }
        // An unload checks every slot, not only those below the mark, and acts on the first slot
        // whose base matches.
        if (word(slot.baseAddress).load(std::memory_order_seq_cst) != node.baseAddress) continue;
        // Size first, so that no lookup matches the image from here on; then the slot goes back
        // to the pool, so a process that loads and unloads many libraries keeps tracking them.
        word(slot.size).store(0, std::memory_order_seq_cst);
        word(slot.ehFrameAddress).store(0, std::memory_order_relaxed);
        word(slot.unwindInfoAddress).store(0, std::memory_order_relaxed);
        word(slot.crashInfoAddress).store(0, std::memory_order_relaxed);
        word(slot.compactUnwindAddress).store(0, std::memory_order_relaxed);
        word(slot.unwindDataStart).store(0, std::memory_order_relaxed);
        word(slot.unwindDataEnd).store(0, std::memory_order_relaxed);
        std::uint64_t expected = node.baseAddress;
        // If another thread changed the base after it was matched, the slot is left alone and the
        // unload is reported as failed.
        if (!word(slot.baseAddress)
                 .compare_exchange_strong(expected, 0, std::memory_order_seq_cst)) {
            CRK_LOG_WARN("Error: Failed to swap during image unload\n");
            return false;
        }
        return true;
    }
    // Reached when a load finds no free slot among the CRKBinaryImageTableSize slots, or when an
    // unload finds no slot with that base.
    CRK_LOG_WARN("Error: Unable to track a %s node %p\n", load ? "loaded" : "unloaded",
                 reinterpret_cast<void*>(node.baseAddress));
    return false;
}

bool CRKBinaryImageSafeFindImageForAddress(std::uintptr_t address,
                                           CRKBinaryImageRuntimeNode* node) noexcept {
    if (!CRKContextIsInitialized() || address == 0 || !node) return false;
    CRKBinaryImageRuntimeNode* table = CRKBinaryImageTable();
    if (!table) return false;
    // Only slots below the mark can hold an image; the clamp keeps the walk inside the table.
    std::size_t taken = gSlotsTaken.load(std::memory_order_seq_cst);
    if (taken > CRKBinaryImageTableSize) taken = CRKBinaryImageTableSize;
    for (std::size_t i = 0; i < taken; ++i) {
        CRKBinaryImageRuntimeNode& slot = table[i];
        const std::uint64_t base = word(slot.baseAddress).load(std::memory_order_acquire);
        if (base == 0 || address < base) continue;
        const std::uint64_t size = word(slot.size).load(std::memory_order_acquire);
        // The unsigned difference makes the range half-open: with base 0x1000 and size 0x500,
        // address 0x14ff matches and 0x1500 does not. A size of 0, as a slot has while a load or
        // unload is in progress, matches nothing.
        if (address - base >= size) continue;
        node->baseAddress = base;
        node->size = size;
        node->ehFrameAddress = word(slot.ehFrameAddress).load(std::memory_order_relaxed);
        node->unwindInfoAddress = word(slot.unwindInfoAddress).load(std::memory_order_relaxed);
        node->crashInfoAddress = word(slot.crashInfoAddress).load(std::memory_order_relaxed);
        node->compactUnwindAddress =
            word(slot.compactUnwindAddress).load(std::memory_order_relaxed);
        node->unwindDataStart = word(slot.unwindDataStart).load(std::memory_order_relaxed);
        node->unwindDataEnd = word(slot.unwindDataEnd).load(std::memory_order_relaxed);
        return true;
    }
    return false;
}

bool CRKBinaryImageNodeIsValid(const CRKBinaryImageRuntimeNode* node) noexcept {
    // Only the unwind info address is checked: the node counts as valid when that address passes
    // CRKIsValidPointer, whatever its other fields hold.
    return node && CRKIsValidPointer(reinterpret_cast<const void*>(node->unwindInfoAddress));
}

void CRKBinaryImageRecordDetails(CRKFile* file, const CRKBinaryImageDetails& details) noexcept {
    if (!CRKFileIsValid(file)) {
        CRK_LOG_WARN("Error: file is invalid\n");
        return;
    }
    // Writes its entries into a hash the caller has already opened; the caller also closes it.
    CRKFileWriteHashEntryString(file, "uuid", details.uuidString);
    CRKFileWriteHashEntryUint64(file, "base", details.node.baseAddress);
    CRKFileWriteHashEntryUint64(file, "size", details.node.size);
}

void CRKBinaryImageRecordEvent(CRKFile* file, const char* path,
                               const CRKBinaryImageDetails& details, bool load) noexcept {
    if (!CRKFileIsValid(file)) {
        CRK_LOG_WARN("Error: file is invalid\n");
        return;
    }
    // Each event is one section, named load or unload, holding a single hash with the path
    // followed by uuid, base and size.
    CRKFileWriteSectionStart(file, load ? "load" : "unload");
    CRKFileWriteHashStart(file);
    CRKFileWriteHashEntryString(file, "path", path);
    CRKBinaryImageRecordDetails(file, details);
    CRKFileWriteHashEnd(file);
    CRKFileWriteSectionEnd(file);
}
