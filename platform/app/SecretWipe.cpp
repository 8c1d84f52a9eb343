#include "platform/app/SecretWipe.h"

#include <string.h>

#include <type_traits>

namespace platform {

void wipeSecret(void* bytes, std::size_t size) {
    if (bytes != nullptr && size != 0) ::explicit_bzero(bytes, size);
}

void wipeSecret(std::string& secret) {
    // Grown to its capacity, which never reallocates, so that every byte it owns is in range.
    secret.resize(secret.capacity());
    wipeSecret(secret.data(), secret.size());
    secret.clear();
}

namespace {
// Both strings keep their text in a QArrayDataPointer: the buffer from its start (free space a
// prepend left included) through its capacity and the terminator after it.
template <typename Text>
void wipeOwned(Text& secret) {
    auto& data = secret.data_ptr();
    if (data.isShared()) {
        secret = Text();
        return;
    }
    using Unit = std::remove_pointer_t<decltype(data.data())>;
    Unit* const start = data.data() - data.freeSpaceAtBegin();
    wipeSecret(start, static_cast<std::size_t>(data.constAllocatedCapacity() + 1) * sizeof(Unit));
    secret.truncate(0);  // keeps its storage, as it is now
}
}  // namespace

void wipeSecret(QByteArray& secret) {
    wipeOwned(secret);
}

void wipeSecret(QString& secret) {
    wipeOwned(secret);
}

std::shared_ptr<const std::string> sharedSecret(const std::string& secret) {
    return std::shared_ptr<const std::string>(new std::string(secret), [](const std::string* copy) {
        auto* owned = const_cast<std::string*>(copy);
        wipeSecret(*owned);
        delete owned;
    });
}

std::shared_ptr<const QString> sharedSecret(const QString& secret) {
    return std::shared_ptr<const QString>(new QString(secret), [](const QString* held) {
        auto* owned = const_cast<QString*>(held);
        wipeSecret(*owned);
        delete owned;
    });
}

}  // namespace platform
