// The whole kit start in a real process against a TLS stand-in of the kit service: +[KitHost
// with:] reads the API key from the Info.plist, downloads the settings over the pinned roots
// (a test authority named by ORVANE_KIT_PINNED_ROOTS), onboards the new build, downloads again
// and posts the notification once; the host then reads the new settings.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>

#include "platform/os/PropertyList.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/StandInServer.h"
#include "tests/support/TestCertificateAuthority.h"

namespace {

using platform::PlistValue;
using testsupport::ScriptedReply;

// Runs the driver with stderr merged, collects all output and requires exit status 0. Each
// 'key=value' line becomes a value; lines starting with '[' are console lines and are skipped even
// when they hold '='. A last line without a newline is still read, since substr from start to npos
// takes the rest.
std::map<std::string, std::string> runDriver(const std::string& environment, std::string* output) {
    const std::string command = "env " + environment + " '" ORVANE_KIT_START_DRIVER "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output->append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << *output;
    std::map<std::string, std::string> values;
    size_t start = 0;
    while (start < output->size()) {
        size_t end = output->find('\n', start);
        std::string line = output->substr(start, end - start);
        size_t eq = line.find('=');
        if (eq != std::string::npos && line[0] != '[')
            values[line.substr(0, eq)] = line.substr(eq + 1);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return values;
}

ScriptedReply json(const std::string& body) {
    return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body};
}

TEST(KitStartSettingsTest, NewBuildIsOnboardedAndSettingsArrive) {
    testsupport::ScratchDirectory dir;
    testsupport::TestCertificateAuthority ca("Kit Service Root");
    testsupport::StandInServer server(ca.issueServerIdentity("kit").tlsConfig());
    const std::string final = "{\"app\":{\"status\":\"activated\"},\"features\":{\"a\":1}}";
    server.enqueue(json(R"({"app":{"status":"new"}})"));
    server.enqueue({.status = 201});
    server.enqueue(json(final));

    dir.write("bundle/Info.plist",
              platform::xmlPropertyList(PlistValue(PlistValue::Dictionary{
                  {"CFBundleIdentifier", "com.example/orvane"},
                  {"CFBundleVersion", "7"},
                  {"CFBundleShortVersionString", "1.0"},
                  {"KitHost", PlistValue(PlistValue::Dictionary{{"APIKey", "plist-api-key"},
                                                                {"Kits", PlistValue::Array{}}})},
              })));
    const std::string environment =
        "ORVANE_BUNDLE_PATH='" + dir.sub("bundle") + "' XDG_DATA_HOME='" + dir.sub("data") +
        "' XDG_CACHE_HOME='" + dir.sub("cache") + "' ORVANE_KIT_PINNED_ROOTS='" +
        ca.rootCertificatePath() + "' SettingsEndpoint='" + server.baseUrl() +
        "' ConfigureEndpoint='" + server.baseUrl() + "'";
    std::string output;
    auto values = runDriver(environment, &output);
    // Nothing is cached on a first run, so the host has no settings before the download.
    EXPECT_EQ(values["before"], "") << output;
    EXPECT_EQ(values["notifications"], "1") << output;
    EXPECT_EQ(values["settings"], final) << output;
    ASSERT_EQ(values["instance"].size(), 40u) << output;

    auto requests = server.requests();
    // There are exactly the three scripted exchanges. The settings path uses the sanitised bundle
    // identifier, the query carries the instance identifier and the Info.plist API key travels in
    // a header.
    ASSERT_EQ(requests.size(), 3u) << output;
    EXPECT_EQ(requests[0].path, "/spi/v2/platforms/mac/apps/com.example_orvane/settings");
    EXPECT_NE(requests[0].query.find("instance=" + values["instance"]), std::string::npos);
    EXPECT_EQ(requests[0].header("X-CrashKit-API-Key"), "plist-api-key");
    EXPECT_EQ(requests[1].method, "POST");
    // Each multipart part of the onboarding POST must appear whole; the instance-identifier part
    // is checked only up to where its value begins.
    for (const char* part :
         {"name=\"app[build][libraries][com.kitvendor.crashkit.mac]\"\r\nContent-Type: "
          "text/plain\r\n\r\n3.8.3\r\n",
          "name=\"app[build][libraries][com.kitvendor.insights.mac]\"\r\nContent-Type: "
          "text/plain\r\n\r\n1.3.3\r\n",
          "name=\"app[build][libraries][io.kithost.sdk.mac]\"\r\nContent-Type: "
          "text/plain\r\n\r\n1.6.11\r\n",
          "name=\"app[instance_identifier]\"\r\nContent-Type: text/plain\r\n\r\n"}) {
        EXPECT_NE(requests[1].body.find(part), std::string::npos) << part;
    }
    // The final settings are kept under XDG_CACHE_HOME, in a directory named by the sanitised
    // bundle identifier.
    std::ifstream saved(dir.sub("cache/io.kithost.sdk.mac.data/com.example_orvane/settings.json"));
    std::string bytes((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, final);

    // The next run reads the kept file before its own download ends, even when that fails.
    testsupport::StandInServer down(ca.issueServerIdentity("down").tlsConfig());
    down.setDefaultReply({.status = 404});
    std::string again;
    std::string env2 = environment;
    // replace changes only the first occurrence of the old URL, which is the SettingsEndpoint
    // value.
    env2.replace(env2.find(server.baseUrl()), server.baseUrl().size(), down.baseUrl());
    auto second = runDriver(env2, &again);
    // The kept settings are read before the download fails, no notification is posted, and the
    // failure is logged.
    EXPECT_EQ(second["before"], final) << again;
    EXPECT_EQ(second["notifications"], "0") << again;
    EXPECT_EQ(second["settings"], final) << again;
    EXPECT_NE(again.find("[KitHost] failed to download settings"), std::string::npos) << again;
}

}  // namespace
