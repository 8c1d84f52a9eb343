/*
 * Parses the DWARF call-frame data of an image's .eh_frame and .eh_frame_hdr sections and uses it
 * to rebuild a crashed thread's caller registers, one frame at a time. Every byte is read through
 * a CRKDwarfReader, whose position, limit and sticky overrun flag keep reads inside the unwind
 * data and go through CRKReadMemoryCached with a small look-ahead buffer. CRKDwarfFindFDEInHeader
 * halves the header's sorted table to find the FDE covering a PC, then parses that FDE and its CIE
 * into a CRKDwarfRecord. CRKDwarfUnwindComputeRegisters runs the CIE's instructions and then the
 * FDE's up to the PC to get a row of register rules, computes the CFA and writes the caller's
 * registers into the cursor. DWARF expressions are handed to the stack machine, and every failure
 * logs and returns false or 0.
 */
#include "kits/crash/capture/CRKDwarfUnwind.h"

#include <cstring>

#include "kits/crash/capture/CRKCrashSafe.h"
#include "kits/crash/capture/CRKDwarfExpressionMachine.h"
#include "kits/crash/capture/CRKMemoryCache.h"
#include "kits/crash/capture/CRKSDKFileLog.h"
#include "kits/crash/capture/CRKUnwindCache.h"

namespace {

// Any address below 4096 is refused, so a null pointer or a small offset taken for an address
// never reaches a memory read.
bool validAddress(std::uint64_t address) noexcept {
    return address >= 4096;
}

// Whether size bytes at the reader's position lie below its limit; sets overrun when not.
bool available(CRKDwarfReader* reader, std::uint64_t size) noexcept {
    // Once overrun is set, every later check on this reader fails too, so a parse can run several
    // reads in a row and test the flag once at the end. The subtraction runs only after position
    // <= limit has been checked, so it cannot wrap.
    if (reader->overrun || !validAddress(reader->position) || reader->position > reader->limit ||
        reader->limit - reader->position < size) {
        reader->overrun = true;
        return false;
    }
    return true;
}

// size bytes at the reader's position, which available() has checked lie below its limit.
bool readAtPosition(CRKDwarfReader* reader, void* out, std::uint64_t size) noexcept {
    // First path: the request lies wholly inside the bytes already buffered from bufferStart, so
    // it is copied with no further read.
    const std::uint64_t at = reader->position;
    if (at >= reader->bufferStart && at - reader->bufferStart <= reader->buffered &&
        reader->buffered - (at - reader->bufferStart) >= size) {
        memcpy(out, reader->buffer + (at - reader->bufferStart), size);
        return true;
    }
    // Second path: the buffer is refilled from this position with up to CRKDwarfReaderAhead bytes,
    // never past the limit. It is used only when that is more than the request, so that later
    // small reads of the same record hit the buffer.
    const std::uint64_t room = reader->limit - at;
    const std::uint64_t ahead = room < CRKDwarfReaderAhead ? room : CRKDwarfReaderAhead;
    if (ahead > size && CRKReadMemoryCached(at, reader->buffer, ahead)) {
        reader->bufferStart = at;
        reader->buffered = static_cast<std::uint32_t>(ahead);
        memcpy(out, reader->buffer, size);
        return true;
    }
    // Third path: near the limit, or when the wider read fails because part of its range cannot be
    // read, only the requested bytes are read, straight into out.
    return CRKReadMemoryCached(at, out, size);
}

// Reads one little fixed-size value and advances past it. The position moves only after a read
// succeeded; on any failure the result is 0 and overrun is set.
template <class T>
T readPlain(CRKDwarfReader* reader) noexcept {
    if (!available(reader, sizeof(T))) return 0;
    T value;
    // The data lie in the image's range, but the image may have been unloaded since the table
    // was last refreshed: a read that fails ends the parse like a read past the limit.
    if (!readAtPosition(reader, &value, sizeof value)) {
        reader->overrun = true;
        return 0;
    }
    reader->position += sizeof value;
    return value;
}

}  // namespace

// The fixed-size parsers return 0 both for a stored zero and after an overrun; callers tell the
// two apart by reader->overrun, never by the value.
std::uint8_t CRKParseUint8AndAdvance(CRKDwarfReader* reader) noexcept {
    return readPlain<std::uint8_t>(reader);
}

std::uint16_t CRKParseUint16AndAdvance(CRKDwarfReader* reader) noexcept {
    return readPlain<std::uint16_t>(reader);
}

std::uint32_t CRKParseUint32AndAdvance(CRKDwarfReader* reader) noexcept {
    return readPlain<std::uint32_t>(reader);
}

// Eight bytes read unsigned; callers cast the result where a signed value is meant.
std::uint64_t CRKParseInt64AndAdvance(CRKDwarfReader* reader) noexcept {
    return readPlain<std::uint64_t>(reader);
}

// Unsigned LEB128 packs seven bits per byte, low group first, and a set top bit means another byte
// follows. For example e5 8e 26 gives 0x65 | 0x0e << 7 | 0x26 << 14 = 624485. At most eight bytes,
// 56 bits of value, are gathered here.
std::uint64_t CRKParseULEB128AndAdvance(CRKDwarfReader* reader) noexcept {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 8; ++i) {
        const std::uint8_t byte = CRKParseUint8AndAdvance(reader);
        if (reader->overrun) return 0;
        value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
        if ((byte & 0x80) == 0) break;
    }
    return value;
}

std::int64_t CRKParseLEB128AndAdvance(CRKDwarfReader* reader) noexcept {
    std::uint64_t value = 0;
    unsigned shift = 0;
    std::uint8_t byte = 0;
    for (unsigned i = 0; i < 8; ++i) {
        byte = CRKParseUint8AndAdvance(reader);
        // An overrun in the middle of a number yields 0 with the flag set, never a partly built
        // value.
        if (reader->overrun) return 0;
        value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        shift += 7;
        if ((byte & 0x80) == 0) break;
    }
    // A set 0x40 bit in the last byte marks a negative number: every bit above the ones read is
    // filled with 1. A single byte 0x7f gives 0x7f, shift 7, and then -1 after the fill.
    if ((byte & 0x40) != 0 && shift < 64) value |= ~std::uint64_t{0} << shift;
    return static_cast<std::int64_t>(value);
}

// Returns the address of the string's first byte and leaves the reader just past its terminating
// zero byte; the characters themselves are not copied.
std::uint64_t CRKParseStringAndAdvance(CRKDwarfReader* reader) noexcept {
    const std::uint64_t start = reader->position;
    for (;;) {
        const std::uint8_t byte = CRKParseUint8AndAdvance(reader);
        if (reader->overrun) {
            // With no terminator before the limit, the position goes back to the string's start
            // and the result is 0, with overrun left set for the caller.
            reader->position = start;
            return 0;
        }
        if (byte == 0) return start;
    }
}

// A 32-bit length of 0xffffffff is the DWARF escape for a 64-bit length in the next eight bytes;
// any other value is the length itself.
std::uint64_t CRKParseRecordLengthAndAdvance(CRKDwarfReader* reader) noexcept {
    const std::uint32_t length = CRKParseUint32AndAdvance(reader);
    if (length != 0xffffffffu) return length;
    return CRKParseInt64AndAdvance(reader);
}

std::uint64_t CRKParseAddressWithEncodingAndAdvance(CRKDwarfReader* reader,
                                                    std::uint8_t encoding) noexcept {
    // 0xff is DW_EH_PE_omit: no value is stored, nothing is read and 0 is returned.
    if (encoding == 0xff) return 0;
    if (!reader || !validAddress(reader->position)) return CRKDwarfInvalidAddress;
    // The field's own address, the base that a pc-relative value is added to.
    const std::uint64_t start = reader->position;
    std::uint64_t value = 0;
    // The low four bits choose how the value is stored (size, signed or unsigned, LEB128) and bits
    // 0x70 choose what it is relative to.
    switch (encoding & 0x0f) {
        // All three formats are eight bytes wide on this 64-bit target, so they share one read.
        case 0x00:
        case 0x04:
        case 0x0c:
            value = CRKParseInt64AndAdvance(reader);
            break;
        case 0x01:
            value = CRKParseULEB128AndAdvance(reader);
            break;
        case 0x02:
            value = CRKParseUint16AndAdvance(reader);
            break;
        case 0x03:
            value = CRKParseUint32AndAdvance(reader);
            break;
        case 0x09:
            value = static_cast<std::uint64_t>(CRKParseLEB128AndAdvance(reader));
            break;
        case 0x0a:
            // Signed two-byte values are widened through int16_t and int64_t so that, for example,
            // 0xfff0 becomes -16 rather than 65520.
            value = static_cast<std::uint64_t>(static_cast<std::int64_t>(
                static_cast<std::int16_t>(CRKParseUint16AndAdvance(reader))));
            break;
        case 0x0b:
            value = static_cast<std::uint64_t>(static_cast<std::int64_t>(
                static_cast<std::int32_t>(CRKParseUint32AndAdvance(reader))));
            break;
        default:
            CRK_LOG_WARN("Unhandled: encoding 0x%02x\n", static_cast<unsigned>(encoding));
            return CRKDwarfInvalidAddress;
    }
    // Checked once after the switch, since each parse returns 0 on an overrun, and 0 can be a real
    // value.
    if (reader->overrun) return CRKDwarfInvalidAddress;
    // Only absolute values and values relative to the field's own address are handled; any other
    // base makes the whole parse fail.
    switch (encoding & 0x70) {
        case 0x00:
            break;
        case 0x10:
            // For pcrel|sdata4 (0x1b), a field at 0x2000 holding 0xfffffff0 (-16) gives 0x2000 -
            // 16 = 0x1ff0.
            value += start;
            break;
        default:
            CRK_LOG_WARN("Unhandled: relative encoding 0x%02x\n", static_cast<unsigned>(encoding));
            return CRKDwarfInvalidAddress;
    }
    // Bit 0x80 (DW_EH_PE_indirect) means the value computed so far is the address of the pointer,
    // not the pointer itself.
    if ((encoding & 0x80) != 0) {
        // The pointer is stored elsewhere (a personality's GOT slot): read it safely, through
        // the walk's cache (every frame of C++ code names the same slot).
        std::uint64_t stored = 0;
        if (value == 0 || !CRKReadMemoryCached(value, &stored, sizeof stored)) {
            return CRKDwarfInvalidAddress;
        }
        value = stored;
    }
    return value;
}

// Returns a register of the saved thread state by DWARF number, through CRKDwarfRegisterStateWord,
// which maps each number to a 64-bit word of CRKThreadState. An invalid context or an unknown
// number yields 0.
std::uint64_t CRKDwarfUnwindGetRegisterValue(const CRKThreadState* context,
                                             std::uint64_t number) noexcept {
    if (!CRKIsValidPointer(context)) return 0;
    if (number >= CRKDwarfRegisterCount) {
        CRK_LOG_WARN("Error: Unrecognized get register number %llu\n",
                     static_cast<unsigned long long>(number));
        return 0;
    }
    return reinterpret_cast<const std::uint64_t*>(context)[CRKDwarfRegisterStateWord[number]];
}

// Writes a register of the thread state by DWARF number through the same word table; false for an
// invalid context or an unknown number, leaving the state untouched.
bool CRKDwarfUnwindSetRegisterValue(CRKThreadState* context, std::uint64_t number,
                                    std::uint64_t value) noexcept {
    if (!CRKIsValidPointer(context)) return false;
    if (number >= CRKDwarfRegisterCount) {
        CRK_LOG_WARN("Unrecognized set register number %llu\n",
                     static_cast<unsigned long long>(number));
        return false;
    }
    reinterpret_cast<std::uint64_t*>(context)[CRKDwarfRegisterStateWord[number]] = value;
    return true;
}

// A CIE is usable once it has a non-zero length and one of the two versions this parser reads.
bool CRKDwarfCIEIsValid(const CRKDwarfCIERecord* cie) noexcept {
    return cie && cie->length != 0 && (cie->version == 1 || cie->version == 3);
}

// Whether the augmentation string starts with 'z', which means every FDE of this CIE carries an
// augmentation-data block after its address range.
bool CRKDwarfCIEHasAugmentationData(const CRKDwarfCIERecord* cie) noexcept {
    char first = 0;
    return cie && validAddress(cie->augmentation) &&
           CRKReadMemoryCached(cie->augmentation, &first, 1) && first == 'z';
}

// Parses the CIE at address into cie, which is cleared first, and refuses a record that runs past
// limit. On success the instructions field and its length point into the unwind data; the
// instructions themselves are not copied.
bool CRKDwarfParseCIERecord(CRKDwarfCIERecord* cie, std::uint64_t address,
                            std::uint64_t limit) noexcept {
    if (!cie) return false;
    memset(cie, 0, sizeof *cie);
    CRKDwarfReader reader{address, limit, false};
    cie->length = CRKParseRecordLengthAndAdvance(&reader);
    if (reader.overrun || cie->length == 0) {
        CRK_LOG_WARN("Error: CIE length invalid\n");
        return false;
    }
    // Compared by subtraction so that a huge length cannot wrap position + length around.
    if (cie->length > limit - reader.position) {
        CRK_LOG_WARN("Error: CIE runs past its unwind data\n");
        return false;
    }
    const std::uint64_t recordEnd = reader.position + cie->length;
    // From here every field read is confined to this record, so a corrupt field cannot pull the
    // parse into the next record.
    reader.limit = recordEnd;
    // A CIE starts with an id field of 0; any other value is only logged, and the parse goes on.
    if (CRKParseUint32AndAdvance(&reader) != 0) {
        CRK_LOG_WARN("Error: CIE flag not found\n");
    }
    cie->version = CRKParseUint8AndAdvance(&reader);
    if (cie->version != 1 && cie->version != 3) {
        CRK_LOG_WARN("Error: CIE version %u unsupported\n", static_cast<unsigned>(cie->version));
    } else {
        cie->augmentation = CRKParseStringAndAdvance(&reader);
        cie->codeAlignmentFactor = CRKParseULEB128AndAdvance(&reader);
        cie->dataAlignmentFactor = CRKParseLEB128AndAdvance(&reader);
    }
    // Version 1 stores the return-address register in one byte and version 3 as a ULEB128; for any
    // other version the augmentation fields were skipped above and the parse fails here.
    if (cie->version == 3) {
        cie->returnAddressRegister = CRKParseULEB128AndAdvance(&reader);
    } else if (cie->version == 1) {
        cie->returnAddressRegister = CRKParseUint8AndAdvance(&reader);
    } else {
        CRK_LOG_WARN("Error: CIE version %u unsupported\n", static_cast<unsigned>(cie->version));
        return false;
    }
    if (reader.overrun) {
        CRK_LOG_WARN("Error: CIE runs past its unwind data\n");
        return false;
    }
    // The string was read once by the parse above; a copy serves the rest (every augmentation
    // the reader knows, "zPLRS", is far shorter).
    char augmentation[16] = {};
    {
        // A second reader bounded by the record's end reads the string again into a local array,
        // so it can be scanned like ordinary characters. Up to 15 characters are kept, and the
        // zeroed array keeps a longer string terminated.
        CRKDwarfReader copy{cie->augmentation, recordEnd, false};
        for (std::size_t i = 0; i + 1 < sizeof augmentation; ++i) {
            augmentation[i] = static_cast<char>(CRKParseUint8AndAdvance(&copy));
            if (copy.overrun || augmentation[i] == '\0') break;
        }
        if (copy.overrun) {
            CRK_LOG_WARN("Error: CIE runs past its unwind data\n");
            return false;
        }
    }
    // An empty string means no augmentation data at all; the instructions start right after the
    // return-address register.
    if (augmentation[0] != '\0') {
        if (augmentation[0] != 'z') {
            CRK_LOG_WARN("Error: Unimplemented: augmentation string %s\n", augmentation);
            return false;
        }
        // The 'z' entry gives the length of the data that the other letters describe, which must
        // fit inside the record.
        const std::uint64_t dataLength = CRKParseULEB128AndAdvance(&reader);
        if (reader.overrun || dataLength > recordEnd - reader.position) {
            CRK_LOG_WARN("Error: CIE runs past its unwind data\n");
            return false;
        }
        const std::uint64_t dataEnd = reader.position + dataLength;
        // Each letter after 'z' consumes its own fields from the augmentation data, in the order
        // of the string. For "zPLR" that is the personality encoding and pointer, then the LSDA
        // encoding byte, then the pointer encoding byte.
        for (const char* entry = augmentation + 1; *entry != '\0'; ++entry) {
            switch (*entry) {
                case 'L':
                    cie->lsdaEncoding = CRKParseUint8AndAdvance(&reader);
                    break;
                case 'P':
                    cie->personalityEncoding = CRKParseUint8AndAdvance(&reader);
                    cie->personality =
                        CRKParseAddressWithEncodingAndAdvance(&reader, cie->personalityEncoding);
                    // The personality is read only to get past its bytes and to check that it can
                    // be decoded; a failure refuses the CIE.
                    if (cie->personality == CRKDwarfInvalidAddress) {
                        CRK_LOG_WARN("Error: Found an invalid start address\n");
                        return false;
                    }
                    break;
                case 'R':
                    cie->pointerEncoding = CRKParseUint8AndAdvance(&reader);
                    break;
                // 'S' has no data; it marks a signal trampoline's frame, whose PC is the
                // interrupted instruction rather than a return address.
                case 'S':
                    cie->signalFrame = true;
                    break;
                default:
                    CRK_LOG_WARN("Error: Unhandled augmentation string entry %c\n", *entry);
                    return false;
            }
            // Checked after each letter so that a field reading past the augmentation data stops
            // the parse before the next one.
            if (reader.overrun || reader.position > dataEnd) return false;
        }
        // The instructions follow the augmentation data, whatever of it was understood.
        reader.position = dataEnd;
    }
    cie->instructions = reader.position;
    cie->instructionsLength = recordEnd - reader.position;
    return true;
}

// Parses the FDE at address into fde, which is cleared first. With parseCIE it also parses the CIE
// the FDE names into cie; without it, cie must already hold that FDE's CIE. start is the lowest
// address the CIE may lie at, limit the end of the readable unwind data.
bool CRKDwarfParseFDERecord(CRKDwarfFDERecord* fde, bool parseCIE, CRKDwarfCIERecord* cie,
                            std::uint64_t address, std::uint64_t start,
                            std::uint64_t limit) noexcept {
    if (!fde || !cie || address < start) return false;
    memset(fde, 0, sizeof *fde);
    CRKDwarfReader reader{address, limit, false};
    fde->length = CRKParseRecordLengthAndAdvance(&reader);
    if (reader.overrun || fde->length == 0) {
        CRK_LOG_WARN("Error: FDE has zero length\n");
        return false;
    }
    if (fde->length > limit - reader.position) {
        CRK_LOG_WARN("Error: FDE runs past its unwind data\n");
        return false;
    }
    const std::uint64_t recordEnd = reader.position + fde->length;
    reader.limit = recordEnd;
    // In .eh_frame the CIE pointer counts back from this field's own address, not from the section
    // start.
    const std::uint64_t ciePointerField = reader.position;
    fde->ciePointer = CRKParseUint32AndAdvance(&reader);
    if (reader.overrun || fde->ciePointer == 0) {
        CRK_LOG_WARN("Error: CIE offset invalid\n");
        return false;
    }
    if (parseCIE) {
        // For a field at 0x1100 holding 0x100 the CIE lies at 0x1000. The pointer must not exceed
        // the field's distance from start, so the CIE cannot lie before the unwind data.
        if (fde->ciePointer > ciePointerField - start ||
            !CRKDwarfParseCIERecord(cie, ciePointerField - fde->ciePointer, limit)) {
            CRK_LOG_WARN("Error: Unable to parse CIE record\n");
            return false;
        }
    }
    if (!CRKDwarfCIEIsValid(cie)) {
        CRK_LOG_WARN("Error: CIE invalid\n");
        return false;
    }
    // The start address takes the CIE's full pointer encoding, usually pc-relative.
    fde->pcBegin = CRKParseAddressWithEncodingAndAdvance(&reader, cie->pointerEncoding);
    if (fde->pcBegin == CRKDwarfInvalidAddress) {
        CRK_LOG_WARN("Error: Found an invalid start address\n");
        return false;
    }
    // The range is a length, so only the storage format is kept: it is neither relative to
    // anything nor indirect.
    fde->pcRange = CRKParseAddressWithEncodingAndAdvance(&reader, cie->pointerEncoding & 0x0f);
    if (fde->pcRange == CRKDwarfInvalidAddress) {
        CRK_LOG_WARN("Error: Found an invalid address range\n");
        return false;
    }
    // The FDE's augmentation data, such as the LSDA pointer, is stepped over unread, since
    // unwinding needs only the instructions after it.
    if (CRKDwarfCIEHasAugmentationData(cie)) {
        const std::uint64_t dataLength = CRKParseULEB128AndAdvance(&reader);
        if (reader.overrun || dataLength > recordEnd - reader.position) {
            CRK_LOG_WARN("Error: FDE runs past its unwind data\n");
            return false;
        }
        reader.position += dataLength;
    }
    if (reader.overrun) return false;
    fde->instructions = reader.position;
    fde->instructionsLength = recordEnd - reader.position;
    return true;
}

// Clears the record, keeps the bounds of the unwind data it came from (later runs of its
// instructions use limit), and parses the FDE at address together with its CIE.
bool CRKDwarfParseFDEAtAddress(CRKDwarfRecord* record, std::uint64_t address, std::uint64_t start,
                               std::uint64_t limit) noexcept {
    if (!record || !validAddress(address) || address < start || address >= limit) return false;
    memset(record, 0, sizeof *record);
    record->start = start;
    record->limit = limit;
    return CRKDwarfParseFDERecord(&record->fde, true, &record->cie, address, start, limit);
}

// Parses the FDE at ehFrame + fdeOffset; both must be non-zero.
bool CRKDwarfFindAndParseFDE(CRKDwarfRecord* record, std::uint64_t ehFrame, std::uint64_t fdeOffset,
                             std::uint64_t start, std::uint64_t limit) noexcept {
    if (!record || ehFrame == 0 || fdeOffset == 0) return false;
    // Checking fdeOffset <= limit first lets limit - fdeOffset be computed without wrapping, and
    // then the sum is at most limit.
    if (fdeOffset > limit || ehFrame > limit - fdeOffset) return false;
    return CRKDwarfParseFDEAtAddress(record, ehFrame + fdeOffset, start, limit);
}

namespace {

// A register's factored offset times the table's data alignment factor. A corrupt table can hold
// any pair, so the product wraps rather than overflowing; the walk's checks refuse the frame a
// wild offset leads to.
std::int64_t scaledByDataFactor(std::int64_t factored, std::int64_t dataFactor) noexcept {
    // The product is formed in unsigned arithmetic, where wrapping is defined, and cast back. With
    // a factor of -8, a factored offset of 2 gives -16.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(factored) *
                                     static_cast<std::uint64_t>(dataFactor));
}

// A register number is usable only if it indexes the row's rules array; any other number logs the
// message and is refused.
bool checkRegister(std::uint64_t number, const char* message) noexcept {
    if (number < CRKDwarfRegisterCount) return true;
    CRK_LOG_WARN("Error: %s\n", message);
    return false;
}

// Skips a ULEB128-length block; its start (the length field) is what a rule keeps.
bool skipBlock(CRKDwarfReader* reader) noexcept {
    // The length is checked against what is left before the reader's limit; a block that reaches
    // past it sets overrun, so the caller's run ends as failed.
    const std::uint64_t length = CRKParseULEB128AndAdvance(reader);
    if (reader->overrun || length > reader->limit - reader->position) {
        reader->overrun = true;
        return false;
    }
    reader->position += length;
    return true;
}

// What one instruction came to: Ok keeps the run going, while Failed and Unimplemented both end it
// with false under different log messages.
enum class Step { Ok, Failed, Unimplemented };

}  // namespace

// Runs one block of call-frame instructions, changing state->row, until the block ends or the code
// location passes pcLimit. Run twice per lookup: the CIE's block with no PC bound, then the FDE's
// block with the PC's offset from the function's start. False on a bad, unknown or unimplemented
// instruction, or an instruction that runs past the block.
bool CRKDwarfInstructionsEnumerate(std::uint64_t instructions, std::uint64_t length,
                                   std::uint64_t limit, const CRKDwarfCIERecord* cie,
                                   CRKDwarfInstructionState* state,
                                   std::uint64_t pcLimit) noexcept {
    if (!validAddress(instructions) || !cie || !state) {
        CRK_LOG_WARN("Error: inputs invalid\n");
        return false;
    }
    // Compared by subtraction so that instructions + length cannot wrap past the unwind data's
    // end.
    if (length > limit || instructions > limit - length) {
        CRK_LOG_WARN("Error: instructions run past their unwind data\n");
        return false;
    }
    // The offset of the current row from the start of the function, in bytes after the code
    // alignment factor.
    std::uint64_t location = 0;
    CRK_LOG_WARN("Running instructions from %p to %p\n", reinterpret_cast<void*>(instructions),
                 reinterpret_cast<void*>(instructions + length));
    // The reader is bounded by the block itself, not by the whole unwind data, so operands cannot
    // run past the instructions.
    CRKDwarfReader reader{instructions, instructions + length, false};
    CRKDwarfRegisterState& row = state->row;
    const std::int64_t dataFactor = cie->dataAlignmentFactor;
    const std::uint64_t codeFactor = cie->codeAlignmentFactor;
    while (reader.position < reader.limit) {
        const std::uint8_t opcode = CRKParseUint8AndAdvance(&reader);
        // The three primary instructions keep their operand, a register number or a factored
        // delta, in the low six bits, with the instruction in the top two bits.
        const std::uint8_t operand = opcode & 0x3f;
        Step step = Step::Ok;
        // An advance that moves past the PC ends the run: its row and every later one start
        // after the PC.
        std::uint64_t advance = 0;
        bool advances = false;
        switch (opcode & 0xc0) {
            case 0x40:  // DW_CFA_advance_loc
                CRK_LOG_WARN("DW_CFA_advance_loc %u\n", static_cast<unsigned>(operand));
                // The delta in the opcode counts code alignment units: with a factor of 1, 0x44
                // advances by 4 bytes.
                advance = operand * codeFactor;
                advances = true;
                break;
            case 0x80: {  // DW_CFA_offset
                const std::uint64_t offset = CRKParseULEB128AndAdvance(&reader);
                if (!checkRegister(operand, "Found an invalid DW_CFA_offset register number")) {
                    step = Step::Failed;
                    break;
                }
                // 0x83 with a ULEB128 of 2 and a data factor of -8 saves register 3 at CFA - 16.
                row.rules[operand] = {
                    CRKDwarfRuleAtCFAOffset,
                    scaledByDataFactor(static_cast<std::int64_t>(offset), dataFactor)};
                CRK_LOG_WARN("DW_CFA_offset %u, %lld\n", static_cast<unsigned>(operand),
                             static_cast<long long>(row.rules[operand].value));
                break;
            }
            case 0xc0:  // DW_CFA_restore
                if (!checkRegister(operand, "Found an invalid DW_CFA_restore register number")) {
                    step = Step::Failed;
                    break;
                }
                // Back to the rule this register had after the CIE's instructions, which FindRow
                // copies into state->initial before the FDE runs.
                row.rules[operand] = state->initial.rules[operand];
                CRK_LOG_WARN("DW_CFA_restore %u\n", static_cast<unsigned>(operand));
                break;
            default:
                switch (opcode) {
                    case 0x00:
                        CRK_LOG_WARN("DW_CFA_nop\n");
                        break;
                    case 0x01: {
                        const std::uint64_t target =
                            CRKParseAddressWithEncodingAndAdvance(&reader, cie->pointerEncoding);
                        CRK_LOG_WARN("DW_CFA_set_loc %lu\n", static_cast<unsigned long>(target));
                        // An absolute address, which must lie in the FDE's own range (it
                        // cannot go back before the function's start).
                        if (target == CRKDwarfInvalidAddress || target < state->locationBase ||
                            target - state->locationBase < location) {
                            step = Step::Failed;
                            break;
                        }
                        // Past the PC ends the run like an advance.
                        if (target - state->locationBase > pcLimit) return true;
                        // The new location is kept as an offset from the function's start, like
                        // the advances.
                        location = target - state->locationBase;
                        break;
                    }
                    case 0x02:
                        // A one-byte delta in code alignment units; the two- and four-byte forms
                        // below work the same way.
                        advance = CRKParseUint8AndAdvance(&reader) * codeFactor;
                        advances = true;
                        CRK_LOG_WARN("DW_CFA_advance_loc1 %lld\n", static_cast<long long>(advance));
                        break;
                    case 0x03:
                        advance = CRKParseUint16AndAdvance(&reader) * codeFactor;
                        advances = true;
                        CRK_LOG_WARN("DW_CFA_advance_loc2 %lld\n", static_cast<long long>(advance));
                        break;
                    case 0x04:
                        advance = CRKParseUint32AndAdvance(&reader) * codeFactor;
                        advances = true;
                        CRK_LOG_WARN("DW_CFA_advance_loc4 %lld\n", static_cast<long long>(advance));
                        break;
                    case 0x05:    // DW_CFA_offset_extended
                    case 0x11: {  // DW_CFA_offset_extended_sf
                        const std::uint64_t number = CRKParseULEB128AndAdvance(&reader);
                        const std::int64_t factored =
                            opcode == 0x05
                                ? static_cast<std::int64_t>(CRKParseULEB128AndAdvance(&reader))
                                : CRKParseLEB128AndAdvance(&reader);
                        if (!checkRegister(
                                number,
                                "Found an invalid DW_CFA_offset_extended register number")) {
                            step = Step::Failed;
                            break;
                        }
                        row.rules[number] = {CRKDwarfRuleAtCFAOffset,
                                             scaledByDataFactor(factored, dataFactor)};
                        CRK_LOG_WARN("DW_CFA_offset_extended %llu, %lld\n",
                                     static_cast<unsigned long long>(number),
                                     static_cast<long long>(row.rules[number].value));
                        break;
                    }
                    case 0x06: {  // DW_CFA_restore_extended
                        const std::uint64_t number = CRKParseULEB128AndAdvance(&reader);
                        if (!checkRegister(
                                number,
                                "Found an invalid DW_CFA_restore_extended register number")) {
                            step = Step::Failed;
                            break;
                        }
                        row.rules[number] = state->initial.rules[number];
                        CRK_LOG_WARN("DW_CFA_restore_extended %llu\n",
                                     static_cast<unsigned long long>(number));
                        break;
                    }
                    case 0x07: {  // DW_CFA_undefined
                        const std::uint64_t number = CRKParseULEB128AndAdvance(&reader);
                        if (!checkRegister(number,
                                           "Found an invalid DW_CFA_undefined register number")) {
                            step = Step::Failed;
                            break;
                        }
                        row.rules[number] = {CRKDwarfRuleUndefined, 0};
                        CRK_LOG_WARN("DW_CFA_undefined %llu\n",
                                     static_cast<unsigned long long>(number));
                        break;
                    }
                    case 0x08: {
                        const std::uint64_t number = CRKParseULEB128AndAdvance(&reader);
                        if (!checkRegister(number,
                                           "Found an invalid DW_CFA_same_value register number")) {
                            step = Step::Failed;
                            break;
                        }
                        // No rule: the caller keeps the callee's value for this register, as for a
                        // register that was never mentioned.
                        row.rules[number] = {CRKDwarfRuleNone, 0};
                        CRK_LOG_WARN("DW_CFA_same_value %llu\n",
                                     static_cast<unsigned long long>(number));
                        break;
                    }
                    case 0x09: {
                        const std::uint64_t number = CRKParseULEB128AndAdvance(&reader);
                        const std::uint64_t other = CRKParseULEB128AndAdvance(&reader);
                        if (!checkRegister(number, "Found an invalid DW_CFA_register number") ||
                            !checkRegister(other, "Found an invalid DW_CFA_register value")) {
                            step = Step::Failed;
                            break;
                        }
                        // The caller's value of this register is the callee's value of register
                        // other, found at lookup time.
                        row.rules[number] = {CRKDwarfRuleInRegister,
                                             static_cast<std::int64_t>(other)};
                        CRK_LOG_WARN("DW_CFA_register %llu %llu\n",
                                     static_cast<unsigned long long>(number),
                                     static_cast<unsigned long long>(other));
                        break;
                    }
                    case 0x0a:  // DW_CFA_remember_state
                        // The remembered rows form a stack with a fixed number of entries; a push
                        // past it fails the run rather than overwriting.
                        if (state->rememberedCount == CRKDwarfRememberedRows) {
                            CRK_LOG_WARN("Error: DW_CFA_remember_state nested too deeply\n");
                            step = Step::Failed;
                            break;
                        }
                        state->remembered[state->rememberedCount++] = row;
                        CRK_LOG_WARN("DW_CFA_remember_state\n");
                        break;
                    case 0x0b:  // DW_CFA_restore_state
                        if (state->rememberedCount == 0) {
                            CRK_LOG_WARN("Error: DW_CFA_restore_state without a remembered row\n");
                            step = Step::Failed;
                            break;
                        }
                        // Pops the latest remembered row and makes it the current one, CFA and
                        // rules alike.
                        row = state->remembered[--state->rememberedCount];
                        CRK_LOG_WARN("DW_CFA_restore_state\n");
                        break;
                    case 0x0c: {
                        const std::uint64_t number = CRKParseULEB128AndAdvance(&reader);
                        const std::uint64_t offset = CRKParseULEB128AndAdvance(&reader);
                        if (!checkRegister(number,
                                           "Found an invalid DW_CFA_def_cfa register number")) {
                            step = Step::Failed;
                            break;
                        }
                        // Setting a register and offset replaces any CFA expression: cfaExpression
                        // 0 selects the register form in CRKDwarfGetCFA.
                        row.cfaRegister = number;
                        row.cfaOffset = offset;
                        row.cfaExpression = 0;
                        CRK_LOG_WARN("DW_CFA_def_cfa %llu, %lld\n",
                                     static_cast<unsigned long long>(number),
                                     static_cast<long long>(offset));
                        break;
                    }
                    case 0x0d: {
                        const std::uint64_t number = CRKParseULEB128AndAdvance(&reader);
                        if (!checkRegister(
                                number,
                                "Found an invalid DW_CFA_def_cfa_register register number")) {
                            step = Step::Failed;
                            break;
                        }
                        row.cfaRegister = number;
                        row.cfaExpression = 0;
                        CRK_LOG_WARN("DW_CFA_def_cfa_register %llu\n",
                                     static_cast<unsigned long long>(number));
                        break;
                    }
                    case 0x0e:
                        // Only the offset changes; the register and any expression stay as they
                        // were.
                        row.cfaOffset = CRKParseULEB128AndAdvance(&reader);
                        CRK_LOG_WARN("DW_CFA_def_cfa_offset %lld\n",
                                     static_cast<long long>(row.cfaOffset));
                        break;
                    case 0x0f: {
                        // The expression is kept as the address of its length field, the form the
                        // expression machine reads, and skipped here; it runs only when the CFA is
                        // needed.
                        row.cfaRegister = CRKDwarfCFAExpressionRegister;
                        row.cfaExpression = reader.position;
                        // A block past the limit sets overrun while step stays Ok; the check after
                        // the switch turns that into a failure.
                        if (!skipBlock(&reader)) break;
                        CRK_LOG_WARN("DW_CFA_def_cfa_expression %llu\n",
                                     static_cast<unsigned long long>(row.cfaExpression));
                        break;
                    }
                    case 0x10:
                    case 0x16: {
                        const bool value = opcode == 0x16;
                        const std::uint64_t number = CRKParseULEB128AndAdvance(&reader);
                        // Taken before the block is skipped, so the rule points at the block's
                        // length field.
                        const std::uint64_t expression = reader.position;
                        if (!checkRegister(
                                number,
                                value ? "Found an invalid DW_CFA_val_expression register number"
                                      : "Found an invalid DW_CFA_expression register number")) {
                            step = Step::Failed;
                            break;
                        }
                        // Left with step Ok and overrun set, the rule stays unchanged and the run
                        // fails after the switch.
                        if (!skipBlock(&reader)) break;
                        // DW_CFA_val_expression's result is the register's value;
                        // DW_CFA_expression's result is the address the value is saved at.
                        row.rules[number] = {
                            value ? CRKDwarfRuleIsExpression : CRKDwarfRuleAtExpression,
                            static_cast<std::int64_t>(expression)};
                        if (value) {
                            CRK_LOG_WARN("DW_CFA_val_expression %llu %llu\n",
                                         static_cast<unsigned long long>(number),
                                         static_cast<unsigned long long>(expression));
                        } else {
                            CRK_LOG_WARN("DW_CFA_expression %llu %llu\n",
                                         static_cast<unsigned long long>(number),
                                         static_cast<unsigned long long>(expression));
                        }
                        break;
                    }
                    case 0x2e: {  // DW_CFA_GNU_args_size: only matters to a landing pad
                        // The operand is read only to get past it.
                        const std::uint64_t size = CRKParseULEB128AndAdvance(&reader);
                        CRK_LOG_WARN("DW_CFA_GNU_args_size %llu\n",
                                     static_cast<unsigned long long>(size));
                        break;
                    }
                    case 0x12:
                    case 0x13:
                    case 0x14:
                    case 0x15:
                    case 0x2d:
                    case 0x2f:
                        CRK_LOG_WARN("Error: Unimplemented DWARF instruction 0x%x\n",
                                     static_cast<unsigned>(opcode));
                        // Opcodes known to DWARF but not carried out here; the run ends without a
                        // row.
                        step = Step::Unimplemented;
                        break;
                    default:
                        CRK_LOG_WARN("Error: Unrecognized DWARF instruction 0x%x\n",
                                     static_cast<unsigned>(opcode));
                        step = Step::Failed;
                        break;
                }
        }
        // A parse that overran left zeros in its operands; any instruction still marked Ok is
        // turned into a failure so that those zeros are never used as a row.
        if (reader.overrun && step == Step::Ok) {
            CRK_LOG_WARN("Error: DWARF instruction runs past its unwind data\n");
            step = Step::Failed;
        }
        if (step == Step::Unimplemented) return false;
        if (step == Step::Failed) {
            CRK_LOG_WARN("Error: Failed to execute dwarf instruction 0x%x\n",
                         static_cast<unsigned>(opcode));
            return false;
        }
        if (advances) {
            // The row applies from its location up to the next advance. With pcLimit 5 and
            // location 4, an advance of 2 gives 2 > 5 - 4, so the run ends and the current row
            // describes the PC; an advance of 1 lands on 5 and the run goes on.
            if (advance > pcLimit - location || location > pcLimit) return true;
            location += advance;
        }
    }
    // The whole block ran without passing the PC: the last row covers it.
    return true;
}

// Finds and parses the FDE covering pc through the .eh_frame_hdr at ehFrameHeader, which must lie
// in [rangeStart, rangeEnd), the readable unwind data of the image. On success outRecord holds the
// FDE and its CIE, and pc lies within the FDE's range.
bool CRKDwarfFindFDEInHeader(std::uint64_t ehFrameHeader, std::uint64_t rangeStart,
                             std::uint64_t rangeEnd, std::uint64_t pc,
                             CRKDwarfRecord* outRecord) noexcept {
    if (!outRecord || !validAddress(ehFrameHeader) || ehFrameHeader < rangeStart ||
        ehFrameHeader >= rangeEnd) {
        CRK_LOG_WARN("Error: invalid inputs\n");
        return false;
    }
    CRKDwarfReader reader{ehFrameHeader, rangeEnd, false};
    // The header starts with four bytes: the version, then the encodings of the .eh_frame pointer,
    // of the entry count and of the search table.
    const std::uint8_t version = CRKParseUint8AndAdvance(&reader);
    const std::uint8_t frameEncoding = CRKParseUint8AndAdvance(&reader);
    const std::uint8_t countEncoding = CRKParseUint8AndAdvance(&reader);
    const std::uint8_t tableEncoding = CRKParseUint8AndAdvance(&reader);
    if (reader.overrun || version != 1) {
        CRK_LOG_WARN("Error: unsupported .eh_frame_hdr version %u\n",
                     static_cast<unsigned>(version));
        return false;
    }
    // The .eh_frame pointer is decoded only to step over it; FDEs come from the table.
    CRKParseAddressWithEncodingAndAdvance(&reader, frameEncoding);
    // Relative to the header (datarel): only the count's own encodings need it, and the
    // linkers write the count absolute.
    const std::uint64_t count = CRKParseAddressWithEncodingAndAdvance(&reader, countEncoding);
    // The table can be searched by halving only with fixed-size entries; every linker writes
    // them as 4-byte signed offsets from the header (DW_EH_PE_datarel | DW_EH_PE_sdata4).
    if (reader.overrun || count == CRKDwarfInvalidAddress || tableEncoding != 0x3b) {
        CRK_LOG_WARN("Error: unsupported .eh_frame_hdr table (encoding 0x%02x)\n",
                     static_cast<unsigned>(tableEncoding));
        return false;
    }
    // The table follows the count directly; each entry holds two 4-byte fields, 8 bytes in all.
    const std::uint64_t table = reader.position;
    // Dividing rather than multiplying keeps count * 8 from wrapping; an empty table has no FDE to
    // find.
    if (count == 0 || count > (rangeEnd - table) / 8) {
        CRK_LOG_WARN("Error: .eh_frame_hdr table of %llu entries does not fit its segment\n",
                     static_cast<unsigned long long>(count));
        return false;
    }
    // Reads entry index and turns its two signed offsets from the header into absolute addresses:
    // the function's start, then its FDE.
    auto entry = [&](std::uint64_t index, std::uint64_t* location, std::uint64_t* fde) {
        std::int32_t fields[2];
        if (!CRKReadMemoryCached(table + index * 8, fields, sizeof fields)) return false;
        *location =
            ehFrameHeader + static_cast<std::uint64_t>(static_cast<std::int64_t>(fields[0]));
        *fde = ehFrameHeader + static_cast<std::uint64_t>(static_cast<std::int64_t>(fields[1]));
        return true;
    };
    // The last entry whose initial location is not above the PC.
    std::uint64_t low = 0, high = count;
    std::uint64_t location = 0, fde = 0;
    // With starts 0x1000, 0x1100 and 0x1200 and pc 0x1150: middle 1 (0x1100 <= pc) sets low to 1,
    // middle 2 (0x1200 > pc) sets high to 2, and low = 1 is the entry.
    while (high - low > 1) {
        const std::uint64_t middle = low + (high - low) / 2;
        if (!entry(middle, &location, &fde)) break;
        if (location <= pc) {
            low = middle;
        } else {
            high = middle;
        }
    }
    // The loop left location and fde from the last middle read, which may be an entry it refused,
    // so the chosen entry is read again; a read failure that ended the loop early leaves high -
    // low above 1.
    if (high - low > 1 || !entry(low, &location, &fde)) {
        CRK_LOG_WARN("Error: unable to read the .eh_frame_hdr table at %p\n",
                     reinterpret_cast<void*>(table));
        return false;
    }
    // Only possible for entry 0: the PC lies below every function in the table.
    if (location > pc) {
        CRK_LOG_INFO("No FDE for pc %p\n", reinterpret_cast<void*>(pc));
        return false;
    }
    // The FDE address comes from table data, so it is kept within the unwind data before it is
    // parsed.
    if (fde < rangeStart || fde >= rangeEnd) {
        CRK_LOG_WARN("Error: FDE at %p lies outside its unwind data\n",
                     reinterpret_cast<void*>(fde));
        return false;
    }
    if (!CRKDwarfParseFDEAtAddress(outRecord, fde, rangeStart, rangeEnd)) {
        CRK_LOG_ERROR("Unable to init FDE\n");
        return false;
    }
    const CRKDwarfFDERecord& found = outRecord->fde;
    // The table gives only the nearest start at or below the PC; the FDE's own range decides
    // whether it covers the PC. Compared by subtraction, so pcBegin + pcRange never has to be
    // formed.
    if (pc < found.pcBegin || pc - found.pcBegin >= found.pcRange) {
        CRK_LOG_INFO("No FDE covers pc %p\n", reinterpret_cast<void*>(pc));
        return false;
    }
    return true;
}

// The callee's saved value of one register in the caller, following rule, with cfa already
// computed. Every failure, and an undefined register, yields 0.
std::uint64_t CRKDwarfGetSavedRegister(const CRKThreadState* context, std::uint64_t cfa,
                                       std::uint64_t limit, CRKDwarfRule rule) noexcept {
    CRK_LOG_WARN("Getting register %x\n", static_cast<unsigned>(rule.kind));
    std::uint64_t value = 0;
    switch (rule.kind) {
        case CRKDwarfRuleAtCFAOffset:
            // The rule's offset is signed; adding it as unsigned wraps to the same address, so -16
            // reads at cfa - 16.
            if (!CRKReadMemoryCached(cfa + static_cast<std::uint64_t>(rule.value), &value,
                                     sizeof value)) {
                CRK_LOG_WARN("Error: Unable to read CFA value\n");
                return 0;
            }
            return value;
        case CRKDwarfRuleOffsetFromCFA:
            CRK_LOG_WARN("Error: OffsetFromCFA unhandled\n");
            return 0;
        case CRKDwarfRuleInRegister:
            // The other register is read from the callee's state, not from the rebuilt caller.
            return CRKDwarfUnwindGetRegisterValue(context, static_cast<std::uint64_t>(rule.value));
        case CRKDwarfRuleAtExpression: {
            std::uint64_t address = 0;
            // The expression starts with the CFA on its stack, and its result is the address of
            // the saved value.
            if (!CRKDwarfEvalulateExpression(static_cast<std::uint64_t>(rule.value), limit, context,
                                             cfa, &address)) {
                CRK_LOG_WARN("Error: unable to evaluate expression\n");
                return 0;
            }
            if (!CRKReadMemoryCached(address, &value, sizeof value)) {
                CRK_LOG_WARN("Error: Unable to read memory computed from expression\n");
                return 0;
            }
            return value;
        }
        case CRKDwarfRuleIsExpression:
            // Here the expression's result is the register's value itself, with no memory read.
            if (!CRKDwarfEvalulateExpression(static_cast<std::uint64_t>(rule.value), limit, context,
                                             cfa, &value)) {
                CRK_LOG_WARN("Error: unable to evaluate expression\n");
                return 0;
            }
            return value;
        case CRKDwarfRuleUndefined:
            return 0;
        default:
            CRK_LOG_WARN("Error: Unrecognized register save location 0x%x\n",
                         static_cast<unsigned>(rule.kind));
            return 0;
    }
}

// Runs the DWARF expression whose length field is at expression, with initialValue as the first
// stack entry, and stores the top of the stack in outResult.
bool CRKDwarfEvalulateExpression(std::uint64_t expression, std::uint64_t limit,
                                 const CRKThreadState* context, std::uint64_t initialValue,
                                 std::uint64_t* outResult) noexcept {
    CRK_LOG_WARN("starting at %p with initial value %lx\n", reinterpret_cast<void*>(expression),
                 static_cast<unsigned long>(initialValue));
    if (!validAddress(expression) || !CRKIsValidPointer(outResult)) {
        CRK_LOG_WARN("Error: inputs invalid\n");
        return false;
    }
    // A fixed-size record on this stack; nothing is allocated while the thread is crashing.
    CRKDwarfExpressionMachine machine;
    if (!CRKDwarfExpressionMachineInit(&machine, expression, limit, context, initialValue)) {
        CRK_LOG_WARN("Error: unable to init DWARF expression machine\n");
        return false;
    }
    if (!CRKDwarfExpressionMachinePrepareForExecution(&machine)) {
        CRK_LOG_WARN("Error: unable to prepare for execution\n");
        return false;
    }
    for (;;) {
        // IsFinished is also true for a machine that cannot go on, so GetResult, not this loop,
        // decides whether that ends in success.
        if (CRKDwarfExpressionMachineIsFinished(&machine)) {
            if (!CRKDwarfExpressionMachineGetResult(&machine, outResult)) {
                CRK_LOG_WARN("Error: failed to get DWARF expression result\n");
                return false;
            }
            CRK_LOG_WARN("successfully computed expression result\n");
            return true;
        }
        if (!CRKDwarfExpressionMachineExecuteNextOpcode(&machine)) {
            CRK_LOG_WARN("Error: failed to execute DWARF machine opcode\n");
            return false;
        }
    }
}

// The CFA of the row: a register's value plus an offset, or the result of a CFA expression.
bool CRKDwarfGetCFA(const CRKDwarfRegisterState* state, const CRKThreadState* context,
                    std::uint64_t limit, std::uint64_t* outCFA) noexcept {
    if (!state || !CRKIsValidPointer(context) || !outCFA) {
        CRK_LOG_WARN("Error: invalid input\n");
        return false;
    }
    if (state->cfaExpression == 0) {
        // A sentinel register number such as the one set for an expression lies outside the table
        // and is refused here.
        if (state->cfaRegister >= CRKDwarfRegisterCount) return false;
        *outCFA = CRKDwarfUnwindGetRegisterValue(context, state->cfaRegister) + state->cfaOffset;
        return true;
    }
    // A CFA expression starts with 0 on its stack, unlike a register's expression, which starts
    // with the CFA.
    if (!CRKDwarfEvalulateExpression(state->cfaExpression, limit, context, 0, outCFA)) {
        CRK_LOG_WARN("Error: failed to compute CFA expression\n");
        return false;
    }
    return true;
}

bool CRKDwarfRegisterIsUnchanged(const CRKThreadState* contextA, const CRKThreadState* contextB,
                                 std::uint64_t number) noexcept {
    return CRKDwarfUnwindGetRegisterValue(contextA, number) ==
           CRKDwarfUnwindGetRegisterValue(contextB, number);
}

// Builds the caller's registers from the callee's in context with the rules of state and the
// computed cfa, into outContext. Refuses a step that leaves the stack pointer where it was, that
// moves the CFA below the stack pointer outside a signal frame, or that has no return-address
// rule; outContext is written only on success.
bool CRKDwarfUnwindAssignRegisters(const CRKDwarfRegisterState* state,
                                   const CRKThreadState* context, std::uint64_t cfa,
                                   std::uint64_t limit, CRKThreadState* outContext,
                                   bool signalFrame) noexcept {
    if (!state || !CRKIsValidPointer(context) || !CRKIsValidPointer(outContext)) {
        CRK_LOG_ERROR("Error: input invalid\n");
        return false;
    }
    // The caller starts as a copy of the callee, so every register with no rule keeps its value.
    CRKThreadState copy = *context;
    // Saved registers lie just below the CFA: one safe read of that window serves every rule
    // inside it (each read is a system call). Where the window cannot be read whole (the end of
    // a stack's mapping), each register is read alone.
    constexpr std::int64_t kWindowWords = 16;
    std::uint64_t window[kWindowWords];
    // The window covers cfa - 128 to cfa; requiring cfa >= 4096 + 128 keeps its start out of the
    // first page and keeps the subtraction from wrapping.
    const bool haveWindow = cfa >= 4096 + sizeof window &&
                            CRKReadMemoryCached(cfa - sizeof window, window, sizeof window);
    for (std::uint64_t number = 0; number < CRKDwarfRegisterCount; ++number) {
        const CRKDwarfRule rule = state->rules[number];
        // Every rule reads the callee's state in context, never the copy being written, so the
        // order of registers does not change the result.
        if (rule.kind == CRKDwarfRuleNone) continue;
        // An undefined register has no value in the caller; only the return address matters:
        // 0 there ends the walk, as the outermost frames (_start, a thread's start) say.
        if (rule.kind == CRKDwarfRuleUndefined && number != CRKDwarfReturnAddressRegister) continue;
        std::uint64_t value;
        // A saved slot at cfa - 16 has value -16: within the 128 bytes, a multiple of 8, so it is
        // word 16 + (-2) = 14 of the window, the word at cfa - 128 + 112.
        if (haveWindow && rule.kind == CRKDwarfRuleAtCFAOffset && rule.value < 0 &&
            rule.value >= -8 * kWindowWords && rule.value % 8 == 0) {
            value = window[kWindowWords + rule.value / 8];
        } else {
            // Outside the window, or for any other kind of rule, the slow path reads the value on
            // its own.
            value = CRKDwarfGetSavedRegister(context, cfa, limit, rule);
        }
        if (!CRKDwarfUnwindSetRegisterValue(&copy, number, value)) {
            CRK_LOG_WARN("Error: Unable to restore register value\n");
            return false;
        }
    }
    // Register 7 is the stack pointer; the caller's stack pointer is the CFA, whatever rule the
    // row gave it.
    if (!CRKDwarfUnwindSetRegisterValue(&copy, 7, cfa)) {
        CRK_LOG_WARN("Error: Unable to restore SP value\n");
        return false;
    }
    // A CFA equal to the callee's stack pointer would make the next step start from the same stack
    // position.
    if (CRKDwarfRegisterIsUnchanged(&copy, context, 7)) {
        CRK_LOG_WARN("Error: Stack pointer hasn't changed\n");
        return false;
    }
    // A caller's frame lies above its callee's, as the frame-pointer step demands too: a CFA
    // below the stack pointer is a corrupt chain or table, and following it could circle until
    // the frame limit. A signal trampoline's CFA is the exception: the interrupted stack may lie
    // anywhere relative to the alternate stack the handler ran on.
    if (!signalFrame && cfa < CRKDwarfUnwindGetRegisterValue(context, 7)) {
        CRK_LOG_WARN("Error: CFA %p lies below the stack pointer %p\n",
                     reinterpret_cast<void*>(cfa),
                     reinterpret_cast<void*>(CRKDwarfUnwindGetRegisterValue(context, 7)));
        return false;
    }
    // Without a rule for the return address the PC would stay where it is. With one, the same
    // PC is a recursing caller returning to the same call, and the stack pointer has moved.
    if (state->rules[CRKDwarfReturnAddressRegister].kind == CRKDwarfRuleNone) {
        CRK_LOG_WARN("Error: PC hasn't changed\n");
        return false;
    }
    *outContext = copy;
    return true;
}

// Finds the row of rules in effect at lookupPC for the FDE of record, into outRow: the CIE's
// instructions set up the initial rules, and the FDE's instructions run from the function's start
// up to lookupPC.
bool CRKDwarfUnwindFindRow(const CRKDwarfRecord* record, std::uint64_t lookupPC,
                           CRKDwarfRegisterState* outRow) noexcept {
    if (!record || !outRow) return false;
    // The remembered rows are written before they are read (rememberedCount says how many).
    CRKDwarfInstructionState state;
    // The run starts from an all-zero row: cfaExpression 0 selects the register form, and every
    // rule holds zero bytes until an instruction sets it.
    memset(&state.row, 0, sizeof state.row);
    memset(&state.initial, 0, sizeof state.initial);
    state.rememberedCount = 0;
    state.locationBase = 0;
    const CRKDwarfCIERecord& cie = record->cie;
    const CRKDwarfFDERecord& fde = record->fde;
    // The CIE's instructions run with no PC bound, so no advance in them can end the run early.
    if (!CRKDwarfInstructionsEnumerate(cie.instructions, cie.instructionsLength, record->limit,
                                       &cie, &state, ~std::uint64_t{0})) {
        CRK_LOG_WARN("Error: Unable to run CIE instructions\n");
        return false;
    }
    // DW_CFA_restore goes back to the rules the CIE set up.
    state.initial = state.row;
    // Rows remembered in the CIE are dropped before the FDE runs.
    state.rememberedCount = 0;
    // DW_CFA_set_loc targets are absolute; they are made into offsets from the function's start.
    state.locationBase = fde.pcBegin;
    // Checked before subtracting so that lookupPC - pcBegin cannot wrap into a huge offset.
    if (lookupPC < fde.pcBegin) {
        CRK_LOG_WARN("Error: The FDE pcOffset value cannot be negative\n");
        return false;
    }
    if (!CRKDwarfInstructionsEnumerate(fde.instructions, fde.instructionsLength, record->limit,
                                       &cie, &state, lookupPC - fde.pcBegin)) {
        CRK_LOG_WARN("Error: Unable to run FDE instructions\n");
        return false;
    }
    *outRow = state.row;
    return true;
}

// Computes the CFA of row from the cursor's registers, builds the caller's registers from them,
// and replaces the cursor's registers with them. On any failure the cursor is left as it was.
bool CRKDwarfUnwindApplyRow(const CRKDwarfRegisterState* row, bool signalFrame, std::uint64_t limit,
                            CRKUnwindCursor* cursor) noexcept {
    if (!row || !cursor) return false;
    std::uint64_t cfa = 0;
    if (!CRKDwarfGetCFA(row, &cursor->registers, limit, &cfa)) {
        CRK_LOG_WARN("Error: failed to get CFA\n");
        return false;
    }
    CRKThreadState caller;
    if (!CRKDwarfUnwindAssignRegisters(row, &cursor->registers, cfa, limit, &caller, signalFrame)) {
        CRK_LOG_ERROR("Error: Unable to assign DWARF registers\n");
        return false;
    }
    // Written only after every check passed, so a refused frame leaves the cursor at the callee.
    cursor->registers = caller;
    // The caller stands after its call, unless this frame is a signal trampoline's: then the
    // caller is the interrupted instruction itself.
    cursor->pcIsReturnAddress = !signalFrame;
    return true;
}

// Finds the row for lookupPC in record and applies it to cursor, moving the cursor to the caller.
bool CRKDwarfUnwindComputeRegisters(const CRKDwarfRecord* record, CRKUnwindCursor* cursor,
                                    std::uint64_t lookupPC) noexcept {
    if (!record || !cursor) return false;
    // The scope covers the row lookup and its application, and is given the cursor's memory cache
    // when the cursor has one, or null.
    CRKMemoryCacheScope scope(cursor->cache ? &cursor->cache->memory : nullptr);
    CRKDwarfRegisterState row;
    if (!CRKDwarfUnwindFindRow(record, lookupPC, &row)) return false;
    // The CIE's 'S' augmentation decides both the stack-pointer check and whether the new PC
    // counts as a return address.
    return CRKDwarfUnwindApplyRow(&row, record->cie.signalFrame, record->limit, cursor);
}
