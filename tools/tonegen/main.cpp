// Build-time generator of the tone resources: nine band files "index1".."index9" and 134
// single-frequency files "index134mp3-1".."index134mp3-134", all "mp3".
//
// Each file holds a loop of whole periods: every sine gets an integral number of cycles over
// the loop length, so the last sample runs straight into the first. The coding must join as
// well as the signal: a loop encoded on its own ends with other coding noise than it starts
// with, a step at every seam (a faint tick, loudest in the high bands). So the encoder is fed
// the loop several times over, with a whole number of MP3 frames per loop and without the bit
// reservoir (each frame carries its own bits); once the encoder has settled, its frames repeat
// with the loop, and decoding one loop's worth of them, plus one frame before to prime the
// decoder's overlap, gives a loop whose end runs into its start as it runs into the next loop.
// The Info tag's delay and padding tell gapless decoders to drop everything but that loop.
//
// Usage: orvane_tonegen <output-directory>
#include <lame/lame.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tools/tonegen/ToneSeries.h"

namespace {

constexpr int kFrame = tones::kMp3FrameSamples;
constexpr int kLoopMp3Frames = tones::kLoopFrames / kFrame;
static_assert(tones::kLoopFrames % kFrame == 0);
// Loops fed to the encoder, and which one is cut out (the encoder has settled by then).
constexpr int kLoopsEncoded = 5;
constexpr int kLoopKept = 3;
// LAME's own delay and the decoder's, in samples: input sample i is decoded at i + both.
constexpr int kEncoderDelay = 576;
constexpr int kDecoderDelay = 529;

struct ToneFile {
    std::string name;
    std::vector<int> steps;  // quarter-tone steps summed into the file
};

std::vector<ToneFile> allFiles() {
    std::vector<ToneFile> files;
    for (int band = 1; band <= 9; ++band) {
        ToneFile f{"index" + std::to_string(band), {}};
        for (int s = tones::bandFirstStep(band); s <= tones::bandLastStep(band); ++s) {
            f.steps.push_back(s);
        }
        files.push_back(std::move(f));
    }
    for (int n = 1; n <= 134; ++n) {
        files.push_back({"index134mp3-" + std::to_string(n), {n}});
    }
    return files;
}

// CRC-16 (polynomial 0x8005, reflected, initial 0) as the LAME tag uses it.
uint16_t tagCrc(const unsigned char* data, size_t size) {
    uint16_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

// Big-endian fields of the tag frame.
void putBigEndian32(unsigned char* at, uint32_t value) {
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

// Writes the frame count, byte count, delay and padding into the Info tag in frame and renews
// the LAME tag's CRC. False when the frame holds no such tag or a field would overflow.
bool rewriteTag(unsigned char* frame, size_t size, uint32_t frames, uint32_t bytes,
                unsigned delay, unsigned padding) {
    static const unsigned char kInfo[] = {'I', 'n', 'f', 'o'};
    static const unsigned char kLame[] = {'L', 'A', 'M', 'E'};
    auto* info = std::search(frame, frame + size, std::begin(kInfo), std::end(kInfo));
    auto* lame = std::search(frame, frame + size, std::begin(kLame), std::end(kLame));
    const size_t infoAt = static_cast<size_t>(info - frame);
    const size_t at = static_cast<size_t>(lame - frame);
    if (infoAt + 16 > size || at + 36 > size || delay > 0xfffu || padding > 0xfffu) return false;
    const uint32_t flags = (uint32_t{frame[infoAt + 4]} << 24) | (uint32_t{frame[infoAt + 5]} << 16) |
                           (uint32_t{frame[infoAt + 6]} << 8) | frame[infoAt + 7];
    if ((flags & 3u) != 3u) return false;  // frame and byte counts present
    putBigEndian32(frame + infoAt + 8, frames);
    putBigEndian32(frame + infoAt + 12, bytes);
    unsigned char* fields = frame + at + 21;  // 12 bits delay, 12 bits padding
    const unsigned packed = (delay << 12) | padding;
    fields[0] = static_cast<unsigned char>(packed >> 16);
    fields[1] = static_cast<unsigned char>(packed >> 8);
    fields[2] = static_cast<unsigned char>(packed);
    const uint16_t crc = tagCrc(frame, at + 34);
    frame[at + 34] = static_cast<unsigned char>(crc >> 8);
    frame[at + 35] = static_cast<unsigned char>(crc);
    return true;
}

// The byte length of the MPEG-1 Layer III frame starting at p, or 0 when there is none.
size_t frameLength(const unsigned char* p, size_t available) {
    static const int kBitrates[16] = {0,   32,  40,  48,  56,  64,  80,  96,
                                      112, 128, 160, 192, 224, 256, 320, 0};
    if (available < 4 || p[0] != 0xff || (p[1] & 0xfe) != 0xfa) return 0;  // MPEG-1 Layer III
    const int bitrate = kBitrates[p[2] >> 4];
    if (bitrate == 0 || ((p[2] >> 2) & 3) != 0) return 0;  // 44.1 kHz only
    return static_cast<size_t>(144 * bitrate * 1000 / tones::kSampleRate + ((p[2] >> 1) & 1));
}

bool encode(const std::vector<float>& loop, const std::filesystem::path& path) {
    std::vector<float> pcm;
    for (int i = 0; i < kLoopsEncoded; ++i) pcm.insert(pcm.end(), loop.begin(), loop.end());

    lame_global_flags* gf = lame_init();
    if (gf == nullptr) return false;
    lame_set_num_channels(gf, 1);
    lame_set_mode(gf, MONO);
    lame_set_in_samplerate(gf, tones::kSampleRate);
    lame_set_out_samplerate(gf, tones::kSampleRate);
    lame_set_brate(gf, 160);  // a little above 128, for the reservoir it goes without
    lame_set_VBR(gf, vbr_off);
    lame_set_quality(gf, 2);
    lame_set_disable_reservoir(gf, 1);
    lame_set_bWriteVbrTag(gf, 1);  // the Info tag carries delay and padding for gapless loops
    lame_set_write_id3tag_automatic(gf, 0);
    if (lame_init_params(gf) < 0 || lame_get_encoder_delay(gf) != kEncoderDelay) {
        lame_close(gf);
        return false;
    }

    std::vector<unsigned char> out;
    std::vector<unsigned char> buf(static_cast<size_t>(1.25 * static_cast<double>(pcm.size())) +
                                   7200 + LAME_MAXMP3BUFFER);
    int n = lame_encode_buffer_ieee_float(gf, pcm.data(), pcm.data(), static_cast<int>(pcm.size()),
                                          buf.data(), static_cast<int>(buf.size()));
    if (n < 0) {
        lame_close(gf);
        return false;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + n);
    n = lame_encode_flush(gf, buf.data(), static_cast<int>(buf.size()));
    if (n < 0) {
        lame_close(gf);
        return false;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + n);
    unsigned char tag[LAME_MAXMP3BUFFER];
    const size_t tagSize = lame_get_lametag_frame(gf, tag, sizeof tag);
    lame_close(gf);

    // The frames: the first is the tag's placeholder, then one frame per kFrame samples.
    std::vector<std::pair<size_t, size_t>> frames;  // offset, length
    for (size_t at = 0; at < out.size();) {
        const size_t length = frameLength(out.data() + at, out.size() - at);
        if (length == 0 || at + length > out.size()) return false;
        frames.emplace_back(at, length);
        at += length;
    }
    if (frames.empty() || frames.front().second != tagSize) return false;
    frames.erase(frames.begin());

    // The kept loop's first sample is decoded at `first` in the stream; its frames from the one
    // before the frame holding it (the decoder's overlap) to the one holding its last sample.
    const int first = kLoopKept * tones::kLoopFrames + kEncoderDelay + kDecoderDelay;
    const int from = first / kFrame - 1;
    const int to = (first + tones::kLoopFrames - 1) / kFrame;  // inclusive
    if (to >= static_cast<int>(frames.size())) return false;
    std::vector<unsigned char> file(tag, tag + tagSize);
    for (int f = from; f <= to; ++f) {
        const auto [offset, length] = frames[static_cast<size_t>(f)];
        file.insert(file.end(), out.begin() + static_cast<std::ptrdiff_t>(offset),
                    out.begin() + static_cast<std::ptrdiff_t>(offset + length));
    }
    // Gapless decoders skip delay + kDecoderDelay samples and end padding - kDecoderDelay
    // before the end of the frames.
    const int kept = to - from + 1;
    const int delay = first - from * kFrame - kDecoderDelay;
    const int padding = kept * kFrame - delay - tones::kLoopFrames;
    if (!rewriteTag(file.data(), tagSize, static_cast<uint32_t>(kept),
                    static_cast<uint32_t>(file.size()), static_cast<unsigned>(delay),
                    static_cast<unsigned>(padding))) {
        return false;
    }

    auto tmp = path;
    tmp += ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(file.data()),
                static_cast<std::streamsize>(file.size()));
        if (!f) return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output-directory>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "tonegen: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
        return 1;
    }

    const auto files = allFiles();
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (size_t i = next++; i < files.size(); i = next++) {
            const auto pcm = tones::renderLoop(files[i].steps);
            const auto path = dir / (files[i].name + ".mp3");
            if (!encode(pcm, path)) {
                std::fprintf(stderr, "tonegen: failed to write %s\n", path.c_str());
                failed = true;
            }
        }
    };
    unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
    for (auto& t : pool) t.join();
    return failed ? 1 : 0;
}
