/*
 * Serves KitServiceApi over HTTPS through libmicrohttpd's own threads on the loopback address.
 * Each request lives in an Exchange: keepTarget makes it when the target arrives, and the library
 * passes it to every handler call and to finish, which deletes it. The handler's first call runs
 * begin(), which gathers the headers and refuses bad framing before any body is read. Later calls
 * with data append it to the body, and the last call, with no data, hands the request to the API
 * and sends its answer. send() writes the log line before queuing, so refusals are logged as well.
 */
#include "KitServiceHttpServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "KitServiceApi.h"
#include "RequestText.h"

namespace kitservice {

namespace {

constexpr std::uint64_t kMaxBody = 8 * 1024 * 1024;
// Per-connection memory in libmicrohttpd, which bounds the request line and headers one connection
// may hold.
constexpr size_t kConnectionMemory = 32 * 1024;
constexpr unsigned kIdleSeconds = 10;
constexpr unsigned kMaxConnections = 200;
constexpr unsigned kThreads = 2;

// A function-local static, so pool threads can log at any time; logLine takes it so that lines
// from two threads never interleave.
std::mutex& logMutex() {
    static std::mutex m;
    return m;
}

void logLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(logMutex());
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// One request on its way in: made when its target arrives, freed when libmicrohttpd says it is
// over (answered, refused or cut off).
struct Exchange {
    KitRequest request;
    bool begun = false;
    bool answered = false;
};

// Runs before any header is read. Its return value becomes *context for the access handler and for
// finish, so one Exchange spans the whole request.
void* keepTarget(void*, const char* uri, MHD_Connection*) {
    auto* exchange = new Exchange;
    exchange->request.target = uri != nullptr ? uri : "";
    return exchange;
}

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<Exchange*>(cls)->request.headers.emplace_back(key != nullptr ? key : "",
                                                              value != nullptr ? value : "");
    return MHD_YES;
}

void logRequest(const Exchange& exchange, int status) {
    const KitRequest& request = exchange.request;
    std::string line = "orvane-kit-service: " + service::escapedForLog(request.method) + " " +
                       service::escapedForLog(request.target) + " -> " + std::to_string(status) + " (" +
                       std::to_string(request.body.size()) + " bytes in)";
    // Headers appear in the order collected, duplicates included; only secret ones lose their
    // value.
    for (const auto& [name, value] : request.headers) {
        line += " | " + service::escapedForLog(name) + ": " +
                (isSecretHeader(name) ? std::string("(withheld)") : service::escapedForLog(value));
    }
    logLine(line);
}

void logLibraryMessage(void*, const char* format, va_list args) {
    char text[1024];
    // vsnprintf truncates a longer message to 1023 characters plus the terminator, so the log line
    // is cut rather than overflowing the buffer.
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    std::fprintf(stderr, "orvane-kit-service: http: %s\n", service::escapedForLog(line).c_str());
}

MHD_Result send(MHD_Connection* connection, Exchange& exchange, int status,
                const std::string& body) {
    // Set before queuing, so later handler calls for a refused request drop their body data and
    // never reach the API.
    exchange.answered = true;
    logRequest(exchange, status);
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    // MHD_NO makes the library close the connection instead of answering.
    if (response == nullptr) return MHD_NO;
    // The kit host checks the content type against its Accept and Accept-Charset.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                            "application/json; charset=utf-8");
    const MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(status), response);
    // The queued response keeps its own reference, so dropping ours here leaves the answer in
    // place.
    MHD_destroy_response(response);
    return queued;
}

// The first call for a request: headers in, body not yet. Refusals go out before any body.
MHD_Result begin(MHD_Connection* connection, Exchange& exchange, const char* method) {
    exchange.begun = true;
    exchange.request.method = method != nullptr ? method : "";
    MHD_get_connection_values(connection, MHD_HEADER_KIND, collectHeader, &exchange);
    // Stays 0 without a Content-Length, so such a request is read with an empty body. With two
    // Content-Length headers, the last one parsed wins.
    std::uint64_t length = 0;
    for (const auto& [name, value] : exchange.request.headers) {
        const std::string key = lowerCase(name);
        if (key == "transfer-encoding") {
            return send(connection, exchange, 400,
                        R"({"error":"chunked bodies are not accepted"})");
        }
        if (key == "content-length") {
            const char* end = value.data() + value.size();
            // from_chars takes digits only: "12abc" stops at 'a' short of end, and a value past
            // 2^64 reports result_out_of_range; both give 400.
            const auto [stop, error] = std::from_chars(value.data(), end, length);
            if (value.empty() || error != std::errc() || stop != end) {
                return send(connection, exchange, 400, R"({"error":"bad content length"})");
            }
        }
    }
    // 8388608 bytes (8 MiB) passes; 8388609 gets 413 before any body byte is read.
    if (length > kMaxBody) {
        return send(connection, exchange, 413, R"({"error":"body too large"})");
    }
    exchange.request.body.reserve(static_cast<size_t>(length));
    return MHD_YES;
}

// Runs once per request, whether answered or cut off, and frees the Exchange made by keepTarget.
void finish(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    delete static_cast<Exchange*>(*context);
    *context = nullptr;
}

}  // namespace

bool isSecretHeader(const std::string& name) {
    // Compared in lower case, so "Authorization" and "AUTHORIZATION" are both withheld.
    const std::string key = lowerCase(name);
    return key == "x-crashkit-api-key" || key == "x-crashkit-developer-token" ||
           key == "authorization" || key == "proxy-authorization" || key == "cookie";
}

KitServiceHttpServer::KitServiceHttpServer(KitServiceApi& api, std::string certificateChainPem,
                                           std::string privateKeyPem)
    : api_(api),
      certificateChainPem_(std::move(certificateChainPem)),
      privateKeyPem_(std::move(privateKeyPem)) {}

KitServiceHttpServer::~KitServiceHttpServer() {
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

bool KitServiceHttpServer::listen(std::uint16_t port) {
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
        std::fprintf(stderr, "orvane-kit-service: this libmicrohttpd was built without TLS\n");
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the kernel pick one; listen() reads it back once the daemon has started.
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // The lambda captures nothing, so it converts to the plain function pointer libmicrohttpd
    // wants, and `this` reaches it as cls.
    const MHD_AccessHandlerCallback handler = [](void* cls, MHD_Connection* connection, const char*,
                                                 const char* method, const char*, const char* data,
                                                 size_t* size, void** context) -> MHD_Result {
        auto* self = static_cast<KitServiceHttpServer*>(cls);
        auto* exchange = static_cast<Exchange*>(*context);
        if (exchange == nullptr) return MHD_NO;  // the target callback always makes one
        if (!exchange->begun) return begin(connection, *exchange, method);
        // A body chunk; setting *size to 0 tells the library the chunk was taken.
        if (*size != 0) {
            // The library holds the body to its Content-Length, which begin() bounded.
            if (!exchange->answered) exchange->request.body.append(data, *size);
            *size = 0;
            return MHD_YES;
        }
        // The last call after begin() refused the request: the answer is already queued.
        if (exchange->answered) return MHD_YES;
        // Runs on a library thread, with up to kThreads requests at once.
        const KitResponse response = self->api_.handle(exchange->request);
        return send(connection, *exchange, response.status, response.body);
    };

    // One option a line.
    // clang-format off
    daemon_ = MHD_start_daemon(
        MHD_USE_AUTO | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG | MHD_USE_TLS, port,
        nullptr, nullptr, handler, this,
        // The logger first, so that the library's messages about later options come through it.
        MHD_OPTION_EXTERNAL_LOGGER, logLibraryMessage, nullptr,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&address),
        MHD_OPTION_HTTPS_MEM_KEY, privateKeyPem_.c_str(),
        MHD_OPTION_HTTPS_MEM_CERT, certificateChainPem_.c_str(),
        MHD_OPTION_THREAD_POOL_SIZE, kThreads,
        MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_URI_LOG_CALLBACK, keepTarget, nullptr,
        MHD_OPTION_NOTIFY_COMPLETED, finish, nullptr,
        MHD_OPTION_END);
    // clang-format on
    if (daemon_ == nullptr) {
        std::fprintf(stderr, "orvane-kit-service: cannot listen on 127.0.0.1:%u\n", port);
        return false;
    }
    // Reads back the port actually bound, which matters when port 0 was asked for; the requested
    // port is the fallback if the query gives nothing.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info != nullptr ? info->port : port;
    return true;
}

}  // namespace kitservice
