// Classification of finished exchanges, retry values and content-type matching.
#include <gtest/gtest.h>

#include "kits/host/network/HSTNetworkResponseHandler.h"
#include "platform/os/URLError.h"

namespace {

using Type = HSTNetworkResponseType;

// An HTTP response with the given status; headers are added in order rather than set, so the same
// name could appear twice.
CRKURLResponse response(long status, std::vector<std::pair<std::string, std::string>> h = {}) {
    CRKURLResponse r;
    r.statusCode = status;
    for (auto& [n, v] : h) r.headers.add(n, v);
    return r;
}

// Success is only 200, 201, 202, 204 and 304; other 2xx and 3xx codes, 0, 600 and 402 are plain
// failures; 408, 500, 501 and 599 are retried, 408 although it is a 4xx; 420 and 429 are throttled
// retries.
TEST(HSTNetworkResponseHandlerTest, ClassificationTable) {
    struct Case {
        long status;
        Type type;
    };
    const std::vector<Case> cases = {
        {200, Type::Success},        {201, Type::Success},        {202, Type::Success},
        {204, Type::Success},        {304, Type::Success},        {203, Type::Failure},
        {205, Type::Failure},        {299, Type::Failure},        {302, Type::Failure},
        {0, Type::Failure},          {600, Type::Failure},        {402, Type::Failure},
        {400, Type::ClientError},    {401, Type::ClientError},    {403, Type::ClientError},
        {404, Type::ClientError},    {406, Type::ClientError},    {410, Type::ClientError},
        {411, Type::ClientError},    {413, Type::ClientError},    {419, Type::ClientError},
        {422, Type::ClientError},    {431, Type::ClientError},    {408, Type::Retry},
        {500, Type::Retry},          {501, Type::Retry},          {599, Type::Retry},
        {420, Type::RetryThrottled}, {429, Type::RetryThrottled},
    };
    for (const auto& c : cases) {
        auto r = response(c.status);
        // Start values no callback would report, so a callback that is never called fails the
        // status check.
        Type seen = Type::Success;
        long seenStatus = -1;
        HSTNetworkResponseHandler::clientResponseType(&r, [&](Type t, long s) {
            seen = t;
            seenStatus = s;
        });
        EXPECT_EQ(seen, c.type) << c.status;
        EXPECT_EQ(seenStatus, c.status);
    }
    // A non-HTTP response is a failure reported with status 0, whatever statusCode holds.
    CRKURLResponse notHttp;
    notHttp.isHTTP = false;
    notHttp.statusCode = 200;
    HSTNetworkResponseHandler::clientResponseType(&notHttp, [](Type t, long s) {
        EXPECT_EQ(t, Type::Failure);
        EXPECT_EQ(s, 0);
    });
}

// Each case must reach the callback exactly once. type is the number the error's userInfo carries:
// 1 failure, 2 client error, 3 retry, 4 throttled; -1 marks a transport error that comes through
// in its own domain. Both retry kinds get code -1, and among transport errors a time-out is
// retried while a refused connection is not.
TEST(HSTNetworkResponseHandlerTest, CompletedResponsesGiveRetryFlagsAndErrors) {
    CRKURLRequest request;
    struct Case {
        const char* name;
        CRKURLResponse response;
        HSTErrorRef transport;
        bool retry;
        long code;  // 0: no error
        int type;
    };
    const std::vector<Case> cases = {
        {"success", response(200), nullptr, false, 0, 0},
        {"failure", response(203), nullptr, false, -4, 1},
        {"client", response(404, {{"x-request-id", "abc"}, {"content-type", "text/html"}}), nullptr,
         false, -5, 2},
        {"retry", response(503), nullptr, true, -1, 3},
        {"throttled", response(420), nullptr, true, -1, 4},
        {"time-out", response(0),
         HSTError::make(platform::kURLErrorDomain, platform::url_error::kTimedOut), true, -1001,
         -1},
        {"no connection", response(0),
         HSTError::make(platform::kURLErrorDomain, platform::url_error::kCannotConnectToHost),
         false, -1004, -1},
    };
    for (const auto& c : cases) {
        // Counted so that a callback run twice, or not at all, fails the case.
        int calls = 0;
        HSTNetworkResponseHandler::handleCompletedResponse(
            &c.response, request, c.transport, [&](bool retry, const HSTErrorRef& e) {
                ++calls;
                EXPECT_EQ(retry, c.retry) << c.name;
                if (c.code == 0) {
                    EXPECT_FALSE(e) << c.name;
                    return;
                }
                ASSERT_TRUE(e) << c.name;
                EXPECT_EQ(e->code, c.code) << c.name;
                if (c.type >= 0) {
                    EXPECT_EQ(e->domain, "HSTNetworkError");
                    EXPECT_EQ(e->userInfo.at("type"), std::to_string(c.type)) << c.name;
                    // status_code is the response's status as a decimal string; request_id and
                    // content_type must be present even where the headers are missing.
                    EXPECT_EQ(e->userInfo.at("status_code"), std::to_string(c.response.statusCode));
                    EXPECT_TRUE(e->userInfo.count("request_id"));
                    EXPECT_TRUE(e->userInfo.count("content_type"));
                } else {
                    EXPECT_EQ(e->domain, platform::kURLErrorDomain);  // passed through unchanged
                }
            });
        EXPECT_EQ(calls, 1) << c.name;
    }
    // The userInfo copies the x-request-id and content-type headers; when a response has neither,
    // as below, the keys are still there with empty values.
    auto r = response(404, {{"x-request-id", "abc"}, {"content-type", "text/html"}});
    auto e = HSTNetworkResponseHandler::errorForResponse(&r, Type::ClientError, 404);
    EXPECT_EQ(e->userInfo.at("request_id"), "abc");
    EXPECT_EQ(e->userInfo.at("content_type"), "text/html");
    auto bare = response(500);
    e = HSTNetworkResponseHandler::errorForResponse(&bare, Type::Retry, 500);
    EXPECT_EQ(e->userInfo.at("request_id"), "");
    EXPECT_EQ(e->userInfo.at("content_type"), "");
}

// A missing or negative value gives the default 2.0, while anything that is not a finite number,
// including "inf" and an HTTP date, gives 0.0; a fraction such as 1.5 is kept.
TEST(HSTNetworkResponseHandlerTest, RetryAfterValues) {
    struct Case {
        std::optional<std::string> header;
        double value;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 2.0}, {"30", 30.0}, {"0", 0.0},   {"-5", 2.0},
        {"abc", 0.0},        {"1.5", 1.5}, {"inf", 0.0}, {"Wed, 21 Oct 2015 07:28:00 GMT", 0.0},
    };
    for (const auto& c : cases) {
        // 429 responses, with the header named in lowercase.
        auto r = c.header ? response(429, {{"retry-after", *c.header}}) : response(429);
        EXPECT_DOUBLE_EQ(HSTNetworkResponseHandler::retryValueForResponse(&r), c.value)
            << c.header.value_or("(none)");
    }
}

// Without Accept anything matches, but an Accept with no Content-Type in the reply does not. Type
// and charset are compared without regard to case, with or without a space after the semicolon and
// with quotes around the charset removed; a reply without a charset is accepted, a different
// charset is refused, and "application/jsonx" is refused since the type must match whole.
TEST(HSTNetworkResponseHandlerTest, ContentTypeMatching) {
    struct Case {
        std::optional<std::string> accept;
        std::optional<std::string> acceptCharset;
        std::optional<std::string> contentType;
        bool matches;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt, true},
        {"application/json", std::nullopt, std::nullopt, false},
        {"application/json", "utf-8", "application/json; charset=utf-8", true},
        {"application/json", "utf-8", "application/json", true},
        {"application/json", "utf-8", "application/json;charset=utf-8", true},
        {"application/json", "utf-8", "Application/JSON; Charset=\"UTF-8\"", true},
        {"application/json", "utf-8", "application/json; charset=iso-8859-1", false},
        {"application/json", std::nullopt, "text/html", false},
        {"application/json", std::nullopt, "application/jsonx", false},
    };
    for (const auto& c : cases) {
        CRKURLRequest request;
        if (c.accept) request.setValue(*c.accept, "Accept");
        if (c.acceptCharset) request.setValue(*c.acceptCharset, "Accept-Charset");
        auto r = c.contentType ? response(200, {{"content-type", *c.contentType}}) : response(200);
        EXPECT_EQ(HSTNetworkResponseHandler::contentTypeForResponseMatchesRequest(&r, request),
                  c.matches)
            << c.contentType.value_or("(none)");
    }
    // A success whose content type differs from "Accept" ends as a failure of type 1.
    CRKURLRequest request;
    request.setValue("application/json", "Accept");
    auto html = response(200, {{"Content-Type", "text/html"}});
    HSTNetworkResponseHandler::handleCompletedResponse(&html, request, nullptr,
                                                       [](bool retry, const HSTErrorRef& e) {
                                                           EXPECT_FALSE(retry);
                                                           ASSERT_TRUE(e);
                                                           EXPECT_EQ(e->code, -4);
                                                           EXPECT_EQ(e->userInfo.at("type"), "1");
                                                       });
}

}  // namespace
