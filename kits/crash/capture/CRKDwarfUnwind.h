#pragma once
// The DWARF call-frame reader: finds the FDE that covers a PC (through an ELF image's
// .eh_frame_hdr search table, or by the offset a compact unwind entry carries), reads it and its
// CIE, runs their call-frame instructions for the rows up to and including the PC, and computes
// the canonical frame address and the caller's registers into an unwind cursor.
//
// Unwind data are read only inside the readable range the image table recorded for them (the
// loaded segment that holds them): a hostile or corrupt table that points elsewhere, a length
// that runs past the range or a LEB128 that never ends is refused, never read. Even inside it
// every read, like every read of the stack, goes through the safe read (CRKReadMemoryCached,
// served from the walk's page cache where it has one): the table is refreshed by a poll, so an
// image unloaded since may still be listed, and its tables must cost that frame, not a fault. A
// failure anywhere leaves the cursor as it was; the unwinder then falls back to the frame
// pointer.
//
// Runs during a crash: every function. No allocation, no lock; all state (the records, the
// register state with its fixed stack of remembered rows) lives on the caller's stack.

#include <cstddef>
#include <cstdint>

#include "kits/crash/capture/CRKUnwind.h"

// A read position in unwind data and the first byte that may not be read. A read that would
// reach limit gives 0, leaves the position where it was and sets overrun, which stays set: a
// caller checks it once after a group of reads.
//
// Records and instructions are read a byte or a word at a time, so the reader copies up to
// CRKDwarfReaderAhead bytes at once (never past limit) and serves the reads that follow from
// them; the position may move anywhere, the bytes stay tied to their addresses.
inline constexpr std::uint32_t CRKDwarfReaderAhead = 64;

struct CRKDwarfReader {
    std::uint64_t position;
    std::uint64_t limit;
    bool overrun;
    std::uint32_t buffered = 0;  // bytes held, copied from bufferStart on
    std::uint64_t bufferStart = 0;
    unsigned char buffer[CRKDwarfReaderAhead] = {};
};

std::uint8_t CRKParseUint8AndAdvance(CRKDwarfReader* reader) noexcept;
std::uint16_t CRKParseUint16AndAdvance(CRKDwarfReader* reader) noexcept;
std::uint32_t CRKParseUint32AndAdvance(CRKDwarfReader* reader) noexcept;
std::uint64_t CRKParseInt64AndAdvance(CRKDwarfReader* reader) noexcept;
// LEB128 of at most 8 bytes: reading stops after a byte with the top bit clear or after the
// 8th byte. The signed form sign-extends from bit 6 of the last byte.
std::uint64_t CRKParseULEB128AndAdvance(CRKDwarfReader* reader) noexcept;
std::int64_t CRKParseLEB128AndAdvance(CRKDwarfReader* reader) noexcept;
// The address of a NUL-terminated string, advancing past the NUL; overrun when no NUL comes
// before the limit.
std::uint64_t CRKParseStringAndAdvance(CRKDwarfReader* reader) noexcept;
// A DWARF initial length: 32 bits, or the 64 bits after 0xffffffff.
std::uint64_t CRKParseRecordLengthAndAdvance(CRKDwarfReader* reader) noexcept;
// A pointer in a DW_EH_PE encoding. 0 for omit (0xff); all ones for an encoding it does not
// handle, an indirect pointer of 0 or one that cannot be read.
std::uint64_t CRKParseAddressWithEncodingAndAdvance(CRKDwarfReader* reader,
                                                    std::uint8_t encoding) noexcept;

inline constexpr std::uint64_t CRKDwarfInvalidAddress = ~std::uint64_t{0};

struct CRKDwarfCIERecord {
    std::uint64_t length;
    std::uint8_t version;
    std::uint64_t augmentation;        // the augmentation string, in the section
    std::uint8_t pointerEncoding;      // "R"
    std::uint8_t lsdaEncoding;         // "L"
    std::uint8_t personalityEncoding;  // "P"
    std::uint64_t personality;
    std::uint64_t codeAlignmentFactor;
    std::int64_t dataAlignmentFactor;
    std::uint64_t returnAddressRegister;
    bool signalFrame;  // "S"
    std::uint64_t instructionsLength;
    std::uint64_t instructions;
};

struct CRKDwarfFDERecord {
    std::uint64_t length;
    std::uint32_t ciePointer;
    std::uint64_t pcBegin;
    std::uint64_t pcRange;
    std::uint64_t instructionsLength;
    std::uint64_t instructions;
};

struct CRKDwarfRecord {
    CRKDwarfCIERecord cie;
    CRKDwarfFDERecord fde;
    std::uint64_t start;  // the readable unwind data both lie in, [start, limit)
    std::uint64_t limit;
};

// DWARF register numbers of x86-64: 0 rax, 1 rdx, 2 rcx, 3 rbx, 4 rsi, 5 rdi, 6 rbp, 7 rsp,
// 8-15 r8-r15, 16 the return address (rip).
inline constexpr std::uint64_t CRKDwarfRegisterCount = 17;
inline constexpr std::uint64_t CRKDwarfReturnAddressRegister = 16;
// The CFA register value that marks a CFA given by an expression.
inline constexpr std::uint64_t CRKDwarfCFAExpressionRegister = 17;

enum CRKDwarfRuleKind : std::uint32_t {
    CRKDwarfRuleNone = 0,           // the register keeps its value
    CRKDwarfRuleAtCFAOffset = 1,    // saved at CFA + value
    CRKDwarfRuleOffsetFromCFA = 2,  // never produced
    CRKDwarfRuleInRegister = 3,     // held in register number value
    CRKDwarfRuleAtExpression = 4,   // saved at the address the expression at value computes
    CRKDwarfRuleIsExpression = 5,   // the value the expression at value computes
    CRKDwarfRuleUndefined = 6,      // not recoverable: for the return address, the stack's end
};

struct CRKDwarfRule {
    std::uint32_t kind;
    std::int64_t value;
};

// One row of the call-frame table.
struct CRKDwarfRegisterState {
    std::uint64_t cfaRegister;
    std::uint64_t cfaOffset;
    std::uint64_t cfaExpression;  // address of the expression's length field, or 0
    CRKDwarfRule rules[CRKDwarfRegisterCount];
};

// Rows DW_CFA_remember_state can hold at once; deeper nesting refuses the FDE.
inline constexpr std::size_t CRKDwarfRememberedRows = 4;

// The rows being built while the instructions run: the current one, the CIE's initial one
// (DW_CFA_restore goes back to it) and the remembered ones.
struct CRKDwarfInstructionState {
    CRKDwarfRegisterState row;
    CRKDwarfRegisterState initial;
    CRKDwarfRegisterState remembered[CRKDwarfRememberedRows];
    std::size_t rememberedCount;
    // What DW_CFA_set_loc's absolute addresses are measured from: the FDE's PC begin.
    std::uint64_t locationBase;
};

// The word of CRKThreadState that holds each DWARF register number (rax, rdx, rcx, rbx, rsi,
// rdi, rbp, rsp, r8-r15, the return address): the one mapping between the two orders.
inline constexpr std::uint8_t CRKDwarfRegisterStateWord[CRKDwarfRegisterCount] = {
    offsetof(CRKThreadState, rax) / 8, offsetof(CRKThreadState, rdx) / 8,
    offsetof(CRKThreadState, rcx) / 8, offsetof(CRKThreadState, rbx) / 8,
    offsetof(CRKThreadState, rsi) / 8, offsetof(CRKThreadState, rdi) / 8,
    offsetof(CRKThreadState, rbp) / 8, offsetof(CRKThreadState, rsp) / 8,
    offsetof(CRKThreadState, r8) / 8,  offsetof(CRKThreadState, r9) / 8,
    offsetof(CRKThreadState, r10) / 8, offsetof(CRKThreadState, r11) / 8,
    offsetof(CRKThreadState, r12) / 8, offsetof(CRKThreadState, r13) / 8,
    offsetof(CRKThreadState, r14) / 8, offsetof(CRKThreadState, r15) / 8,
    offsetof(CRKThreadState, rip) / 8};

std::uint64_t CRKDwarfUnwindGetRegisterValue(const CRKThreadState* context,
                                             std::uint64_t number) noexcept;
bool CRKDwarfUnwindSetRegisterValue(CRKThreadState* context, std::uint64_t number,
                                    std::uint64_t value) noexcept;

// The FDE at ehFrame + fdeOffset with its CIE; every byte read lies in [start, limit).
bool CRKDwarfFindAndParseFDE(CRKDwarfRecord* record, std::uint64_t ehFrame, std::uint64_t fdeOffset,
                             std::uint64_t start, std::uint64_t limit) noexcept;
bool CRKDwarfParseFDEAtAddress(CRKDwarfRecord* record, std::uint64_t address, std::uint64_t start,
                               std::uint64_t limit) noexcept;
bool CRKDwarfParseCIERecord(CRKDwarfCIERecord* cie, std::uint64_t address,
                            std::uint64_t limit) noexcept;
bool CRKDwarfParseFDERecord(CRKDwarfFDERecord* fde, bool parseCIE, CRKDwarfCIERecord* cie,
                            std::uint64_t address, std::uint64_t start,
                            std::uint64_t limit) noexcept;
bool CRKDwarfCIEIsValid(const CRKDwarfCIERecord* cie) noexcept;
bool CRKDwarfCIEHasAugmentationData(const CRKDwarfCIERecord* cie) noexcept;

// Runs instructions [instructions, instructions + length) on state for every row whose
// location is at most pcLimit.
bool CRKDwarfInstructionsEnumerate(std::uint64_t instructions, std::uint64_t length,
                                   std::uint64_t limit, const CRKDwarfCIERecord* cie,
                                   CRKDwarfInstructionState* state, std::uint64_t pcLimit) noexcept;

// The FDE in an .eh_frame_hdr search table whose range holds pc. All of the table and the FDE
// lie in [rangeStart, rangeEnd).
bool CRKDwarfFindFDEInHeader(std::uint64_t ehFrameHeader, std::uint64_t rangeStart,
                             std::uint64_t rangeEnd, std::uint64_t pc,
                             CRKDwarfRecord* outRecord) noexcept;

// Computes the caller's registers for the cursor's frame (at lookupPC: the PC, or inside the
// call for a return address) into the cursor; the cursor is untouched on failure. The two
// halves: the row of the table that holds lookupPC (the CIE's and the FDE's instructions run),
// and that row applied to the cursor's registers. A row depends on the tables alone, so a walk
// may keep one for a PC it meets again.
bool CRKDwarfUnwindComputeRegisters(const CRKDwarfRecord* record, CRKUnwindCursor* cursor,
                                    std::uint64_t lookupPC) noexcept;
bool CRKDwarfUnwindFindRow(const CRKDwarfRecord* record, std::uint64_t lookupPC,
                           CRKDwarfRegisterState* outRow) noexcept;
// limit bounds the expressions the row points at; signalFrame: the CIE's "S" (the caller is the
// interrupted instruction, and its CFA need not lie above the stack pointer).
bool CRKDwarfUnwindApplyRow(const CRKDwarfRegisterState* row, bool signalFrame, std::uint64_t limit,
                            CRKUnwindCursor* cursor) noexcept;

bool CRKDwarfGetCFA(const CRKDwarfRegisterState* state, const CRKThreadState* context,
                    std::uint64_t limit, std::uint64_t* outCFA) noexcept;
// Refuses a step whose CFA lies below the context's stack pointer (unless signalFrame): a
// caller's frame lies above its callee's.
bool CRKDwarfUnwindAssignRegisters(const CRKDwarfRegisterState* state,
                                   const CRKThreadState* context, std::uint64_t cfa,
                                   std::uint64_t limit, CRKThreadState* outContext,
                                   bool signalFrame = false) noexcept;
std::uint64_t CRKDwarfGetSavedRegister(const CRKThreadState* context, std::uint64_t cfa,
                                       std::uint64_t limit, CRKDwarfRule rule) noexcept;
bool CRKDwarfEvalulateExpression(std::uint64_t expression, std::uint64_t limit,
                                 const CRKThreadState* context, std::uint64_t initialValue,
                                 std::uint64_t* outResult) noexcept;
bool CRKDwarfRegisterIsUnchanged(const CRKThreadState* contextA, const CRKThreadState* contextB,
                                 std::uint64_t number) noexcept;
