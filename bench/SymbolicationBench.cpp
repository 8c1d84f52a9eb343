// On-device symbolication of crash addresses beside llvm-symbolizer over the same addresses in
// the same run, and the share of the addresses each names.
//
// The addresses are spread evenly over the executable segments of this executable, libstdc++
// and glibc (every 1/400 of each segment, wherever it falls: nothing is kept or dropped by
// whether either side can name it), each seen by another run's address layout (shifted), as a
// report from an earlier launch would give them.
//
// Two figures, each in rounds that alternate the two sides (the order reversed every other
// round); medians with the 10th and 90th percentiles:
//  - per report, as after each crash: a fresh resolver (the image list read from the report's
//    file, symbol tables opened on first use) and the demangler over all addresses, against one
//    llvm-symbolizer process per report (its start included);
//  - per address, warm: one resolver kept across rounds, against one long-lived llvm-symbolizer
//    process fed the addresses through a pipe (a writer thread feeds, this thread reads the
//    answers).
// A name is an answer other than none (ours) or "??" (llvm-symbolizer). Run by hand:
//   build-rel/bench/orvane_symbolication_bench [rounds]
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kits/crash/report/CRKProcessReportOperation.h"
#include "kits/crash/report/CRKSymbolResolver.h"
#include "platform/os/LoadedObjects.h"

namespace {

constexpr std::uint64_t kShift = 0x200000000ull;
constexpr int kSamplesPerSegment = 400;

struct Fixture {
    std::string directory;
    std::string imagesPath;
    std::vector<std::string> symbolizerLines;  // "CODE <file> 0x<file address - 1>"
    std::vector<std::uint64_t> addresses;      // return addresses in the crashed run's layout
};

std::string uuidOf(const std::vector<std::uint8_t>& buildId) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < buildId.size() && i < 16; ++i) {
        text.push_back(kDigits[buildId[i] >> 4]);
        text.push_back(kDigits[buildId[i] & 0xf]);
    }
    return text;
}

struct Segment {
    std::uintptr_t bias;  // the loader's dlpi_addr
    std::uint64_t vaddr, size;
};

// Executable loadable segments of every object, by the object's ELF header address.
std::vector<std::pair<std::uintptr_t, Segment>> executableSegments() {
    std::vector<std::pair<std::uintptr_t, Segment>> found;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* out = static_cast<std::vector<std::pair<std::uintptr_t, Segment>>*>(data);
            std::uint64_t lowest = ~std::uint64_t{0};
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type == PT_LOAD) {
                    lowest = std::min<std::uint64_t>(lowest, info->dlpi_phdr[i].p_vaddr);
                }
            }
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& header = info->dlpi_phdr[i];
                if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0) continue;
                out->push_back({info->dlpi_addr + lowest,
                                Segment{info->dlpi_addr, header.p_vaddr, header.p_memsz}});
            }
            return 0;
        },
        &found);
    return found;
}

Fixture makeFixture() {
    Fixture made;
    char templ[] = "/tmp/orvane-symbolication-bench-XXXXXX";
    made.directory = ::mkdtemp(templ);
    made.imagesPath = made.directory + "/binary_images.crkrecord";
    std::ofstream images(made.imagesPath);
    const auto segments = executableSegments();
    for (const auto& object : platform::loadedObjects()) {
        images << nlohmann::json{{"load",
                                  {{"path", object.path},
                                   {"uuid", uuidOf(object.buildId)},
                                   {"base", object.base + kShift},
                                   {"size", object.size}}}}
                      .dump()
               << "\n";
        const bool sampled = object.mainExecutable ||
                             object.path.find("libstdc++") != std::string::npos ||
                             object.path.find("/libc.so") != std::string::npos;
        if (!sampled) continue;
        for (const auto& [base, segment] : segments) {
            if (base != object.base) continue;
            const std::uint64_t step = segment.size / kSamplesPerSegment + 1;
            for (std::uint64_t offset = step; offset < segment.size; offset += step) {
                const std::uint64_t fileAddress = segment.vaddr + offset;
                made.addresses.push_back(segment.bias + fileAddress + kShift);
                char line[32];
                // The byte before the return address, inside the call, as ours looks up.
                std::snprintf(line, sizeof line, " 0x%llx",
                              static_cast<unsigned long long>(fileAddress - 1));
                made.symbolizerLines.push_back("CODE " + object.path + line);
            }
        }
    }
    return made;
}

std::uint64_t now() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(t.tv_nsec);
}

// Our symbolication of every address; answers how many were named.
std::size_t symbolicateOurs(CRKSymbolResolver& resolver, const Fixture& f) {
    CRKThreadArray threads(1);
    for (std::uint64_t address : f.addresses) {
        threads[0].push_back(CRKStackFrame::withAddress(address));
    }
    CRKSymbolicateThreadArray(threads, resolver);
    const std::string serialized = CRKSerializeSymbolicatedFrames(threads);
    if (serialized.empty()) return 0;
    std::size_t named = 0;
    for (const CRKStackFrame& frame : threads[0]) named += frame.symbol.has_value() ? 1 : 0;
    return named;
}

// An llvm-symbolizer process with its input and output pipes.
class Symbolizer {
public:
    bool start() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            ::execlp("llvm-symbolizer-14", "llvm-symbolizer-14", "--no-inlines",
                     "--functions=linkage", "--demangle", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        if (pid_ < 0) return false;
        input_ = in[1];
        output_ = ::fdopen(out[0], "r");
        return output_ != nullptr;
    }
    // Every line in, every answer out; answers how many were named, -1 when the process failed.
    long symbolicate(const std::vector<std::string>& lines) {
        std::thread writer([&] {
            std::string all;
            for (const std::string& line : lines) all += line + "\n";
            std::size_t done = 0;
            while (done < all.size()) {
                const ssize_t n = ::write(input_, all.data() + done, all.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
        });
        // One block an address: the function, its location, an empty line.
        long named = 0;
        char buffer[4096];
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (!std::fgets(buffer, sizeof buffer, output_)) {
                named = -1;
                break;
            }
            if (std::strncmp(buffer, "??", 2) != 0) ++named;
            while (std::fgets(buffer, sizeof buffer, output_) && buffer[0] != '\n') {
            }
        }
        writer.join();
        return named;
    }
    void stop() {
        if (input_ >= 0) ::close(input_);
        if (output_) std::fclose(output_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        input_ = -1, output_ = nullptr, pid_ = -1;
    }
    ~Symbolizer() { stop(); }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    FILE* output_ = nullptr;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

void printRow(const char* figure, const char* side, const std::vector<double>& perAddress,
              double baseline) {
    const double median = percentile(perAddress, 0.5);
    std::printf("%-22s %-34s %12.2f %10.2f %10.2f %12.0f %10.2f\n", figure, side, median,
                percentile(perAddress, 0.1), percentile(perAddress, 0.9),
                median > 0 ? 1e6 / median : 0.0, baseline > 0 ? median / baseline : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    ::signal(SIGPIPE, SIG_IGN);
    const Fixture f = makeFixture();
    const double count = static_cast<double>(f.addresses.size());
    if (f.addresses.empty()) {
        std::fprintf(stderr, "no addresses sampled\n");
        return 2;
    }
    Symbolizer longLived;
    if (!longLived.start() || longLived.symbolicate(f.symbolizerLines) < 0) {
        std::fprintf(stderr, "llvm-symbolizer-14 could not be started\n");
        return 2;
    }
    CRKSymbolResolver warm;
    warm.loadBinaryImagesFromFile(f.imagesPath);
    const std::size_t oursNamed = symbolicateOurs(warm, f);
    const long llvmNamed = longLived.symbolicate(f.symbolizerLines);

    // Microseconds per address, one value a round.
    std::vector<double> oursReport, llvmReport, oursWarm, llvmWarm;
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < 4; ++k) {
            const int which = round % 2 == 0 ? k : 3 - k;
            const std::uint64_t start = now();
            switch (which) {
                case 0: {
                    CRKSymbolResolver fresh;
                    fresh.loadBinaryImagesFromFile(f.imagesPath);
                    symbolicateOurs(fresh, f);
                    oursReport.push_back(static_cast<double>(now() - start) / 1e3 / count);
                    break;
                }
                case 1: {
                    Symbolizer perReport;
                    if (!perReport.start() || perReport.symbolicate(f.symbolizerLines) < 0) {
                        std::fprintf(stderr, "llvm-symbolizer-14 failed\n");
                        return 2;
                    }
                    perReport.stop();
                    llvmReport.push_back(static_cast<double>(now() - start) / 1e3 / count);
                    break;
                }
                case 2:
                    symbolicateOurs(warm, f);
                    oursWarm.push_back(static_cast<double>(now() - start) / 1e3 / count);
                    break;
                case 3:
                    if (longLived.symbolicate(f.symbolizerLines) < 0) return 2;
                    llvmWarm.push_back(static_cast<double>(now() - start) / 1e3 / count);
                    break;
            }
        }
    }
    std::printf(
        "%zu addresses over the executable segments of the executable, libstdc++ and "
        "glibc\n",
        f.addresses.size());
    std::printf("named: ours %zu (%.1f%%), llvm-symbolizer %ld (%.1f%%)\n\n", oursNamed,
                100.0 * static_cast<double>(oursNamed) / count, llvmNamed,
                100.0 * static_cast<double>(llvmNamed) / count);
    std::printf("%-22s %-34s %12s %10s %10s %12s %10s\n", "figure", "side", "us/address", "p10",
                "p90", "addresses/s", "x llvm");
    const double reportBaseline = percentile(llvmReport, 0.5);
    printRow("per report", "ours (fresh resolver)", oursReport, reportBaseline);
    printRow("per report", "llvm-symbolizer (process a report)", llvmReport, reportBaseline);
    const double warmBaseline = percentile(llvmWarm, 0.5);
    printRow("per address, warm", "ours (resolver kept)", oursWarm, warmBaseline);
    printRow("per address, warm", "llvm-symbolizer (long-lived)", llvmWarm, warmBaseline);
    std::printf("(%d rounds; medians, 10th and 90th percentiles)\n", rounds);
    return 0;
}
