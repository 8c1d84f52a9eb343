#pragma once
// Symbolicates one report on the device: every crash file of the report that holds a "threads"
// section gets a companion file (its name with ".symbolicated" appended) holding, per thread and
// in the order of the raw addresses, each frame's symbol, mangled symbol, offset and library.
// The companion is written under a temporary name and renamed when whole, so a process killed
// while writing it leaves no half file to be packaged.
//
// Files are read line by line: one damaged line costs that line, not the report.
//
// Thread: runs on its caller's thread; one operation per report, used once.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kits/crash/report/CRKInternalReport.h"
#include "kits/crash/report/CRKStackFrame.h"
#include "kits/crash/report/CRKSymbolResolver.h"

using CRKThreadArray = std::vector<std::vector<CRKStackFrame>>;

// The readable form of a mangled name: C++ ("_Z"), a block inside a C++ function ("__Z" ...
// "_block_invoke"); nothing for any other name (Swift names have no demangler here).
std::optional<std::string> CRKDemangleSymbol(const char* name);
std::optional<std::string> CRKDemangleCppSymbol(const char* name);
std::optional<std::string> CRKDemangleBlockInvokeCppSymbol(const char* name);

// Runs the resolver on every frame, then the demangler on every named frame.
void CRKSymbolicateThreadArray(CRKThreadArray& threads, CRKSymbolResolver& resolver);
// The companion's one line: {"threads":[[{"symbol":..,"raw_symbol":..,"offset":..,"library":..}]]}
// "raw_symbol" only when it differs from "symbol" (null when the frame has none).
std::string CRKSerializeSymbolicatedFrames(const CRKThreadArray& threads);

class CRKProcessReportOperation {
public:
    CRKProcessReportOperation(std::shared_ptr<CRKInternalReport> report,
                              std::shared_ptr<CRKSymbolResolver> resolver);

    void start();

    std::string binaryImagePath() const;
    // The first "threads" section of the file as frames with only their addresses; nothing when
    // the file is missing or holds no such section.
    static std::optional<CRKThreadArray> threadArrayFromFile(const std::string& path);
    bool symbolicateFile(const std::string& path, CRKSymbolResolver& resolver);

private:
    std::shared_ptr<CRKInternalReport> report_;
    std::shared_ptr<CRKSymbolResolver> resolver_;
};
