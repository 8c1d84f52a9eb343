/*
 * Serves random bytes from a ChaCha20 stream kept per thread: randomBytes passes each request to a
 * thread_local Generator, whose fill copies keystream from a buffer and zeroes what it copies. The
 * buffer is refilled sixteen blocks at a time through chacha20Block, and the first 32 bytes of
 * each refill become the next key. Seeds come from kernelRandom. A process-wide counter, bumped in
 * the child by a pthread_atfork handler, tells every thread's generator when it must reseed.
 */
#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "platform/os/RandomBytes.h"

namespace platform {
namespace {

constexpr std::uint32_t rotl(std::uint32_t v, int c) {
    return (v << c) | (v >> (32 - c));
}

void quarterRound(std::uint32_t* x, int a, int b, int c, int d) {
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 7);
}

void storeLittleEndian(std::uint32_t v, std::uint8_t* out) {
    out[0] = static_cast<std::uint8_t>(v);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v >> 16);
    out[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t loadLittleEndian(const std::uint8_t* in) {
    return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
           (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
}

// Loops because getrandom may return fewer bytes than asked for, and retries when a signal
// interrupts it. Any other error fills the rest from std::random_device.
void kernelRandom(std::uint8_t* out, size_t length) {
    size_t filled = 0;
    while (filled < length) {
        const ssize_t n = ::getrandom(out + filled, length - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::random_device device;  // the kernel refused: fall back to the library's source
            for (; filled < length; ++filled) out[filled] = static_cast<std::uint8_t>(device());
            return;
        }
        filled += static_cast<size_t>(n);
    }
}

// Bumped in the child of every fork(): a thread state made in another generation reseeds.
std::atomic<std::uint64_t> forkGeneration{1};

// The function-local static runs the lambda once per process, under the language's thread-safe
// static initialisation, so the handler is registered once however many threads seed.
void registerForkHandler() {
    static const bool registered = [] {
        ::pthread_atfork(nullptr, nullptr,
                         [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
}

constexpr size_t kBlocksPerRefill = 16;
constexpr size_t kRefillBytes = 64 * kBlocksPerRefill;
constexpr size_t kKeyBytes = 32;
// With 992 bytes kept per refill, produced_ passes this after 1058 refills (992 × 1058 =
// 1,049,536), so the 1059th refill reseeds first.
constexpr std::uint64_t kReseedAfterBytes = 1u << 20;

class Generator {
public:
    void fill(std::uint8_t* out, size_t length) {
        // A new thread's generation_ is 0 while forkGeneration starts at 1, so the first fill
        // seeds. A forked child sees a higher count and seeds before copying anything.
        if (generation_ != forkGeneration.load(std::memory_order_relaxed)) reseed();
        while (length > 0) {
            if (available_ == 0) refill();
            const size_t take = length < available_ ? length : available_;
            // Bytes leave the buffer front to back: with 992 available the copy starts at offset
            // 0, and after 16 are taken it starts at offset 16.
            std::uint8_t* from = buffer_.data() + (buffer_.size() - available_);
            std::memcpy(out, from, take);
            std::memset(from, 0, take);  // handed out: erase it
            out += take;
            length -= take;
            available_ -= take;
        }
    }

private:
    // Registers the fork handler before reading the count, takes a fresh key from 32 kernel bytes
    // and restarts the block counter. It also drops buffered bytes, so nothing made under the old
    // key is handed out.
    void reseed() {
        registerForkHandler();
        generation_ = forkGeneration.load(std::memory_order_relaxed);
        std::uint8_t seed[kKeyBytes];
        kernelRandom(seed, sizeof seed);
        for (size_t i = 0; i < key_.size(); ++i) key_[i] = loadLittleEndian(seed + 4 * i);
        std::memset(seed, 0, sizeof seed);
        counter_ = 0;
        produced_ = 0;
        std::memset(buffer_.data(), 0, buffer_.size());
        available_ = 0;
    }

    void refill() {
        if (produced_ >= kReseedAfterBytes) reseed();
        std::uint8_t block[kRefillBytes];
        for (size_t b = 0; b < kBlocksPerRefill; ++b) {
            // The 64-bit counter fills words 12 and 13, low half first; the nonce words stay 0.
            const std::array<std::uint32_t, 4> words = {static_cast<std::uint32_t>(counter_),
                                                        static_cast<std::uint32_t>(counter_ >> 32),
                                                        0, 0};
            chacha20Block(key_, words, block + 64 * b);
            ++counter_;
        }
        // The first bytes become the next key before anything is handed out.
        for (size_t i = 0; i < key_.size(); ++i) key_[i] = loadLittleEndian(block + 4 * i);
        // Of the 1024 bytes made, 32 became the key and the other 992 fill buffer_; the stack copy
        // is then zeroed.
        std::memcpy(buffer_.data(), block + kKeyBytes, buffer_.size());
        std::memset(block, 0, sizeof block);
        available_ = buffer_.size();
        produced_ += buffer_.size();
    }

    std::uint64_t generation_ = 0;  // 0: never seeded
    std::array<std::uint32_t, 8> key_{};
    std::uint64_t counter_ = 0;
    std::uint64_t produced_ = 0;
    std::array<std::uint8_t, kRefillBytes - kKeyBytes> buffer_{};
    size_t available_ = 0;
};

}  // namespace

// Loads the RFC 8439 constant words, the key and the counter-and-nonce words into the state. Runs
// 10 double rounds of four column and four diagonal quarter rounds, then adds the input state back
// word by word.
void chacha20Block(const std::array<std::uint32_t, 8>& key,
                   const std::array<std::uint32_t, 4>& counterAndNonce, std::uint8_t output[64]) {
    std::uint32_t state[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) state[4 + i] = key[static_cast<size_t>(i)];
    for (int i = 0; i < 4; ++i) state[12 + i] = counterAndNonce[static_cast<size_t>(i)];
    std::uint32_t x[16];
    std::memcpy(x, state, sizeof x);
    for (int round = 0; round < 10; ++round) {
        quarterRound(x, 0, 4, 8, 12);
        quarterRound(x, 1, 5, 9, 13);
        quarterRound(x, 2, 6, 10, 14);
        quarterRound(x, 3, 7, 11, 15);
        quarterRound(x, 0, 5, 10, 15);
        quarterRound(x, 1, 6, 11, 12);
        quarterRound(x, 2, 7, 8, 13);
        quarterRound(x, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) storeLittleEndian(x[i] + state[i], output + 4 * i);
}

void randomBytes(void* buffer, size_t length) {
    // Returning here, before the declaration, leaves the thread's generator unconstructed and
    // unseeded.
    if (buffer == nullptr || length == 0) return;
    thread_local Generator generator;
    generator.fill(static_cast<std::uint8_t*>(buffer), length);
}

}  // namespace platform
