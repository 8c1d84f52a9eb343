#pragma once
// An error that crosses a kit interface: a domain, a code, a description and, for errors that
// gather others, the underlying errors. Errors are shared and immutable, so a callback receives
// the very error object that was reported.
//
// Thread: any (immutable once made).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct HSTError;
using HSTErrorRef = std::shared_ptr<const HSTError>;

struct HSTError {
    std::string domain;
    std::int64_t code = 0;
    std::string localizedDescription;
    std::map<std::string, std::string> userInfo;
    std::vector<HSTErrorRef> underlyingErrors;

    static HSTErrorRef make(std::string domain, std::int64_t code,
                            std::string localizedDescription = {}) {
        auto e = std::make_shared<HSTError>();
        e->domain = std::move(domain);
        e->code = code;
        e->localizedDescription = std::move(localizedDescription);
        return e;
    }
};

// How log lines name an error: "Error Domain=<domain> Code=<code> \"<description>\"", or
// "(null)".
std::string HSTErrorDescription(const HSTErrorRef& error);
// The short form: "<domain> <code>", then the description and the "status_code" entry when
// present; "(null)" for no error.
std::string HSTErrorShortDescription(const HSTErrorRef& error);
