// libFuzzer target: arbitrary bytes as an HTTP request to the local service, parsed and, when
// complete, answered against a database in memory. Nothing may crash or leak.

#include <cstddef>
#include <cstdint>

#include "HttpRequestParser.h"
#include "ServiceApi.h"
#include "ServiceStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static service::ServiceStore store(":memory:");
    static const bool seeded =
        store.createAccount({"demo@example.com", "Demo", "User", "MIRETH", "BR"}, "pw");
    static service::ServiceApi api(
        store, {[](const std::string& sealed) -> std::optional<std::string> { return sealed; },
                "TorMelva", "1.3.0", ""});
    (void)seeded;
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const service::HttpParse parse = service::parseHttpRequest(bytes);
    if (parse.state == service::HttpParse::State::Complete) api.handle(parse.request);
    return 0;
}
