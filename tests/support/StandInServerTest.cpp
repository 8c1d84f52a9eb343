// The stand-in is what every network test leans on, so its scripting is checked here with a
// real client (libcurl), over plain HTTP and TLS.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/StandInServer.h"
#include "tests/support/TestCertificateAuthority.h"

namespace {

using testsupport::ScriptedReply;
using testsupport::StandInServer;
using testsupport::TestCertificateAuthority;

// What a fetch ended with: curl's result code, the HTTP status (0 when no response came) and the
// body received.
struct Result {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

// libcurl write callback; returning the full size tells curl every byte was taken.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// A non-empty postBody makes the request a POST. With chunked set, no size is given, so curl sends
// the body chunk-encoded. caFile replaces the trusted roots.
Result fetch(const std::string& url, const std::string& postBody = {}, const char* caFile = nullptr,
             bool chunked = false) {
    Result r;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    // Bypasses any proxy set in the environment so that requests reach the loopback server.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Sent on every request so tests can check header recording and the case-insensitive lookup.
    curl_slist* headers = curl_slist_append(nullptr, "X-Probe: One");
    if (chunked) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (!postBody.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody.c_str());
        if (!chunked)
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(postBody.size()));
    }
    if (caFile) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile);
    r.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return r;
}

TEST(StandInServerTest, RoutesThenQueueThenDefaultAndRecordsRequests) {
    StandInServer server;
    server.setRoute("GET", "/fixed", {.status = 201, .body = "route"});
    server.enqueue(
        {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "{}"});

    EXPECT_EQ(fetch(server.baseUrl() + "/fixed").body, "route");
    Result queued = fetch(server.baseUrl() + "/a/b?x=1&y=2", "{\"k\":1}");
    EXPECT_EQ(queued.status, 200);
    EXPECT_EQ(queued.body, "{}");
    EXPECT_EQ(fetch(server.baseUrl() + "/fixed").status, 201);  // routes persist
    EXPECT_EQ(fetch(server.baseUrl() + "/other").status, 404);  // queue used up

    auto requests = server.requests();
    // Four requests, the one answered by the default included.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].path, "/a/b");
    EXPECT_EQ(requests[1].query, "x=1&y=2");
    EXPECT_EQ(requests[1].body, "{\"k\":1}");
    // Looked up in lowercase although it was sent as X-Probe.
    EXPECT_EQ(requests[1].header("x-probe"), "One");
}

// The chunked POST is recorded de-chunked, and the dropped reply leaves curl with nothing.
TEST(StandInServerTest, DechunksBodiesAndDropsOnRequest) {
    StandInServer server;
    server.enqueue({.status = 200});
    server.enqueue({.drop = true});
    EXPECT_EQ(fetch(server.baseUrl() + "/c", "chunked body", nullptr, true).status, 200);
    EXPECT_EQ(server.requests().at(0).body, "chunked body");
    // CURLE_GOT_NOTHING: the connection closed before any byte of a reply arrived.
    EXPECT_EQ(fetch(server.baseUrl() + "/d").code, CURLE_GOT_NOTHING);
}

// The reader sleeping in a delayed reply must wake on stop(); otherwise stop's join would wait out
// the full hour.
TEST(StandInServerTest, StopCutsALongDelayShort) {
    auto server = std::make_unique<StandInServer>();
    server->enqueue({.delay = std::chrono::hours(1)});
    std::thread client([&] { fetch(server->baseUrl() + "/slow"); });
    // The request is recorded just before its delay starts, so stop() finds the connection already
    // past reading.
    ASSERT_TRUE(server->waitForRequests(1, std::chrono::seconds(5)));
    auto started = std::chrono::steady_clock::now();
    server->stop();
    client.join();
    // The reply was an hour away; half a minute is room for any loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(StandInServerTest, TlsServesToClientsTrustingItsRootOnly) {
    TestCertificateAuthority ca;
    TestCertificateAuthority stranger("Stranger Root");
    StandInServer server(ca.issueServerIdentity("stand-in").tlsConfig());
    server.setDefaultReply({.status = 200, .body = "secure"});
    ASSERT_EQ(server.baseUrl().rfind("https://", 0), 0u);

    Result trusted = fetch(server.baseUrl() + "/t", {}, ca.rootCertificatePath().c_str());
    EXPECT_EQ(trusted.code, CURLE_OK);
    EXPECT_EQ(trusted.body, "secure");
    std::string localhostUrl = "https://localhost:" + std::to_string(server.port()) + "/t";
    // The issued identity must also cover the name localhost, not only 127.0.0.1.
    EXPECT_EQ(fetch(localhostUrl, {}, ca.rootCertificatePath().c_str()).code, CURLE_OK);

    Result untrusted = fetch(server.baseUrl() + "/t", {}, stranger.rootCertificatePath().c_str());
    // The handshake fails, so this fetch records no request.
    EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION);
    // Only the two trusted fetches reach the server; the failed handshake counts as a connection
    // but not as a request.
    EXPECT_EQ(server.requestCount(), 2u);
}

}  // namespace
