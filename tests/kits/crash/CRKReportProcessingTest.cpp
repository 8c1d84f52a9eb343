// Symbolication, packaging and the upload policy of reports after launch, against this test
// executable's own images (so the expected names are known) and files in a scratch directory.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kits/crash/CRKReportSubmissionFlow.h"
#include "kits/crash/CRKSettings.h"
#include "kits/crash/report/CRKElfSymbols.h"
#include "kits/crash/report/CRKFileManager.h"
#include "kits/crash/report/CRKInternalReport.h"
#include "kits/crash/report/CRKProcessReportOperation.h"
#include "kits/crash/report/CRKSymbolResolver.h"
#include "kits/crash/upload/CRKNetworkClient.h"
#include "kits/crash/upload/CRKPackageReportOperation.h"
#include "kits/host/network/HSTNetworkResponseHandler.h"
#include "platform/os/AtomicFile.h"
#include "platform/os/Files.h"
#include "platform/os/LoadedObjects.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/OperationQueue.h"
#include "tests/support/EventsServiceStandIn.h"
#include "tests/support/ScratchDirectory.h"

namespace {

// Not exported (internal linkage): only the executable's own symbol table names it.
[[gnu::noinline]] int hiddenLeaf(int value) {
    asm volatile("" ::: "memory");
    return value * 3 + 1;
}
[[gnu::noinline]] int hiddenCaller(int value) {
    asm volatile("" ::: "memory");
    return hiddenLeaf(value) + 2;
}

std::uint64_t addressOf(int (*function)(int)) {
    return reinterpret_cast<std::uint64_t>(function);
}

// As the crash-time image list writes it: the first 16 bytes, a shorter id padded with zeros.
std::string uuidOf(const std::vector<std::uint8_t>& buildId) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < 16; ++i) {
        const std::uint8_t byte = i < buildId.size() ? buildId[i] : 0;
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0xf]);
    }
    return text;
}

// A minimal ELF object: its header and one note area holding a GNU build-id of the given bytes.
std::string elfWithBuildId(const std::string& buildId) {
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = EM_X86_64;
    header.e_phoff = sizeof header;
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = 1;
    std::string note(sizeof(Elf64_Nhdr), '\0');
    const Elf64_Nhdr noteHeader{4, static_cast<Elf64_Word>(buildId.size()), NT_GNU_BUILD_ID};
    std::memcpy(note.data(), &noteHeader, sizeof noteHeader);
    note += std::string("GNU\0", 4) + buildId;
    note.resize((note.size() + 3) & ~std::size_t{3}, '\0');
    Elf64_Phdr segment{};
    segment.p_type = PT_NOTE;
    segment.p_offset = sizeof header + sizeof segment;
    segment.p_filesz = note.size();
    segment.p_align = 4;
    std::string file(reinterpret_cast<const char*>(&header), sizeof header);
    file.append(reinterpret_cast<const char*>(&segment), sizeof segment);
    return file + note;
}

// The images of this process as a crashed run would have recorded them, every base moved by
// shift (another run, another address layout).
std::string binaryImagesRecord(std::uint64_t shift, const std::string& uuidOverride = {}) {
    std::string lines = "{\"unload\":{\"base\":1,\"size\":2}}\n";
    for (const platform::LoadedObject& object : platform::loadedObjects()) {
        nlohmann::json load = {
            {"path", object.path},
            {"uuid", uuidOverride.empty() ? uuidOf(object.buildId) : uuidOverride},
            {"base", object.base + shift},
            {"size", object.size}};
        lines += nlohmann::json{{"load", load}}.dump() + "\n";
    }
    return lines;
}

constexpr std::uint64_t kShift = 0x100000000ull;

}  // namespace

TEST(CRKSymbolResolverTest, NamesExportedStaticAndUnknownFramesAcrossAnotherRunsLayout) {
    testsupport::ScratchDirectory scratch;
    const std::string images = scratch.write("binary_images.crkrecord", binaryImagesRecord(kShift));
    CRKSymbolResolver resolver;
    ASSERT_TRUE(resolver.loadBinaryImagesFromFile(images));

    // Exported from a shared library: the dynamic linker's name.
    Dl_info info{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::getpid), &info), 0);
    auto exported =
        resolver.frameForAddress(reinterpret_cast<std::uint64_t>(&::getpid) + 4 + kShift);
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->rawSymbol, std::string(info.dli_sname));
    EXPECT_EQ(exported->offset, 4u);
    EXPECT_EQ(
        exported->library,
        std::string(info.dli_fname).substr(std::string(info.dli_fname).find_last_of('/') + 1));

    // Internal to the executable: its .symtab on disk.
    auto hidden = resolver.frameForAddress(addressOf(&hiddenCaller) + 3 + kShift);
    ASSERT_TRUE(hidden);
    ASSERT_TRUE(hidden->rawSymbol);
    EXPECT_NE(hidden->rawSymbol->find("hiddenCaller"), std::string::npos) << *hidden->rawSymbol;
    EXPECT_EQ(hidden->offset, 3u);

    // A return address equal to a function's start belongs to the function before it (in the
    // executable's text, something always comes before this function): named, some way into it.
    auto atStart = resolver.frameForAddress(addressOf(&hiddenCaller) + kShift);
    ASSERT_TRUE(atStart);
    ASSERT_TRUE(atStart->rawSymbol);
    EXPECT_EQ(atStart->rawSymbol->find("hiddenCaller"), std::string::npos) << *atStart->rawSymbol;
    EXPECT_GT(atStart->offset, 0u) << *atStart->rawSymbol;

    // Outside every image, and exactly at an image's end.
    EXPECT_FALSE(resolver.frameForAddress(0));
    EXPECT_FALSE(resolver.frameForAddress(8));
    for (const auto& image : resolver.binaryImages()) {
        if (!resolver.loadedBinaryImageForPC(image.base + image.size)) {
            SUCCEED();
        } else {
            EXPECT_NE(resolver.loadedBinaryImageForPC(image.base + image.size)->base, image.base);
        }
    }
}

TEST(CRKSymbolResolverTest, AnImageFromAnotherBuildStaysUnsymbolicated) {
    testsupport::ScratchDirectory scratch;
    const std::string images = scratch.write(
        "binary_images.crkrecord", binaryImagesRecord(kShift, "0123456789abcdef0123456789abcdef"));
    CRKSymbolResolver resolver;
    ASSERT_TRUE(resolver.loadBinaryImagesFromFile(images));
    CRKStackFrame frame = CRKStackFrame::withAddress(addressOf(&hiddenLeaf) + 1 + kShift);
    EXPECT_FALSE(resolver.updateStackFrame(frame));
    EXPECT_FALSE(frame.symbol);
    EXPECT_FALSE(frame.library);
}

TEST(CRKSymbolResolverTest, LoadKeepsOnlyLinesWithBaseAndSizeAndFailsOnlyOnAnUnreadableFile) {
    testsupport::ScratchDirectory scratch;
    const std::string images =
        scratch.write("binary_images.crkrecord",
                      "{\"load\":{\"path\":\"/b\",\"uuid\":\"x\",\"base\":8192,\"size\":4096}}\n"
                      "{\"load\":{\"path\":\"/nosize\",\"uuid\":\"y\",\"base\":100}}\n"
                      "{\"load\":{\"path\":\"/a\",\"uuid\":\"z\",\"base\":4096,\"si\xff\n"
                      "{\"load\":{\"path\":\"/a\",\"uuid\":\"z\",\"base\":4096,\"size\":4096}}\n");
    CRKSymbolResolver resolver;
    ASSERT_TRUE(resolver.loadBinaryImagesFromFile(images));
    ASSERT_EQ(resolver.binaryImages().size(), 2u);
    EXPECT_EQ(resolver.binaryImages()[0].path, "/a");  // sorted by base
    EXPECT_EQ(resolver.loadedBinaryImageForPC(8191)->path, "/a");
    EXPECT_EQ(resolver.loadedBinaryImageForPC(8192)->path, "/b");
    EXPECT_FALSE(resolver.loadedBinaryImageForPC(12288));

    CRKSymbolResolver missing;
    EXPECT_FALSE(missing.loadBinaryImagesFromFile(scratch.sub("absent")));
    EXPECT_FALSE(missing.loadBinaryImagesFromFile(""));
}

TEST(CRKElfSymbolsTest, ForeignAndDamagedFilesGiveNoSymbolsAndNoCrash) {
    testsupport::ScratchDirectory scratch;
    EXPECT_FALSE(CRKElfSymbols::load(scratch.write("text",
                                                   "not an object at all, just text....."
                                                   "...............................")));
    // A real header whose section table points far outside the file.
    std::string damaged(64, '\0');
    std::ifstream("/proc/self/exe", std::ios::binary).read(damaged.data(), 64);
    ASSERT_EQ(damaged.compare(0, 4,
                              "\x7f"
                              "ELF"),
              0);
    damaged[0x28] = '\x7f';  // e_shoff: a huge offset
    damaged[0x2f] = '\x7f';
    auto symbols = CRKElfSymbols::load(scratch.write("damaged", damaged));
    ASSERT_TRUE(symbols);
    EXPECT_EQ(symbols->symbolCount(), 0u);
    EXPECT_FALSE(symbols->symbolForAddress(0x1000));
}

TEST(CRKElfSymbolsTest, EveryLengthOfBuildIdGivesTheFormTheImageRecordHas) {
    // lld's default id is 8 bytes, GNU ld's 20; the record pads or cuts each to 16.
    struct Case {
        std::string buildId;
        std::string uuid;
    };
    const std::string sixteen("\x01\x23\x45\x67\x89\xab\xcd\xef\xfe\xdc\xba\x98\x76\x54\x32\x10",
                              16);
    const std::vector<Case> cases = {
        {"", ""},
        {std::string("\xaa\xda\x21\x84\x23\x7e\x28\xe3", 8), "aada2184237e28e30000000000000000"},
        {sixteen, "0123456789abcdeffedcba9876543210"},
        {sixteen + "\x11\x22\x33\x44", "0123456789abcdeffedcba9876543210"},
    };
    testsupport::ScratchDirectory scratch;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        auto symbols =
            CRKElfSymbols::load(scratch.write("id" + std::to_string(i), elfWithBuildId(c.buildId)));
        ASSERT_TRUE(symbols) << i;
        EXPECT_EQ(symbols->uuidString(), c.uuid) << i;
        const std::vector<std::uint8_t> bytes(c.buildId.begin(), c.buildId.end());
        EXPECT_EQ(CRKElfSymbols::uuidStringForBuildId(bytes.data(), bytes.size()), c.uuid) << i;
    }
}

TEST(CRKDemangleTest, NamesOfEachKind) {
    struct Case {
        const char* name;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"_ZN3app5crashEi", "app::crash(int)"},
        {"__ZN3app5crashEi_block_invoke_2", "app::crash(int)_block_invoke_2"},
        {"__Z_block_invoke", std::nullopt},      // the marker starts too early
        {"_TFC4main3FooCfT_S0_", std::nullopt},  // no Swift demangler here
        {"main", std::nullopt},
        {"_Znot-a-name", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(CRKDemangleSymbol(c.name), c.expected) << c.name;
    EXPECT_EQ(CRKDemangleSymbol(nullptr), std::nullopt);
}

TEST(CRKProcessReportOperationTest, WritesOneCompanionPerCrashFileWithFramesInOrder) {
    testsupport::ScratchDirectory scratch;
    scratch.write("r/binary_images.crkrecord", binaryImagesRecord(kShift));
    const std::uint64_t leaf = addressOf(&hiddenLeaf) + 1 + kShift;
    const std::uint64_t caller = addressOf(&hiddenCaller) + 2 + kShift;
    // A damaged line, the first threads section, a second one that must be ignored.
    scratch.write("r/signal.crkrecord",
                  "{\"signal\":{\"number\":11}}\n{\"threads\":[{\"stacktrace\":[1,\xff\n" +
                      nlohmann::json{
                          {"threads", {{{"stacktrace", {leaf, caller, 4096}}}, {{"name", "idle"}}}}}
                          .dump() +
                      "\n{\"threads\":[{\"stacktrace\":[9]}]}\n");
    scratch.write("r/exception.crkrecord", "{\"exception\":{\"name\":\"x\"}}\n");

    auto report = std::make_shared<CRKInternalReport>(scratch.sub("r"), "abc");
    CRKProcessReportOperation(report, std::make_shared<CRKSymbolResolver>()).start();

    EXPECT_FALSE(platform::pathExists(scratch.sub("r/exception.crkrecord.symbolicated")));
    auto text = platform::readFile(scratch.sub("r/signal.crkrecord.symbolicated"));
    ASSERT_TRUE(text);
    ASSERT_EQ(text->back(), '\n');
    const auto line = nlohmann::ordered_json::parse(*text);
    ASSERT_EQ(line.size(), 1u);
    const auto& threads = line.at("threads");
    ASSERT_EQ(threads.size(), 2u);
    ASSERT_EQ(threads[0].size(), 3u);
    EXPECT_TRUE(threads[1].empty());

    const auto& first = threads[0][0];
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"symbol", "raw_symbol", "offset", "library"}));
    EXPECT_EQ(first.at("symbol"), "(anonymous namespace)::hiddenLeaf(int)");
    EXPECT_EQ(first.at("raw_symbol"), "_ZN12_GLOBAL__N_110hiddenLeafEi");
    EXPECT_EQ(first.at("offset"), 1);
    EXPECT_EQ(threads[0][1].at("symbol"), "(anonymous namespace)::hiddenCaller(int)");
    EXPECT_EQ(threads[0][1].at("offset"), 2);
    // No symbol: null symbol and, explicitly, a null raw symbol.
    EXPECT_EQ(threads[0][2].dump(),
              R"({"symbol":null,"raw_symbol":null,"offset":0,"library":null})");
}

TEST(CRKProcessReportOperationTest, AnUnchangedSymbolHasNoRawSymbolMember) {
    CRKThreadArray threads(1);
    CRKStackFrame plain = CRKStackFrame::withSymbol("main");
    plain.library = "app";
    plain.offset = 12;
    threads[0].push_back(plain);
    EXPECT_EQ(CRKSerializeSymbolicatedFrames(threads),
              "{\"threads\":[[{\"symbol\":\"main\",\"offset\":12,\"library\":\"app\"}]]}\n");
}

namespace {

struct PackageFixture {
    testsupport::ScratchDirectory scratch;
    std::shared_ptr<CRKFileManager> files =
        std::make_shared<CRKFileManager>(scratch.path(), std::string("org.orvane.test"));
    std::string reportPath;

    PackageFixture() {
        files->prepareForNewLaunch();
        reportPath = files->processingPath() + "/run1";
        platform::createDirectories(reportPath, 0700);
    }
    void write(const std::string& name, const std::string& content) const {
        std::ofstream(reportPath + "/" + name, std::ios::binary) << content;
    }
    std::vector<testsupport::EventsPackagePart> parts(const std::string& package) const {
        auto body = platform::readFile(package);
        const std::string name = package.substr(package.find_last_of('/') + 1);
        std::string error;
        auto parsed = testsupport::parseMultipartBody(body.value_or(""),
                                                      name.substr(0, name.find('.')), &error);
        EXPECT_TRUE(parsed) << error;
        return parsed.value_or(std::vector<testsupport::EventsPackagePart>{});
    }
};

}  // namespace

TEST(CRKPackageReportOperationTest, PartsInFixedOrderGunzipToTheFilesAndNameTheBoundary) {
    PackageFixture f;
    const std::string metadata = "{\"identity\":{\"session_id\":\"run1\",\"api_key\":\"key-1\"}}\n";
    f.write("signal.crkrecord", "{\"signal\":{}}\n");
    f.write("metadata.crkrecord", metadata);
    f.write("binary_images.crkrecord", "{\"load\":{}}\n");
    f.write("empty.crkrecord", "");
    f.write("signal.crkrecord.gz", "left over by an earlier attempt");
    auto report = CRKInternalReport::reportWithPath(f.reportPath);
    ASSERT_TRUE(report);

    for (int attempt = 0; attempt < 2; ++attempt) {  // a second packaging ignores the .gz copies
        CRKPackageReportOperation package(report, f.files);
        package.start();
        ASSERT_TRUE(package.finalPath());
        EXPECT_EQ(f.files->preparedPathContents(), std::vector<std::string>{*package.finalPath()});
        const auto parts = f.parts(*package.finalPath());
        std::vector<std::string> fields;
        for (const auto& part : parts) fields.push_back(part.fieldName);
        EXPECT_EQ(fields,
                  (std::vector<std::string>{"api_key", "report_id", "binary_images.crkrecord",
                                            "metadata.crkrecord", "signal.crkrecord"}));
        ASSERT_EQ(parts.size(), 5u);
        EXPECT_EQ(parts[0].data, "key-1");
        EXPECT_EQ(parts[1].data, "run1");
        EXPECT_EQ(parts[3].fileName, "metadata.crkrecord.gz");
        EXPECT_EQ(parts[3].contentType, "application/x-gzip");
        EXPECT_EQ(parts[3].uncompressed, metadata);
        EXPECT_EQ(parts[4].uncompressed, "{\"signal\":{}}\n");
        platform::removeFile(*package.finalPath());
    }
}

TEST(CRKPackageReportOperationTest, CancelledOrWithoutKeyLeavesTheRightPackage) {
    PackageFixture f;
    f.write("signal.crkrecord", "{\"signal\":{}}\n");
    auto report = std::make_shared<CRKInternalReport>(f.reportPath, "run1");

    CRKPackageReportOperation cancelled(report, f.files);
    cancelled.cancel();
    cancelled.start();
    EXPECT_FALSE(cancelled.finalPath());
    EXPECT_TRUE(platform::listDirectory(f.files->preparedPath()).empty());  // no partial file

    CRKPackageReportOperation noKey(report, f.files);
    noKey.start();
    ASSERT_TRUE(noKey.finalPath());
    const auto parts = f.parts(*noKey.finalPath());
    ASSERT_FALSE(parts.empty());
    EXPECT_EQ(parts[0].fieldName, "report_id");
}

// A disk that takes no byte (a file-size limit of nothing, in a child): no package is kept, not
// even an empty one, and the report stays whole; with room again the package is made whole and
// names its report.
TEST(CRKPackageReportOperationTest, ADiskThatTakesNothingKeepsNoPackageAndTheReport) {
    PackageFixture f;
    f.write("signal.crkrecord", "{\"signal\":{}}\n");
    auto report = std::make_shared<CRKInternalReport>(f.reportPath, "run1");
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_FSIZE, &none);
        CRKPackageReportOperation package(report, f.files);
        package.start();
        ::_exit(package.finalPath() ? 1 : 0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a package was made on a disk that took nothing";
    EXPECT_TRUE(platform::listDirectory(f.files->preparedPath()).empty());
    EXPECT_EQ(platform::readFile(f.reportPath + "/signal.crkrecord"), "{\"signal\":{}}\n");
    for (const std::string& name : platform::listDirectory(f.reportPath)) {
        EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
    }

    CRKPackageReportOperation package(report, f.files);
    package.start();
    ASSERT_TRUE(package.finalPath());
    const auto inspection = CRKPackageReportOperation::inspectPackage(*package.finalPath());
    EXPECT_EQ(inspection.state, CRKPackageReportOperation::Inspection::State::Whole)
        << inspection.problem;
    EXPECT_EQ(inspection.reportIdentifier, "run1");
}

// The largest record file read back may be set to any number of up to 19 digits, and the kit's
// own log may be four times that: a cap near the largest there is still packages every file
// (neither the read nor the compressed part's bound wraps to nothing).
TEST(CRKPackageReportOperationTest, CapsNearTheLargestStillPackageEveryFile) {
    struct Unset {
        ~Unset() { ::unsetenv("ORVANE_CRASH_RECORD_FILE_MAX_BYTES"); }
    } unset;
    std::string log;
    for (int i = 0; log.size() < 8192; ++i)
        log += "line " + std::to_string(i * 7919 % 10007) + "\n";
    const char* const settings[] = {
        "1048576",
        "9999999999999999999",  // the log's cap saturates at the largest
        "4540737002759273236",  // the log's cap plus the room gzip may add is just past it
    };
    for (const char* setting : settings) {
        SCOPED_TRACE(setting);
        ASSERT_EQ(::setenv("ORVANE_CRASH_RECORD_FILE_MAX_BYTES", setting, 1), 0);
        PackageFixture f;
        f.write("signal.crkrecord", "{\"signal\":{}}\n");
        f.write("sdk.log", log);
        auto report = std::make_shared<CRKInternalReport>(f.reportPath, "run1");
        CRKPackageReportOperation package(report, f.files);
        package.start();
        ASSERT_TRUE(package.finalPath());
        const auto parts = f.parts(*package.finalPath());
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_EQ(parts[1].fieldName, "sdk.log");
        EXPECT_EQ(parts[1].uncompressed, log);
        EXPECT_EQ(parts[2].fieldName, "signal.crkrecord");
        EXPECT_EQ(parts[2].uncompressed, "{\"signal\":{}}\n");
    }
}

TEST(CRKNetworkClientTest, RetryDelaysNeverLoopTightlyAndGrowToTheCap) {
    using std::chrono::milliseconds;
    const milliseconds cap(600000);
    struct Case {
        double retryAfter;
        unsigned retry;
        long long expected;
    };
    const Case cases[] = {
        {0.0, 1, 2000},    {0.0, 2, 4000},     {0.0, 3, 8000},  {30.0, 1, 30000}, {30.0, 2, 60000},
        {2.0, 40, 600000}, {1e300, 1, 600000}, {-5.0, 1, 2000}, {0.5, 1, 2000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CRKNetworkClient::retryDelay(c.retryAfter, c.retry, cap).count(), c.expected)
            << c.retryAfter << " retry " << c.retry;
    }
    // What "Retry-After" text reads as, through to the delay.
    for (const char* header : {"0", "soon", "Wed, 21 Oct 2015 07:28:00 GMT", ""}) {
        CRKURLResponse response;
        response.statusCode = 503;
        response.headers.set("Retry-After", header);
        const double value = HSTNetworkResponseHandler::retryValueForResponse(&response);
        EXPECT_GE(CRKNetworkClient::retryDelay(value, 1, cap).count(), 2000) << header;
    }
}

TEST(CRKNetworkClientTest, OnlyRefusalsThatCanNeverSucceedArePermanent) {
    const std::pair<long, bool> cases[] = {{400, true},  {401, true},  {404, true},  {409, true},
                                           {413, true},  {408, false}, {420, false}, {429, false},
                                           {500, false}, {503, false}, {200, false}};
    for (const auto& [status, permanent] : cases) {
        CRKURLResponse response;
        response.statusCode = status;
        auto error = HSTNetworkResponseHandler::errorForResponse(
            &response, HSTNetworkResponseHandler::responseTypeForStatus(status), status);
        EXPECT_EQ(CRKNetworkClient::isPermanentFailure(error), permanent) << status;
    }
    EXPECT_FALSE(CRKNetworkClient::isPermanentFailure(nullptr));
    EXPECT_FALSE(CRKNetworkClient::isPermanentFailure(HSTError::make("NSURLErrorDomain", -1004)));
}

namespace {

// Two runs of earlier launches that crashed, handed to a flow whose send prompt answers from a
// script. Submission is switched off, so a report that is sent ends as a package in prepared.
struct FlowFixture {
    testsupport::ScratchDirectory scratch;
    std::shared_ptr<CRKFileManager> files =
        std::make_shared<CRKFileManager>(scratch.path(), std::string("org.orvane.flow"));
    std::shared_ptr<platform::OperationQueue> work =
        std::make_shared<platform::OperationQueue>("flow.work");
    // One prompt at a time, as on the application's main thread.
    std::shared_ptr<platform::DispatchQueue> mainQueue =
        platform::DispatchQueue::serial("flow.main");
    std::mutex mutex;
    std::vector<std::vector<std::string>> prompts;  // the buttons of each prompt shown
    // "found <id>" and "asked <id>" as the flow tells them, on the thread handing reports over.
    std::vector<std::string> handOffs;

    // answerLandsFirst: what an answer sets off on the work queue is done before the next prompt
    // comes up (a person slower than the flow), so the second report, on its way to a prompt of
    // its own, meets the first answer stored.
    std::shared_ptr<CRKReportSubmissionFlow> make(int answer, bool delegateSends,
                                                  bool answerLandsFirst) {
        files->prepareForNewLaunch();
        work->setMaxConcurrentOperationCount(1);
        for (const char* run : {"run1", "run2"}) {
            const std::string dir = files->activePath() + "/" + run;
            platform::createDirectories(dir, 0700);
            std::ofstream(dir + "/metadata.crkrecord")
                << "{\"identity\":{\"session_id\":\"" << run << "\"}}\n";
            std::ofstream(dir + "/signal.crkrecord") << "{\"signal\":{}}\n";
        }
        CRKReportSubmissionFlow::Environment env;
        env.workQueue = work;
        env.fileManager = files;
        env.settings = [] {
            CRKSettings::Sources sources;
            sources.environment = [](const std::string& name) -> std::optional<std::string> {
                if (name.ends_with("SubmitReports")) return "NO";
                return std::nullopt;
            };
            sources.configuration = [] { return std::optional<platform::PlistValue>(); };
            sources.localizedString = [](const std::string&, const std::string& fallback) {
                return fallback;
            };
            return CRKSettings(nlohmann::json{{"features", {{"prompt_enabled", true}}}}, sources);
        };
        env.mustInformDelegate = [] { return true; };
        env.reportDetected = [this](const std::shared_ptr<CRKInternalReport>& report) {
            handOffs.push_back("found " + report->identifier());
        };
        env.informDelegate = [this, delegateSends](const std::shared_ptr<CRKInternalReport>& report,
                                                   std::function<void(bool)> completion) {
            handOffs.push_back("asked " + report->identifier());
            completion(delegateSends);
        };
        env.presentPrompt = [this, answer, answerLandsFirst](
                                const std::string&, const std::string&,
                                const std::vector<std::string>& buttons,
                                std::function<void(int)> completion) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                prompts.push_back(buttons);
            }
            completion(answer);
            if (answerLandsFirst) {
                EXPECT_TRUE(work->waitUntilAllOperationsAreFinished(std::chrono::seconds(10)));
            }
        };
        env.mainQueue = mainQueue;
        return CRKReportSubmissionFlow::make(std::move(env));
    }
    // A report goes from the work queue to the prompt on the main queue and back: once both have
    // run dry in that order, twice, nothing the flow was handed runs any more. The prompts the
    // flow is still showing write into this fixture, so it waits for them before it goes, even
    // when the flow itself has gone: a prompt already on its way holds the flow until it is done.
    void settle() {
        for (int round = 0; round < 2; ++round) {
            EXPECT_TRUE(work->waitUntilAllOperationsAreFinished(std::chrono::seconds(10)));
            mainQueue->sync([] {});
        }
    }
    ~FlowFixture() { settle(); }
    size_t promptCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return prompts.size();
    }
};

bool settles(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

TEST(CRKReportSubmissionFlowTest, TheSendPromptsAnswerDecidesEachReport) {
    struct Case {
        const char* name;
        int answer;  // send, always send, don't send; -1: no dialog could be shown
        bool delegateSends;
        size_t packages;
        size_t reportsKept;  // still in active for the next launch
        size_t maximumPrompts;
    };
    const Case cases[] = {
        // A send answer stored before the second prompt starts spares the user the second.
        {"send", 0, true, 2, 0, 2},
        {"always send", 1, true, 2, 0, 2},
        {"don't send", 2, true, 0, 0, 2},
        {"no dialog", -1, true, 0, 2, 2},
        {"the delegate declines", 0, false, 0, 0, 0},
    };
    for (const bool answerLandsFirst : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(answerLandsFirst ? "each answer acted on before the next prompt"
                                          : "the prompts as they come");
            FlowFixture f;
            auto flow = f.make(c.answer, c.delegateSends, answerLandsFirst);
            // Both reports are on their way to a prompt before the first is answered.
            if (answerLandsFirst) f.work->setSuspended(true);
            flow->processExistingReportPaths(f.files->activePathContents(), false);
            f.work->setSuspended(false);
            // Each report is made known once and then asked about once, whatever the answers.
            ASSERT_EQ(f.handOffs.size(), 4u) << c.name;
            for (const char* run : {"run1", "run2"}) {
                const auto found =
                    std::find(f.handOffs.begin(), f.handOffs.end(), std::string("found ") + run);
                const auto asked =
                    std::find(f.handOffs.begin(), f.handOffs.end(), std::string("asked ") + run);
                EXPECT_TRUE(found < asked && asked != f.handOffs.end()) << c.name << " " << run;
            }
            const auto done = [&] {
                return f.files->preparedPathContents().size() == c.packages &&
                       f.files->activePathContents().size() == c.reportsKept &&
                       f.files->processingPathContents().empty() &&
                       (c.maximumPrompts == 0 || f.promptCount() >= 1);
            };
            EXPECT_TRUE(settles(done)) << c.name;
            // The prompts still on their way (the second one after "no dialog") land before the
            // counts are read.
            f.settle();
            EXPECT_TRUE(done()) << c.name;
            EXPECT_LE(f.promptCount(), c.maximumPrompts) << c.name;
            if (answerLandsFirst && c.answer >= 0 && c.maximumPrompts > 0) {
                EXPECT_EQ(f.promptCount(), 1u) << c.name;
            }
            if (c.maximumPrompts > 0) {
                // Send, always send, cancel: the always-send text is there by default.
                EXPECT_EQ(f.prompts.front().size(), 3u) << c.name;
            }
            if (c.answer == 1) {
                EXPECT_EQ(flow->promptChoice(), CRKReportSubmissionFlow::AlwaysSend);
            }
        }
    }
}
