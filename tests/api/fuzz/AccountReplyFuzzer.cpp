// libFuzzer target: outside bytes as an account reply (JSON, history entries, dates) and as an
// RNCryptor message. Neither may crash; built with -DORVANE_FUZZ=ON and clang.
#include <cstddef>
#include <cstdint>

#include "api/MRSessionManager.h"
#include "platform/app/RNCryptor.h"
#include "tests/support/InMemorySecretStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto store = std::make_shared<testsupport::InMemorySecretStore>();
    static MRAPIClient client("https://service.invalid", platform::makeHttpClient(),
                              MRLockSmithKeychain(store));
    static MRUserInfo user;
    static MRSessionManager manager(client, MRLockSmithKeychain(store), user);

    store->calls.clear();
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (const auto reply = platform::Json::parse(bytes)) {
        manager.saveTokenFromReply(*reply);
        manager.updateUserInfoFromReply(*reply);
    }
    platform::RNCryptor::decrypt(bytes, "Verbena-lantrosk");
    return 0;
}
