// The standard request of the host's network operations, and operations that cannot exist.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kits/host/HSTDownloadAndSaveSettingsOperation.h"
#include "kits/host/HSTOnboardingOperation.h"

namespace {

// Default Parameters carry no key at all and give no operation, while an empty string counts as
// present: the check is for a key's presence, not its content.
TEST(HSTNetworkOperationTest, NoAPIKeyNoOperation) {
    EXPECT_FALSE(HSTDownloadAndSaveSettingsOperation::create({}));
    EXPECT_FALSE(HSTOnboardingOperation::create({}));
    HSTDownloadAndSaveSettingsOperation::Parameters p;
    p.APIKey = "";
    EXPECT_TRUE(HSTDownloadAndSaveSettingsOperation::create(p)) << "an empty key is still a key";
}

// LC_ALL and LC_MESSAGES take precedence over LANG when the locale is looked up, so both are
// removed for LANG to decide; "de_AT.UTF-8" reaches the headers as "de_AT", without the encoding.
TEST(HSTNetworkOperationTest, DefaultRequestAndTokenSetting) {
    setenv("LANG", "de_AT.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    HSTOnboardingOperation::Parameters p;
    p.APIKey = "KEY";
    p.endpointString = "https://c.example";
    auto operation = HSTOnboardingOperation::create(p);
    ASSERT_TRUE(operation);
    auto request =
        operation->mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL("https://c.example/x");
    EXPECT_EQ(request.httpMethod, "GET");
    EXPECT_DOUBLE_EQ(request.timeoutInterval, 10.0);
    EXPECT_EQ(request.cachePolicy, CRKURLRequest::kReloadIgnoringLocalCacheData);
    ASSERT_EQ(request.headers.size(), 9u);
    EXPECT_EQ(request.valueForHTTPHeaderField("Accept-Language"), "de_AT");
    EXPECT_EQ(request.valueForHTTPHeaderField("Content-Language"), "de_AT");
    EXPECT_FALSE(request.valueForHTTPHeaderField("Accept"));
    EXPECT_EQ(request.valueForHTTPHeaderField("X-CrashKit-Developer-Token"),
              "7d2e90b4c1f86a35e0d9b7c24a61f83e5b0c9d17");

    // Set only around the one request built with it, so the default token stays in force for the
    // other tests.
    setenv("ORVANE_KIT_DEVELOPER_TOKEN", "0123456789abcdef0123456789abcdef01234567", 1);
    auto withToken = operation->mutableRequestWithDefaultHTTPHeadersForURL("https://c/x", 3.5);
    unsetenv("ORVANE_KIT_DEVELOPER_TOKEN");
    EXPECT_EQ(withToken.valueForHTTPHeaderField("X-CrashKit-Developer-Token"),
              "0123456789abcdef0123456789abcdef01234567");
    EXPECT_DOUBLE_EQ(withToken.timeoutInterval, 3.5);

    auto create = operation->onboardingRequestForAppCreate(true);
    ASSERT_TRUE(create);
    EXPECT_EQ(create->httpMethod, "POST");
    EXPECT_EQ(create->url, "https://c.example/spi/v1/platforms/mac/apps");
    // The C locale has no language of its own and is reported as "en_US_POSIX".
    setenv("LANG", "C", 1);
    EXPECT_EQ(HSTNetworkOperation::localeIdentifier(), "en_US_POSIX");
}

}  // namespace
