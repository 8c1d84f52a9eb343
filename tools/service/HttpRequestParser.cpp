/*
 * Decides from the bytes buffered so far whether a whole request has arrived. It finds the blank
 * line that ends the head, splits the request line and the headers, then waits until
 * Content-Length body bytes are in. An Incomplete result means read more, Refused carries the
 * status and JSON text to answer, and Complete carries the request.
 */
#include "HttpRequestParser.h"

#include <QList>

namespace service {

namespace {

// The head is checked against this bound both before its end appears and after, so a head that
// never ends is refused once the buffer passes 16 KiB.
constexpr qsizetype kMaxHeader = 16 * 1024;
constexpr qsizetype kMaxBody = 1024 * 1024;

HttpParse refuse(int status, const char* message) {
    HttpParse parse;
    parse.state = HttpParse::State::Refused;
    parse.status = status;
    parse.message = message;
    return parse;
}

}  // namespace

HttpParse parseHttpRequest(const QByteArray& buffer) {
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        if (buffer.size() > kMaxHeader) return refuse(431, R"({"error":"header too large"})");
        // No blank line yet and still under the bound: a default HttpParse is Incomplete.
        return {};
    }
    if (headerEnd > kMaxHeader) return refuse(431, R"({"error":"header too large"})");

    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3 || !requestLine[1].startsWith('/')) {
        return refuse(400, R"({"error":"bad request line"})");
    }
    HttpParse parse;
    Request& request = parse.request;
    request.method = requestLine[0].toStdString();
    // Drops the leading slash and the query, so "/ovapp/signin?x=1" gives the path "ovapp/signin".
    QByteArray target = requestLine[1].mid(1);
    if (const qsizetype query = target.indexOf('?'); query >= 0) target.truncate(query);
    request.path = target.toStdString();
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // A colon at 0 or none skips the line; trimmed() also strips the '\r' left by splitting on
        // '\n'.
        if (colon <= 0) continue;
        const QByteArray name = lines[i].left(colon).trimmed().toLower();
        const QByteArray value = lines[i].mid(colon + 1).trimmed();
        request.headers[name.toStdString()] = value.toStdString();
        if (name == "content-length") {
            bool ok = false;
            length = value.toLongLong(&ok);
            if (!ok || length < 0) return refuse(400, R"({"error":"bad content length"})");
        }
        if (name == "transfer-encoding") {
            return refuse(400, R"({"error":"chunked bodies are not accepted"})");
        }
    }
    if (length > kMaxBody) return refuse(413, R"({"error":"body too large"})");
    const QByteArray body = buffer.mid(headerEnd + 4);
    // Only bytes after the blank line count; bytes beyond the length are left out of the body.
    if (body.size() < length) return {};
    request.body = body.left(length).toStdString();
    parse.state = HttpParse::State::Complete;
    return parse;
}

}  // namespace service
