// Sign-in load on the local service: starts orvane-service on loopback with a fresh database and
// a demo account and T worker threads, then N clients sign in M times each, every sign-in on a
// new connection, and reports sign-ins per second and the latency median, 95th and 99th
// percentiles. Each sign-in derives one password key, so the ceiling is the raw key-derivation
// rate on the same T threads, measured in the same run: the ratio of the two is what the rest of
// a sign-in (HTTP, database, token) costs. With --baseline, the same load runs against another
// build of the service (an older one, to compare). The cases alternate over the rounds, so all
// figures come from the same machine state.
//
//   orvane_service_signin_load [--service PATH] [--baseline PATH] [--clients 50] [--signins 200]
//                              [--threads T (processors, at least 2)] [--rounds 3]

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ServiceStore.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kEmail[] = "load@example.com";
constexpr char kPassword[] = "load test password";

struct Service {
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::string dir;
};

// Starts the service on port 0 and reads the port from its "listening on" line.
std::optional<Service> start(const std::string& binary, int threads) {
    char dirTemplate[] = "/tmp/orvane-signin-load-XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr) return std::nullopt;
    Service service;
    service.dir = dirTemplate;
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    service.pid = ::fork();
    if (service.pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);  // one log line per request would cost more than it tells
        ::setenv("ORVANE_SERVICE_DEMO_PASSWORD", kPassword, 1);
        ::setenv("ORVANE_SERVICE_THREADS", std::to_string(threads).c_str(), 1);
        const std::string database = service.dir + "/load.sqlite";
        ::execl(binary.c_str(), binary.c_str(), "--port", "0", "--database", database.c_str(),
                "--demo-account", kEmail, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    pollfd wait{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&wait, 1, 20000) == 1) {
        char buffer[256];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    const size_t colon = line.rfind(':');
    if (line.rfind("listening on http://127.0.0.1:", 0) != 0 || colon == std::string::npos) {
        fmt::print(stderr, "{} did not start: {}\n", binary, line);
        ::kill(service.pid, SIGKILL);
        ::waitpid(service.pid, nullptr, 0);
        return std::nullopt;
    }
    service.port = static_cast<std::uint16_t>(std::atoi(line.c_str() + colon + 1));
    return service;
}

void stop(const Service& service) {
    ::kill(service.pid, SIGKILL);
    ::waitpid(service.pid, nullptr, 0);
    std::filesystem::remove_all(service.dir);
}

// One sign-in on a fresh connection; true when the reply is a 200.
bool signIn(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string body =
            fmt::format(R"({{"email":"{}","password":"{}"}})", kEmail, kPassword);
        const std::string request = fmt::format(
            "POST /ovapp/signin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
            body.size(), body);
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            std::string reply;
            pollfd wait{fd, POLLIN, 0};
            while (::poll(&wait, 1, 60000) == 1) {
                char buffer[4096];
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                reply.append(buffer, static_cast<size_t>(n));
            }
            ok = reply.rfind("HTTP/1.1 200", 0) == 0;
        }
    }
    ::close(fd);
    return ok;
}

struct Figures {
    double perSecond = 0;
    double p50 = 0;
    double p95 = 0;
    double p99 = 0;
    int failures = 0;
};

// Key derivations per second on this many threads, each deriving `each` keys.
double rawDerivationRate(int threads, int each) {
    const std::vector<unsigned char> salt(16, 0x5a);
    std::vector<std::thread> workers;
    const auto begin = Clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < each; ++i) service::derivePasswordKey(kPassword, salt);
        });
    }
    for (std::thread& worker : workers) worker.join();
    return threads * each / std::chrono::duration<double>(Clock::now() - begin).count();
}

std::optional<Figures> measure(const std::string& binary, int clients, int signIns, int threads) {
    const auto service = start(binary, threads);
    if (!service) return std::nullopt;
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::atomic<int> failures{0};
    std::vector<std::thread> clientThreads;
    const auto begin = Clock::now();
    for (int c = 0; c < clients; ++c) {
        clientThreads.emplace_back([&, c] {
            for (int i = 0; i < signIns; ++i) {
                const auto sent = Clock::now();
                if (!signIn(service->port)) ++failures;
                latencies[static_cast<size_t>(c)].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            }
        });
    }
    for (std::thread& thread : clientThreads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    stop(*service);

    std::vector<double> all;
    for (const auto& each : latencies) all.insert(all.end(), each.begin(), each.end());
    std::sort(all.begin(), all.end());
    Figures figures;
    figures.perSecond = static_cast<double>(all.size()) / seconds;
    figures.p50 = all[all.size() / 2];
    figures.p95 = all[all.size() * 95 / 100];
    figures.p99 = all[all.size() * 99 / 100];
    figures.failures = failures.load();
    return figures;
}

void report(const char* name, const std::string& binary, const Figures& f, double raw) {
    fmt::print(
        "{:9} {:8.1f} sign-ins/s ({:.2f}x raw)  p50 {:7.1f} ms  p95 {:7.1f} ms  p99 {:7.1f} ms"
        "  failures {}  ({})\n",
        name, f.perSecond, f.perSecond / raw, f.p50, f.p95, f.p99, f.failures, binary);
}

}  // namespace

int main(int argc, char* argv[]) {
    std::string service = ORVANE_SERVICE_BINARY;
    std::string baseline;
    int clients = 50;
    int signIns = 200;
    int threads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--service") {
            service = argv[i + 1];
        } else if (arg == "--baseline") {
            baseline = argv[i + 1];
        } else if (arg == "--clients") {
            clients = std::max(1, std::atoi(argv[i + 1]));
        } else if (arg == "--signins") {
            signIns = std::max(1, std::atoi(argv[i + 1]));
        } else if (arg == "--threads") {
            threads = std::max(1, std::atoi(argv[i + 1]));
        } else if (arg == "--rounds") {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        } else {
            fmt::print(stderr, "unknown option {}\n", arg);
            return 2;
        }
    }
    fmt::print("{} clients x {} sign-ins, a new connection each, {} service threads, {} processors\n",
               clients, signIns, threads, std::thread::hardware_concurrency());
    for (int round = 1; round <= rounds; ++round) {
        fmt::print("round {}\n", round);
        // As many derivations as the sign-ins of a round, spread over the threads.
        const double raw =
            rawDerivationRate(threads, std::max(10, clients * signIns / threads));
        fmt::print("{:9} {:8.1f} key derivations/s on {} threads\n", "raw", raw, threads);
        if (!baseline.empty()) {
            const auto figures = measure(baseline, clients, signIns, threads);
            if (!figures) return 1;
            report("baseline", baseline, *figures, raw);
        }
        const auto figures = measure(service, clients, signIns, threads);
        if (!figures) return 1;
        report("service", service, *figures, raw);
    }
    return 0;
}
