// libFuzzer target: arbitrary bytes as a request head to the local service's connection gate and
// as a request to its routing, answered against a database in memory. The HTTP library reads the
// protocol; what reaches the service's routing is a method, a target, headers and a body, which
// this target cuts from the bytes the way a request is laid out (the seeds are whole requests).
// Nothing may crash or leak.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "RequestText.h"
#include "ServiceApi.h"
#include "ServiceStore.h"

namespace {

service::Request requestFrom(std::string_view bytes) {
    service::Request request;
    const size_t headEnd = bytes.find("\r\n\r\n");
    const std::string_view head = bytes.substr(0, headEnd);
    if (headEnd != std::string_view::npos) request.body = bytes.substr(headEnd + 4);
    const size_t lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    const size_t space = line.find(' ');
    request.method = line.substr(0, space);
    if (space != std::string_view::npos) {
        const std::string_view target =
            line.substr(space + 1, line.find(' ', space + 1) - space - 1);
        request.path = service::decodedTargetPath(target.substr(0, target.find('?')));
        service::escapedForLog(request.path);
    }
    for (size_t at = lineEnd; at != std::string_view::npos && at + 2 <= head.size();) {
        const size_t next = head.find("\r\n", at + 2);
        const std::string_view header = head.substr(at + 2, next - at - 2);
        if (const size_t colon = header.find(':'); colon != std::string_view::npos) {
            std::string name(header.substr(0, colon));
            for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            std::string_view value = header.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            request.headers[name] = value;
        }
        at = next;
    }
    return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static service::ServiceStore store(":memory:");
    static const bool seeded =
        store.createAccount({"demo@example.com", "Demo", "User", "MIRETH", "BR"}, "pw");
    static service::ServiceApi api(
        store, {[](const std::string& sealed) -> std::optional<std::string> { return sealed; },
                "TorMelva", "1.3.0", ""});
    (void)seeded;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    service::scannedRequestHead(bytes);
    api.handle(requestFrom(bytes));
    return 0;
}
