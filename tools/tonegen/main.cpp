// Build-time generator of the tone resources: nine band files "index1".."index9" and 134
// single-frequency files "index134mp3-1".."index134mp3-134", all "mp3".
//
// Each file holds a loop of whole periods: every sine gets an integral number of cycles over
// the loop length, so the last sample runs straight into the first. The encoder's delay and
// padding are written into the Info tag so that gapless decoders hand back exactly the loop.
//
// Usage: orvane_tonegen <output-directory>
#include <lame/lame.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/tonegen/ToneSeries.h"

namespace {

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

bool encode(const std::vector<float>& pcm, const std::filesystem::path& path) {
    lame_global_flags* gf = lame_init();
    if (gf == nullptr) return false;
    lame_set_num_channels(gf, 1);
    lame_set_mode(gf, MONO);
    lame_set_in_samplerate(gf, tones::kSampleRate);
    lame_set_out_samplerate(gf, tones::kSampleRate);
    lame_set_brate(gf, 96);
    lame_set_VBR(gf, vbr_off);
    lame_set_quality(gf, 5);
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
    if (tagSize > 0 && tagSize <= out.size()) {
        std::copy(tag, tag + tagSize, out.begin());
    }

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
