// Binary-image tracking: the crash-time table and the "load"/"unload" lines against what the
// loader and readelf say about the same objects.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kits/crash/CRKBinaryImageTracker.h"
#include "kits/crash/capture/CRKBinaryImage.h"
#include "kits/crash/capture/CRKContext.h"
#include "kits/crash/capture/CRKRecordFileNames.h"
#include "kits/crash/report/CRKRecordReader.h"
#include "platform/os/Files.h"
#include "tests/kits/crash/capture/ChildProcess.h"
#include "tests/kits/crash/images/CrashTimeContext.h"
#include "tests/platform/crash/WithoutHeap.h"
#include "tests/support/PollUntil.h"

namespace {

using nlohmann::json;

// Reads the report directory's binary-images file as parsed sections; when the read gives nothing,
// callers get an empty vector and so count zero lines instead of failing.
std::vector<json> imageLines() {
    const auto sections =
        CRKFileReadSections(imagestest::reportDirectory() + "/" + CRKBinaryImagesFileName, false);
    return sections ? *sections : std::vector<json>{};
}

// The lines of kind ("load" or "unload") whose path is path.
std::vector<json> linesFor(const std::string& kind, const std::string& path) {
    // Collects the inner object rather than the whole line, so a load and its unload (compared
    // below) can be compared field by field.
    std::vector<json> found;
    for (const json& line : imageLines()) {
        // contains is checked first, so lines of the other kind are skipped without indexing a key
        // they lack.
        if (line.contains(kind) && line[kind]["path"] == path) found.push_back(line[kind]);
    }
    return found;
}

// readlink does not end the buffer with a NUL, so one byte is kept spare and the string is built
// from the returned length; a failure gives an empty path, which no image line matches.
std::string executablePath() {
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

// dladdr answers 0 for an address in no loaded object; the empty string then stands for "no
// object", so two such addresses compare equal.
std::string pathOf(const void* address) {
    Dl_info info{};
    return ::dladdr(address, &info) && info.dli_fname ? info.dli_fname : "";
}

TEST(CRKBinaryImageTest, StartUpRecordsEveryLoadedImageWithItsBuildId) {
    // Called for its setup of the report directory and crash context, which write the images file
    // read below.
    imagestest::reportDirectory();
    const auto lines = imageLines();
    ASSERT_FALSE(lines.empty());
    // Every line is a load (or, after the other tests, an unload) with path, uuid, base and size,
    // in that order and nothing else.
    const std::string text =
        platform::readFile(imagestest::reportDirectory() + "/" + CRKBinaryImagesFileName)
            .value_or("");
    // The uuid must be 32 lowercase hex digits; base and size must be nonzero decimals with no
    // leading zero.
    static const std::regex loadLine(
        R"(\{"(un)?load":\{"path":"[^"]+","uuid":"[0-9a-f]{32}","base":[1-9][0-9]*,"size":[1-9][0-9]*\}\})");
    std::size_t lineCount = 0;
    // Only lines ending in a newline are matched and counted, so the count check below fails if
    // the reader found a different number of sections than there are complete lines.
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end - at);
        EXPECT_TRUE(std::regex_match(line, loadLine)) << line;
        ++lineCount;
    }
    EXPECT_EQ(lineCount, lines.size()) << "every line parses";
    // The executable first, by its own path, with the build-id readelf reads from the file, and
    // its base is the ELF header in memory.
    const json& executable = lines.front()["load"];
    EXPECT_EQ(executable["path"], executablePath());
    EXPECT_EQ(executable["uuid"], imagestest::readelfUUID(executablePath()));
    // The recorded base is used as a pointer into this process: the executable's ELF header must
    // be mapped there.
    const auto* header = reinterpret_cast<const char*>(executable["base"].get<std::uint64_t>());
    EXPECT_EQ(std::memcmp(header,
                          "\x7f"
                          "ELF",
                          4),
              0);

    // write lives in libc, so dladdr gives libc's path as the loader names it; exactly one load
    // line must carry that path.
    const std::string libc = pathOf(reinterpret_cast<const void*>(&::write));
    const auto libcLoads = linesFor("load", libc);
    ASSERT_EQ(libcLoads.size(), 1u) << libc;
    const std::string expected = imagestest::readelfUUID(libc);
    // When readelfUUID gives an empty answer for libc, the uuid is left unchecked.
    if (!expected.empty()) {
        EXPECT_EQ(libcLoads[0]["uuid"], expected);
    }
}

TEST(CRKBinaryImageTest, TheExecutableMetadataDescribesTheRunningExecutable) {
    const auto sections =
        CRKFileReadSections(imagestest::reportDirectory() + "/" + CRKMetadataFileName, false);
    ASSERT_TRUE(sections);
    const json* executable = nullptr;
    // A later section with "executable" replaces an earlier one, so the last one is the one
    // checked.
    for (const json& section : *sections) {
        if (section.contains("executable")) executable = &section["executable"];
    }
    ASSERT_NE(executable, nullptr);
    EXPECT_EQ((*executable)["architecture"], "x86_64");
    EXPECT_EQ((*executable)["uuid"], imagestest::readelfUUID(executablePath()));
    // The executable's base and size must equal those of the first load line, the executable's
    // own.
    EXPECT_EQ((*executable)["base"], imageLines().front()["load"]["base"]);
    EXPECT_EQ((*executable)["size"], imageLines().front()["load"]["size"]);
    EXPECT_EQ((*executable)["encrypted"], false);
    EXPECT_EQ((*executable)["minimum_sdk_version"], "0.0.0");
    EXPECT_EQ((*executable)["built_sdk_version"], "0.0.0");
}

// Its address is the "function of the executable" case below; what it returns does not matter.
int stackVariableHolder() {
    return 0;
}

TEST(CRKBinaryImageTest, FindsTheImageHoldingAnAddressWithoutTheHeap) {
    imagestest::reportDirectory();
    int onTheStack = 0;
    const auto heap = std::make_unique<int>(0);
    struct Case {
        const char* what;
        std::uintptr_t address;
        bool inImage;
    };
    const Case cases[] = {
        {"a function of the executable", reinterpret_cast<std::uintptr_t>(&stackVariableHolder),
         true},
        {"a function of libc", reinterpret_cast<std::uintptr_t>(&::write), true},
        {"the stack", reinterpret_cast<std::uintptr_t>(&onTheStack), false},
        {"the heap", reinterpret_cast<std::uintptr_t>(heap.get()), false},
        {"null", 0, false},
        {"the first page", 4095, false},
    };
    for (const Case& c : cases) {
        CRKBinaryImageRuntimeNode node{};
        bool found = false;
        // The lookup must run without the heap, as it does at crash time.
        crashtest::expectNoHeapUse(
            [&] { found = CRKBinaryImageSafeFindImageForAddress(c.address, &node); }, c.what);
        EXPECT_EQ(found, c.inImage) << c.what;
        if (!found) continue;
        EXPECT_GE(c.address, node.baseAddress) << c.what;
        // Together with the check above this says the address lies in [base, base + size).
        EXPECT_LT(c.address - node.baseAddress, node.size) << c.what;
        // The base is the loader's start of the same object: its ELF header.
        EXPECT_EQ(pathOf(reinterpret_cast<const void*>(node.baseAddress)),
                  pathOf(reinterpret_cast<const void*>(c.address)))
            << c.what;
        EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(node.baseAddress),
                              "\x7f"
                              "ELF",
                              4),
                  0)
            << c.what;
        // Every object built by a current toolchain has its unwind tables indexed.
        EXPECT_TRUE(CRKBinaryImageNodeIsValid(&node)) << c.what;
        EXPECT_NE(node.ehFrameAddress, 0u) << c.what;
    }
}

TEST(CRKBinaryImageTest, ALibraryLoadedAndUnloadedShowsAsLoadThenUnloadAfterAPoll) {
    imagestest::reportDirectory();
    // Lines written by earlier tests or the background poll are counted first, so only this test's
    // load and unload are checked.
    const std::size_t loadsBefore = linesFor("load", ORVANE_IMAGES_TEST_LIBRARY).size();
    const std::size_t unloadsBefore = linesFor("unload", ORVANE_IMAGES_TEST_LIBRARY).size();
    void* library = ::dlopen(ORVANE_IMAGES_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    const auto answer =
        reinterpret_cast<std::uintptr_t>(::dlsym(library, "orvaneImagesTestLibraryAnswer"));
    ASSERT_NE(answer, 0u);

    // An explicit poll records the load now instead of waiting for the background poll.
    CRKBinaryImagePoll();
    const auto loads = linesFor("load", ORVANE_IMAGES_TEST_LIBRARY);
    ASSERT_EQ(loads.size(), loadsBefore + 1);
    EXPECT_EQ(loads.back()["uuid"], imagestest::readelfUUID(ORVANE_IMAGES_TEST_LIBRARY));
    CRKBinaryImageRuntimeNode node{};
    ASSERT_TRUE(CRKBinaryImageSafeFindImageForAddress(answer, &node));
    EXPECT_EQ(node.baseAddress, loads.back()["base"].get<std::uint64_t>());
    EXPECT_EQ(node.size, loads.back()["size"].get<std::uint64_t>());
    // Nothing moved: a second poll records nothing.
    EXPECT_FALSE(CRKBinaryImagePoll());

    ASSERT_EQ(::dlclose(library), 0);
    CRKBinaryImagePoll();
    const auto unloads = linesFor("unload", ORVANE_IMAGES_TEST_LIBRARY);
    ASSERT_EQ(unloads.size(), unloadsBefore + 1);
    // The unload line repeats the load's path, uuid, base and size.
    EXPECT_EQ(unloads.back(), loads.back());
    EXPECT_FALSE(CRKBinaryImageSafeFindImageForAddress(answer, &node));
    // The last unload line comes after the last load line.
    const auto lines = imageLines();
    // loadAt starts past the end, so a missing load line makes the final check fail.
    std::size_t loadAt = lines.size(), unloadAt = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].contains("load") && lines[i]["load"]["path"] == ORVANE_IMAGES_TEST_LIBRARY) {
            loadAt = i;
        }
        // Any unload counts here, not only the library's.
        if (lines[i].contains("unload")) unloadAt = i;
    }
    EXPECT_LT(loadAt, unloadAt);
}

TEST(CRKBinaryImageTest, TheBackgroundPollFindsALoadWithoutBeingAsked) {
    imagestest::reportDirectory();
    void* library = ::dlopen(ORVANE_IMAGES_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    const std::size_t before = linesFor("load", ORVANE_IMAGES_TEST_LIBRARY).size();
    // No explicit poll: only the background poll can write the line pollUntil waits for.
    EXPECT_TRUE(testsupport::pollUntil([&] {
        return linesFor("load", ORVANE_IMAGES_TEST_LIBRARY).size() > before;
    })) << "no load line within the deadline";
    ::dlclose(library);
    // Polls once more so the unload is recorded before later tests read the file.
    CRKBinaryImagePoll();
}

// Slots are claimed by compare-and-swap: writers racing for the table never share a slot, a
// full table refuses (and says so) instead of overwriting, and an unloaded slot is reused.
TEST(CRKBinaryImageTest, RacingWritersFillTheTableWithoutLosingOrSharingSlots) {
    // Runs in a child because it stops polling and clears the table, which would break the other
    // tests; each nonzero exit code names the step that failed.
    const crashtest::ChildEnd end = crashtest::runInChild([] {
        imagestest::reportDirectory();
        CRKBinaryImageStopPolling();
        CRKBinaryImageClearTable();
        constexpr std::uint64_t kBase = 0x7000'0000'0000;
        constexpr std::uint64_t kSize = 0x1000;
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([t] {
                // Writer t takes indices t, t+4, t+8, …, so the four writers together store every
                // base of the table exactly once.
                for (std::uint64_t i = t; i < CRKBinaryImageTableSize; i += 4) {
                    CRKBinaryImageStoreNode({kBase + i * kSize, kSize, 0, 0, 0}, true);
                }
            });
        }
        for (auto& writer : writers) writer.join();
        for (std::uint64_t i = 0; i < CRKBinaryImageTableSize; ++i) {
            CRKBinaryImageRuntimeNode node{};
            // Each image is 0x1000 bytes; for i = 3 the lookup of 0x7000'0000'3008 must find base
            // 0x7000'0000'3000.
            if (!CRKBinaryImageSafeFindImageForAddress(kBase + i * kSize + 8, &node)) return 10;
            if (node.baseAddress != kBase + i * kSize) return 11;
        }
        // extra is the next base past the full table, so storing it must be refused.
        const std::uint64_t extra = kBase + CRKBinaryImageTableSize * kSize;
        if (CRKBinaryImageStoreNode({extra, kSize, 0, 0, 0}, true)) return 12;
        // Unloading kBase frees its slot (13), after which kBase is not found (14), extra fits
        // (15, 16), and a second unload of kBase fails since it is gone (17).
        if (!CRKBinaryImageStoreNode({kBase, kSize, 0, 0, 0}, false)) return 13;
        CRKBinaryImageRuntimeNode node{};
        if (CRKBinaryImageSafeFindImageForAddress(kBase + 8, &node)) return 14;
        if (!CRKBinaryImageStoreNode({extra, kSize, 0, 0, 0}, true)) return 15;
        if (!CRKBinaryImageSafeFindImageForAddress(extra + 8, &node)) return 16;
        if (CRKBinaryImageStoreNode({kBase, kSize, 0, 0, 0}, false)) return 17;
        return 0;
    });
    ASSERT_TRUE(end.exited) << "signal " << end.signal;
    EXPECT_EQ(end.exitCode, 0);
}

}  // namespace
