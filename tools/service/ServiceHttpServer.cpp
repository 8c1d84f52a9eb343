#include "ServiceHttpServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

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
        // Digits only: a sign, a second value or one that disagrees with the first is how a
        // request smuggles a body past a front that reads it another way.
        std::uint64_t length = 0;
        const char* end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), end, length);
        if (text.empty() || error != std::errc() || stop != end ||
            (scan->lengths > 0 && length != scan->length)) {
            scan->badLength = true;
        }
        scan->length = length;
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
    std::fprintf(stderr, "orvane-service: %s /%s %d\n", escapedForLog(request.method).c_str(),
                 escapedForLog(request.path).c_str(), status);
}

MHD_Result send(MHD_Connection* connection, Exchange& exchange, int status, const std::string& body,
                const char* contentType = "application/json") {
    exchange.answered = true;
    logRequest(exchange.request, status);
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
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

using Clock = std::chrono::steady_clock;

// One open connection: its socket, whether it ever presented a request (the library closes one
// that sends something it cannot read as a request without a word, and this is what logs it),
// and by when its next request head must be in.
struct ConnectionState {
    int socket = -1;
    bool presented = false;
    bool awaitingHead = true;
    bool cut = false;
    Clock::time_point headDue;
};

ConnectionState* stateOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<ConnectionState*>(info->socket_context) : nullptr;
}

}  // namespace

// The open connections, and a watch that cuts those whose request head is late. The idle time
// limit alone does not: a client sending a header line every few seconds is never idle, and a
// thousand of them hold every slot. Cutting means shutting the socket down; the library then
// reads the end of the stream and closes the connection itself. A connection leaves the set
// (under the lock) before the library closes its socket, so the watch never touches a socket
// number that has been reused.
struct ServiceHttpServer::Connections {
    explicit Connections(unsigned headSeconds) : head(headSeconds) {
        watch = std::thread([this] { run(); });
    }
    ~Connections() {
        {
            const std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        watch.join();
    }

    void run() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            wake.wait_for(lock, std::chrono::milliseconds(200));
            const auto now = Clock::now();
            for (ConnectionState* state : open) {
                if (state->awaitingHead && !state->cut && now >= state->headDue) {
                    ::shutdown(state->socket, SHUT_RDWR);
                    state->cut = true;
                }
            }
        }
    }

    const std::chrono::seconds head;
    std::mutex mutex;  // guards open and the states in it
    std::condition_variable wake;
    bool stopping = false;
    std::unordered_set<ConnectionState*> open;
    std::thread watch;
};

namespace {

void noteConnection(void* cls, MHD_Connection* connection, void** socketContext,
                    MHD_ConnectionNotificationCode code) {
    auto& connections = *static_cast<ServiceHttpServer::Connections*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* state = new ConnectionState;
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        state->socket = info != nullptr ? info->connect_fd : -1;
        state->headDue = Clock::now() + connections.head;
        *socketContext = state;
        const std::lock_guard lock(connections.mutex);
        if (state->socket >= 0) connections.open.insert(state);
        return;
    }
    auto* state = static_cast<ConnectionState*>(*socketContext);
    if (state != nullptr) {
        {
            const std::lock_guard lock(connections.mutex);
            connections.open.erase(state);
        }
        if (state->cut) {
            std::fprintf(stderr,
                         "orvane-service: a request head was not complete within %lld s; its"
                         " connection was cut\n",
                         static_cast<long long>(connections.head.count()));
        } else if (!state->presented) {
            std::fprintf(stderr,
                         "orvane-service: a connection closed without a readable request\n");
        }
    }
    delete state;
    *socketContext = nullptr;
}

// The head of a request is in: the watch leaves its connection alone until the answer is out.
void headArrived(ServiceHttpServer::Connections& connections, MHD_Connection* connection) {
    if (ConnectionState* state = stateOf(connection)) {
        const std::lock_guard lock(connections.mutex);
        state->presented = true;
        state->awaitingHead = false;
    }
}

// A request is over; a kept-alive connection may stay silent for the idle time and then has the
// head time for its next request.
void finish(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode) {
    delete static_cast<Exchange*>(*context);
    *context = nullptr;
    auto& connections = *static_cast<ServiceHttpServer::Connections*>(cls);
    if (ConnectionState* state = stateOf(connection)) {
        const std::lock_guard lock(connections.mutex);
        state->awaitingHead = true;
        state->headDue = Clock::now() + std::chrono::seconds(kIdleSeconds) + connections.head;
    }
}

}  // namespace

ServiceHttpServer::ServiceHttpServer(ServiceApi& api, ServerLimits limits)
    : api_(api),
      limits_(limits),
      connections_(std::make_unique<Connections>(std::max(1u, limits.headSeconds))) {}

ServiceHttpServer::~ServiceHttpServer() {
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

bool ServiceHttpServer::listen(std::uint16_t port, unsigned threads) {
    threads = std::max(1u, threads);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    const MHD_AccessHandlerCallback handler =
        [](void* cls, MHD_Connection* connection, const char* target, const char* method,
           const char*, const char* data, size_t* size, void** context) -> MHD_Result {
        auto* self = static_cast<ServiceHttpServer*>(cls);
        auto* exchange = static_cast<Exchange*>(*context);
        if (exchange == nullptr) {
            headArrived(*self->connections_, connection);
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

    // One option a line.
    // clang-format off
    daemon_ = MHD_start_daemon(
        MHD_USE_AUTO | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG, port, nullptr, nullptr,
        handler, this,
        // The logger first, so that the library's messages about later options come through it.
        MHD_OPTION_EXTERNAL_LOGGER, logLibraryMessage, nullptr,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&address),
        MHD_OPTION_THREAD_POOL_SIZE, threads,
        MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, std::max(1u, limits_.connectionsPerAddress),
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_NOTIFY_COMPLETED, finish, connections_.get(),
        MHD_OPTION_NOTIFY_CONNECTION, noteConnection, connections_.get(),
        MHD_OPTION_UNESCAPE_CALLBACK, keepTargetAsSent, nullptr,
        MHD_OPTION_END);
    // clang-format on
    if (daemon_ == nullptr) {
        std::fprintf(stderr, "orvane-service: cannot listen on 127.0.0.1:%u\n", port);
        return false;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info != nullptr ? info->port : port;
    return true;
}

}  // namespace service
