/*
 * Builds frames holding only an address, or only a symbol.
 */
#include "kits/crash/report/CRKStackFrame.h"

#include <utility>

CRKStackFrame CRKStackFrame::withAddress(std::uint64_t address) {
    CRKStackFrame frame;
    frame.address = address;
    return frame;
}

CRKStackFrame CRKStackFrame::withSymbol(std::string symbol) {
    CRKStackFrame frame;
    // Copied before the move below takes symbol.
    frame.rawSymbol = symbol;
    frame.symbol = std::move(symbol);
    return frame;
}
