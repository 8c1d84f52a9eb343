#pragma once
// The nine endpoints of the service's web API, answered from the local store, and the pictures of
// its demo banners (GET /banners/<1-3>.png, each a plain coloured PNG): sign-in,
// pre-registration and sign-up answer the account reply (token, names, location, outdated flag
// and the "dbrValues" history); savedbr appends a dated record of the eighteen levels; the
// password change, session check, history fetch, banners and support messages answer as the
// application expects. The banner list names the three pictures at the loopback address and port
// the request was sent to (its Host header); a request that came in under another name gets an
// empty list. Credentials that arrive encrypted are opened with the configured
// decryptor; without one those requests are refused. Sign-up and support messages are held to
// the e-mail check and the lengths of the application's fields (400 past them). GET / and
// GET /changepassword, the maker's pages the application links to, answer small HTML pages of
// their own (this service sends no e-mail, so the reset page tells how to change a password).
//
// Thread: any, several at once (the HTTP server's worker threads).

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "ServiceStore.h"

namespace service {

struct Request {
    std::string method;
    std::string path;                            // without the leading slash
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct Response {
    int status = 200;
    std::string body;  // JSON text, or empty, or the bytes of contentType
    std::string contentType = "application/json";
};

class ServiceApi {
public:
    // Base64 of the encrypted form -> the clear bytes, or nothing when it does not open.
    using Decryptor = std::function<std::optional<std::string>(const std::string&)>;

    struct Options {
        Decryptor decrypt;
        std::string pepper = "TorMelva";  // social tokens open to "<e-mail>-<pepper>"
        std::string minimumVersion;       // older "ovversion" values are reported outdated
        std::string usageURLLink;         // sent when not empty
    };

    ServiceApi(ServiceStore& store, Options options);

    // Never throws: a failing database answers 500 with a log line.
    Response handle(const Request& request);

private:
    Response handleUnchecked(const Request& request);

    ServiceStore& store_;
    Options options_;
};

// "yyyy-MM-ddTHH:mm:ssZ" of the current moment in local time, followed by a literal "Z".
std::string serviceDateNow();

}  // namespace service
