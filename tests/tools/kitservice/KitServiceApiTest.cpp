// The kit service stand-in's answers, without HTTP.
#include <gtest/gtest.h>

#include "KitServiceApi.h"
#include "KitServiceHttpServer.h"

namespace {

using kitservice::KitRequest;
using kitservice::KitServiceApi;

// The settings download path for the example bundle; in these tests GET on it is answered, and
// POST on it is refused with 405.
const char* const kSettings = "/spi/v2/platforms/mac/apps/com.example.orvane/settings";

// Builds a request with a non-empty API key header, so each case that uses it passes or fails on
// its method, path or body and not on the key.
KitRequest request(const std::string& method, const std::string& target,
                   const std::string& body = {}) {
    return {method, target, {{"x-crashkit-api-key", "k"}}, body};
}

// Builds a multipart body with boundary B that holds the two fields the create endpoint reads,
// app[identifier] and app[instance_identifier], each as a text/plain part, and ends it with the
// closing --B--.
std::string createForm(const std::string& identifier, const std::string& instance) {
    return "--B\r\nContent-Disposition: form-data; name=\"app[identifier]\"\r\nContent-Type: "
           "text/plain\r\n\r\n" +
           identifier +
           "\r\n--B\r\nContent-Disposition: form-data; name=\"app[instance_identifier]\"\r\n"
           "Content-Type: text/plain\r\n\r\n" +
           instance + "\r\n--B--\r\n";
}

TEST(KitServiceApiTest, RefusalsNameWhatIsWrong) {
    struct Case {
        const char* name;
        KitRequest request;
        int status;
    };
    // The bytes case uses the length-taking string constructor, so the embedded NUL is kept and
    // the target is four bytes long; it must still get a 404 with an error body.
    const Case cases[] = {
        {"no API key", {"GET", kSettings, {}, ""}, 401},
        {"empty API key", {"GET", kSettings, {{"X-CrashKit-API-Key", ""}}, ""}, 401},
        {"settings posted", request("POST", kSettings), 405},
        {"create with PUT", request("PUT", "/spi/v1/platforms/mac/apps"), 405},
        {"create without identifier", request("POST", "/spi/v1/platforms/mac/apps", "--B--"), 400},
        {"unknown path", request("GET", "/spi/v2/platforms/mac/apps/x/beta"), 404},
        {"root", request("GET", "/"), 404},
        {"bytes", request("GET", std::string("/\0\xff%", 4)), 404},
    };
    // One service object answers every case; each case here is refused, so none of them leaves a
    // build behind for a later case.
    KitServiceApi api;
    for (const Case& c : cases) {
        const auto response = api.handle(c.request);
        EXPECT_EQ(response.status, c.status) << c.name;
        // rfind with position 0 can only match at the start, so this checks that the body opens
        // with the error key, and it prints the body when it does not.
        EXPECT_EQ(response.body.rfind("{\"error\":\"", 0), 0u) << c.name << response.body;
    }
}

// An events package is taken when it is a multipart body with at least one whole part under the
// boundary its Content-Type names; anything else is refused with the reason, never taken.
TEST(KitServiceApiTest, EventsPackagesAreCheckedForTheirLayout) {
    // One part framed as the analytics kit frames it: header lines, then two bytes of content,
    // with no CRLF or delimiter of its own after them.
    const std::string part =
        "--B1\r\nContent-Disposition: form-data; name=\"e.gz\"; filename=\"e.gz\"\r\n"
        "Content-Type: application/vnd.crashkit.mac.events\r\n"
        "Content-Transfer-Encoding: binary\r\n\r\n\x1f\x8b";
    // The MIME-Version line before the first delimiter does not stop the package from being taken,
    // so text before the first boundary is passed over.
    const std::string package = "MIME-Version: 1.0\r\n" + part + "\r\n--B1--\r\n";
    struct Case {
        const char* name;
        const char* method;
        const char* contentType;
        std::string body;
        int status;
    };
    // cut short keeps 60 bytes, which end inside the part's Content-Disposition line, so no whole
    // part remains; other boundary names B2 while the body is framed with B1.
    const Case cases[] = {
        {"a package", "POST", "multipart/form-data; boundary=B1", package, 202},
        {"fetched", "GET", "multipart/form-data; boundary=B1", "", 405},
        {"no content type", "POST", "", package, 400},
        {"another type", "POST", "application/json", package, 400},
        {"other boundary", "POST", "multipart/form-data; boundary=B2", package, 400},
        {"no part", "POST", "multipart/form-data; boundary=B1", "MIME-Version: 1.0\r\n--B1--\r\n",
         400},
        {"cut short", "POST", "multipart/form-data; boundary=B1", package.substr(0, 60), 400},
        {"empty", "POST", "multipart/form-data; boundary=B1", "", 400},
    };
    KitServiceApi api;
    for (const Case& c : cases) {
        KitRequest r = request(c.method, "/spi/v2/events", c.body);
        // An empty contentType leaves the header out entirely, which is the no content type case,
        // as distinct from a header with the wrong type.
        if (*c.contentType != '\0') r.headers.emplace_back("Content-Type", c.contentType);
        const auto response = api.handle(r);
        EXPECT_EQ(response.status, c.status) << c.name << " " << response.body;
    }
    // The part counter is also checked directly: the package's one part counts once.
    EXPECT_EQ(kitservice::multipartPartCount(package, "B1"), 1);
    EXPECT_EQ(kitservice::multipartPartCount(package + package, "B1"), 1);  // up to the close
}

// A build is new until it is created, by bundle and instance; another instance of the same
// bundle is a new build again.
TEST(KitServiceApiTest, BuildIsNewUntilCreated) {
    KitServiceApi api;
    // This base is echoed into the settings as the events url, so the url check below can compare
    // against this exact text plus /spi/v2/events.
    api.setBaseUrl("https://127.0.0.1:9");
    // The instance is percent-encoded: aa%62 decodes to aab, the instance the create form below
    // names, so after the create this same query finds the build activated.
    const std::string query = std::string(kSettings) + "?build_version=7&instance=aa%62&source=1";
    // Before any create the build is new, and collect_reports is already true.
    auto first = api.handle(request("GET", query));
    EXPECT_EQ(first.status, 200);
    EXPECT_NE(first.body.find(R"("app":{"status":"new")"), std::string::npos) << first.body;
    EXPECT_NE(first.body.find(R"("collect_reports":true)"), std::string::npos) << first.body;
    EXPECT_NE(first.body.find(R"("url":"https://127.0.0.1:9/spi/v2/events")"), std::string::npos);

    // Creating by bundle identifier and instance answers 201 and changes what later downloads for
    // that pair report.
    EXPECT_EQ(api.handle(request("POST", "/spi/v1/platforms/mac/apps",
                                 createForm("com.example.orvane", "aab")))
                  .status,
              201);
    EXPECT_NE(api.handle(request("GET", query)).body.find(R"("status":"activated")"),
              std::string::npos);
    // This query holds only the instance and no build_version, and it still gets a status in its
    // answer.
    const std::string other = std::string(kSettings) + "?instance=cc";
    EXPECT_NE(api.handle(request("GET", other)).body.find(R"("status":"new")"), std::string::npos);
    // PUT on a bundle's own path answers 200, while PUT on the collection path is refused with 405
    // in the refusals test.
    EXPECT_EQ(api.handle(request("PUT", "/spi/v1/platforms/mac/apps/com.example.orvane")).status,
              200);
}

// Lookup matches the whole quoted name: app[identifier_x] begins with app[identifier] yet is
// skipped. An empty value, an absent field and a value with no closing CRLF all give the empty
// string.
TEST(KitServiceApiTest, FormFieldsAreReadByWholeName) {
    const std::string body =
        "--B\r\nContent-Disposition: form-data; name=\"app[identifier_x]\""
        "\r\n\r\nwrong\r\n" +
        createForm("right", "");
    EXPECT_EQ(kitservice::formField(body, "app[identifier]"), "right");
    EXPECT_EQ(kitservice::formField(body, "app[instance_identifier]"), "");
    EXPECT_EQ(kitservice::formField(body, "app[name]"), "");
    EXPECT_EQ(
        kitservice::formField("name=\"app[identifier]\"\r\n\r\nunterminated", "app[identifier]"),
        "");
}

// Names in mixed case and in lower case are both taken as secret; the installation id header is
// not.
TEST(KitServiceApiTest, LogKeepsSecretHeadersOut) {
    for (const char* name :
         {"X-CrashKit-API-Key", "x-crashkit-developer-token", "Authorization", "Cookie"}) {
        EXPECT_TRUE(kitservice::isSecretHeader(name)) << name;
    }
    EXPECT_FALSE(kitservice::isSecretHeader("X-CrashKit-Installation-ID"));
}

}  // namespace

// A crash report is taken when it is a whole multipart body with its "report_id"; the answer
// names the report, so the stand-in's log shows which one arrived.
TEST(KitServiceApiTest, ReportPackagesNeedTheirIdentifier) {
    // Reports go to an /sdk-api/v1 path, unlike the /spi paths for settings and events.
    const char* const path = "/sdk-api/v1/platforms/mac/apps/com.example.orvane/reports";
    // The report_id part; its value is what the 200 answer must echo.
    const std::string idPart =
        "--R\r\nContent-Disposition: form-data; name=\"report_id\"\r\nContent-Type: "
        "text/plain\r\n\r\n5f1c0e7a\r\n";
    const std::string filePart =
        "--R\r\nContent-Disposition: form-data; name=\"signal.crkrecord\"; "
        "filename=\"signal.crkrecord.gz\"\r\nContent-Type: application/x-gzip\r\n\r\n\x1f\x8b\r\n";
    struct Case {
        const char* name;
        std::string method;
        std::string contentType;
        std::string body;
        int status;
    };
    // cut short has both parts but no closing --R-- and is refused, so a report must end with its
    // close; no identifier has a whole body but lacks report_id.
    const Case cases[] = {
        {"whole", "POST", "multipart/form-data; boundary=R",
         "MIME-Version: 1.0\r\n" + idPart + filePart + "--R--\r\n", 200},
        {"no identifier", "POST", "multipart/form-data; boundary=R", filePart + "--R--\r\n", 400},
        {"cut short", "POST", "multipart/form-data; boundary=R", idPart + filePart, 400},
        {"not multipart", "POST", "application/json", "{}", 400},
        {"fetched", "GET", "", "", 405},
    };
    KitServiceApi api;
    for (const Case& c : cases) {
        KitRequest r = request(c.method, path, c.body);
        if (!c.contentType.empty()) r.headers.emplace_back("Content-Type", c.contentType);
        const auto response = api.handle(r);
        EXPECT_EQ(response.status, c.status) << c.name << response.body;
        if (c.status == 200) {
            // The answer is exactly a JSON object holding the report id, with no other fields.
            EXPECT_EQ(response.body, R"({"report_id":"5f1c0e7a"})");
        }
    }
}
