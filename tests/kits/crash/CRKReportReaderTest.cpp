// Reading record files and report directories back on the next launch: damaged lines cost one
// line each, the metadata values come from fixed section positions, and the files present tell
// whether a report is a crash and whether it is to be sent.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kits/crash/capture/CRKFile.h"
#include "kits/crash/report/CRKInternalReport.h"
#include "kits/crash/report/CRKRecordReader.h"
#include "platform/os/Files.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using nlohmann::json;

TEST(CRKRecordReaderTest, DropsDamagedLinesAndKeepsTheRest) {
    // Six lines go in, and four of them are damaged in different ways: bytes that are not UTF-8,
    // an unescaped quote, an empty line, and a final line with no newline that was cut off
    // mid-value.
    const std::string bytes =
        "{\"a\":{\"x\":1}}\n"
        "{\"bad\":{\"name\":\"\xff\xfe\"}}\n"  // not UTF-8
        "{\"spoilt\":{\"v\":\"a\"b\"}}\n"      // a quote the writer did not escape
        "\n"                                   // empty
        "{\"b\":[1,2]}\n"
        "{\"cut\":{\"frames\":[4096,81";  // the crash came mid-line
    const auto sections = CRKParseSections(bytes);
    // Each damaged line costs only itself, so the two good lines survive, in file order.
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0], json::parse(R"({"a":{"x":1}})"));
    EXPECT_EQ(sections[1], json::parse(R"({"b":[1,2]})"));
}

TEST(CRKRecordReaderTest, TransformReplacesOrDropsSections) {
    // The transform sees each parsed section; returning nullopt drops the section, and returning a
    // value puts that value in its place.
    const auto sections =
        CRKParseSections("{\"keep\":1}\n{\"drop\":2}\n", [](json section) -> std::optional<json> {
            if (section.contains("drop")) return std::nullopt;
            return json{{"kept", section}};
        });
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0], json::parse(R"({"kept":{"keep":1}})"));
}

TEST(CRKRecordReaderTest, AnswersNothingForAFileThatCannotBeRead) {
    testsupport::ScratchDirectory scratch;
    // A missing file and an empty path both give no value, while an existing empty file gives an
    // empty list, so "unreadable" and "nothing written" stay apart.
    EXPECT_FALSE(CRKFileReadSections(scratch.sub("missing.crkrecord"), true));
    EXPECT_FALSE(CRKFileReadSections("", false));
    const auto empty = CRKFileReadSections(scratch.write("empty.crkrecord", ""), false);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(CRKRecordReaderTest, ReadsBackWhatTheWriterWroteWhateverTheStringsHold) {
    testsupport::ScratchDirectory scratch;
    const std::string path = scratch.sub("signal.crkrecord");
    // The string holds a quote, a backslash, a newline, a tab, a control byte and two-byte UTF-8
    // sequences, 24 bytes in all, each of which the writer has to escape or pass through.
    const std::string awkward = "thread \"main\"\\\n\t\x01 gr\xc3\xbc\xc3\x9f";
    CRKFile file;
    // Start and end calls are paired (section, then array) and closed in reverse order; the close
    // must succeed before the file is read back.
    ASSERT_TRUE(CRKFileInitWithPath(&file, path.c_str(), false));
    CRKFileWriteSectionStart(&file, "thread_names");
    CRKFileWriteArrayStart(&file);
    CRKFileWriteArrayEntryString(&file, awkward.c_str());
    CRKFileWriteArrayEntryHexEncodedString(&file, awkward.c_str());
    CRKFileWriteArrayEnd(&file);
    CRKFileWriteSectionEnd(&file);
    ASSERT_TRUE(CRKFileClose(&file));

    const auto sections = CRKFileReadSections(path, false);
    ASSERT_TRUE(sections);
    ASSERT_EQ(sections->size(), 1u);
    const json& names = (*sections)[0]["thread_names"];
    EXPECT_EQ(names[0], awkward);
    // Hex encoding writes two characters per byte, so the 24-byte string reads back as 48
    // characters.
    EXPECT_EQ(names[1].get<std::string>().size(), 2 * awkward.size());
}

class ReportDirectory : public ::testing::Test {
protected:
    std::string metadata(const std::string& lines) {
        return scratch_.write("run/metadata.crkrecord", lines);
    }
    std::string directory() const { return scratch_.sub("run"); }

    // Each test gets a fresh scratch directory; metadata() writes run/metadata.crkrecord inside it
    // and directory() names that run directory, which need not exist yet.
    testsupport::ScratchDirectory scratch_;
};

// The three metadata sections are written in the order identity, host, application, because the
// reader takes each one from that position rather than by its key.
const char* const kIdentity =
    "{\"identity\":{\"generator\":\"CrashKit Mac SDK/3.8.3\",\"api_key\":\"key\","
    "\"started_at\":1700000000,\"session_id\":\"0123abcd\"}}\n";
const char* const kHost =
    "{\"host\":{\"os_build_version\":\"6.1.0-13-amd64\",\"os_display_version\":\"12.4.0\","
    "\"platform\":\"mac\"}}\n";
const char* const kApplication =
    "{\"application\":{\"bundle_id\":\"com.example\",\"build_version\":\"77\","
    "\"display_version\":\"2.1\"}}\n";

TEST_F(ReportDirectory, ReadsIdentityHostAndApplicationByPosition) {
    metadata(std::string(kIdentity) + kHost + kApplication);
    const auto report = CRKInternalReport::reportWithPath(directory());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->identifier(), "0123abcd");
    EXPECT_EQ(report->directoryName(), "run");
    EXPECT_EQ(report->APIKey(), "key");
    // The display version feeds OSVersion and the build version feeds OSBuildVersion.
    EXPECT_EQ(report->OSVersion(), "12.4.0");
    EXPECT_EQ(report->OSBuildVersion(), "6.1.0-13-amd64");
    EXPECT_EQ(report->bundleVersion(), "77");
    EXPECT_EQ(report->bundleShortVersionString(), "2.1");
    // started_at is whole seconds since the epoch.
    EXPECT_EQ(report->dateCreated().time_since_epoch(), std::chrono::seconds(1700000000));
    EXPECT_FALSE(report->customKeys());
}

TEST_F(ReportDirectory, KeepsTheMetadataOnceRead) {
    const std::string file = metadata(std::string(kIdentity) + kHost + kApplication);
    // The identifier is passed in here, so it is not the session_id in the file that makes the
    // report.
    const auto report = CRKInternalReport::reportWithPath(directory(), "0123abcd");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->APIKey(), "key");
    ASSERT_TRUE(platform::removeFile(file));
    // The file is gone, yet the key still answers, so the first read is kept by the report.
    EXPECT_EQ(report->APIKey(), "key") << "read the file a second time";
}

TEST_F(ReportDirectory, AnswersNothingForMissingSectionsAndKeys) {
    // Without the host section "application" moves up to the second place: both positions miss.
    metadata(std::string("{\"identity\":{\"session_id\":\"s\"}}\n") + kApplication);
    const auto report = CRKInternalReport::reportWithPath(directory());
    ASSERT_TRUE(report);
    // The second position holds application, not host, so the OS version misses; the third
    // position is empty, so the bundle version misses too.
    EXPECT_FALSE(report->OSVersion());
    EXPECT_FALSE(report->bundleVersion());
    EXPECT_FALSE(report->APIKey());
    // A missing started_at reads as the epoch itself.
    EXPECT_EQ(report->dateCreated().time_since_epoch(), std::chrono::seconds(0));
}

TEST_F(ReportDirectory, AStartBeyondTheClocksRangeReadsAsMissing) {
    // 9,700,000,000 s overflows the clock's nanoseconds; the largest it holds still reads.
    for (const auto& [startedAt, expected] :
         {std::pair<std::string, std::int64_t>{"9700000000", 0},
          {"18446744073709551615", 0},
          {"9223372036", 9223372036}}) {
        metadata("{\"identity\":{\"session_id\":\"s\",\"started_at\":" + startedAt + "}}\n");
        const auto report = CRKInternalReport::reportWithPath(directory());
        ASSERT_TRUE(report) << startedAt;
        EXPECT_EQ(report->dateCreated().time_since_epoch(), std::chrono::seconds(expected))
            << startedAt;
    }
}

TEST_F(ReportDirectory, GivesNoReportWithoutAnIdentifier) {
    // Each rejection below leaves the report without a usable identifier: no file, no key, a line
    // cut short, a number instead of a string, or an empty identifier or path passed in.
    EXPECT_FALSE(CRKInternalReport::reportWithPath(directory())) << "no metadata file";
    metadata("{\"identity\":{\"api_key\":\"key\"}}\n");
    EXPECT_FALSE(CRKInternalReport::reportWithPath(directory())) << "no session_id";
    metadata("{\"identity\":{\"session_id\":\"0123");
    EXPECT_FALSE(CRKInternalReport::reportWithPath(directory())) << "cut short";
    metadata("{\"identity\":{\"session_id\":7}}\n");
    EXPECT_FALSE(CRKInternalReport::reportWithPath(directory())) << "not a string";
    EXPECT_FALSE(CRKInternalReport::reportWithPath(directory(), ""));
    EXPECT_FALSE(CRKInternalReport::reportWithPath("", "id"));
}

TEST_F(ReportDirectory, TellsCrashesAndReportsToSendByTheFilesPresent) {
    // Metadata, image, key-value, log and kit-log files alone mean neither a crash nor a report to
    // send; error and custom-exception files mean a report to send that is not a crash; signal,
    // mach exception and exception files mean a crash.
    const struct {
        std::vector<std::string> files;
        bool needsToBeSubmitted;
        bool isCrash;
    } cases[] = {
        {{"metadata.crkrecord", "binary_images.crkrecord", "user_compacted_kv.crkrecord",
          "internal_incremental_kv.crkrecord", "log_a.crkrecord", "sdk.log"},
         false,
         false},
        {{"errors_a.crkrecord"}, true, false},
        {{"custom_exception_b.crkrecord"}, true, false},
        {{"signal.crkrecord"}, true, true},
        {{"mach_exception.crkrecord"}, true, true},
        {{"exception.crkrecord", "log_b.crkrecord"}, true, true},
    };
    for (const auto& c : cases) {
        testsupport::ScratchDirectory scratch;
        // Every file is empty, so only whether a name is present decides the outcome.
        for (const auto& name : c.files) scratch.write("run/" + name, "");
        SCOPED_TRACE(c.files.front());
        const auto report = CRKInternalReport::reportWithPath(scratch.sub("run"), "id");
        ASSERT_TRUE(report);
        EXPECT_EQ(report->needsToBeSubmitted(), c.needsToBeSubmitted);
        EXPECT_EQ(report->isCrash(), c.isCrash);
    }
    // Given an identifier, a report is made even for a directory that does not exist.
    const auto missing = CRKInternalReport::reportWithPath(scratch_.sub("none"), "id");
    EXPECT_FALSE(missing->needsToBeSubmitted());
    std::vector<std::string> symbolicatable;
    missing->enumerateSymbolicatableFilesInContent(
        [&](const std::string& path) { symbolicatable.push_back(path); });
    // The three crash files are listed under the report's path although none of them exist, so
    // their paths are built from fixed names rather than found on disk.
    EXPECT_EQ(symbolicatable,
              (std::vector<std::string>{scratch_.sub("none/exception.crkrecord"),
                                        scratch_.sub("none/mach_exception.crkrecord"),
                                        scratch_.sub("none/signal.crkrecord")}));
}

}  // namespace
