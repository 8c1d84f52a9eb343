#pragma once
// The stack unwinder: walks a thread's call stack from its registers and hands out one program
// counter a frame, the thread's own first. Each step restores the caller's registers from the
// unwind tables of the image that holds the PC: compact unwind where an image has it, else the
// DWARF call-frame information its .eh_frame_hdr indexes (CRKCompactUnwind.h, CRKDwarfUnwind.h),
// so code built without frame pointers (libc, libstdc++) is walked too. Where the tables fail or
// are missing, frames are followed by their frame pointers (the project's own code keeps them);
// on the first step after a context (the thread's registers, or a signal frame) a capped scan of
// the stack looks for a return address first, for a thread stopped in a function that set up no
// frame. A return into
// the kernel's signal return path is a signal frame: the walk continues with the registers the
// kernel saved there, which continue exactly at the interrupted instruction.
//
// Program counters are reported as they are: frame 0 is the thread's instruction pointer, later
// frames are return addresses. Only the lookups of a return address use the address one byte
// before it (inside the call); frame 0 and the frame a signal interrupted are never adjusted.
//
// Every read of the walked stack and of unwind tables goes through the safe read, so a broken
// frame chain or the tables of an image unloaded since the image table's last refresh end the
// step instead of faulting. A cursor given a cache (CRKUnwindUseCache) asks once whether a
// stack's or a table's pages are readable, then copies from them plainly, and keeps the rows it
// computed (CRKUnwindCache.h); the walks of one crash share it. Every step climbs: a caller's frame must lie
// above its callee's, so a corrupt chain ends the walk instead of circling to the frame limit.
// Addresses below 4096 count as invalid throughout.
//
// A step's log lines are gathered in a buffer on the stack and written together when the step
// ends (or the buffer fills): one write a step, not one a line. The thread recorder's walk
// gathers them in its cache's buffer for the whole walk instead.
//
// Runs during a crash: every function. No allocation, no lock. A cursor belongs to the caller
// (on its stack or in the crash context) and to one thread at a time.

#include <cstddef>
#include <cstdint>

#include "kits/crash/capture/CRKCompactUnwind.h"
#include "platform/crash/MachineContext.h"

using CRKThreadState = platform::crash::MachineRegisters;
struct CRKUnwindCache;

// Walks never take more frames than this; a deeper stack (runaway recursion) ends the walk.
inline constexpr std::uint32_t CRKUnwindMaximumFrames = 600000;
// The first-step stack scan looks at no more than this many words above the stack pointer.
inline constexpr std::size_t CRKUnwindStackScanLimit = 512;

struct CRKUnwindCursor {
    CRKThreadState registers;   // the frame the cursor stands on (rip, rsp and rbp are moved)
    std::uint32_t frameCount;   // frames produced so far
    std::uint64_t lastPC;       // the previous frame's PC
    std::uint32_t repeatCount;  // frames in a row with the same PC as the one before
    // rip is a return address (it follows a call): lookups use rip - 1. False for frame 0 and
    // for a frame restored from a signal frame, whose rip is the very instruction.
    bool pcIsReturnAddress;
    // frameCount when the registers last came whole from a context (0, or a signal frame): the
    // step after such a frame may scan, since that frame may have stopped before setting up its
    // own frame pointer.
    std::uint32_t contextFrame;
    // The last return address found not to be the signal return path: a recursing stack returns
    // to the same address frame after frame, and each check costs a read of the code.
    std::uint64_t lastPlainReturn;
    // Scratch state of the compact-unwind lookup of the current step.
    CRKCompactUnwindContext compactUnwind;
    // The walk's page and row cache, or null (every read its own system call).
    CRKUnwindCache* cache;
};

// Clears the cursor and takes the registers; false for a null cursor or state.
bool CRKUnwindInit(CRKUnwindCursor* cursor, const CRKThreadState* registers) noexcept;
// The same from a signal handler's ucontext_t.
bool CRKUnwindInitFromUContext(CRKUnwindCursor* cursor, const void* ucontext) noexcept;
// The registers of the caller of this function, at the point of the call: for recording the
// thread that runs the handler when it has no context of its own. noinline, needs frame pointers.
bool CRKUnwindInitFromCaller(CRKUnwindCursor* cursor) noexcept;

// Gives the cursor a cache for the rest of its walk, emptied first (null: none).
void CRKUnwindUseCache(CRKUnwindCursor* cursor, CRKUnwindCache* cache) noexcept;
// Gives the cursor a cache as earlier walks of the same crash left it (null: none).
void CRKUnwindContinueWithCache(CRKUnwindCursor* cursor, CRKUnwindCache* cache) noexcept;

// Moves to the next frame: true when the cursor stands on a frame whose PC should be recorded,
// false when the walk is over (end of the stack, the frame limit or a failure, logged).
bool CRKUnwindNextFrame(CRKUnwindCursor* cursor) noexcept;

std::uint64_t CRKUnwindGetPC(const CRKUnwindCursor* cursor) noexcept;
std::uint64_t CRKUnwindGetStackPointer(const CRKUnwindCursor* cursor) noexcept;
std::uint32_t CRKUnwindGetRepeatCount(const CRKUnwindCursor* cursor) noexcept;
bool CRKUnwindCursorIsValid(const CRKUnwindCursor* cursor) noexcept;

// Register accessors of a thread state; 0 or false for an invalid state.
std::uint64_t CRKThreadContextGetPC(const CRKThreadState* state) noexcept;
bool CRKThreadContextSetPC(CRKThreadState* state, std::uint64_t value) noexcept;
std::uint64_t CRKThreadContextGetStackPointer(const CRKThreadState* state) noexcept;
bool CRKThreadContextSetStackPointer(CRKThreadState* state, std::uint64_t value) noexcept;
std::uint64_t CRKThreadContextGetFramePointer(const CRKThreadState* state) noexcept;
bool CRKThreadContextSetFramePointer(CRKThreadState* state, std::uint64_t value) noexcept;
// The 21 registers as an array in record order (see platform::crash::kMachineRegisterNames).
const std::uint64_t* CRKUnwindRegisterBase(const CRKThreadState* state) noexcept;

// Whether address lies in a loaded image of the crash-time table.
bool CRKUnwindIsAddressInImage(std::uint64_t address) noexcept;

// The first word in [start, end) (the word at start always, at most CRKUnwindStackScanLimit
// words) that lies inside a loaded image.
bool CRKUnwindFirstExecutableAddress(std::uint64_t start, std::uint64_t end,
                                     std::uint64_t* outAddress) noexcept;

// One step by the unwind tables of the image that holds lookupPC (the cursor's PC, or the byte
// before it for a return address); false, with the cursor untouched, when the image has no
// tables, none covers the PC or they are refused.
bool CRKUnwindWithUnwindTables(CRKUnwindCursor* cursor, std::uint64_t lookupPC) noexcept;

// The frame-pointer step: the caller's frame pointer and return address lie at the frame
// pointer. A frame pointer below the stack pointer is refused (the frame it names would lie
// below the callee's); a saved frame pointer that does not climb ends the walk after this frame.
bool CRKCompactUnwindBPFrame(CRKUnwindCursor* cursor) noexcept;

// One frame-pointer step; with tryStackScan (the first step after a context) the stack scan is
// tried first.
bool CRKUnwindWithFramePointer(CRKUnwindCursor* cursor, bool tryStackScan) noexcept;

// Writes the thread's "stacktrace" member: the PCs of a walk from cursor, with runaway recursion
// folded (the first CRKUnwindRecursionThreshold copies of a repeating PC are written, the rest
// counted). Answers through the out-parameters the repeated PC and its count (0 when none), for
// "repeated_pc" and "repeat_count". The walk uses the cursor's cache when it has one (the
// recorder's, shared by the walks of a crash), else the static cache while it can claim it.
inline constexpr std::uint32_t CRKUnwindRecursionThreshold = 10;
struct CRKFile;
void CRKUnwindRecordStacktrace(CRKFile* file, CRKUnwindCursor* cursor, std::uint64_t* repeatedPC,
                               std::uint32_t* repeatCount) noexcept;
