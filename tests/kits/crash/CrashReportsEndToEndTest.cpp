// Crash, relaunch, upload: the crash driver dies for real in a child process, then this process
// does what the next start-up does with the report it left (offer, symbolicate, package,
// upload) against a loopback TLS stand-in of the reports service pinned to its own authority.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kits/crash/CRKReportSubmissionFlow.h"
#include "kits/crash/CRKSettings.h"
#include "kits/crash/report/CRKFileManager.h"
#include "kits/crash/report/CRKInternalReport.h"
#include "kits/crash/upload/CRKPackageReportOperation.h"
#include "platform/os/AtomicFile.h"
#include "platform/os/Files.h"
#include "platform/os/TrustStore.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/OperationQueue.h"
#include "tests/kits/crash/CrashDriverRun.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/HostileFiles.h"
#include "tests/support/RefusingPort.h"
#include "tests/support/ReportsServiceStandIn.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/SkipPolicy.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RecordedRequest;
using testsupport::ScriptedReply;

constexpr const char* kBundle = "org.orvane.e2e";
constexpr const char* kApiKey = "0123456789abcdef0123456789abcdef01234567";
// The identifier the driver's crash context gives its run.
constexpr const char* kRunIdentifier = "5f1c0e7a9b8d4c3e2a1f0e9d8c7b6a59";

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string lastComponent(const std::string& path) {
    return path.substr(path.find_last_of('/') + 1);
}

bool endsWithPartial(const std::string& name) {
    return name.size() > 8 && name.compare(name.size() - 8, 8, ".partial") == 0;
}

// Waits, bounded, until a file named "*.partial" appears in parent/child, a directory that may
// itself appear (made or moved there) while this waits. The kernel reports each step as it
// happens (inotify), so a file that lives only for a moment is still seen, and nothing spins.
bool waitForPartialFile(const std::string& parent, const std::string& child,
                        std::chrono::milliseconds timeout) {
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    constexpr std::uint32_t kArrivals = IN_CREATE | IN_MOVED_TO;
    if (::inotify_add_watch(fd, parent.c_str(), kArrivals) < 0) return false;
    const std::string directory = parent + "/" + child;
    int childWatch = -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (childWatch < 0) {
            // Watched first, then listed: a file made in between is in the listing or reported.
            childWatch = ::inotify_add_watch(fd, directory.c_str(), kArrivals);
            if (childWatch >= 0) {
                for (const std::string& name : platform::listDirectory(directory)) {
                    if (endsWithPartial(name)) return true;
                }
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        alignas(inotify_event) char buffer[4096];
        const ssize_t length = ::read(fd, buffer, sizeof buffer);
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->wd == childWatch && event->len > 0 && endsWithPartial(event->name)) {
                return true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        size_t n;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
            out.append(buffer.data(), n);
        ::pclose(pipe);
    }
    return out;
}

// One launch of the application as far as its leftovers go: the flow start-up hands them to.
struct Launch {
    std::shared_ptr<platform::OperationQueue> queue =
        std::make_shared<platform::OperationQueue>("e2e.work");
    std::vector<std::unique_ptr<platform::DirectoryLock>> locks;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<HSTErrorRef> outcomes;  // of the uploads that ended, in order
    std::shared_ptr<CRKReportSubmissionFlow> flow;

    // urgent: the last launch died before its first main-loop turn; packaging: the settings'
    // switch.
    Launch(const std::shared_ptr<CRKFileManager>& files, const std::string& endpoint,
           const std::shared_ptr<const platform::TrustStore>& roots, bool urgent = false,
           bool packaging = true) {
        queue->setMaxConcurrentOperationCount(1);
        CRKReportSubmissionFlow::Environment env;
        env.workQueue = queue;
        env.fileManager = files;
        env.settings = [endpoint, packaging] {
            CRKSettings::Sources sources;
            sources.environment = [endpoint, packaging](const std::string& name) {
                if (name == "CrashKitPackageReports" && !packaging) {
                    return std::optional<std::string>("NO");
                }
                return name.ends_with("ReportsEndpoint") ? std::optional<std::string>(endpoint)
                                                         : std::nullopt;
            };
            sources.configuration = [] { return std::optional<platform::PlistValue>(); };
            sources.localizedString = [](const std::string&, const std::string& fallback) {
                return fallback;
            };
            return CRKSettings(std::nullopt, sources);
        };
        env.APIKey = [] { return std::optional<std::string>(kApiKey); };
        env.bundleIdentifier = [] { return std::string(kBundle); };
        env.mainQueue = platform::DispatchQueue::serial("e2e.main");
        env.retryInterval = 1h;  // the next launch, not the timer, brings these back here
        env.clientOptions.pinnedRoots = roots;
        env.clientOptions.maximumRetryDelay = 4s;
        env.uploadFinished = [this](const std::string&, const HSTErrorRef& error) {
            std::lock_guard<std::mutex> lock(mutex);
            outcomes.push_back(error);
            changed.notify_all();
        };
        flow = CRKReportSubmissionFlow::make(std::move(env));
        // As start-up does: the earlier runs are locked for this launch, handed over, then
        // what processing and prepared hold that no live holder has (the runs just handed over
        // may already be there, locked).
        std::vector<std::string> runs;
        for (const std::string& path : files->activePathContents()) {
            if (auto lock = platform::DirectoryLock::tryLock(path)) {
                locks.push_back(std::move(lock));
                runs.push_back(path);
            }
        }
        const auto unheld = [](std::vector<std::string> paths) {
            std::erase_if(paths,
                          [](const std::string& p) { return platform::isDirectoryLocked(p); });
            return paths;
        };
        flow->processExistingReportPaths(runs, urgent);
        flow->handleExistingFilesInProcessing(unheld(files->processingPathContents()));
        flow->handleExistingFilesInPrepared(unheld(files->preparedPathContents()));
    }
    // The uploads that ended in this launch, once there are n of them (or what there is after
    // the timeout).
    // The deadlines here and the stand-in's lifetime only bound a run that went wrong: on a
    // loaded machine (the whole suite beside a fuzz build) a packaging of 24 MiB took 25 s.
    std::vector<HSTErrorRef> waitForOutcomes(size_t n, std::chrono::milliseconds timeout = 60s) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, timeout, [&] { return outcomes.size() >= n; });
        return outcomes;
    }
    // Everything queued so far has run.
    void settle() const { queue->waitUntilAllOperationsAreFinished(60s); }
    ~Launch() {
        settle();
        flow.reset();
        queue->waitUntilAllOperationsAreFinished(5s);
    }
};

class CrashReportsEndToEndTest : public ::testing::Test {
protected:
    testsupport::ScratchDirectory scratch;
    std::shared_ptr<CRKFileManager> files =
        std::make_shared<CRKFileManager>(scratch.path(), std::string(kBundle));
    // Long enough for every crash kind of one test on a busy machine (two records for an
    // uncaught exception); it only bounds a test that hangs.
    testsupport::ReportsServiceStandIn service{std::chrono::seconds(300)};
    std::shared_ptr<const platform::TrustStore> roots =
        platform::TrustStore::fromPem(service.rootCertificatePem());

    void SetUp() override { ASSERT_TRUE(files->prepareForNewLaunch()); }

    // The driver dies in mode; answers its run directory and the files it left there.
    std::string crash(const std::string& mode, std::map<std::string, std::string>* left,
                      std::shared_ptr<CRKFileManager> where = nullptr) {
        if (!where) where = files;
        const std::string run = where->activePath() + "/run-" + mode;
        EXPECT_TRUE(platform::createDirectories(run, 0700));
        const auto end = crashdriver::runDriver(
            {ORVANE_CRASH_DRIVER, mode, run, "--idle-threads", "1"}, scratch.sub(mode + ".out"));
        EXPECT_TRUE(end.started && !end.timedOut) << mode;
        if (left) {
            for (const std::string& name : platform::listDirectory(run)) {
                if (auto content = platform::readFile(run + "/" + name)) (*left)[name] = *content;
            }
        }
        return run;
    }

    std::vector<RecordedRequest> posts() const { return service.uploads(); }
    std::string contents(std::shared_ptr<CRKFileManager> where = nullptr) const {
        if (!where) where = files;
        std::string text;
        for (const std::string& path : platform::listDirectoryTree(where->structurePath())) {
            text += path + "\n";
        }
        return text;
    }
    bool nothingLeft(std::shared_ptr<CRKFileManager> where = nullptr) const {
        if (!where) where = files;
        return where->activePathContents().empty() && where->processingPathContents().empty() &&
               where->preparedPathContents().empty();
    }
    // The parts of a post, by field name; fails the test when the body is not a whole package.
    std::map<std::string, testsupport::EventsPackagePart> partsOf(const RecordedRequest& post) {
        std::string error;
        auto parts = testsupport::parseEventsPackage(post, &error);
        EXPECT_TRUE(parts) << error;
        std::map<std::string, testsupport::EventsPackagePart> byName;
        if (parts) {
            for (auto& part : *parts) byName[part.fieldName] = std::move(part);
        }
        return byName;
    }
};

// A small tmpfs mounted as a caches folder, unmounted when the object goes: a disk that can be
// filled to its last byte without touching the machine's own.
class SmallDisk {
public:
    SmallDisk(const std::string& path, const std::string& size) : path_(path) {
        platform::createDirectories(path, 0700);
        mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                           ("size=" + size + ",mode=0700").c_str()) == 0;
        if (!mounted_) error_ = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }
    // Writes a file until the disk takes no byte more; answers its path.
    std::string fill() const {
        const std::string filler = path_ + "/filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::string block(64 * 1024, 'f');
        for (size_t size = block.size(); fd >= 0 && size > 0;) {
            if (::write(fd, block.data(), size) <= 0) size /= 2;
        }
        if (fd >= 0) ::close(fd);
        return filler;
    }

private:
    std::string path_;
    bool mounted_ = false;
    std::string error_;
};

// The driver's own frames in the companion, next to llvm-symbolizer's names for the same
// addresses (the return address less one: the call inside the function). The crashed thread's
// stack must be the one that faulted, so it names crashedFunction, the driver function the mode
// dies in, and never the kit's own recording code.
void expectFramesMatchSymbolizer(const std::string& recordText, const std::string& companion,
                                 const std::string& imagesText, const std::string& mode,
                                 const std::string& crashedFunction) {
    const std::string driver = ORVANE_CRASH_DRIVER;
    std::uint64_t base = 0;
    for (const auto& line : splitLines(imagesText)) {
        auto json = nlohmann::json::parse(line, nullptr, false);
        if (json.is_object() && json.contains("load") && json["load"].value("path", "") == driver) {
            base = json["load"].value("base", std::uint64_t{0});
        }
    }
    ASSERT_NE(base, 0u) << mode;
    nlohmann::json threads;
    for (const auto& line : splitLines(recordText)) {
        auto json = nlohmann::json::parse(line, nullptr, false);
        if (json.is_object() && json.contains("threads")) {
            threads = json["threads"];
            break;
        }
    }
    const auto symbolicated = nlohmann::json::parse(companion)["threads"];
    ASSERT_EQ(symbolicated.size(), threads.size()) << mode;
    std::vector<std::string> ours;
    std::vector<std::string> crashedThreads;
    std::string addresses;
    for (size_t t = 0; t < threads.size(); ++t) {
        const auto stack = threads[t].value("stacktrace", nlohmann::json::array());
        const bool crashed = threads[t].value("crashed", false);
        std::string names;
        ASSERT_EQ(symbolicated[t].size(), stack.size()) << mode;
        for (size_t f = 0; f < stack.size(); ++f) {
            const auto& frame = symbolicated[t][f];
            if (!frame["library"].is_string() || frame["library"] != lastComponent(driver))
                continue;
            if (!frame["symbol"].is_string()) continue;
            ours.push_back(frame["symbol"]);
            names += ours.back() + "\n";
            char text[32];
            std::snprintf(
                text, sizeof text, " 0x%llx",
                static_cast<unsigned long long>(stack[f].get<std::uint64_t>() - base - 1));
            addresses += text;
        }
        if (crashed) crashedThreads.push_back(names);
    }
    ASSERT_EQ(crashedThreads.size(), 1u) << mode;
    EXPECT_NE(crashedThreads[0].find(crashedFunction + "("), std::string::npos)
        << mode << ": the crashed thread's stack is not the faulting one:\n"
        << crashedThreads[0];
    EXPECT_EQ(crashedThreads[0].find("CRKMachException"), std::string::npos) << mode << ":\n"
                                                                             << crashedThreads[0];
    ASSERT_FALSE(ours.empty()) << mode << ": no frame of the driver was named";
    if (std::system("command -v llvm-symbolizer-14 > /dev/null") != 0) {
        ORVANE_SKIP_UNLESS_PROVIDED()
            << "llvm-symbolizer-14 is not installed (scripts/install-deps.sh installs it)";
    }
    const std::string output =
        run("llvm-symbolizer-14 --no-inlines --functions=linkage --demangle --obj=" + driver +
            addresses + " 2>/dev/null");
    std::vector<std::string> theirs;
    const auto lines = splitLines(output);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        theirs.push_back(lines[i]);
        ++i;  // the file:line line
    }
    ASSERT_EQ(theirs.size(), ours.size()) << mode << "\n" << output;
    for (size_t i = 0; i < ours.size(); ++i) {
        // The qualified name up to its parameters or template arguments: the two demanglers
        // spell lambdas and some parameter lists differently.
        const auto qualified = [](const std::string& name) {
            return name.substr(0, name.find_first_of("(<{'"));
        };
        EXPECT_EQ(qualified(ours[i]), qualified(theirs[i])) << mode << " frame " << i;
    }
}

}  // namespace

TEST_F(CrashReportsEndToEndTest, EachKindOfCrashIsUploadedOnceSymbolicatedAndWhole) {
    // Each mode with the driver function its crashed thread dies in.
    const std::vector<std::pair<std::string, std::string>> modes = {
        {"null-read", "nullRead"},
        {"early", "nullRead"},
        {"write-readonly", "::crash"},
        {"bus-truncated", "::crash"},
        {"divide-zero", "::crash"},
        {"ud2", "::crash"},
        {"int3", "::crash"},
        {"abort", "::crash"},
        {"kill-self", "::crash"},
        {"overflow-main", "recurse"},
        {"overflow-worker", "recurse"},
        {"two-threads", "nullRead"},
        {"runtime-error", "driverThrowRuntimeError"},
        {"c-string", "::crash"},
        {"keys-logs", "nullRead"}};
    size_t expected = 0;
    for (const auto& [mode, crashedFunction] : modes) {
        std::map<std::string, std::string> left;
        crash(mode, &left);
        ASSERT_TRUE(left.count("metadata.crkrecord")) << mode;
        {
            Launch launch(files, service.endpoint(), roots);
            ++expected;
            const auto outcomes = launch.waitForOutcomes(1);
            ASSERT_EQ(outcomes.size(), 1u) << mode;
            EXPECT_FALSE(outcomes[0]) << mode;
            ASSERT_TRUE(nothingLeft()) << mode << "\n" << contents();
        }
        const auto requests = posts();
        ASSERT_EQ(requests.size(), expected) << mode;
        const RecordedRequest& post = requests.back();
        EXPECT_EQ(post.method, "POST");
        EXPECT_EQ(post.path, testsupport::reportsServicePath(kBundle));
        EXPECT_EQ(post.header("User-Agent"), "CrashKit Mac SDK/3.8.3");
        EXPECT_EQ(post.header("Accept"), "application/json");
        EXPECT_EQ(post.header("Accept-Charset"), "utf-8");
        EXPECT_EQ(post.header("X-CrashKit-Developer-Token"),
                  "7d2e90b4c1f86a35e0d9b7c24a61f83e5b0c9d17");
        EXPECT_EQ(post.header("X-CrashKit-API-Client-Id"), "com.kitvendor.crashkit.mac");
        EXPECT_EQ(post.header("X-CrashKit-API-Client-Display-Version"), "3.8.3");
        EXPECT_EQ(post.header("X-CrashKit-API-Client-Build-Version"), "120");
        EXPECT_EQ(post.header("X-CrashKit-API-Key"), kApiKey);
        EXPECT_EQ(post.header("Content-Length"), std::to_string(post.body.size()));
        ASSERT_EQ(post.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);

        std::string error;
        auto parts = testsupport::parseEventsPackage(post, &error);
        ASSERT_TRUE(parts) << mode << ": " << error;
        ASSERT_GE(parts->size(), 3u);
        EXPECT_EQ((*parts)[0].fieldName, "api_key");
        EXPECT_EQ((*parts)[0].data, kApiKey);
        EXPECT_EQ((*parts)[1].fieldName, "report_id");
        EXPECT_EQ((*parts)[1].data, kRunIdentifier) << mode;
        std::vector<std::string> names;
        std::map<std::string, std::string> sent;
        for (size_t i = 2; i < parts->size(); ++i) {
            const auto& part = (*parts)[i];
            names.push_back(part.fieldName);
            EXPECT_EQ(part.fileName, part.fieldName + ".gz");
            ASSERT_TRUE(part.uncompressed) << part.fieldName;
            sent[part.fieldName] = *part.uncompressed;
        }
        EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << mode;
        for (const auto& [name, content] : left) {
            if (content.empty()) continue;  // nothing to send
            ASSERT_TRUE(sent.count(name)) << mode << ": " << name << " was not sent";
            EXPECT_EQ(sent[name], content) << mode << ": " << name;
        }
        // The crash file that has threads got its companion, and it names the driver's
        // functions as llvm-symbolizer does.
        bool companion = false;
        for (const char* crashFile :
             {"signal.crkrecord", "mach_exception.crkrecord", "exception.crkrecord"}) {
            const std::string name = std::string(crashFile) + ".symbolicated";
            if (!sent.count(name)) continue;
            companion = true;
            expectFramesMatchSymbolizer(sent[crashFile], sent[name],
                                        sent["binary_images.crkrecord"], mode, crashedFunction);
        }
        EXPECT_TRUE(companion) << mode;
    }
}

TEST_F(CrashReportsEndToEndTest, ARunThatDidNotCrashIsRemovedUnsent) {
    crash("forked-child", nullptr);
    { Launch launch(files, service.endpoint(), roots); }
    EXPECT_TRUE(nothingLeft());
    EXPECT_EQ(service.server().requestCount(), 0u);
}

TEST_F(CrashReportsEndToEndTest, FailuresKeepThePackageUntilItArrivesOnce) {
    struct Case {
        const char* name;
        std::vector<ScriptedReply> firstLaunch;  // then the default: 200 JSON
        size_t postsInFirstLaunch;
        bool keptForNextLaunch;
        std::chrono::milliseconds minimumGap;  // between the first two posts
    };
    const ScriptedReply unavailable{503, {{"Retry-After", "0"}}, "busy"};
    const ScriptedReply failing{500, {}, ""};
    const ScriptedReply html{200, {{"Content-Type", "text/html"}}, "<html></html>"};
    const ScriptedReply utf8Json{200, {{"Content-Type", "application/json;charset=utf-8"}}, "{}"};
    const Case cases[] = {
        // Retried within the launch, never sooner than 2 s, until it arrives.
        {"503 with Retry-After 0", {unavailable}, 2, false, 2000ms},
        // Retried with a growing delay; the launch ends before the service recovers.
        {"500 until the next launch", {failing, failing}, 2, true, 2000ms},
        {"a 200 that is not JSON", {html}, 1, true, 0ms},
        {"a 200 with a charset", {utf8Json}, 1, false, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ReportsServiceStandIn server{std::chrono::seconds(60)};
        auto pinned = platform::TrustStore::fromPem(server.rootCertificatePem());
        for (const auto& reply : c.firstLaunch) server.enqueueReply(reply);
        crash("null-read", nullptr);
        std::vector<std::chrono::steady_clock::time_point> seen;
        {
            Launch launch(files, server.endpoint(), pinned);
            for (size_t i = 1; i <= c.postsInFirstLaunch; ++i) {
                ASSERT_TRUE(server.waitForUploads(i, 10s));
                seen.push_back(std::chrono::steady_clock::now());
            }
            if (c.keptForNextLaunch && c.postsInFirstLaunch == 1) {
                // The answer was taken for a failure: the package stays.
                const auto outcomes = launch.waitForOutcomes(1);
                ASSERT_EQ(outcomes.size(), 1u);
                EXPECT_TRUE(outcomes[0]);
            } else if (!c.keptForNextLaunch) {
                const auto outcomes = launch.waitForOutcomes(1);
                ASSERT_EQ(outcomes.size(), 1u);
                EXPECT_FALSE(outcomes[0]) << outcomes[0]->domain << " " << outcomes[0]->code;
            }
            launch.settle();
        }
        if (seen.size() >= 2) {
            // Loose enough for a loaded machine, tight enough to catch a loop without a wait.
            EXPECT_GE(seen[1] - seen[0], c.minimumGap / 2);
        }
        const size_t afterFirst = server.server().requestCount();
        EXPECT_EQ(afterFirst, c.postsInFirstLaunch);
        EXPECT_EQ(files->preparedPathContents().size(), c.keptForNextLaunch ? 1u : 0u);
        if (c.keptForNextLaunch) {
            // The next launch sends it once more, and this time it arrives.
            server.setDefaultReply({200, {{"Content-Type", "application/json"}}, "{}"});
            Launch next(files, server.endpoint(), pinned);
            const auto outcomes = next.waitForOutcomes(1);
            ASSERT_EQ(outcomes.size(), 1u);
            EXPECT_FALSE(outcomes[0]);
        }
        EXPECT_TRUE(nothingLeft()) << contents();
        // Every post carried the same package, and only the last one was taken.
        const auto requests = server.uploads();
        for (const auto& request : requests) {
            EXPECT_TRUE(request.body == requests.front().body) << "a different package was sent";
        }
        EXPECT_EQ(requests.size(), afterFirst + (c.keptForNextLaunch ? 1 : 0));
    }
}

TEST_F(CrashReportsEndToEndTest, ARefusedPackageIsDroppedAndNotRetried) {
    service.enqueueReply({404, {{"Content-Type", "application/json"}}, "{}"});
    crash("null-read", nullptr);
    {
        Launch launch(files, service.endpoint(), roots);
        const auto outcomes = launch.waitForOutcomes(1);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_TRUE(CRKNetworkClient::isPermanentFailure(outcomes[0]));
    }
    EXPECT_TRUE(nothingLeft()) << contents();
    { Launch next(files, service.endpoint(), roots); }
    EXPECT_EQ(service.server().requestCount(), 1u);
}

TEST_F(CrashReportsEndToEndTest, NoServerOrAnUntrustedOneKeepsThePackage) {
    testsupport::RefusingPort refusing;
    testsupport::ReportsServiceStandIn untrusted{std::chrono::seconds(60)};
    const std::string endpoints[] = {"https://127.0.0.1:" + std::to_string(refusing.port()),
                                     untrusted.endpoint()};
    crash("null-read", nullptr);
    for (const std::string& endpoint : endpoints) {
        Launch launch(files, endpoint, roots);  // pinned to the stand-in's authority
        const auto outcomes = launch.waitForOutcomes(1);
        ASSERT_EQ(outcomes.size(), 1u) << endpoint;
        EXPECT_TRUE(outcomes[0]) << endpoint;
        EXPECT_EQ(files->preparedPathContents().size(), 1u);
    }
    EXPECT_EQ(untrusted.server().requestCount(), 0u);
    {
        Launch launch(files, service.endpoint(), roots);
        const auto outcomes = launch.waitForOutcomes(1);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_FALSE(outcomes[0]);
    }
    EXPECT_TRUE(nothingLeft()) << contents();
    EXPECT_EQ(service.server().requestCount(), 1u);
}

// The launch that is killed while it packages: this executable started again with only this
// case, in a fresh process, against the caches directory the environment names.
TEST(CrashReportsEndToEndChild, DISABLED_LaunchWithoutService) {
    const char* caches = std::getenv("ORVANE_E2E_CHILD_CACHES");
    ASSERT_NE(caches, nullptr);
    auto files = std::make_shared<CRKFileManager>(caches, std::string(kBundle));
    Launch launch(files, "https://127.0.0.1:1", nullptr);
    launch.waitForOutcomes(1, 60s);
}

TEST_F(CrashReportsEndToEndTest, AKillDuringPackagingLosesNothingAndSendsNothingTwice) {
    // The large record below is over the default cap on record files: the setting lets it in,
    // here and in the child that inherits it.
    ::setenv("ORVANE_CRASH_RECORD_FILE_MAX_BYTES", "33554432", 1);
    struct Unset {
        ~Unset() { ::unsetenv("ORVANE_CRASH_RECORD_FILE_MAX_BYTES"); }
    } unset;
    const std::string runDirectory = crash("null-read", nullptr);
    // A large file that does not compress keeps the packaging busy long enough to be caught.
    {
        std::mt19937_64 random(7);
        std::string noise(24 << 20, '\0');
        for (size_t i = 0; i + 8 <= noise.size(); i += 8) {
            const std::uint64_t value = random();
            std::memcpy(&noise[i], &value, 8);
        }
        std::ofstream(runDirectory + "/zz-large.crkrecord", std::ios::binary) << noise;
    }
    char selfPath[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", selfPath, sizeof selfPath - 1), 0);
    const std::string self = selfPath;
    ::setenv("ORVANE_E2E_CHILD_CACHES", scratch.path().c_str(), 1);
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string out = scratch.sub("child.out");
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execl(self.c_str(), self.c_str(),
                "--gtest_filter=CrashReportsEndToEndChild.DISABLED_LaunchWithoutService",
                "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::unsetenv("ORVANE_E2E_CHILD_CACHES");
    ASSERT_GT(child, 0);
    const bool caught =
        waitForPartialFile(files->processingPath(), lastComponent(runDirectory), 20s);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(caught) << "the packaging was never seen under way\n"
                        << platform::readFile(scratch.sub("child.out")).value_or("");
    EXPECT_TRUE(files->preparedPathContents().empty());
    ASSERT_EQ(files->processingPathContents().size(), 1u);

    {
        Launch launch(files, service.endpoint(), roots);
        const auto outcomes = launch.waitForOutcomes(1);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_FALSE(outcomes[0]);
    }
    EXPECT_TRUE(nothingLeft()) << contents();
    ASSERT_EQ(service.server().requestCount(), 1u);
    std::string error;
    auto parts = testsupport::parseEventsPackage(service.uploads().front(), &error);
    ASSERT_TRUE(parts) << error;
    EXPECT_EQ((*parts)[1].data, kRunIdentifier);
    EXPECT_EQ(parts->back().fieldName, "zz-large.crkrecord");
    EXPECT_EQ(parts->back().uncompressed->size(), size_t{24} << 20);
}

// After a launch that died early the report is sent at once, on the start-up thread: through
// the same pinned connection, and a failure is told so that the package is kept and retried.
TEST_F(CrashReportsEndToEndTest, TheUrgentUploadPinsAndReportsItsFailure) {
    testsupport::ReportsServiceStandIn untrusted{std::chrono::seconds(60)};
    crash("early", nullptr);
    {
        Launch launch(files, untrusted.endpoint(), roots, true);
        // Synchronous: its outcome is known when the hand-over returns.
        const auto outcomes = launch.waitForOutcomes(1, 0ms);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_TRUE(outcomes[0]);
        // Start-up lists prepared after the report was sent: the failed package waits for its
        // retry instead of going out again at once.
        launch.settle();
        EXPECT_EQ(launch.waitForOutcomes(2, 500ms).size(), 1u);
    }
    EXPECT_EQ(untrusted.server().requestCount(), 0u);
    EXPECT_EQ(files->preparedPathContents().size(), 1u);
    {
        Launch launch(files, service.endpoint(), roots, true);
        const auto outcomes = launch.waitForOutcomes(1);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_FALSE(outcomes[0]);
    }
    EXPECT_TRUE(nothingLeft()) << contents();
    EXPECT_EQ(service.server().requestCount(), 1u);
}

// What another user can leave in a report folder under a record's name: a link to /dev/zero, a
// FIFO, a sparse file of 300 MB, and a link in the place of the images file the symbol resolver
// reads. Start-up gets through them without waiting or reading them whole, leaves each out with
// a console line, and sends both reports.
TEST_F(CrashReportsEndToEndTest, HostileFilesInAReportAreLeftOutAndEveryReportIsStillSent) {
    testsupport::ConsoleCapture console;
    const std::string hostile = crash("null-read", nullptr);
    std::map<std::string, std::string> untouched;
    crash("abort", &untouched);
    std::map<std::string, std::string> expectedLines;  // name -> why it was refused
    for (const testsupport::HostileFile kind : testsupport::allHostileFiles()) {
        const std::string name = "hostile-" + std::to_string(expectedLines.size()) + ".crkrecord";
        ASSERT_TRUE(testsupport::makeHostileFile(kind, hostile + "/" + name))
            << testsupport::hostileFileName(kind);
        expectedLines[name] = kind == testsupport::HostileFile::LinkToDevZero ? "a symbolic link"
                              : kind == testsupport::HostileFile::Fifo
                                  ? "a FIFO"
                                  : "the file is larger than 16777216 bytes (314572800)";
    }
    ASSERT_EQ(::unlink((hostile + "/binary_images.crkrecord").c_str()), 0);
    ASSERT_TRUE(testsupport::makeHostileFile(testsupport::HostileFile::LinkToDevZero,
                                             hostile + "/binary_images.crkrecord"));
    expectedLines["binary_images.crkrecord"] = "a symbolic link";
    {
        Launch launch(files, service.endpoint(), roots);
        const auto outcomes = launch.waitForOutcomes(2);
        ASSERT_EQ(outcomes.size(), 2u) << "start-up did not get past the hostile files";
        EXPECT_FALSE(outcomes[0]);
        EXPECT_FALSE(outcomes[1]);
    }
    EXPECT_TRUE(nothingLeft()) << contents();
    for (const auto& [name, why] : expectedLines) {
        EXPECT_TRUE(console.contains("[CrashKit:Crash:Reports] Left " + name + " out of report " +
                                     kRunIdentifier + ": " + why))
            << name;
    }
    EXPECT_TRUE(console.contains("/binary_images.crkrecord: a symbolic link"))
        << "the symbol resolver's refusal";
    const auto requests = posts();
    ASSERT_EQ(requests.size(), 2u);
    size_t withHostile = 0;
    for (const RecordedRequest& post : requests) {
        auto parts = partsOf(post);
        EXPECT_TRUE(parts.count("signal.crkrecord") || parts.count("mach_exception.crkrecord"));
        if (parts.count("binary_images.crkrecord") != 0) {
            // The untouched report arrives whole.
            for (const auto& [name, content] : untouched) {
                if (content.empty()) continue;
                ASSERT_TRUE(parts.count(name)) << name;
                EXPECT_EQ(parts[name].uncompressed.value_or(""), content) << name;
            }
        } else {
            ++withHostile;
            for (const auto& [name, why] : expectedLines) EXPECT_FALSE(parts.count(name)) << name;
            EXPECT_TRUE(parts.count("metadata.crkrecord"));
        }
    }
    EXPECT_EQ(withHostile, 1u);
}

// The caches disk is full while a report is packaged: no package is kept (not an empty one in
// prepared, never sent), the report stays in processing, and the next start-up, with space back,
// packages it and sends it once.
TEST_F(CrashReportsEndToEndTest, AFullDiskAtPackagingKeepsTheReportUntilSpaceReturns) {
    SmallDisk disk(scratch.sub("small-disk"), "16m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "a tmpfs cannot be mounted here (" << disk.error()
                     << "); the test needs root";
    }
    auto onDisk = std::make_shared<CRKFileManager>(disk.path(), std::string(kBundle));
    ASSERT_TRUE(onDisk->prepareForNewLaunch());
    std::map<std::string, std::string> left;
    crash("null-read", &left, onDisk);
    const std::string filler = disk.fill();
    {
        testsupport::ConsoleCapture console;
        Launch launch(onDisk, service.endpoint(), roots);
        launch.settle();
        EXPECT_TRUE(launch.waitForOutcomes(1, 0ms).empty());
        EXPECT_TRUE(console.contains("[CrashKit:Crash:Reports] Unable to write package "));
        EXPECT_TRUE(console.contains("[CrashKit:Crash:Reports] Unable to package report"));
    }
    EXPECT_TRUE(onDisk->preparedPathContents().empty()) << contents(onDisk);
    ASSERT_EQ(onDisk->processingPathContents().size(), 1u) << contents(onDisk);
    EXPECT_EQ(service.server().requestCount(), 0u);

    ASSERT_TRUE(platform::removeFile(filler));
    {
        Launch launch(onDisk, service.endpoint(), roots);
        const auto outcomes = launch.waitForOutcomes(1);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_FALSE(outcomes[0]);
    }
    EXPECT_TRUE(nothingLeft(onDisk)) << contents(onDisk);
    const auto requests = posts();
    ASSERT_EQ(requests.size(), 1u);
    auto parts = partsOf(requests[0]);
    EXPECT_EQ(parts["report_id"].data, kRunIdentifier);
    for (const auto& [name, content] : left) {
        if (content.empty()) continue;
        ASSERT_TRUE(parts.count(name)) << name;
        EXPECT_EQ(parts[name].uncompressed.value_or(""), content) << name;
    }
}

// What a start-up finds after a run was killed between moving a package into prepared and
// removing the report's processing directory, or after a power loss or a full disk spoilt the
// package: a whole package is sent as it is and its report not packaged again; a package that
// is not whole is removed with a console line and made again from its report. The hidden body
// of a packaging killed earlier is removed, also when the report stays in processing.
TEST_F(CrashReportsEndToEndTest, APackagedReportIsSentOnceWhateverTheKillLeft) {
    struct Case {
        const char* name;
        std::function<void(const std::string& package)> spoil;
        bool packaging;
        size_t posts;
        const char* line;
    };
    const auto resize = [](double share) {
        return [share](const std::string& package) {
            const auto size = platform::fileSize(package).value_or(0);
            ASSERT_EQ(::truncate(package.c_str(), static_cast<off_t>(size * share)), 0);
        };
    };
    const Case cases[] = {
        {"a whole package beside its report", [](const std::string&) {}, true, 1,
         "[CrashKit:Crash:Reports] Report '5f1c0e7a9b8d4c3e2a1f0e9d8c7b6a59' is packaged already"},
        {"a package cut short", resize(0.5), true, 1, "cut short"},
        {"an empty package", resize(0), true, 1, ": empty"},
        {"a link in the package's place",
         [](const std::string& package) {
             ASSERT_EQ(::unlink(package.c_str()), 0);
             ASSERT_TRUE(
                 testsupport::makeHostileFile(testsupport::HostileFile::LinkToDevZero, package));
         },
         true, 1, ": a symbolic link"},
        {"no package, packaging off",
         [](const std::string& package) { ASSERT_EQ(::unlink(package.c_str()), 0); }, false, 0,
         "by a packaging that did not end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = service.server().requestCount();
        std::map<std::string, std::string> left;
        const std::string run = crash("null-read", &left);
        ASSERT_TRUE(files->moveItemAtPath(run, files->processingPath()));
        const std::string processing = files->processingPath() + "/" + lastComponent(run);
        auto report = CRKInternalReport::reportWithPath(processing);
        ASSERT_TRUE(report);
        CRKPackageReportOperation package(report, files);
        package.start();
        ASSERT_TRUE(package.finalPath());
        const std::string partial =
            processing + "/.0F3A3B1C-8E55-4B5E-9C1A-2B3C4D5E6F70.multipartmime.partial";
        ASSERT_TRUE(platform::writeFileAtomically(partial, std::string(4096, 'p'), 0600));
        c.spoil(*package.finalPath());
        testsupport::ConsoleCapture console;
        {
            Launch launch(files, service.endpoint(), roots, false, c.packaging);
            const auto outcomes = launch.waitForOutcomes(c.posts, c.posts ? 60s : 0ms);
            launch.settle();
            ASSERT_EQ(launch.waitForOutcomes(c.posts + 1, 0ms).size(), c.posts);
            for (const auto& outcome : outcomes) EXPECT_FALSE(outcome);
        }
        EXPECT_TRUE(console.contains(c.line));
        EXPECT_FALSE(platform::pathExists(partial));
        ASSERT_EQ(service.server().requestCount(), before + c.posts);
        if (c.posts) {
            EXPECT_TRUE(nothingLeft()) << contents();
            auto parts = partsOf(service.uploads().back());
            EXPECT_EQ(parts["report_id"].data, kRunIdentifier);
            for (const auto& [name, content] : left) {
                if (content.empty()) continue;
                ASSERT_TRUE(parts.count(name)) << name;
                EXPECT_EQ(parts[name].uncompressed.value_or(""), content) << name;
            }
        } else {
            EXPECT_TRUE(files->preparedPathContents().empty());
            EXPECT_EQ(files->processingPathContents(), std::vector<std::string>{processing});
            ASSERT_TRUE(files->removeItemAtPath(processing));
        }
    }
}
