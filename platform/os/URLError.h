#pragma once
// URL-loading errors: the codes of the platform's URL error domain that the kits tell apart.
// The HTTP transport reports transport failures with these codes; HTTP error statuses are not
// errors at this level.
//
// Thread: any (plain values).

#include <string>

namespace platform {

inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";

namespace url_error {
inline constexpr int kUnknown = -1;
inline constexpr int kCancelled = -999;
inline constexpr int kBadURL = -1000;
inline constexpr int kTimedOut = -1001;
inline constexpr int kUnsupportedURL = -1002;
inline constexpr int kCannotFindHost = -1003;
inline constexpr int kCannotConnectToHost = -1004;
inline constexpr int kNetworkConnectionLost = -1005;
inline constexpr int kHTTPTooManyRedirects = -1007;
inline constexpr int kBadServerResponse = -1011;
inline constexpr int kSecureConnectionRequired = -1022;
inline constexpr int kFileDoesNotExist = -1100;
inline constexpr int kSecureConnectionFailed = -1200;
inline constexpr int kServerCertificateUntrusted = -1202;
inline constexpr int kCannotWriteToFile = -3003;
}  // namespace url_error

struct URLError {
    int code = url_error::kUnknown;
    std::string description;
};

}  // namespace platform
