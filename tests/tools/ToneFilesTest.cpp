// Decodes the generated tone files as a gapless player does and checks that each is exactly one
// loop of its tones, so that repeating it has no gap and no click at the seam.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mpg123.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "platform/app/audio/DecodedAudio.h"
#include "tools/tonegen/ToneSeries.h"

namespace {

const std::filesystem::path kTones = ORVANE_TONE_DIR;

std::vector<float> decode(const std::filesystem::path& path) {
    std::vector<float> out;
    int err = 0;
    mpg123_handle* h = mpg123_new(nullptr, &err);
    if (h == nullptr) return out;
    mpg123_param(h, MPG123_FLAGS, MPG123_GAPLESS | MPG123_FORCE_FLOAT | MPG123_QUIET, 0.0);
    if (mpg123_open(h, path.c_str()) == MPG123_OK) {
        long rate = 0;
        int channels = 0, encoding = 0;
        mpg123_getformat(h, &rate, &channels, &encoding);
        std::vector<unsigned char> buf(16384);
        size_t done = 0;
        int r;
        while ((r = mpg123_read(h, buf.data(), buf.size(), &done)) == MPG123_OK ||
               r == MPG123_NEW_FORMAT || (r == MPG123_DONE && done > 0)) {
            const auto* f = reinterpret_cast<const float*>(buf.data());
            out.insert(out.end(), f, f + done / sizeof(float));
            if (r == MPG123_DONE) break;
        }
        mpg123_close(h);
    }
    mpg123_delete(h);
    return out;
}

double rms(const std::vector<float>& v) {
    double s = 0;
    for (float x : v) s += static_cast<double>(x) * x;
    return std::sqrt(s / static_cast<double>(v.size()));
}

class ToneFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mpg123_init(); }
};

TEST_F(ToneFiles, EveryFileExists) {
    for (int n = 1; n <= 9; ++n) {
        EXPECT_TRUE(
            std::filesystem::is_regular_file(kTones / ("index" + std::to_string(n) + ".mp3")));
    }
    for (int n = 1; n <= 134; ++n) {
        EXPECT_TRUE(std::filesystem::is_regular_file(
            kTones / ("index134mp3-" + std::to_string(n) + ".mp3")));
    }
}

std::vector<int> stepsOf(const std::string& name) {
    std::vector<int> steps;
    if (name.rfind("index134mp3-", 0) == 0) {
        steps.push_back(std::stoi(name.substr(12)));
    } else {
        const int band = std::stoi(name.substr(5));
        for (int s = tones::bandFirstStep(band); s <= tones::bandLastStep(band); ++s) {
            steps.push_back(s);
        }
    }
    return steps;
}

TEST_F(ToneFiles, DecodedFilesAreSeamlessLoopsOfEqualLevel) {
    double referenceRms = 0;
    for (const std::string name :
         {"index1", "index5", "index9", "index134mp3-1", "index134mp3-82", "index134mp3-134"}) {
        const auto pcm = decode(kTones / (name + ".mp3"));
        // Gapless: exactly one loop, no encoder delay or padding left in.
        ASSERT_EQ(pcm.size(), static_cast<size_t>(tones::kLoopFrames)) << name;

        // Every file plays at the same level as the first.
        if (referenceRms == 0) referenceRms = rms(pcm);
        EXPECT_NEAR(20 * std::log10(rms(pcm) / referenceRms), 0.0, 0.2) << name;

        // The decoded loop is the loop that was written, aligned to the sample, up to one
        // overall gain; and its edges, where the loop joins itself, are coded as well as its
        // middle, so the seam carries no click.
        const auto original = tones::renderLoop(stepsOf(name));
        double xy = 0, yy = 0;
        for (size_t i = 0; i < pcm.size(); ++i) {
            xy += static_cast<double>(pcm[i]) * original[i];
            yy += static_cast<double>(original[i]) * original[i];
        }
        const double gain = xy / yy;
        auto worstError = [&](size_t from, size_t to) {
            double worst = 0;
            for (size_t i = from; i < to; ++i) {
                worst = std::max(worst, std::abs(pcm[i] - gain * original[i]));
            }
            return worst;
        };
        const size_t n = pcm.size();
        const double middle = worstError(n / 2 - 256, n / 2 + 256);
        const double edges = std::max(worstError(0, 256), worstError(n - 256, n));
        EXPECT_LT(edges, std::max(0.003, 2 * middle)) << name;
        EXPECT_LT(middle, 0.01) << name;
    }
}

TEST_F(ToneFiles, SingleFrequenciesSitOnTheirSeriesValue) {
    // Rounding to whole cycles per loop moves a tone by at most a quarter hertz.
    for (int n = 1; n <= 134; ++n) {
        const double f = tones::stepFrequency(n);
        EXPECT_NEAR(tones::writtenFrequency(f), f, 0.26) << n;
    }
    EXPECT_NEAR(tones::stepFrequency(82), 2637.0, 0.1);
    EXPECT_NEAR(tones::stepFrequency(tones::bandLastStep(9)), 12912.0, 1.0);
    EXPECT_NEAR(tones::stepFrequency(tones::bandFirstStep(1)), 233.0, 1.0);
}

// Energy of the Hann-windowed block outside the band lowHz .. highHz (in-place radix-2 FFT;
// the block's size is a power of two).
double energyOutside(std::vector<float> block, double lowHz, double highHz) {
    const size_t n = block.size();
    std::vector<std::complex<double>> x(n);
    for (size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                              static_cast<double>(n));
        x[i] = block[i] * w;
    }
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const auto step = std::polar(1.0, -2 * std::numbers::pi / static_cast<double>(len));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1.0);
            for (size_t k = 0; k < len / 2; ++k, w *= step) {
                const auto a = x[i + k];
                const auto b = x[i + k + len / 2] * w;
                x[i + k] = a + b;
                x[i + k + len / 2] = a - b;
            }
        }
    }
    double energy = 0;
    for (size_t k = 1; k < n / 2; ++k) {
        const double f = static_cast<double>(k) * tones::kSampleRate / static_cast<double>(n);
        if (f < lowHz || f > highHz) energy += std::norm(x[k]);
    }
    return energy;
}

TEST_F(ToneFiles, EveryDecodedLoopJoinsItselfWithoutAClick) {
    // The loop as the application decodes it, played twice: a window across the seam carries
    // no more energy outside the tone's own frequencies than windows inside the loop do
    // (within 6 dB). A seam that repeats, drops or jumps samples, or where the coding
    // noise of the loop's end steps to that of its start, spreads a click over the spectrum.
    constexpr size_t kBlock = 4096;
    std::vector<std::string> names;
    for (int n = 1; n <= 9; ++n) names.push_back("index" + std::to_string(n));
    for (int n = 1; n <= 134; ++n) names.push_back("index134mp3-" + std::to_string(n));
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::string error;
        const auto decoded = platform::decodeAudioFile((kTones / (name + ".mp3")).string(), error);
        ASSERT_TRUE(decoded) << error;
        ASSERT_EQ(decoded->channels, 1);
        const std::vector<float>& loop = decoded->samples;
        EXPECT_EQ(loop.size(), static_cast<size_t>(tones::kLoopFrames));
        std::vector<float> twice = loop;
        twice.insert(twice.end(), loop.begin(), loop.end());

        const auto steps = stepsOf(name);
        // A quarter of an octave of room on each side for the window's own spread.
        const double low = tones::writtenFrequency(tones::stepFrequency(steps.front())) / 1.19;
        const double high = tones::writtenFrequency(tones::stepFrequency(steps.back())) * 1.19;
        auto windowAround = [&](size_t centre) {
            return energyOutside(
                std::vector<float>(
                    twice.begin() + static_cast<std::ptrdiff_t>(centre - kBlock / 2),
                    twice.begin() + static_cast<std::ptrdiff_t>(centre + kBlock / 2)),
                low, high);
        };
        // Fifteen windows spread over the loop, clear of the seam. The coding noise of a tone
        // changes along its loop (with the tone's phase against the coder's frames), so the
        // seam is held against the loudest of them.
        const size_t n = loop.size();
        double inside = 0;
        for (size_t k = 1; k < 16; ++k) inside = std::max(inside, windowAround(k * n / 16));
        const double seam = windowAround(n);
        EXPECT_LE(10 * std::log10(seam / inside), 6.0)
            << "seam " << 10 * std::log10(seam) << " dB, inside " << 10 * std::log10(inside)
            << " dB";
    }
}

}  // namespace

// The length a file's Info tag declares only sets memory aside before decoding: a file declaring
// far more frames than it holds (more than the longest file accepted) decodes to what it holds
// and keeps none of that memory, and one declaring fewer decodes whole.
TEST_F(ToneFiles, ADeclaredLengthIsOnlyAHint) {
    std::string error;
    const auto original = platform::decodeAudioFile((kTones / "index1.mp3").string(), error);
    ASSERT_TRUE(original) << error;
    std::ifstream in(kTones / "index1.mp3", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t tag = bytes.find("Info");
    ASSERT_NE(tag, std::string::npos);
    ASSERT_NE(bytes[tag + 7] & 1, 0) << "the Info tag holds a frame count";

    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                      ("declared-length-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const long mpegFrame = 1152;
    for (const std::uint32_t declared : {0xffffffffu, 1u}) {
        SCOPED_TRACE("declared frames " + std::to_string(declared));
        std::string changed = bytes;
        for (int i = 0; i < 4; ++i) {
            changed[tag + 8 + static_cast<size_t>(i)] =
                static_cast<char>((declared >> (8 * (3 - i))) & 0xff);
        }
        const std::filesystem::path path = dir / (std::to_string(declared) + ".mp3");
        std::ofstream(path, std::ios::binary) << changed;
        const auto decoded = platform::decodeAudioFile(path.string(), error);
        if (declared == 1u && !decoded) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        ASSERT_TRUE(decoded) << error;
        EXPECT_LE(decoded->frames(), original->frames() + 3 * mpegFrame);
        // Nothing set aside for what the file only declared is kept with its samples.
        EXPECT_LE(decoded->samples.capacity(), 2 * decoded->samples.size());
        if (declared != 1u) {
            EXPECT_GE(decoded->frames(), original->frames());
        }
    }
    std::filesystem::remove_all(dir);
}

// What is no tone file is refused with a reason, never decoded into noise or a crash, and
// promptly: nothing there, a folder, an empty file, bytes that are no MP3, one too large to read
// into memory (a sparse file: nothing of it is written), and a named pipe, which a plain open
// waits on until something writes to it (the window's thread with it). A file cut short plays
// what it holds, and a symbolic link to a tone file, which the bundle accepts, plays it whole.
TEST_F(ToneFiles, WhatIsNoToneFileIsRefusedWithAReason) {
    const std::filesystem::path dir =
        std::filesystem::path(::testing::TempDir()) / ("no-tone-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "folder.mp3");
    std::ifstream in(kTones / "index1.mp3", std::ios::binary);
    const std::string tone((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(dir / "empty.mp3", std::ios::binary);
    std::ofstream(dir / "noise.mp3", std::ios::binary) << std::string(20000, '\x5a');
    std::ofstream(dir / "cut.mp3", std::ios::binary) << tone.substr(0, tone.size() / 2);
    std::ofstream(dir / "huge.mp3", std::ios::binary) << tone;
    std::filesystem::resize_file(dir / "huge.mp3", std::uintmax_t{65} << 20);
    ASSERT_EQ(::mkfifo((dir / "pipe.mp3").c_str(), 0600), 0) << std::strerror(errno);
    std::filesystem::create_symlink(kTones / "index1.mp3", dir / "link.mp3");

    const struct {
        const char* file;
        const char* reason;  // part of the error; none: the file decodes
        double share;        // of the whole tone's frames, when it decodes
    } cases[] = {
        {"missing.mp3", "cannot open", 0},
        {"folder.mp3", "not a regular file", 0},
        {"empty.mp3", "", 0},
        {"noise.mp3", "", 0},
        {"huge.mp3", "larger than 64 MiB", 0},
        {"pipe.mp3", "not a regular file", 0},
        {"cut.mp3", nullptr, 0.5},
        {"link.mp3", nullptr, 1.0},
    };
    std::string error;
    const auto whole = platform::decodeAudioFile((kTones / "index1.mp3").string(), error);
    ASSERT_TRUE(whole) << error;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::filesystem::path path = dir / c.file;
        // Decoded on a thread of its own with a deadline far past any decoding's time, so that
        // a decoder left waiting fails the row instead of hanging the test: it is let go by a
        // writer that comes and goes at once, as a pipe's reader would be.
        auto decoding = std::async(std::launch::async, [&path] {
            std::string reason;
            auto decoded = platform::decodeAudioFile(path.string(), reason);
            return std::make_pair(std::move(decoded), std::move(reason));
        });
        if (decoding.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "still decoding after 10 s";
            if (const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                writer >= 0) {
                ::close(writer);
            }
        }
        const auto [decoded, reason] = decoding.get();
        if (c.reason == nullptr) {
            ASSERT_TRUE(decoded) << reason;
            EXPECT_NEAR(decoded->frames(), c.share * whole->frames(), whole->frames() / 6.0);
            continue;
        }
        EXPECT_FALSE(decoded);
        EXPECT_FALSE(reason.empty());
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
    std::filesystem::remove_all(dir);
}
