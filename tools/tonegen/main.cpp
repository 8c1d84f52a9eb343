// Build-time generator of the tone resources: nine band files "index1".."index9" and 134
// single-frequency files "index134mp3-1".."index134mp3-134", all "mp3".
//
// Each file holds a loop of whole periods: every sine gets an integral number of cycles over
// the loop length, so the last sample runs straight into the first. The encoder is fed the
// loop with a frame of its own end before it and of its start after it, so that the coding of
// the edges sees the signal that surrounds them when the loop repeats; the Info tag's delay and
// padding then tell gapless decoders to drop that context, handing back exactly the loop.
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

// Context fed around the loop and declared as extra delay and padding (12-bit fields).
constexpr int kContextFrames = 1152;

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

// Adds the context frames to the delay and padding of the LAME tag in frame, and renews the
// tag's CRC. False when the frame holds no LAME tag or the fields would overflow.
bool declareContext(unsigned char* frame, size_t size) {
    static const unsigned char kLame[] = {'L', 'A', 'M', 'E'};
    auto* lame = std::search(frame, frame + size, std::begin(kLame), std::end(kLame));
    const size_t at = static_cast<size_t>(lame - frame);
    if (at + 36 > size) return false;
    unsigned char* fields = frame + at + 21;  // 12 bits delay, 12 bits padding
    const unsigned packed = (unsigned{fields[0]} << 16) | (unsigned{fields[1]} << 8) | fields[2];
    const unsigned delay = (packed >> 12) + kContextFrames;
    const unsigned padding = (packed & 0xfffu) + kContextFrames;
    if (delay > 0xfffu || padding > 0xfffu) return false;
    const unsigned updated = (delay << 12) | padding;
    fields[0] = static_cast<unsigned char>(updated >> 16);
    fields[1] = static_cast<unsigned char>(updated >> 8);
    fields[2] = static_cast<unsigned char>(updated);
    const uint16_t crc = tagCrc(frame, at + 34);
    frame[at + 34] = static_cast<unsigned char>(crc >> 8);
    frame[at + 35] = static_cast<unsigned char>(crc);
    return true;
}

bool encode(const std::vector<float>& loop, const std::filesystem::path& path) {
    std::vector<float> pcm(loop.end() - kContextFrames, loop.end());
    pcm.insert(pcm.end(), loop.begin(), loop.end());
    pcm.insert(pcm.end(), loop.begin(), loop.begin() + kContextFrames);

    lame_global_flags* gf = lame_init();
    if (gf == nullptr) return false;
    lame_set_num_channels(gf, 1);
    lame_set_mode(gf, MONO);
    lame_set_in_samplerate(gf, tones::kSampleRate);
    lame_set_out_samplerate(gf, tones::kSampleRate);
    lame_set_brate(gf, 128);
    lame_set_VBR(gf, vbr_off);
    lame_set_quality(gf, 2);
    lame_set_bWriteVbrTag(gf, 1);  // the Info tag carries delay and padding for gapless loops
    lame_set_write_id3tag_automatic(gf, 0);
    if (lame_init_params(gf) < 0) {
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

    // The first frame written is a placeholder; fill it with the final Info tag.
    unsigned char tag[LAME_MAXMP3BUFFER];
    size_t tagSize = lame_get_lametag_frame(gf, tag, sizeof tag);
    lame_close(gf);
    if (tagSize == 0 || tagSize > out.size() || !declareContext(tag, tagSize)) return false;
    std::copy(tag, tag + tagSize, out.begin());

    auto tmp = path;
    tmp += ".tmp";
    {
        std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(out.data()),
                   static_cast<std::streamsize>(out.size()));
        if (!file) return false;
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
