#include "ServiceHttpServer.h"

#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "ConnectionGate.h"
#include "RequestText.h"
#include "ServiceApi.h"

namespace service {

namespace {

constexpr std::uint64_t kMaxBody = 1024 * 1024;
// The request line and headers must fit in the connection's memory with room left for reading
// and answering: this bounds them to less than 16 KiB.
constexpr size_t kConnectionMemory = 16 * 1024;
constexpr unsigned kIdleSeconds = 10;
constexpr unsigned kMaxConnections = 1000;

// One request on its way in: created at the first call for it, freed when libmicrohttpd says it
// is over (answered, refused or cut off).
struct Exchange {
    Request request;
    bool answered = false;
};

// What the request's headers say about its body.
struct HeaderScan {
    Request* request = nullptr;
    int lengths = 0;
    std::uint64_t length = 0;
    bool badLength = false;
    bool transferEncoding = false;
};

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* scan = static_cast<HeaderScan*>(cls);
    std::string name = key != nullptr ? key : "";
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string text = value != nullptr ? value : "";
    if (name == "content-length") {
        // The gate refuses heads like these before they get here; the handler does not count on it.
        const auto length = contentLengthValue(text);
        if (!length || (scan->lengths > 0 && length != scan->length)) scan->badLength = true;
        scan->length = length.value_or(0);
        ++scan->lengths;
    } else if (name == "transfer-encoding") {
        scan->transferEncoding = true;
    }
    scan->request->headers[name] = text;
    return MHD_YES;
}

// Keeps the target as sent; decodedTargetPath() decodes it into a string that may hold NUL,
// which libmicrohttpd's own decoding (in place, in a C string) would cut.
size_t keepTargetAsSent(void*, MHD_Connection*, char* text) {
    return std::strlen(text);
}

void logLibraryMessage(void*, const char* format, va_list args) {
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    std::string text = line;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::fprintf(stderr, "orvane-service: http: %s\n", escapedForLog(text).c_str());
}

void logRequest(const Request& request, int status) {
    std::fprintf(stderr, "orvane-service: %s\n",
                 requestLogText(request.method, request.path, status).c_str());
}

MHD_Result send(MHD_Connection* connection, Exchange& exchange, int status, const std::string& body,
                const char* contentType = "application/json") {
    exchange.answered = true;
    logRequest(exchange.request, status);
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    // The next request on this connection would reach the library without passing the gate.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(status), response);
    MHD_destroy_response(response);
    return queued;
}

// The first call for a request: its headers are in, its body not yet. Refusals go out now,
// before any body is read.
MHD_Result begin(MHD_Connection* connection, Exchange& exchange, const char* target,
                 const char* method) {
    exchange.request.method = method != nullptr ? method : "";
    const std::string_view sent = target != nullptr ? target : "";
    exchange.request.path = decodedTargetPath(sent);
    HeaderScan scan;
    scan.request = &exchange.request;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, collectHeader, &scan);
    if (sent.empty() || sent.front() != '/') {
        return send(connection, exchange, 400, R"({"error":"bad request target"})");
    }
    if (scan.badLength) {
        return send(connection, exchange, 400, R"({"error":"bad content length"})");
    }
    if (scan.transferEncoding) {
        return send(connection, exchange, 400, R"({"error":"chunked bodies are not accepted"})");
    }
    if (scan.length > kMaxBody) {
        return send(connection, exchange, 413, R"({"error":"body too large"})");
    }
    exchange.request.body.reserve(static_cast<size_t>(scan.length));
    return MHD_YES;
}

// One open connection: its socket, and whether it ever presented a request (the library closes
// one that sends something it cannot read as a request without a word, and this is what logs it).
// Touched only by the thread that serves the connection.
struct ConnectionState {
    int socket = -1;
    bool presented = false;
};

ConnectionState* stateOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<ConnectionState*>(info->socket_context) : nullptr;
}

// Every connection came through the gate, which counts it against the limits until it closes.
void noteConnection(void* cls, MHD_Connection* connection, void** socketContext,
                    MHD_ConnectionNotificationCode code) {
    auto& gate = *static_cast<ConnectionGate*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* state = new ConnectionState;
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        state->socket = info != nullptr ? info->connect_fd : -1;
        *socketContext = state;
        return;
    }
    auto* state = static_cast<ConnectionState*>(*socketContext);
    if (state != nullptr) {
        // The library closes the socket after this call, so the number is still this one's.
        gate.released(state->socket);
        if (!state->presented) {
            std::fprintf(stderr,
                         "orvane-service: a connection closed without a readable request\n");
        }
    }
    delete state;
    *socketContext = nullptr;
}

void finish(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    delete static_cast<Exchange*>(*context);
    *context = nullptr;
}

}  // namespace

ServiceHttpServer::ServiceHttpServer(ServiceApi& api, ServerLimits limits)
    : api_(api), limits_(limits) {}

ServiceHttpServer::~ServiceHttpServer() {
    // No more connections come in; then the library closes its own, reporting each to the gate.
    if (gate_ != nullptr) gate_->stop();
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

std::uint16_t ServiceHttpServer::port() const {
    return gate_ != nullptr ? gate_->port() : 0;
}

bool ServiceHttpServer::listen(std::uint16_t port, unsigned threads) {
    threads = std::max(1u, threads);
    const MHD_AccessHandlerCallback handler =
        [](void* cls, MHD_Connection* connection, const char* target, const char* method,
           const char*, const char* data, size_t* size, void** context) -> MHD_Result {
        auto* self = static_cast<ServiceHttpServer*>(cls);
        auto* exchange = static_cast<Exchange*>(*context);
        if (exchange == nullptr) {
            if (ConnectionState* state = stateOf(connection)) state->presented = true;
            exchange = new Exchange;
            *context = exchange;
            return begin(connection, *exchange, target, method);
        }
        if (*size != 0) {
            // The library holds the body to its Content-Length, which begin() bounded.
            if (!exchange->answered) exchange->request.body.append(data, *size);
            *size = 0;
            return MHD_YES;
        }
        if (exchange->answered) return MHD_YES;
        const Response response = self->api_.handle(exchange->request);
        return send(connection, *exchange, response.status, response.body,
                    response.contentType.c_str());
    };

    gate_ = std::make_unique<ConnectionGate>(
        GateLimits{kMaxConnections, std::max(1u, limits_.connectionsPerAddress),
                   std::chrono::seconds(std::max(1u, limits_.headSeconds)), kConnectionMemory},
        [this](int socket, const sockaddr_in& peer) {
            return MHD_add_connection(daemon_, socket, reinterpret_cast<const sockaddr*>(&peer),
                                      sizeof peer) == MHD_YES;
        });
    // The library listens on no socket of its own: the gate hands it the connections. Its own
    // connection limit is only a backstop above the gate's, which it would otherwise meet early:
    // it counts a connection for a moment after reporting it closed.
    // One option a line.
    // clang-format off
    daemon_ = MHD_start_daemon(
        MHD_USE_AUTO | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG |
            MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC,
        0, nullptr, nullptr,
        handler, this,
        // The logger first, so that the library's messages about later options come through it.
        MHD_OPTION_EXTERNAL_LOGGER, logLibraryMessage, nullptr,
        MHD_OPTION_THREAD_POOL_SIZE, threads,
        MHD_OPTION_CONNECTION_LIMIT, 2 * kMaxConnections,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_NOTIFY_COMPLETED, finish, nullptr,
        MHD_OPTION_NOTIFY_CONNECTION, noteConnection, gate_.get(),
        MHD_OPTION_UNESCAPE_CALLBACK, keepTargetAsSent, nullptr,
        MHD_OPTION_END);
    // clang-format on
    if (daemon_ == nullptr || !gate_->listen(port)) {
        std::fprintf(stderr, "orvane-service: cannot listen on 127.0.0.1:%u\n", port);
        return false;
    }
    return true;
}

}  // namespace service
