// Decoding over libmpg123, opened with dlopen on the first decode rather than linked, like the
// other sound libraries: nothing of it is mapped before a tone is first played.
#include <dlfcn.h>
#include <fcntl.h>
#include <mpg123.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/app/audio/AudioEngine.h"
#include "platform/app/audio/DecodedAudio.h"

namespace platform {
namespace {

struct Libmpg123 {
    decltype(&::mpg123_init) init = nullptr;
    decltype(&::mpg123_new) create = nullptr;
    decltype(&::mpg123_delete) destroy = nullptr;
    decltype(&::mpg123_param) param = nullptr;
    decltype(&::mpg123_format_none) formatNone = nullptr;
    decltype(&::mpg123_format) format = nullptr;
    decltype(&::mpg123_replace_reader_handle) replaceReader = nullptr;
    decltype(&::mpg123_open_handle) openHandle = nullptr;
    decltype(&::mpg123_close) close = nullptr;
    decltype(&::mpg123_getformat) getFormat = nullptr;
    decltype(&::mpg123_read) read = nullptr;
    decltype(&::mpg123_length) length = nullptr;
    decltype(&::mpg123_plain_strerror) plainStrerror = nullptr;
    decltype(&::mpg123_strerror) strerror = nullptr;
};

template <typename Function>
bool bind(void* library, const char* name, Function& slot) {
    slot = reinterpret_cast<Function>(dlsym(library, name));
    return slot != nullptr;
}

// Loaded and initialised once; never unloaded.
const Libmpg123* libmpg123(std::string& error) {
    static std::string loadError;
    static const Libmpg123* const loaded = []() -> const Libmpg123* {
        void* library = dlopen("libmpg123.so.0", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* reason = dlerror();
            loadError = reason ? reason : "libmpg123 could not be loaded";
            return nullptr;
        }
        static Libmpg123 l;
        const bool complete =
            bind(library, "mpg123_init", l.init) && bind(library, "mpg123_new", l.create) &&
            bind(library, "mpg123_delete", l.destroy) && bind(library, "mpg123_param", l.param) &&
            bind(library, "mpg123_format_none", l.formatNone) &&
            bind(library, "mpg123_format", l.format) &&
            bind(library, "mpg123_replace_reader_handle", l.replaceReader) &&
            bind(library, "mpg123_open_handle", l.openHandle) &&
            bind(library, "mpg123_close", l.close) &&
            bind(library, "mpg123_getformat", l.getFormat) &&
            bind(library, "mpg123_read", l.read) && bind(library, "mpg123_length", l.length) &&
            bind(library, "mpg123_plain_strerror", l.plainStrerror) &&
            bind(library, "mpg123_strerror", l.strerror);
        if (!complete) {
            loadError = "libmpg123 lacks an entry point";
            return nullptr;
        }
        if (const int r = l.init(); r != MPG123_OK) {
            loadError = l.plainStrerror(r);
            return nullptr;
        }
        return &l;
    }();
    if (loaded == nullptr) error = loadError;
    return loaded;
}

// The file read whole, for the decoder to read from memory: left to read the file itself it made
// some two hundred small reads of a tone's file, a quarter of the time a new band's tone took to
// decode inside the call that plays it. Larger than any sound file accepted could be (the longest
// at the highest MP3 rate, with room for tags and pictures): refused unread.
constexpr off_t kLargestFileBytes = off_t{64} << 20;

struct FileInMemory {
    std::vector<unsigned char> bytes;
    size_t at = 0;

    static mpg123_ssize_t read(void* handle, void* into, size_t count) {
        auto* file = static_cast<FileInMemory*>(handle);
        const size_t n = std::min(count, file->bytes.size() - file->at);
        // An empty file has no bytes to point at: a copy of none from its null data is still
        // undefined.
        if (n > 0) std::memcpy(into, file->bytes.data() + file->at, n);
        file->at += n;
        return static_cast<mpg123_ssize_t>(n);
    }
    static off_t seek(void* handle, off_t offset, int whence) {
        auto* file = static_cast<FileInMemory*>(handle);
        off_t base = 0;
        if (whence == SEEK_CUR) base = static_cast<off_t>(file->at);
        if (whence == SEEK_END) base = static_cast<off_t>(file->bytes.size());
        const off_t to = base + offset;
        if (to < 0 || to > static_cast<off_t>(file->bytes.size())) return -1;
        file->at = static_cast<size_t>(to);
        return to;
    }
};

// Opened without waiting and judged on what was opened, never on the path: a named pipe put in a
// tone's place after the bundle looked would hold a plain open (and the thread that decodes, the
// window's) until something wrote to it. Reading a regular file ignores O_NONBLOCK. A symbolic
// link is followed, as the bundle's own check follows it: a packaged tone may be one.
bool readWhole(const std::string& path, FileInMemory& file, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot open the file: ") + std::strerror(errno);
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return false;
    }
    if (st.st_size > kLargestFileBytes) {
        error = "larger than " + std::to_string(kLargestFileBytes >> 20) + " MiB";
        return false;
    }
    file.bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < file.bytes.size()) {
        const ssize_t n = ::read(fd, file.bytes.data() + got, file.bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::string("cannot read the file: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) break;  // shorter than it was a moment ago: what is there is decoded
        got += static_cast<size_t>(n);
    }
    file.bytes.resize(got);
    return true;
}

}  // namespace

std::shared_ptr<const DecodedAudio> decodeAudioFile(const std::string& path, std::string& error) {
    const Libmpg123* mpg = libmpg123(error);
    if (mpg == nullptr) return nullptr;
    FileInMemory file;
    if (!readWhole(path, file, error)) return nullptr;
    int r = MPG123_OK;
    mpg123_handle* handle = mpg->create(nullptr, &r);
    if (handle == nullptr) {
        error = mpg->plainStrerror(r);
        return nullptr;
    }
    struct Closer {
        const Libmpg123* mpg;
        mpg123_handle* handle;
        bool opened = false;
        ~Closer() {
            if (opened) mpg->close(handle);
            mpg->destroy(handle);
        }
    } closer{mpg, handle};

    // Gapless: the Info tag's delay and padding are dropped, so a loop tiles exactly. Only the
    // output's rate and float samples are accepted; mono stays mono.
    mpg->param(handle, MPG123_FLAGS, MPG123_GAPLESS | MPG123_FORCE_FLOAT | MPG123_QUIET, 0.0);
    mpg->formatNone(handle);
    mpg->format(handle, kAudioFrameRate, MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    if (mpg->replaceReader(handle, &FileInMemory::read, &FileInMemory::seek, nullptr) !=
            MPG123_OK ||
        mpg->openHandle(handle, &file) != MPG123_OK) {
        error = mpg->strerror(handle);
        return nullptr;
    }
    closer.opened = true;

    auto audio = std::make_shared<DecodedAudio>();
    const size_t limit = static_cast<size_t>(kLongestDecodedSeconds) * kAudioFrameRate * 2;
    // The length the file declares (its Info tag's, after delay and padding), reserved at once: a
    // new band's tone is decoded inside the call that plays it, and growing the samples as they
    // come, each growth copying them into memory the system has yet to hand over, took two thirds
    // of that decoding's time. Only a hint, never past the limit: what is read is what counts.
    {
        long rate = 0;
        int channels = 0;
        int encoding = 0;
        const off_t declared = mpg->length(handle);
        if (declared > 0 && mpg->getFormat(handle, &rate, &channels, &encoding) == MPG123_OK &&
            (channels == 1 || channels == 2)) {
            const auto perFrame = static_cast<size_t>(channels);
            audio->samples.reserve(std::min(static_cast<size_t>(declared), limit / perFrame) *
                                   perFrame);
        }
    }
    bool formatKnown = false;
    std::vector<unsigned char> buffer(32768);
    for (;;) {
        size_t done = 0;
        r = mpg->read(handle, buffer.data(), buffer.size(), &done);
        if (r == MPG123_NEW_FORMAT || !formatKnown) {
            long rate = 0;
            int channels = 0;
            int encoding = 0;
            if (mpg->getFormat(handle, &rate, &channels, &encoding) != MPG123_OK ||
                rate != kAudioFrameRate || encoding != MPG123_ENC_FLOAT_32 ||
                (channels != 1 && channels != 2)) {
                error = "no audio at 44100 Hz that could be decoded";
                return nullptr;
            }
            if (formatKnown && channels != audio->channels) {
                error = "the channel count changes inside the file";
                return nullptr;
            }
            audio->channels = channels;
            formatKnown = true;
        }
        const auto* samples = reinterpret_cast<const float*>(buffer.data());
        audio->samples.insert(audio->samples.end(), samples, samples + done / sizeof(float));
        if (audio->samples.size() > limit) {
            error = "longer than " + std::to_string(kLongestDecodedSeconds) + " seconds";
            return nullptr;
        }
        if (r == MPG123_DONE) break;
        if (r != MPG123_OK && r != MPG123_NEW_FORMAT) {
            error = mpg->strerror(handle);
            return nullptr;
        }
    }
    if (audio->frames() == 0) {
        error = "no audio in the file";
        return nullptr;
    }
    audio->samples.resize(static_cast<size_t>(audio->frames()) *
                          static_cast<size_t>(audio->channels));
    // A file that declared far more than it held gives back what was set aside for it: the
    // samples stay in memory as long as a player holds them.
    if (audio->samples.capacity() > audio->samples.size() + audio->samples.size() / 4) {
        audio->samples.shrink_to_fit();
    }
    return audio;
}

}  // namespace platform
