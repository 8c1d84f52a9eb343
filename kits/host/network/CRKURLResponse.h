#pragma once
// The answer to a request: the URL that answered, the HTTP status (0 when the response is not an
// HTTP one) and the header fields as received.
//
// Thread: a plain value.

#include <optional>
#include <string>

#include "kits/host/network/CRKHTTPHeaders.h"

struct CRKURLResponse {
    std::string url;
    bool isHTTP = true;
    long statusCode = 0;
    CRKHTTPHeaders headers;

    // Looked up ignoring case; nothing for a response that is not an HTTP one.
    std::optional<std::string> valueForHTTPHeaderField(const std::string& name) const {
        if (!isHTTP) return std::nullopt;
        return headers.value(name);
    }
};
