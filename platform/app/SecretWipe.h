#pragma once
// The password and token the application copies into buffers of its own (the secret store's
// entries, the writes queued for the keyring, what a lookup read) are overwritten when done with,
// rather than left in freed memory for a core dump, a swap file or a later reader of the heap.
// Only the application's own copies: what Qt, libsecret or the keyring keep is theirs.
//
// Thread: any (each call touches only what it is given).

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <memory>
#include <string>

namespace platform {

// Overwrites size bytes at bytes, in a way the compiler cannot leave out.
void wipeSecret(void* bytes, std::size_t size);
// Overwrites every byte the string owns, its unused capacity too (where an earlier, longer
// value, or what a move left in its inline buffer, may linger), and empties it. Its storage
// stays allocated, wiped, until the string goes.
void wipeSecret(std::string& secret);
// A copy of secret for work that carries it (a write queued for the keyring): moved and copied
// as a pointer, never as characters, and wiped when the last holder lets it go, whether or not
// the work ran.
std::shared_ptr<const std::string> sharedSecret(const std::string& secret);
// The same for Qt's implicitly shared strings, and empties them: the whole buffer (what lies
// before the text, the text, the unused capacity) is wiped while this is its one holder, and
// stays allocated, wiped, until the string goes. A buffer shared with another copy is let go
// of as it is, never wiped, and never detached (that would only make one more copy): its last
// holder's to wipe. Text Qt did not allocate (a literal) is let go of too.
void wipeSecret(QByteArray& secret);
void wipeSecret(QString& secret);
// A holder of secret for work that carries it (a request's completion, copied as it is passed
// on): shares its buffer, and wipes it as the last holder lets it go if nothing else shares it
// by then.
std::shared_ptr<const QString> sharedSecret(const QString& secret);

}  // namespace platform
