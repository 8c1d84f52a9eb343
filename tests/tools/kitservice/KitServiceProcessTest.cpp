// The orvane-kit-service program as scripts/run.sh uses it: started on a fresh directory it makes
// its demo authority, and the kit host, pinned to that authority's root, downloads its settings
// and onboards against it; a kit host pinned to another root is refused at the handshake.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

#include "kits/analytics/upload/INSUploadOperation.h"
#include "kits/analytics/upload/INSUploader.h"
#include "kits/host/network/HSTMemoryOutputStream.h"
#include "kits/host/network/HSTMultipartMimeStreamEncoder.h"
#include "platform/os/TrustStore.h"
#include "platform/runtime/OperationQueue.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/EventsServiceStandIn.h"
#include "tests/support/PollUntil.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/TestCertificateAuthority.h"

namespace {

using testsupport::ChildProcess;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, which the
// polling below takes as not yet written.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The permission, setuid, setgid and sticky bits (07777), or 0 when stat fails, so a missing file
// never matches an expected mode.
unsigned permissions(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The request lines of the stand-in's log.
std::vector<std::string> requestLines(const std::string& log) {
    // Lines without the program's prefix are dropped, so other output on stdout is not counted as
    // a request.
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("orvane-kit-service: ", 0) == 0) lines.push_back(line);
    }
    return lines;
}

// The analytics controller's part for one upload: pins to the given roots and records the
// package's outcome, never retrying.
class OneUploadDelegate final : public INSUploaderDelegate {
public:
    // Keeps the roots it hands back for every session the uploader asks about.
    explicit OneUploadDelegate(std::shared_ptr<const platform::TrustStore> roots)
        : roots_(std::move(roots)) {}
    // Records the HTTP status, or 0 when no response came, and passes false with the error to the
    // completion so the package is not sent again.
    void uploaderCompletedRequest(INSUploader&, const CRKURLRequest&,
                                  const std::shared_ptr<const CRKURLResponse>& response,
                                  const std::string&, const HSTErrorRef& error,
                                  RetryCompletion completion) override {
        status = response ? response->statusCode : 0;
        completion(false, error);
    }
    // Returns an empty path for every name.
    std::string uploaderFilePathForUniqueName(INSUploader&, const std::string&) override {
        return {};
    }
    // failure is written before the atomic store to finished, and the test reads failure only
    // after it sees finished true.
    void uploaderDidFinishUpload(INSUploader&, const std::string&,
                                 const HSTErrorRef& error) override {
        failure = error;
        finished = true;
    }
    std::shared_ptr<const platform::TrustStore> uploaderPinnedRootsForSession(
        INSUploader&, CRKURLSession&) override {
        return roots_;
    }

    // Atomic because the delegate is called from the queue's work while the test polls from its
    // own thread.
    std::atomic<bool> finished{false};
    std::atomic<long> status{0};
    HSTErrorRef failure;  // written before finished

private:
    std::shared_ptr<const platform::TrustStore> roots_;
};

class KitServiceProcessTest : public ::testing::Test {
protected:
    // Starts the stand-in on a free port over the directory; the base URL it listens on.
    std::string startService() {
        // Each start writes to its own numbered output files, so a restart neither overwrites nor
        // reads the earlier run's output.
        ++runs_;
        stdout_ = dir_.sub("service-" + std::to_string(runs_) + ".out");
        stderr_ = dir_.sub("service-" + std::to_string(runs_) + ".err");
        // Port 0 leaves the choice to the program, which prints the URL it listens on; stdout and
        // stderr go to the files polled below.
        service_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{ORVANE_KIT_SERVICE_BINARY, "--port", "0", "--directory",
                                     authorityDir()},
            ChildProcess::Environment{}, std::vector<std::string>{}, stdout_, stderr_);
        EXPECT_TRUE(service_->started());
        const std::string prefix = "listening on ";
        std::string base;
        // Waits until the listening line is whole, up to its newline, or until the child has
        // exited; if the child exits first, base stays empty and the checks below fail.
        testsupport::pollUntil([&] {
            const std::string out = readFile(stdout_);
            const size_t at = out.find(prefix);
            const size_t end = at == std::string::npos ? at : out.find('\n', at);
            if (end == std::string::npos) return !service_->running();
            base = out.substr(at + prefix.size(), end - at - prefix.size());
            return true;
        });
        // The service must listen over HTTPS on the loopback address; on failure both outputs are
        // printed.
        EXPECT_EQ(base.rfind("https://127.0.0.1:", 0), 0u)
            << readFile(stdout_) << readFile(stderr_);
        return base;
    }

    // The program is given this directory; the test later finds ca.pem, ca.key and server.key in
    // it.
    std::string authorityDir() const { return dir_.sub("kit-service"); }
    std::string writeFile(const std::string& name, const std::string& bytes) {
        dir_.write(name, bytes);
        return dir_.sub(name);
    }
    std::string serviceLog() const { return readFile(stdout_); }
    std::string serviceErrors() const { return readFile(stderr_); }
    void stopService() { service_.reset(); }

    // Runs the kit start driver against the stand-in with the given pinned roots; its key=value
    // lines, and its whole output in *output.
    std::map<std::string, std::string> runKitHost(const std::string& base,
                                                  const std::string& pinnedRoots,
                                                  std::string* output) {
        // The bundle gives identifier com.example.orvane, version 7 and the API key the log must
        // never show.
        dir_.write("bundle/Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key><string>com.example.orvane</string>
	<key>CFBundleVersion</key><string>7</string>
	<key>CFBundleShortVersionString</key><string>1.0</string>
	<key>KitHost</key>
	<dict>
		<key>APIKey</key><string>secret-demo-api-key</string>
		<key>Kits</key><array/>
	</dict>
</dict>
</plist>
)");
        const std::string command =
            "env ORVANE_BUNDLE_PATH='" + dir_.sub("bundle") + "' XDG_DATA_HOME='" +
            dir_.sub("data") + "' XDG_CACHE_HOME='" + dir_.sub("cache") +
            "' ORVANE_KIT_PINNED_ROOTS='" + pinnedRoots + "' SettingsEndpoint='" + base +
            "' ConfigureEndpoint='" + base + "' '" ORVANE_KIT_START_DRIVER "' 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        char buffer[4096];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output->append(buffer, n);
        EXPECT_EQ(::pclose(pipe), 0) << *output;
        std::map<std::string, std::string> values;
        std::istringstream in(*output);
        for (std::string line; std::getline(in, line);) {
            const size_t equals = line.find('=');
            // Only lines with an equals sign count, and lines opening with '[' are skipped, so
            // bracketed log lines are not read as values; a later key overwrites an earlier one.
            if (equals != std::string::npos && line[0] != '[') {
                values[line.substr(0, equals)] = line.substr(equals + 1);
            }
        }
        return values;
    }

private:
    testsupport::ScratchDirectory dir_;
    std::unique_ptr<ChildProcess> service_;
    std::string stdout_;
    std::string stderr_;
    // Counts starts, to number each run's output files.
    int runs_ = 0;
};

TEST_F(KitServiceProcessTest, KitHostPinnedToTheDemoRootDownloadsSettingsAndOnboards) {
    const std::string base = startService();
    ASSERT_FALSE(base.empty());
    const std::string root = authorityDir() + "/ca.pem";
    // The authority directory must be 0700 and both private keys 0600, open to the owner alone.
    EXPECT_EQ(permissions(authorityDir()), 0700u);
    EXPECT_EQ(permissions(authorityDir() + "/ca.key"), 0600u);
    EXPECT_EQ(permissions(authorityDir() + "/server.key"), 0600u);

    std::string output;
    auto values = runKitHost(base, root, &output);
    // settings must read activated rather than new, since the driver creates the build before its
    // second download, as the log order below shows.
    EXPECT_EQ(values["notifications"], "1") << output;
    const std::string& settings = values["settings"];
    EXPECT_NE(settings.find(R"("app":{"status":"activated")"), std::string::npos) << output;
    EXPECT_NE(settings.find(R"("collect_reports":true)"), std::string::npos) << output;
    EXPECT_NE(settings.find(R"("url":")" + base + "/spi/v2/events"), std::string::npos);

    // The new build is created between two downloads; each request is one line of the log, its
    // secrets withheld.
    ASSERT_TRUE(testsupport::pollUntil([&] { return requestLines(serviceLog()).size() >= 3; }))
        << serviceLog();
    // Polled first because the log may trail the driver; then exactly three request lines are
    // required, in order.
    const auto lines = requestLines(serviceLog());
    ASSERT_EQ(lines.size(), 3u) << serviceLog();
    // The trailing ? requires the download to carry a query, and the trailing space after the
    // create path requires it to carry none.
    const std::string download = "GET /spi/v2/platforms/mac/apps/com.example.orvane/settings?";
    const std::pair<std::string, std::string> expected[] = {
        {download, " -> 200 "},
        {"POST /spi/v1/platforms/mac/apps ", " -> 201 "},
        {download, " -> 200 "}};
    for (size_t i = 0; i < lines.size(); ++i) {
        // Each line opens with method and target, holds the status after an arrow, and shows the
        // API key header as withheld.
        EXPECT_EQ(lines[i].find("orvane-kit-service: " + expected[i].first), 0u) << lines[i];
        EXPECT_NE(lines[i].find(expected[i].second), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find("| X-CrashKit-API-Key: (withheld)"), std::string::npos) << lines[i];
    }
    // The installation id header is logged with its value on the first line.
    EXPECT_NE(lines[0].find("| X-CrashKit-Installation-ID: "), std::string::npos) << lines[0];
    // Neither the plist's API key nor the fixed string below may appear anywhere in the log.
    EXPECT_EQ(serviceLog().find("secret-demo-api-key"), std::string::npos);
    EXPECT_EQ(serviceLog().find("7d2e90b4c1f86a35e0d9b7c24a61f83e5b0c9d17"), std::string::npos);

    // A later run keeps the authority, so the root pinned before still holds.
    const std::string rootPem = readFile(root);
    // The root's PEM was read before the stop; the restart must leave ca.pem byte for byte the
    // same and say on stderr that it is reusing the authority.
    stopService();
    ASSERT_FALSE(startService().empty());
    EXPECT_EQ(readFile(root), rootPem);
    EXPECT_NE(serviceErrors().find("reusing the demo authority"), std::string::npos)
        << serviceErrors();
}

// An events package as the analytics kit sends it is taken (202) and shows in the log as one
// line, its API key and developer token withheld.
TEST_F(KitServiceProcessTest, TakesAnEventsPackageFromTheAnalyticsKit) {
    const std::string base = startService();
    ASSERT_FALSE(base.empty());
    // The analytics side pins to the same root, read from the authority this start made.
    auto roots = platform::TrustStore::fromPem(readFile(authorityDir() + "/ca.pem"));
    ASSERT_TRUE(roots);

    // The package file is named after the boundary, and the upload operation is given both the
    // path and the boundary.
    const std::string boundary = "0D5E2A6C-7B1F-4E38-A9C4-3F2B8E1D6A57";
    HSTMemoryOutputStream stream;
    // The encoder writes one gzipped file part, framed with this boundary, into the memory stream.
    HSTMultipartMimeStreamEncoder encoder(&stream, boundary);
    encoder.encode([&] {
        encoder.addFileData(testsupport::gzip("{\"event\":\"start\"}\n"), "e.gz",
                            "application/vnd.crashkit.mac.events", "e.gz");
    });
    const std::string path = writeFile(boundary + ".multipartmime", stream.data());

    // At most one operation runs at a time.
    auto queue = std::make_shared<platform::OperationQueue>("io.insights.EventQueue");
    queue->setMaxConcurrentOperationCount(1);
    OneUploadDelegate delegate(roots);
    // The uploader holds the delegate by raw pointer, so the delegate must outlive it; the
    // uploader is reset and the queue drained before the delegate leaves scope.
    auto uploader = std::make_shared<INSUploader>(queue, &delegate);
    queue->addOperation(std::make_shared<INSUploadOperation>(
        uploader, base + "/spi/v2/events", "secret-demo-api-key", path, boundary));
    // finished is set by the delegate when the upload ends, whatever the outcome.
    ASSERT_TRUE(testsupport::pollUntil([&] { return delegate.finished.load(); }))
        << serviceLog() << serviceErrors();
    EXPECT_EQ(delegate.failure, nullptr);
    EXPECT_EQ(delegate.status.load(), 202);
    // Dropping the uploader and draining the queue means no operation can reach the delegate after
    // the test returns.
    uploader.reset();
    queue->waitUntilAllOperationsAreFinished();

    ASSERT_TRUE(testsupport::pollUntil([&] { return !requestLines(serviceLog()).empty(); }));
    const std::string line = requestLines(serviceLog()).at(0);
    // The bytes-in count must equal the encoded package's size, so the whole body arrived.
    EXPECT_EQ(line.find("orvane-kit-service: POST /spi/v2/events -> 202 (" +
                        std::to_string(stream.data().size()) + " bytes in)"),
              0u)
        << line;
    // Here the header names are logged in upper case and are withheld all the same, the developer
    // token included.
    EXPECT_NE(line.find("| X-CRASHKIT-API-KEY: (withheld)"), std::string::npos) << line;
    EXPECT_NE(line.find("| X-CRASHKIT-DEVELOPER-TOKEN: (withheld)"), std::string::npos) << line;
    EXPECT_EQ(serviceLog().find("secret-demo-api-key"), std::string::npos);
    EXPECT_EQ(serviceLog().find("7d2e90b4c1f86a35e0d9b7c24a61f83e5b0c9d17"), std::string::npos);
}

TEST_F(KitServiceProcessTest, KitHostPinnedToAnotherRootIsRefused) {
    const std::string base = startService();
    ASSERT_FALSE(base.empty());
    testsupport::TestCertificateAuthority other("Another Root");

    std::string output;
    auto values = runKitHost(base, other.rootCertificatePath(), &output);
    // With the handshake refused, notifications is 0 and settings is empty, yet the driver still
    // exits 0 and writes its failure line.
    EXPECT_EQ(values["notifications"], "0") << output;
    EXPECT_EQ(values["settings"], "") << output;
    EXPECT_NE(output.find("[KitHost] failed to download settings"), std::string::npos) << output;
    // The handshake failed, so no request ever reached the stand-in.
    EXPECT_TRUE(requestLines(serviceLog()).empty()) << serviceLog();
}

}  // namespace
