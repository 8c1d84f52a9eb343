#pragma once
// Reads one HTTP/1.1 request from the bytes received so far: the request line, the headers
// (names in lower case) and a Content-Length body. Headers are bounded to 16 KiB and bodies to
// 1 MiB; chunked bodies are refused.
//
// Thread: any (no state).

#include <QByteArray>
#include <string>

#include "ServiceApi.h"

namespace service {

struct HttpParse {
    enum class State { Incomplete, Refused, Complete } state = State::Incomplete;
    int status = 0;       // Refused: the status to answer
    std::string message;  // Refused: why, as JSON text
    Request request;      // Complete
};

HttpParse parseHttpRequest(const QByteArray& buffer);

}  // namespace service
