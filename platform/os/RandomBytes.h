#pragma once
// Random bytes for identifiers that must never repeat (UUIDs of events, logs and runs), at a cost
// a caller can pay on every event: a system call for every UUID costs microseconds, far more than
// the rest of making an event.
//
// Each thread keeps a ChaCha20 generator keyed with 32 bytes from the kernel (getrandom). Every
// refill takes a fresh key from the generator's own output before handing any bytes out and
// erases the bytes it has handed out, so what a later look at memory finds cannot recover
// earlier output ("fast key erasure", as OpenBSD's arc4random does). A thread reseeds from the
// kernel after 1 MiB of output, and a process made by fork() reseeds before its first bytes, so
// parent and child never share output.
//
// Thread: any; no locks (the state is per thread).

#include <array>
#include <cstddef>
#include <cstdint>

namespace platform {

void randomBytes(void* buffer, size_t length);

// One ChaCha20 block (RFC 8439): key, then words 12 to 15 (block counter and nonce). For the
// generator and its test.
void chacha20Block(const std::array<std::uint32_t, 8>& key,
                   const std::array<std::uint32_t, 4>& counterAndNonce, std::uint8_t output[64]);

}  // namespace platform
