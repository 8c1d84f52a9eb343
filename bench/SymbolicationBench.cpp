// On-device symbolication of a crash report's return addresses: frames per second of the crash
// kit's resolver and demangler (a fresh resolver per report, as after every crash: the image
// list read from the report, the symbol tables opened on first use), against llvm-symbolizer
// over the same addresses in the same run (one process per report, as a tool would be run,
// its start included). The addresses are return addresses into this executable's own functions
// (named from its symbol table on disk) and into libstdc++ (named by the dynamic linker), each
// seen by another run's address layout. The ratio of the two rates is the figure.
//   build/bench/orvane_symbolication_bench --benchmark_repetitions=5
//     --benchmark_report_aggregates_only   (one command line)
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kits/crash/CRKProcessReportOperation.h"
#include "kits/crash/CRKSymbolResolver.h"
#include "platform/os/LoadedObjects.h"

namespace {

constexpr std::uint64_t kShift = 0x200000000ull;

struct Fixture {
    std::string directory;
    std::string imagesPath;
    std::string symbolizerInput;           // "CODE <file> <file address>" lines
    std::vector<std::uint64_t> addresses;  // in the crashed run's layout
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

const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture made;
        char templ[] = "/tmp/orvane-symbolication-bench-XXXXXX";
        made.directory = ::mkdtemp(templ);
        made.imagesPath = made.directory + "/binary_images.crkrecord";
        std::ofstream images(made.imagesPath);
        std::vector<platform::LoadedObject> sampled;
        for (const auto& object : platform::loadedObjects()) {
            images << nlohmann::json{{"load",
                                      {{"path", object.path},
                                       {"uuid", uuidOf(object.buildId)},
                                       {"base", object.base + kShift},
                                       {"size", object.size}}}}
                          .dump()
                   << "\n";
            if (object.mainExecutable || object.path.find("libstdc++") != std::string::npos) {
                sampled.push_back(object);
            }
        }
        images.close();
        // Addresses spread over each sampled image, kept where the resolver names a function.
        CRKSymbolResolver probe;
        probe.loadBinaryImagesFromFile(made.imagesPath);
        for (const auto& object : sampled) {
            const std::uint64_t step = object.size / 400 + 1;
            for (std::uint64_t offset = step; offset < object.size; offset += step) {
                const std::uint64_t address = object.base + offset + kShift;
                auto frame = probe.frameForAddress(address);
                if (!frame || !frame->symbol) continue;
                made.addresses.push_back(address);
                char line[64];
                std::snprintf(line, sizeof line, " 0x%llx\n",
                              static_cast<unsigned long long>(offset - 1));
                made.symbolizerInput += "CODE " + object.path + line;
            }
        }
        std::ofstream(made.directory + "/input.txt") << made.symbolizerInput;
        return made;
    }();
    return f;
}

void BM_OnDeviceResolverAndDemangler(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        CRKSymbolResolver resolver;
        resolver.loadBinaryImagesFromFile(f.imagesPath);
        CRKThreadArray threads(1);
        for (std::uint64_t address : f.addresses) {
            threads[0].push_back(CRKStackFrame::withAddress(address));
        }
        CRKSymbolicateThreadArray(threads, resolver);
        benchmark::DoNotOptimize(CRKSerializeSymbolicatedFrames(threads));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(f.addresses.size()));
    state.counters["frames"] = static_cast<double>(f.addresses.size());
}

void BM_LlvmSymbolizer(benchmark::State& state) {
    const Fixture& f = fixture();
    const std::string command =
        "llvm-symbolizer-14 --no-inlines --functions=linkage --demangle < " + f.directory +
        "/input.txt";
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) {
            state.SkipWithError("llvm-symbolizer-14 could not be started");
            return;
        }
        char buffer[65536];
        std::size_t total = 0;
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) total += n;
        if (::pclose(pipe) != 0 || total == 0) {
            state.SkipWithError("llvm-symbolizer-14 failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(f.addresses.size()));
    state.counters["frames"] = static_cast<double>(f.addresses.size());
}

BENCHMARK(BM_OnDeviceResolverAndDemangler)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->UseRealTime();
BENCHMARK(BM_LlvmSymbolizer)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
