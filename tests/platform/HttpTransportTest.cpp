// The libcurl transport against a scripted loopback stand-in: what goes on the wire, how
// failures map to URL-loading codes, TLS with pinned roots, redirects and cancellation.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/os/HttpTransport.h"
#include "platform/os/TrustStore.h"
#include "tests/support/RefusingPort.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/StandInServer.h"
#include "tests/support/TestCertificateAuthority.h"

namespace {

using namespace std::chrono_literals;
using platform::HttpTransport;
using platform::TransferRequest;
using platform::URLError;
using testsupport::ScriptedReply;
using testsupport::StandInServer;
using testsupport::TestCertificateAuthority;

// Collects what the transport reports for one transfer. Every callback takes m, because the
// callbacks can come on the transport's worker thread while the test thread waits in wait() or
// reads errorCode().
class Recorder : public platform::TransferObserver {
public:
    // Keeps only the latest response but counts each one, so the redirect tests can check that a
    // chain of redirects surfaces as a single delivered response.
    void onResponse(const platform::TransferResponse& r) override {
        std::lock_guard<std::mutex> lock(m);
        response = r;
        ++responses;
    }
    // Chunks are appended in arrival order, so a body split across several calls still compares
    // whole against the expected text.
    void onData(const char* b, size_t n) override {
        std::lock_guard<std::mutex> lock(m);
        body.append(b, n);
    }
    // The error is empty on success. Counting completions lets the failure table check that each
    // failing transfer completes exactly once, and notify_all wakes any wait().
    void onComplete(const std::optional<URLError>& e) override {
        std::lock_guard<std::mutex> lock(m);
        error = e;
        ++completions;
        cv.notify_all();
    }
    // True as soon as any completion has arrived, false once t passes without one. wait(0ms) only
    // looks without blocking, which the cancellation test uses to show that no completion ever
    // came.
    bool wait(std::chrono::milliseconds t = 10s) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, t, [&] { return completions > 0; });
    }
    // 0 stands for success, so a case that expects a url_error code fails visibly when the
    // transfer succeeded instead.
    int errorCode() {
        std::lock_guard<std::mutex> lock(m);
        return error ? error->code : 0;
    }

    std::mutex m;
    std::condition_variable cv;
    platform::TransferResponse response;
    std::string body;
    std::optional<URLError> error;
    int responses = 0;
    int completions = 0;
};

// Starts the transfer on the shared transport and blocks up to the default 10 s. A time-out only
// records a failed expectation: the recorder still comes back, so the caller's checks run on
// whatever did arrive.
std::shared_ptr<Recorder> run(TransferRequest request) {
    auto recorder = std::make_shared<Recorder>();
    HttpTransport::shared().start(std::move(request), recorder);
    EXPECT_TRUE(recorder->wait());
    return recorder;
}

TEST(HttpTransportTest, SendsHeadersInOrderAndDeliversTheAnswer) {
    StandInServer server;
    server.enqueue({.status = 404,
                    .headers = {{"Content-Type", "text/plain"}, {"X-Request-Id", "r1"}},
                    .body = "not here"});
    TransferRequest request;
    request.url = server.baseUrl() + "/a/b?x=1&y=2";
    request.method = "PUT";
    request.headers = {{"User-Agent", "ua/1"}, {"X-Second", "2"}, {"Content-Type", "text/x"}};
    request.body = "payload";
    auto r = run(request);
    // A 404 still comes through onResponse with its body; only transport-level failures set an
    // error.
    EXPECT_FALSE(r->error);  // an error status is not a transport failure
    EXPECT_EQ(r->response.status, 404);
    EXPECT_EQ(r->body, "not here");
    EXPECT_EQ(r->responses, 1);
    ASSERT_EQ(server.requestCount(), 1u);
    auto sent = server.requests().front();
    EXPECT_EQ(sent.method, "PUT");
    // The target keeps the path and the query string exactly as given.
    EXPECT_EQ(sent.target, "/a/b?x=1&y=2");
    EXPECT_EQ(sent.body, "payload");
    EXPECT_EQ(sent.header("User-Agent"), "ua/1");
    EXPECT_EQ(sent.header("Content-Type"), "text/x");
    // The body must go out directly, with no Expect header to make the client wait for a go-ahead
    // from the server.
    EXPECT_FALSE(sent.hasHeader("Expect"));
    bool sawRequestId = false;
    for (const auto& h : r->response.headers) sawRequestId |= h.name == "X-Request-Id";
    EXPECT_TRUE(sawRequestId);
}

// Only the headers a request sets go out, besides the ones HTTP/1.1 needs: libcurl's own
// "Accept: */*" would tell a service that the client takes any answer.
TEST(HttpTransportTest, SendsOnlyTheHeadersTheRequestSets) {
    StandInServer server;
    // Host and Content-Type are left out of expected and checked on their own below, so expected
    // holds every other header, in the order the server saw them.
    struct Case {
        const char* what;
        std::vector<platform::HttpHeader> headers;
        testsupport::HeaderList expected;  // everything the server saw, in order
    };
    // Content-Length 4 is the size of "body", the text each case sends.
    const std::vector<Case> cases = {
        {"no Accept", {{"X-One", "1"}}, {{"X-One", "1"}, {"Content-Length", "4"}}},
        {"an Accept",
         {{"Accept", "application/json"}, {"X-One", "1"}},
         {{"Accept", "application/json"}, {"X-One", "1"}, {"Content-Length", "4"}}},
    };
    for (const Case& c : cases) {
        server.enqueue({.status = 200});
        TransferRequest request;
        request.url = server.baseUrl() + "/h";
        request.method = "POST";
        request.headers = c.headers;
        // Content-Type is appended after the case's headers, and because it is filtered out of
        // seen, its place relative to Content-Length does not matter.
        request.headers.push_back({"Content-Type", "text/plain"});
        request.body = "body";
        auto r = run(request);
        ASSERT_FALSE(r->error) << c.what;
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        testsupport::HeaderList seen;
        for (const auto& [name, value] : requests[i].headers) {
            if (name != "Host" && name != "Content-Type") seen.emplace_back(name, value);
        }
        EXPECT_EQ(requests[i].header("Host"),
                  server.baseUrl().substr(server.baseUrl().find("//") + 2))
            << cases[i].what;
        EXPECT_EQ(requests[i].header("Content-Type"), "text/plain") << cases[i].what;
        // Comparing whole lists catches any header the request did not set, such as a default
        // Accept, as well as any change in order.
        EXPECT_EQ(seen, cases[i].expected) << cases[i].what;
    }
}

TEST(HttpTransportTest, UploadsAFileAsTheBody) {
    StandInServer server;
    server.enqueue({.status = 200});
    testsupport::ScratchDirectory dir;
    std::string path = dir.sub("upload-body.bin");
    // 200000 bytes with a NUL at 12345. A body cut at the first NUL, or read as a C string, would
    // fail the comparison below.
    std::string content(200000, 'x');
    content[12345] = '\0';
    std::ofstream(path, std::ios::binary) << content;
    TransferRequest request;
    request.url = server.baseUrl() + "/up";
    request.method = "POST";
    request.bodyFilePath = path;
    auto r = run(request);
    EXPECT_FALSE(r->error);
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests().front().body, content);
    std::remove(path.c_str());
    // The same request after the file is gone: the missing body file must end the transfer with
    // kFileDoesNotExist.
    r = run(request);
    EXPECT_EQ(r->errorCode(), platform::url_error::kFileDoesNotExist);
}

TEST(HttpTransportTest, MapsFailuresToURLLoadingCodes) {
    StandInServer server;
    // The two queued replies are used in order by the first two cases, the slow one and then the
    // dropped one.
    server.enqueue({.status = 200, .delay = 3000ms});
    server.enqueue({.drop = true});
    testsupport::RefusingPort refusing;
    const std::string closedPort = refusing.baseUrl();
    struct Case {
        std::string name;
        std::string url;
        double timeout;
        int code;
    };
    const std::vector<Case> cases = {
        {"idle time-out", server.baseUrl() + "/slow", 0.5, platform::url_error::kTimedOut},
        {"dropped", server.baseUrl() + "/drop", 5, platform::url_error::kNetworkConnectionLost},
        {"refused", closedPort + "/x", 5, platform::url_error::kCannotConnectToHost},
        {"plain http off loopback", "http://example.invalid/x", 5,
         platform::url_error::kSecureConnectionRequired},
        {"other scheme", "ftp://127.0.0.1/x", 5, platform::url_error::kUnsupportedURL},
        {"not a URL", "::nonsense", 5, platform::url_error::kBadURL},
    };
    for (const auto& c : cases) {
        TransferRequest request;
        request.url = c.url;
        request.timeoutSeconds = c.timeout;
        auto r = run(request);
        // The slow reply comes 3 s after the request: a timed-out error (not its 200) is the
        // half-second idle time-out ending the transfer first.
        EXPECT_EQ(r->errorCode(), c.code) << c.name;
        // However a transfer fails, it completes once and only once.
        EXPECT_EQ(r->completions, 1) << c.name;
    }
}

TEST(HttpTransportTest, CancelledTransferIsSilent) {
    StandInServer server;
    server.enqueue({.status = 200, .body = "late", .delay = 1500ms});
    auto recorder = std::make_shared<Recorder>();
    TransferRequest request;
    request.url = server.baseUrl() + "/slow";
    auto id = HttpTransport::shared().start(request, recorder);
    ASSERT_TRUE(server.waitForRequests(1, 5s));
    HttpTransport::shared().cancel(id);
    // The window closes once the stand-in has sent the late answer and the worker has since
    // carried a whole transfer of its own: the answer would have been delivered by then.
    ASSERT_TRUE(server.waitForAnswers(1, 10s));
    server.enqueue({.status = 204});
    TransferRequest marker;
    marker.url = server.baseUrl() + "/marker";
    // The marker runs through the same shared transport and must finish before the recorder is
    // checked.
    run(marker);
    // No onComplete and no onResponse: a cancelled transfer reports nothing at all.
    EXPECT_FALSE(recorder->wait(0ms));
    EXPECT_EQ(recorder->responses, 0);
}

TEST(HttpTransportTest, PinnedRootsDecideTheHandshake) {
    TestCertificateAuthority trusted("Pinned Test Root");
    TestCertificateAuthority stranger("Unpinned Test Root");
    StandInServer good(trusted.issueServerIdentity("good").tlsConfig());
    StandInServer bad(stranger.issueServerIdentity("bad").tlsConfig());
    good.setDefaultReply({.status = 200, .body = "ok"});
    bad.setDefaultReply({.status = 200, .body = "ok"});
    auto pinned = platform::TrustStore::fromPem(trusted.rootCertificatePem());
    // A null result would mean the PEM root could not be read.
    ASSERT_TRUE(pinned);

    TransferRequest request;
    request.pinnedRoots = pinned;
    request.url = good.baseUrl() + "/";
    auto r = run(request);
    EXPECT_FALSE(r->error) << (r->error ? r->error->description : "");
    EXPECT_EQ(r->body, "ok");

    request.url = "https://localhost:" + std::to_string(good.port()) + "/";
    r = run(request);
    EXPECT_FALSE(r->error) << "the certificate names localhost too";

    request.url = bad.baseUrl() + "/";
    r = run(request);
    EXPECT_EQ(r->errorCode(), platform::url_error::kServerCertificateUntrusted);
    // A request count of 0 shows that the failed handshake stopped everything before any HTTP
    // request reached the server.
    EXPECT_EQ(bad.requestCount(), 0u);

    // Without pinned roots the system's roots apply, which do not hold the test authority:
    // verification is never switched off.
    request.pinnedRoots = nullptr;
    request.url = good.baseUrl() + "/";
    r = run(request);
    EXPECT_EQ(r->errorCode(), platform::url_error::kServerCertificateUntrusted);
}

TEST(HttpTransportTest, HostNameIsChecked) {
    TestCertificateAuthority ca;
    // A certificate for another name only.
    StandInServer server(ca.issueServerIdentity("other", {"other.example"}, {}).tlsConfig());
    server.setDefaultReply({.status = 200});
    TransferRequest request;
    request.pinnedRoots = platform::TrustStore::fromPem(ca.rootCertificatePem());
    request.url = server.baseUrl() + "/";
    auto r = run(request);
    EXPECT_EQ(r->errorCode(), platform::url_error::kServerCertificateUntrusted);
}

TEST(HttpTransportTest, RedirectsKeepCredentialsOnTheirHost) {
    StandInServer target;
    target.setDefaultReply({.status = 200, .body = "there"});
    StandInServer origin;
    // Same host first (credentials kept), then another host: "localhost" is not "127.0.0.1".
    origin.setRoute("POST", "/start",
                    {.status = 303, .headers = {{"Location", origin.baseUrl() + "/again"}}});
    origin.setRoute(
        "GET", "/again",
        {.status = 307,
         .headers = {{"Location", "http://localhost:" + std::to_string(target.port()) + "/end"}}});
    TransferRequest request;
    request.url = origin.baseUrl() + "/start";
    request.method = "POST";
    request.body = "form";
    request.headers = {{"X-Api-Key", "secret"}, {"X-Plain", "p"}};
    // Listed in lower case while the header is sent as X-Api-Key: matching the credential headers
    // must not depend on case.
    request.credentialHeaders = {"x-api-key"};
    auto r = run(request);
    EXPECT_FALSE(r->error);
    EXPECT_EQ(r->body, "there");
    // Only the final response is delivered; the redirect answers along the way are not.
    EXPECT_EQ(r->responses, 1);
    auto first = origin.requests();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].method, "GET");  // 303 turns the POST into a GET
    EXPECT_EQ(first[1].header("X-Api-Key"), "secret");
    auto last = target.requests();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_FALSE(last[0].hasHeader("X-Api-Key"));
    // Headers not listed as credentials follow every redirect.
    EXPECT_EQ(last[0].header("X-Plain"), "p");
}

TEST(HttpTransportTest, RedirectLimitsAndSchemes) {
    StandInServer loop;
    loop.setDefaultReply({.status = 302, .headers = {{"Location", loop.baseUrl() + "/again"}}});
    TransferRequest request;
    request.url = loop.baseUrl() + "/";
    // With a limit of 3, the original request plus three followed redirects makes 4 requests. The
    // fourth redirect answer then ends the transfer with kHTTPTooManyRedirects.
    request.maxRedirects = 3;
    auto r = run(request);
    EXPECT_EQ(r->errorCode(), platform::url_error::kHTTPTooManyRedirects);
    EXPECT_EQ(loop.requestCount(), 4u);

    StandInServer away;
    // A redirect from a loopback origin to plain http on a remote host is refused like a direct
    // plain-http request.
    away.setDefaultReply({.status = 301, .headers = {{"Location", "http://example.invalid/"}}});
    request.url = away.baseUrl() + "/";
    r = run(request);
    EXPECT_EQ(r->errorCode(), platform::url_error::kSecureConnectionRequired);
}

// Why this machine cannot reach port on 127.0.0.1 through its IPv4-mapped IPv6 address, asked
// of the kernel directly; empty when it can. Only an address family the kernel lacks counts:
// any other failure is left to the transport, whose own error then shows.
std::string noMappedIpv6(std::uint16_t port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Only a missing IPv6 family counts as a reason. Any other socket failure returns empty, so
    // the test runs and the transport's own error shows.
    if (fd < 0) {
        return errno == EAFNOSUPPORT ? std::string("IPv6 sockets: ") + std::strerror(errno) : "";
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // errno is saved before close(), which may overwrite it.
    const int error = errno;
    ::close(fd);
    if (result == 0) return "";
    // These three errors mean the kernel cannot route to the mapped address at all. Any other
    // result, such as a refused connection, is left for the test to show.
    return error == EAFNOSUPPORT || error == EADDRNOTAVAIL || error == ENETUNREACH
               ? std::string("connecting to ::ffff:127.0.0.1: ") + std::strerror(error)
               : "";
}

TEST(HttpTransportTest, RemoteOriginCannotRedirectToPlainHttp) {
    // The IPv4-mapped form of 127.0.0.1 reaches the stand-in but is not a loopback name, so
    // this TLS origin stands for a remote server.
    const std::string mapped = "::ffff:127.0.0.1";
    TestCertificateAuthority ca;
    // The certificate names the mapped address rather than a host name, so TLS can verify an
    // origin named only by address.
    StandInServer origin(ca.issueServerIdentity("remote", {}, {mapped}).tlsConfig());
    StandInServer local;
    local.setDefaultReply({.status = 200, .body = "local"});
    // An IPv6 literal in a URL has to be bracketed before the port.
    const std::string originUrl = "https://[" + mapped + "]:" + std::to_string(origin.port());
    origin.setRoute("GET", "/probe", {.status = 200, .body = "remote"});
    origin.setRoute("POST", "/start",
                    {.status = 307, .headers = {{"Location", local.baseUrl() + "/end"}}});

    TransferRequest request;
    request.pinnedRoots = platform::TrustStore::fromPem(ca.rootCertificatePem());
    request.url = originUrl + "/probe";
    const std::string missing = noMappedIpv6(origin.port());
    // Skipping before any transfer keeps a machine without IPv4-mapped IPv6 from reporting a
    // transport failure.
    if (!missing.empty()) GTEST_SKIP() << "no IPv4-mapped IPv6 here: " << missing;
    // The machine reaches the stand-in this way: a failure now is the transport's (TLS to an
    // address-named origin, the pinned root).
    auto probe = run(request);
    ASSERT_FALSE(probe->error) << probe->error->description;
    EXPECT_EQ(probe->body, "remote");

    request.url = originUrl + "/start";
    request.method = "POST";
    request.body = "form";
    auto r = run(request);
    EXPECT_EQ(r->errorCode(), platform::url_error::kSecureConnectionRequired);
    EXPECT_EQ(local.requestCount(), 0u);
}

}  // namespace
