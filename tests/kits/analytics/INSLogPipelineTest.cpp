// The events log files and their way to a package: the log line format, whole-line writes, the
// compression and packaging steps, the start-up clean-up of the events directory and the crash
// metadata rotation.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "kits/analytics/INSCleanupFilesOperation.h"
#include "kits/analytics/INSCompressLogOperation.h"
#include "kits/analytics/INSCrashMetadata.h"
#include "kits/analytics/INSEventLogBatch.h"
#include "kits/analytics/INSFileUtils.h"
#include "kits/analytics/INSOpenLogFile.h"
#include "kits/analytics/INSPackageLogOperation.h"
#include "kits/analytics/INSRotateCrashMetadataOperation.h"
#include "kits/analytics/INSWriteEventOperation.h"
#include "platform/os/AppendFile.h"
#include "platform/os/Files.h"
#include "platform/os/GzipFile.h"
#include "tests/kits/analytics/FileSizeLimit.h"
#include "tests/support/EventsServiceStandIn.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using Date = INSEvent::Date;

class FixedEvent : public INSEvent {
public:
    FixedEvent(std::string name, nlohmann::json payload, Date when)
        : name_(std::move(name)), payload_(std::move(payload)), when_(when) {}
    std::string name() const override { return name_; }
    Date timestamp() const override { return when_; }
    nlohmann::json dictionaryRepresentation() const override { return payload_; }

private:
    std::string name_;
    nlohmann::json payload_;
    Date when_;
};

class FixedMetadata : public INSMetadataSerializable {
public:
    std::string eventName() const override { return "metadata"; }
    nlohmann::json dictionaryRepresentationWithStartTime(std::uint64_t start) const override {
        return {{"session_id", "s1"}, {"started_at", start}};
    }
};

Date at(std::int64_t milliseconds) {
    return Date(std::chrono::milliseconds(milliseconds));
}

struct Line {
    std::uint64_t timestamp = 0;
    std::string name;
    size_t length = 0;
    std::string json;
};

// Parses one log line back; fails the test on anything but the four fields.
Line parseLine(const std::string& text) {
    Line line;
    std::vector<std::string> fields;
    std::stringstream in(text);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    EXPECT_EQ(fields.size(), 4u) << text;
    if (fields.size() != 4) return line;
    line.timestamp = std::stoull(fields[0]);
    line.name = fields[1];
    line.length = std::stoul(fields[2]);
    line.json = fields[3];
    EXPECT_EQ(line.length, line.json.size()) << "the length counts the payload's bytes";
    EXPECT_FALSE(nlohmann::json::parse(line.json, nullptr, false).is_discarded()) << line.json;
    return line;
}

std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::stringstream in(platform::readFile(path).value_or(""));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// Runs one write operation to completion through start() with a fresh FixedMetadata. When tests
// pass the same INSOpenLogFile to several calls, those writes share its state, such as a
// descriptor kept open between them. A null one leaves each call on its own.
bool write(const std::string& path, std::shared_ptr<const INSEvent> event,
           std::shared_ptr<INSOpenLogFile> open = nullptr) {
    FixedMetadata metadata;
    auto operation =
        std::make_shared<INSWriteEventOperation>(std::move(event), metadata, path, open);
    operation->start();
    return operation->success();
}

// Two writes give three lines, with the metadata line written only once. The first event sits at
// 1000 ms plus 500 µs, and the metadata line carries 1000: the fraction is dropped, not rounded.
TEST(INSWriteEventOperationTest, WritesTheMetadataLineFirstThenOneLinePerEventEachParsingBack) {
    testsupport::ScratchDirectory dir;
    const std::string path = dir.sub("a.log");
    // "é" and "漢" take more bytes than characters: the length field counts bytes.
    ASSERT_TRUE(
        write(path, std::make_shared<FixedEvent>("custom", nlohmann::json{{"text", "é漢"}},
                                                 at(1000) + std::chrono::microseconds(500))));
    ASSERT_TRUE(
        write(path, std::make_shared<FixedEvent>("custom", nlohmann::json{{"n", 2}}, at(2345))));

    // Expected lines: the metadata line, the "é漢" event and the event at 2345 ms. The last newline
    // adds no empty fourth entry.
    const auto lines = linesOf(path);
    ASSERT_EQ(lines.size(), 3u);
    const Line metadata = parseLine(lines[0]);
    EXPECT_EQ(metadata.name, "metadata");
    EXPECT_EQ(metadata.timestamp, 1000u) << "a fractional millisecond is dropped";
    // FixedMetadata echoes the start time it was given. An event at 1000 ms yields 1 here, so the
    // writer hands over whole seconds.
    EXPECT_EQ(nlohmann::json::parse(metadata.json)["started_at"], 1);
    const Line first = parseLine(lines[1]);
    EXPECT_EQ(first.name, "custom");
    EXPECT_EQ(nlohmann::json::parse(first.json)["text"], "é漢");
    // Two one-byte placeholders give 13 bytes. The real payload must be longer, since é and 漢 take
    // 2 and 3 bytes in UTF-8.
    EXPECT_GT(first.length, std::string("{\"text\":\"..\"}").size());
    EXPECT_EQ(parseLine(lines[2]).timestamp, 2345u);
    // Only the owner may read or write a log.
    EXPECT_EQ(modeOf(path), 0600u);
}

// Both a null payload and invalid UTF-8 fail before any byte reaches the disk. The metadata line
// is not written alone ahead of an event that cannot follow it. A path that names a directory also
// fails.
TEST(INSWriteEventOperationTest, WritesNothingForAnUnbuildableLineOrADirectory) {
    testsupport::ScratchDirectory dir;
    const std::string path = dir.sub("a.log");
    struct Case {
        const char* what;
        nlohmann::json payload;
    };
    // The same path is reused for both cases. Each case must leave it absent for the next one to
    // test anything.
    for (const Case& c : {Case{"null payload", nullptr},
                          Case{"invalid UTF-8", nlohmann::json{{"k", std::string("\xff\xfe")}}}}) {
        EXPECT_FALSE(write(path, std::make_shared<FixedEvent>("custom", c.payload, at(1))))
            << c.what;
        EXPECT_FALSE(platform::pathExists(path)) << c.what << ": not even the metadata line";
    }
    // The scratch directory itself is passed as the log path.
    EXPECT_FALSE(
        write(dir.path(), std::make_shared<FixedEvent>("custom", nlohmann::json::object(), at(1))));
}

using testsupport::FileSizeLimit;

// A shared INSOpenLogFile keeps its descriptor across all three writes. The failed middle write
// must leave the file as the first write left it. A bare fragment would otherwise be glued to the
// start of the third line.
TEST(INSWriteEventOperationTest, AWriteThatFailsPartWayLeavesNoHalfLineForTheNextOne) {
    testsupport::ScratchDirectory dir;
    const std::string path = dir.sub("a.log");
    auto open = std::make_shared<INSOpenLogFile>();
    ASSERT_TRUE(
        write(path, std::make_shared<FixedEvent>("custom", nlohmann::json{{"n", 1}}, at(1)), open));
    // The size after one good write: metadata line plus one event. The failed write must bring the
    // file back to exactly this many bytes.
    const std::uint64_t before = platform::fileSize(path).value_or(0);
    {
        // Room for a few bytes of the next line only: its write stops part-way.
        FileSizeLimit limit(before + 8);
        EXPECT_FALSE(write(path,
                           std::make_shared<FixedEvent>(
                               "custom", nlohmann::json{{"long", std::string(200, 'x')}}, at(2)),
                           open));
    }
    EXPECT_EQ(platform::fileSize(path).value_or(0), before) << "the fragment is cut off again";
    ASSERT_TRUE(
        write(path, std::make_shared<FixedEvent>("custom", nlohmann::json{{"n", 3}}, at(3)), open));
    const auto lines = linesOf(path);
    // Metadata, n 1 and n 3. The 200-byte event left nothing, and each remaining line still parses
    // into four fields.
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) parseLine(line);
    EXPECT_EQ(parseLine(lines[2]).timestamp, 3u);
}

// A 16-byte limit is smaller than the metadata line alone. The new file cannot take its first
// lines, so it must be removed. The next unlimited write then starts a proper log with the
// metadata line.
TEST(INSWriteEventOperationTest, AFileThatCouldNotTakeItsFirstLinesIsRemovedAgain) {
    testsupport::ScratchDirectory dir;
    const std::string path = dir.sub("a.log");
    {
        FileSizeLimit limit(16);
        EXPECT_FALSE(
            write(path, std::make_shared<FixedEvent>(
                            "custom", nlohmann::json{{"n", std::string(100, 'y')}}, at(1))));
    }
    EXPECT_FALSE(platform::pathExists(path)) << "a log never starts without its metadata line";
    ASSERT_TRUE(
        write(path, std::make_shared<FixedEvent>("custom", nlohmann::json{{"n", 2}}, at(2))));
    EXPECT_EQ(parseLine(linesOf(path)[0]).name, "metadata");
}

// The first write leaves a descriptor open in the shared INSOpenLogFile. The file is then removed
// by path. The second write must notice this and make a new file at the path rather than append to
// the removed one.
TEST(INSWriteEventOperationTest, AKeptDescriptorFollowsALogRemovedUnderIt) {
    testsupport::ScratchDirectory dir;
    const std::string path = dir.sub("a.log");
    auto open = std::make_shared<INSOpenLogFile>();
    ASSERT_TRUE(
        write(path, std::make_shared<FixedEvent>("custom", nlohmann::json{{"n", 1}}, at(1)), open));
    ASSERT_TRUE(platform::removeFile(path));
    ASSERT_TRUE(
        write(path, std::make_shared<FixedEvent>("custom", nlohmann::json{{"n", 2}}, at(2)), open));
    const auto lines = linesOf(path);
    // Had the removal gone unnoticed, the path would not exist, or would lack its metadata line.
    ASSERT_EQ(lines.size(), 2u) << "a new file, with its own metadata line";
    EXPECT_EQ(parseLine(lines[0]).name, "metadata");
}

// Five events are written in two batches sharing one INSOpenLogFile: indexes 0–2, then 3–4. The
// result must be byte for byte what five single-event writes give. Each batch's size() is checked
// against the file's size after its write.
TEST(INSEventLogBatchTest, WritesItsLinesAsOneSingleEventWritesWouldAndKnowsTheSizeAhead) {
    testsupport::ScratchDirectory dir;
    const std::string batched = dir.sub("batched.log");
    const std::string single = dir.sub("single.log");
    FixedMetadata metadata;
    INSOpenLogFile open;
    std::vector<std::shared_ptr<FixedEvent>> events;
    for (int i = 0; i < 5; ++i) {
        events.push_back(std::make_shared<FixedEvent>(
            "custom", nlohmann::json{{"n", i}, {"text", std::string(10 * i, 'z')}},
            at(1000 * (i + 1))));
    }
    // Two turns of the queue: the first creates the log, the second appends to it.
    for (const auto& [from, to] : {std::pair{0, 3}, std::pair{3, 5}}) {
        // A new batch for each turn; only the INSOpenLogFile carries over between them.
        INSEventLogBatch batch(open, batched, metadata);
        EXPECT_TRUE(batch.empty());
        for (int i = from; i < to; ++i) ASSERT_TRUE(batch.add(*events[static_cast<size_t>(i)]));
        // Read before write() empties the batch. In the second turn the file already holds the
        // first batch's lines, yet the file size still equals this value. So size() reports the
        // whole file as it will be, not the batch's own bytes.
        const std::uint64_t expected = batch.size();
        ASSERT_TRUE(batch.write());
        EXPECT_TRUE(batch.empty());
        EXPECT_EQ(platform::fileSize(batched).value_or(0), expected) << "size() told ahead";
    }
    for (const auto& event : events) ASSERT_TRUE(write(single, event));
    EXPECT_EQ(platform::readFile(batched), platform::readFile(single));
    // The first event is at 1000·(0+1) = 1000 ms.
    EXPECT_EQ(parseLine(linesOf(batched)[0]).timestamp, 1000u)
        << "the metadata line carries the first event's time";
    EXPECT_EQ(modeOf(batched), 0600u);
}

// A caller that has just made the log's name up tells the batch that nothing is there yet: the
// record then starts with the metadata line without the disk being asked. Should a file be there
// after all, the write still finds it: its lines stay first and it gets no second metadata line.
TEST(INSEventLogBatchTest, ANameKnownAbsentStartsWithTheMetadataLineUnlessAFileIsThereAfterAll) {
    // false: the path is really empty. true: an earlier single write has already made a log there.
    for (const bool fileThere : {false, true}) {
        SCOPED_TRACE(fileThere);
        testsupport::ScratchDirectory dir;
        const std::string path = dir.sub("a.log");
        const auto earlier =
            std::make_shared<FixedEvent>("custom", nlohmann::json{{"n", 0}}, at(1));
        if (fileThere) {
            ASSERT_TRUE(write(path, earlier));
        }
        const std::string before = platform::readFile(path).value_or("");
        FixedMetadata metadata;
        INSOpenLogFile open;
        // The last argument tells the batch that no file exists under this name.
        INSEventLogBatch batch(open, path, metadata, true);
        const FixedEvent event("custom", nlohmann::json{{"n", 1}}, at(2000));
        ASSERT_TRUE(batch.add(event));
        const std::uint64_t expected = batch.size();
        ASSERT_TRUE(batch.write());
        const std::vector<std::string> lines = linesOf(path);
        // With a file there: its metadata line, its n 0 event, then n 1. Without one: a fresh
        // metadata line and n 1.
        ASSERT_EQ(lines.size(), fileThere ? 3u : 2u);
        EXPECT_EQ(parseLine(lines[0]).name, "metadata");
        EXPECT_EQ(parseLine(lines[1]).json, fileThere ? R"({"n":0})" : R"({"n":1})");
        EXPECT_EQ(parseLine(lines.back()).json, R"({"n":1})");
        // Whatever the file held before stays unchanged as the prefix.
        EXPECT_EQ(platform::readFile(path).value_or("").substr(0, before.size()), before);
        if (!fileThere) {
            // The fresh metadata line takes the first event's time, 2000 ms. The size check is
            // made only in this case, where the batch's assumption held.
            EXPECT_EQ(parseLine(lines[0]).timestamp, 2000u);
            EXPECT_EQ(platform::fileSize(path).value_or(0), expected) << "size() told ahead";
        }
    }
}

// A finished log's bytes go to its compression straight from memory only when they are the whole
// file: written by this writer into a file it made, none refused, none beyond the cap.
TEST(INSOpenLogFileTest, HandsOverWhatItWroteOnlyForAWholeFileItMade) {
    // Each case writes records through one INSOpenLogFile, then calls finish(). keptWhole states
    // whether finish() must hand back the written bytes rather than nothing.
    struct Case {
        const char* what;
        const char* before;  // already on disk; null: nothing
        std::vector<std::string> records;
        bool failLast;  // the last record does not fit on the disk
        bool keptWhole;
    };
    // Two of these exceed kMaximumKeptContent by two bytes. With a cap of 1000, each would be 501
    // bytes, 1002 in all.
    const std::string big(INSOpenLogFile::kMaximumKeptContent / 2 + 1, 'b');
    const Case cases[] = {
        {"made here", nullptr, {"a\n", "b\n"}, false, true},
        {"found there", "x\n", {"a\n"}, false, false},
        {"a write refused", nullptr, {"a\n", std::string(200, 'c') + "\n"}, true, false},
        {"too large to keep", nullptr, {big, big}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::ScratchDirectory dir;
        const std::string path = dir.sub("a.log");
        if (c.before) dir.write("a.log", c.before);
        INSOpenLogFile open;
        bool created = false;
        for (size_t i = 0; i < c.records.size(); ++i) {
            // The file is looked up again before each record, as the writers do. created reports
            // whether this call made the file.
            ASSERT_NE(open.fileForPath(path, &created), nullptr);
            std::optional<FileSizeLimit> limit;
            // In the refused case, a 201-byte record follows "a\n" under a 100-byte limit. The
            // limit ends with the loop body.
            if (c.failLast && i + 1 == c.records.size()) limit.emplace(100);
            // Only the record written under the limit may report failure.
            EXPECT_EQ(open.appendRecord(c.records[i]), !(c.failLast && i + 1 == c.records.size()));
            if (limit) open.close();  // as the writers do after a failed write
        }
        // Expected from finish(): the bytes when this object made the file, wrote every record and
        // stayed within the cap; no value otherwise.
        const std::optional<std::string> content = open.finish(path);
        EXPECT_EQ(content.has_value(), c.keptWhole);
        if (content) {
            // Handed-over bytes must match the file on disk exactly.
            EXPECT_EQ(*content, platform::readFile(path).value_or(""));
        }
        EXPECT_FALSE(open.sizeOf(path)) << "a finished log is closed";
        EXPECT_FALSE(open.finish(path)) << "and handed over once";
    }
}

// A batch drops a line that cannot be built without giving up the others. An empty batch writes
// successfully without making a file. A write that fails part-way is cut back whole. A batch whose
// log vanished before writing recreates it with a metadata line.
TEST(INSEventLogBatchTest, LeavesOutAnUnbuildableLineAndCutsAFailedWriteWhole) {
    testsupport::ScratchDirectory dir;
    const std::string path = dir.sub("a.log");
    FixedMetadata metadata;
    INSOpenLogFile open;
    {
        INSEventLogBatch batch(open, path, metadata);
        // A null payload is refused at add(), so the batch stays empty.
        EXPECT_FALSE(batch.add(FixedEvent("custom", nullptr, at(1))));
        EXPECT_TRUE(batch.empty()) << "nothing added, and no file made for it";
        EXPECT_TRUE(batch.write());
        EXPECT_FALSE(platform::pathExists(path));
        ASSERT_TRUE(batch.add(FixedEvent("custom", nlohmann::json{{"n", 1}}, at(2))));
        // The invalid UTF-8 event is refused, while the n 1 event added before it stays.
        EXPECT_FALSE(batch.add(FixedEvent("custom", {{"k", std::string("\xff")}}, at(3))));
        ASSERT_TRUE(batch.write());
    }
    // Metadata plus n 1.
    ASSERT_EQ(linesOf(path).size(), 2u);
    const std::uint64_t before = platform::fileSize(path).value_or(0);
    {
        // Room for part of the batch only: none of its lines stays, so the next write is not
        // glued to a fragment.
        FileSizeLimit limit(before + 100);
        // Four events with 60-byte payloads need well over the 100 bytes left, so only some of the
        // batch fits.
        INSEventLogBatch batch(open, path, metadata);
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(
                batch.add(FixedEvent("custom", {{"long", std::string(60, 'x')}}, at(4 + i))));
        }
        EXPECT_FALSE(batch.write());
    }
    // The part that fit has been cut off again.
    EXPECT_EQ(platform::fileSize(path).value_or(0), before);
    {
        INSEventLogBatch batch(open, path, metadata);
        ASSERT_TRUE(batch.add(FixedEvent("custom", nlohmann::json{{"n", 9}}, at(9))));
        ASSERT_TRUE(batch.write());
    }
    const auto lines = linesOf(path);
    // Metadata, n 1 and n 9.
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) parseLine(line);
    EXPECT_EQ(parseLine(lines[2]).timestamp, 9u);

    // A log removed under a record that was to be appended to it is made again, and starts with
    // the session's line as every log does, timed by the record's first event.
    {
        INSEventLogBatch batch(open, path, metadata);
        ASSERT_TRUE(batch.add(FixedEvent("custom", nlohmann::json{{"n", 10}}, at(10000))));
        ASSERT_TRUE(batch.add(FixedEvent("custom", nlohmann::json{{"n", 11}}, at(11000))));
        // Removed after the events were added but before write(). The batch may hold a stale view
        // of the file from add().
        ASSERT_TRUE(platform::removeFile(path));
        ASSERT_TRUE(batch.write());
    }
    const auto remade = linesOf(path);
    ASSERT_EQ(remade.size(), 3u);
    EXPECT_EQ(parseLine(remade[0]).name, "metadata");
    // Timed by the record's first event (10000 ms), whose whole seconds give started_at 10.
    EXPECT_EQ(parseLine(remade[0]).timestamp, 10000u);
    EXPECT_EQ(nlohmann::json::parse(parseLine(remade[0]).json)["started_at"], 10);

    // A batch that could not fill the file it made leaves no file behind.
    const std::string fresh = dir.sub("fresh.log");
    {
        // As for single writes, 16 bytes cannot take the metadata line of a new log.
        FileSizeLimit limit(16);
        INSEventLogBatch batch(open, fresh, metadata);
        ASSERT_TRUE(batch.add(FixedEvent("custom", {{"n", std::string(100, 'y')}}, at(1))));
        EXPECT_FALSE(batch.write());
    }
    EXPECT_FALSE(platform::pathExists(fresh)) << "a log never starts without its metadata line";
}

// The compressed name swaps ".log" for ".gz" in the same directory. The stream is owner-only. An
// empty log gives a valid empty stream. An existing stream wins over a changed log. A FIFO or a
// missing log fails without leaving a stream.
TEST(INSCompressLogOperationTest, CompressesTheWholeLogOwnerOnlyAndKeepsAnExistingStream) {
    testsupport::ScratchDirectory dir;
    const std::string log = dir.write("a.log", "line one\nline two\n");
    const std::string gz = INSCompressLogOperation::compressedURLForUncompressedURL(log);
    EXPECT_EQ(gz, dir.sub("a.gz"));
    INSCompressLogOperation compress(log, gz);
    compress.start();
    ASSERT_TRUE(compress.success());
    std::string content;
    // Reads the gzip stream back and decompresses it.
    ASSERT_TRUE(platform::readGzipFile(gz, &content));
    EXPECT_EQ(content, "line one\nline two\n");
    EXPECT_EQ(modeOf(gz), 0600u);
    EXPECT_TRUE(platform::pathExists(log)) << "the controller removes the log, not the step";

    const std::string empty = dir.write("e.log", "");
    INSCompressLogOperation compressEmpty(empty, dir.sub("e.gz"));
    compressEmpty.start();
    ASSERT_TRUE(compressEmpty.success());
    ASSERT_TRUE(platform::readGzipFile(dir.sub("e.gz"), &content));
    EXPECT_EQ(content, "");

    // A stream already there is an earlier attempt's finished work: left as it is.
    const auto before = platform::readFile(gz);
    // The log changes after compression; the second run must not pick this up.
    dir.write("a.log", "changed\n");
    INSCompressLogOperation again(log, gz);
    again.start();
    EXPECT_TRUE(again.success());
    EXPECT_EQ(platform::readFile(gz), before);

    // A log that cannot be read (here a FIFO, which would never answer) stays where it is and
    // never becomes an empty stream.
    const std::string fifo = dir.sub("fifo.log");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    INSCompressLogOperation unreadable(fifo, dir.sub("fifo.gz"));
    unreadable.start();
    EXPECT_FALSE(unreadable.success());
    EXPECT_FALSE(platform::pathExists(dir.sub("fifo.gz")));
    EXPECT_TRUE(platform::pathExists(fifo));

    // With no log, compression fails and no empty stream is made.
    INSCompressLogOperation missing(dir.sub("missing.log"), dir.sub("missing.gz"));
    missing.start();
    EXPECT_FALSE(missing.success());
    EXPECT_FALSE(platform::pathExists(dir.sub("missing.gz")));
}

// The bytes a log's writer hands over are compressed only while the log is on disk as written:
// a log removed meanwhile (a disabled kit's clean-up) is never brought back, and one that holds
// something else is read. What an interrupted attempt left is dealt with as without those bytes.
TEST(INSCompressLogOperationTest, TakesTheWrittenBytesOnlyWhileTheLogIsThereAsWritten) {
    // onDisk is the log file. written is the bytes its writer handed over, when any.
    // leftOverTemporary and earlierStream stand for what an interrupted attempt left. compressed
    // is the stream's content afterwards, or no stream.
    struct Case {
        const char* what;
        std::optional<std::string> onDisk;  // nothing: no log
        std::optional<std::string> written;
        std::optional<std::string> leftOverTemporary;
        std::optional<std::string> earlierStream;
        bool success;
        std::optional<std::string> compressed;  // the stream's content afterwards
    };
    // When the disk differs from what was written ("grown"), the disk content is compressed. A
    // leftover ".gz.tmp" is replaced, whether or not bytes were handed over. An existing stream is
    // kept as it is in either case.
    const Case cases[] = {
        {"as written", "a\nb\n", "a\nb\n", {}, {}, true, "a\nb\n"},
        {"removed", {}, "a\nb\n", {}, {}, false, {}},
        {"grown by another writer", "a\nb\nc\n", "a\nb\n", {}, {}, true, "a\nb\nc\n"},
        {"temporary left over", "a\n", "a\n", "junk", {}, true, "a\n"},
        {"temporary left over, read", "a\n", {}, "junk", {}, true, "a\n"},
        {"stream already there", "a\n", "a\n", {}, "old\n", true, "old\n"},
        {"stream already there, read", "a\n", {}, {}, "old\n", true, "old\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::ScratchDirectory dir;
        const std::string log = dir.sub("a.log");
        const std::string gz = dir.sub("a.gz");
        if (c.onDisk) dir.write("a.log", *c.onDisk);
        if (c.leftOverTemporary) dir.write("a.gz.tmp", *c.leftOverTemporary);
        if (c.earlierStream) {
            ASSERT_TRUE(platform::writeGzipFile(gz, *c.earlierStream, 0600));
        }
        // written is passed as handed-over bytes. For "removed" those bytes exist, yet the step
        // must fail and make no stream.
        INSCompressLogOperation compress(log, gz, nullptr, c.written);
        compress.start();
        EXPECT_EQ(compress.success(), c.success);
        std::string content;
        EXPECT_EQ(platform::readGzipFile(gz, &content), c.compressed.has_value());
        if (c.compressed) {
            EXPECT_EQ(content, *c.compressed);
        }
        EXPECT_EQ(platform::pathExists(log), c.onDisk.has_value()) << "the step removes nothing";
        // No temporary stream may be left in any case.
        EXPECT_FALSE(platform::pathExists(gz + ".tmp"));
    }
}

// A package is named after its boundary in the stream's directory: "bnd" gives
// "bnd.multipartmime". It replaces an older 5000-byte file of that name. It holds exactly one part
// whose field and file name are the stream's name and whose content decompresses to the log.
TEST(INSPackageLogOperationTest, PackagesOnePartNamedAfterTheStreamAndReplacesAnOldPackage) {
    testsupport::ScratchDirectory dir;
    const std::string gz = dir.sub("a.gz");
    ASSERT_TRUE(platform::writeGzipFile(gz, "x\n", 0600));
    const std::string package = INSPackageLogOperation::multipartURLForCompressedURL(gz, "bnd");
    EXPECT_EQ(package, dir.sub("bnd.multipartmime"));
    dir.write("bnd.multipartmime", std::string(5000, 'o'));
    INSPackageLogOperation operation(gz, package, "bnd");
    operation.start();
    ASSERT_TRUE(operation.success());
    EXPECT_EQ(modeOf(package), 0600u);
    std::string error;
    const auto parts =
        testsupport::parseMultipartBody(platform::readFile(package).value_or(""), "bnd", &error);
    ASSERT_TRUE(parts) << error;
    ASSERT_EQ(parts->size(), 1u);
    EXPECT_EQ((*parts)[0].fieldName, "a.gz");
    EXPECT_EQ((*parts)[0].fileName, "a.gz");
    // The part's content type, as the test expects it.
    EXPECT_EQ((*parts)[0].contentType, "application/vnd.crashkit.mac.events");
    EXPECT_EQ((*parts)[0].uncompressed, "x\n");
    // The package's part names the stream "a.gz", and that name is read back from the package
    // file.
    EXPECT_EQ(INSCleanupFilesOperation::packagedFileName(package), "a.gz");

    // No stream, no package: never one without a part.
    INSPackageLogOperation missing(dir.sub("b.gz"), dir.sub("b2.multipartmime"), "b2");
    missing.start();
    EXPECT_FALSE(missing.success());
    EXPECT_FALSE(platform::pathExists(dir.sub("b2.multipartmime")));
}

// Reduces paths to their last component, so sets from different calls compare regardless of
// directory.
std::set<std::string> names(const std::set<std::string>& paths) {
    std::set<std::string> out;
    for (const auto& path : paths) out.insert(INSFileUtils::lastPathComponent(path));
    return out;
}

// A package as the pipeline makes it, of a stream named gzName (made elsewhere).
std::string packageOf(const testsupport::ScratchDirectory& dir, const std::string& boundary,
                      const std::string& gzName) {
    testsupport::ScratchDirectory source;
    const std::string gz = source.sub(gzName);
    platform::writeGzipFile(gz, "l\n", 0600);
    INSPackageLogOperation operation(gz, dir.sub(boundary + ".multipartmime"), boundary);
    operation.start();
    // The package's path is returned, and it is made under dir as "<boundary>.multipartmime".
    return operation.packagedLogURL();
}

// Each case fills a directory and runs the clean-up. It compares the logs, streams and packages
// handed to the success block, and the files left afterwards. A ".gz" beside its ".log", or whose
// package exists, is removed. Other names, including upper-case extensions, are removed. Packages
// beyond the cap go.
TEST(INSCleanupFilesOperationTest, SortsTheStagesRemovesStrayAndStaleFilesAndCapsPackages) {
    struct Case {
        const char* what;
        // For example, "p:B1:d.gz" gives boundary "B1", the text between the two colons, and
        // stream name "d.gz" after the second colon.
        std::vector<std::string> files;  // "p:<boundary>:<gz name>" makes a package
        std::uint64_t maximum;
        std::set<std::string> logs, compressed, packages, left;
    };
    const std::vector<Case> cases = {
        {"a gz beside its log is an unfinished compression",
         {"a.log", "a.gz", "b.gz"}, 100, {"a.log"}, {"b.gz"}, {}, {"a.log", "b.gz"}},
        {"anything else goes",
         {"x.txt", "noext", ".hidden", "dir/inner.log", "c.log", "c.gz.tmp"}, 100, {"c.log"}, {},
         {}, {"c.log"}},
        {"a gz whose package exists was already packaged",
         {"p:B1:d.gz", "d.gz", "e.gz"}, 100, {}, {"e.gz"}, {"B1.multipartmime"},
         {"B1.multipartmime", "e.gz"}},
        {"a cap of 0 removes every package",
         {"p:B1:f.gz", "p:B2:g.gz"}, 0, {}, {}, {}, {}},
        {"upper-case extensions are strays", {"h.LOG", "i.GZ"}, 100, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        testsupport::ScratchDirectory dir;
        for (const std::string& file : c.files) {
            // rfind with a start position of 0 only matches at the front, so it tests for the
            // prefix.
            if (file.rfind("p:", 0) == 0) {
                const size_t colon = file.find(':', 2);
                packageOf(dir, file.substr(2, colon - 2), file.substr(colon + 1));
            } else {
                dir.write(file, "x\n");
            }
        }
        std::set<std::string> logs, compressed, packages;
        INSCleanupFilesOperation cleanup(dir.path(), c.maximum);
        // The block receives the surviving logs, streams and packages. They are reduced to names
        // so they compare with the expected sets.
        cleanup.setSuccessBlock([&](const auto& l, const auto& g, const auto& p) {
            logs = names(l);
            compressed = names(g);
            packages = names(p);
        });
        cleanup.start();
        EXPECT_EQ(logs, c.logs) << c.what;
        EXPECT_EQ(compressed, c.compressed) << c.what;
        EXPECT_EQ(packages, c.packages) << c.what;
        EXPECT_EQ(names(INSFileUtils::allFilesInDirectory(dir.path())), c.left) << c.what;
    }
}

// With 101 packages and a cap of 100, exactly one goes: the oldest. A second pass over exactly 100
// removes none, and the directory then holds 100 files.
TEST(INSCleanupFilesOperationTest, KeepsTheNewestPackagesUpToTheCap) {
    testsupport::ScratchDirectory dir;
    // Made first, and last by name should the clock not tell them apart.
    const std::string oldest = dir.write("zzz-oldest.multipartmime", "x");
    std::vector<std::string> packages{oldest};
    for (int i = 0; i < 100; ++i) {
        packages.push_back(dir.write("p" + std::to_string(i) + ".multipartmime", "x"));
    }
    // Returns the paths it kept.
    auto kept = INSCleanupFilesOperation::URLsByRemovingOldFiles(packages, 100);
    EXPECT_EQ(kept.size(), 100u);
    EXPECT_FALSE(platform::pathExists(oldest));
    kept = INSCleanupFilesOperation::URLsByRemovingOldFiles(kept, 100);
    EXPECT_EQ(kept.size(), 100u) << "exactly the cap: none removed";
    EXPECT_EQ(INSFileUtils::allFilesInDirectory(dir.path()).size(), 100u);
}

// Extensions match on the last dot only and are case-sensitive. "c.tar.gz" counts and "b.GZ" does
// not. A missing file answers size 0 and the default date it was given. A missing directory lists
// nothing.
TEST(INSFileUtilsTest, MatchesExtensionsExactlyAndAnswersDefaultsForMissingFiles) {
    testsupport::ScratchDirectory dir;
    dir.write("a.gz", "12345");
    dir.write("b.GZ", "");
    dir.write("c.tar.gz", "");
    EXPECT_EQ(names(INSFileUtils::filesWithExtension("gz", dir.path())),
              (std::set<std::string>{"a.gz", "c.tar.gz"}));
    EXPECT_EQ(INSFileUtils::fileSizeAtURL(dir.sub("a.gz")), 5u);
    EXPECT_EQ(INSFileUtils::fileSizeAtURL(dir.sub("none")), 0u);
    EXPECT_EQ(INSFileUtils::fileCreatedDateAtURL(dir.sub("none"), at(7)), at(7));
    EXPECT_TRUE(INSFileUtils::allFilesInDirectory(dir.sub("none")).empty());
}

// Each run hands over the previous run's stored metadata and stores its own. With no previous
// file, the handed-over dictionary is an empty object. An unparsable file yields no dictionary at
// all. Either way, the file then holds this run's dictionary.
TEST(INSRotateCrashMetadataOperationTest, HandsOverThePreviousRunsMetadataAndStoresThisRunsOwnerOnly) {
    testsupport::ScratchDirectory dir;
    const std::string path = dir.sub("crash_metadata");
    FixedMetadata current;

    INSRotateCrashMetadataOperation first(path, current);
    first.main();
    ASSERT_TRUE(first.crashMetadata()->rawMetadataDictionary());
    // Absent file: an empty object, not a missing value, unlike the unparsable case below.
    EXPECT_EQ(*first.crashMetadata()->rawMetadataDictionary(), nlohmann::json::object());
    EXPECT_EQ(INSCrashMetadata::readSerializedDictionaryFromURL(path),
              first.currentMetadataDictionary());
    EXPECT_EQ(modeOf(path), 0600u);

    INSRotateCrashMetadataOperation second(path, current);
    second.main();
    // The second run receives the first run's stored dictionary.
    EXPECT_EQ(second.crashMetadata()->rawMetadataDictionary(), first.currentMetadataDictionary());
    // The start time passed here (99) does not replace the stored one.
    EXPECT_EQ(second.crashMetadata()->dictionaryRepresentationWithStartTime(99),
              first.currentMetadataDictionary())
        << "the crashed session keeps its own start time";

    // Overwrites the stored metadata with text that is not valid JSON.
    dir.write("crash_metadata", "{not json");
    INSRotateCrashMetadataOperation third(path, current);
    third.main();
    // No dictionary is handed over, yet the file is rewritten with this run's metadata.
    EXPECT_FALSE(third.crashMetadata()->rawMetadataDictionary());
    EXPECT_EQ(INSCrashMetadata::readSerializedDictionaryFromURL(path),
              third.currentMetadataDictionary());
}

}  // namespace
