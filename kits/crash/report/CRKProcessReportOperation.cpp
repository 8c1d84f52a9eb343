/*
 * Turns the raw return addresses in a report's crash files into readable frames. start first loads
 * the report's binary images into the resolver, then hands each crash file path to
 * symbolicateFile. symbolicateFile reads the addresses into a thread array, has the resolver fill
 * in each frame, demangles C++ names and writes the result beside the file. The demangling
 * functions are free and keep no state; the operation holds only its report and resolver.
 */
#include "kits/crash/report/CRKProcessReportOperation.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>

#include "kits/crash/report/CRKRecordReader.h"
#include "kits/host/HSTConsole.h"
#include "platform/os/AtomicFile.h"
#include "platform/os/Files.h"

std::optional<std::string> CRKDemangleCppSymbol(const char* name) {
    if (!name) return std::nullopt;
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so the result is freed on both paths;
    // status is nonzero for a name it cannot parse.
    char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || !demangled) {
        std::free(demangled);
        return std::nullopt;
    }
    std::string text(demangled);
    std::free(demangled);
    return text;
}

std::optional<std::string> CRKDemangleBlockInvokeCppSymbol(const char* name) {
    if (!name) return std::nullopt;
    const std::string text(name);
    const auto found = text.rfind("_block_invoke");
    // The check needs room for "__Z" and a name before the suffix. Example:
    // "__Z3foov_block_invoke" has the suffix at 8, so "_Z3foov" is demangled to "foo()" and the
    // result is "foo()_block_invoke".
    if (found == std::string::npos || found < 5) return std::nullopt;
    const std::string inner = text.substr(1, found - 1);
    auto demangled = CRKDemangleSymbol(inner.c_str());
    if (!demangled) return std::nullopt;
    return *demangled + text.substr(found);
}

std::optional<std::string> CRKDemangleSymbol(const char* name) {
    if (!name) return std::nullopt;
    if (std::strncmp(name, "_Z", 2) == 0) return CRKDemangleCppSymbol(name);
    if (std::strncmp(name, "__Z", 3) == 0) return CRKDemangleBlockInvokeCppSymbol(name);
    // "_T": Swift; no demangler for it exists in this system, so the name stays as it is.
    return std::nullopt;
}

void CRKSymbolicateThreadArray(CRKThreadArray& threads, CRKSymbolResolver& resolver) {
    for (auto& thread : threads) {
        // Every frame is resolved before any is demangled, because demangling reads rawSymbol,
        // which resolution may fill.
        for (CRKStackFrame& frame : thread) resolver.updateStackFrame(frame);
    }
    for (auto& thread : threads) {
        for (CRKStackFrame& frame : thread) {
            if (!frame.rawSymbol) continue;
            if (auto demangled = CRKDemangleSymbol(frame.rawSymbol->c_str())) {
                // Only a successful demangle replaces symbol; rawSymbol keeps the mangled name,
                // which is why the serializer then writes "raw_symbol".
                frame.symbol = std::move(demangled);
            }
        }
    }
}

std::string CRKSerializeSymbolicatedFrames(const CRKThreadArray& threads) {
    const auto text = [](const std::optional<std::string>& value) {
        // The replace handler turns invalid UTF-8 in a symbol into U+FFFD instead of letting dump
        // throw and lose the whole file.
        return value ? nlohmann::json(*value).dump(-1, ' ', false,
                                                   nlohmann::json::error_handler_t::replace)
                     : std::string("null");
    };
    std::string line = "{\"threads\":[";
    for (std::size_t t = 0; t < threads.size(); ++t) {
        if (t) line += ',';
        line += '[';
        for (std::size_t f = 0; f < threads[t].size(); ++f) {
            const CRKStackFrame& frame = threads[t][f];
            if (f) line += ',';
            line += "{\"symbol\":" + text(frame.symbol);
            // Written when it tells something "symbol" does not: a mangled name, or that the
            // frame has no symbol at all.
            if (!frame.rawSymbol || frame.rawSymbol != frame.symbol) {
                line += ",\"raw_symbol\":" + text(frame.rawSymbol);
            }
            line += ",\"offset\":" + std::to_string(frame.offset);
            line += ",\"library\":" + text(frame.library) + "}";
        }
        line += ']';
    }
    // The newline ends the single record, so the companion is read back like other report files,
    // one line per section.
    line += "]}\n";
    return line;
}

CRKProcessReportOperation::CRKProcessReportOperation(std::shared_ptr<CRKInternalReport> report,
                                                     std::shared_ptr<CRKSymbolResolver> resolver)
    : report_(std::move(report)), resolver_(std::move(resolver)) {}

std::string CRKProcessReportOperation::binaryImagePath() const {
    return report_ ? report_->binaryImagePath() : std::string();
}

void CRKProcessReportOperation::start() {
    // Without a report, a resolver or loadable binary images, no file is symbolicated and no
    // companion is written.
    if (!report_ || !resolver_) return;
    if (!resolver_->loadBinaryImagesFromFile(binaryImagePath())) return;
    report_->enumerateSymbolicatableFilesInContent(
        [this](const std::string& path) { symbolicateFile(path, *resolver_); });
}

std::optional<CRKThreadArray> CRKProcessReportOperation::threadArrayFromFile(
    const std::string& path) {
    if (!platform::pathExists(path)) return std::nullopt;
    // Each section is reduced to its "threads" value, and only the first such value is used.
    auto sections = CRKFileReadSections(path, false, [](nlohmann::json section) {
        std::optional<nlohmann::json> threads;
        if (section.is_object()) {
            auto found = section.find("threads");
            if (found != section.end()) threads = std::move(*found);
        }
        return threads;
    });
    if (!sections || sections->empty()) return std::nullopt;
    const nlohmann::json& threads = sections->front();
    CRKThreadArray result;
    // A "threads" value that is not an array gives an empty array rather than nothing, so the
    // caller still writes a companion with no threads.
    if (!threads.is_array()) return result;
    for (const nlohmann::json& thread : threads) {
        std::vector<CRKStackFrame> frames;
        if (thread.is_object()) {
            auto stack = thread.find("stacktrace");
            if (stack != thread.end() && stack->is_array()) {
                for (const nlohmann::json& address : *stack) {
                    // A value that is not an address still holds its place, so the frames keep
                    // matching the raw addresses by position.
                    frames.push_back(CRKStackFrame::withAddress(
                        address.is_number_unsigned() ? address.get<std::uint64_t>() : 0));
                }
            }
        }
        // A thread without a usable "stacktrace" is still added, empty, so thread positions keep
        // matching the raw file.
        result.push_back(std::move(frames));
    }
    return result;
}

bool CRKProcessReportOperation::symbolicateFile(const std::string& path,
                                                CRKSymbolResolver& resolver) {
    auto threads = threadArrayFromFile(path);
    if (!threads) return false;
    CRKSymbolicateThreadArray(*threads, resolver);
    std::string error;
    if (!platform::writeFileAtomically(path + ".symbolicated",
                                       CRKSerializeSymbolicatedFrames(*threads), 0600, &error)) {
        HSTConsoleLog("[CrashKit:Crash:Symbolication] Failed to create output file: " + error);
    }
    return true;
}
