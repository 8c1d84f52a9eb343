#pragma once
// A sound file decoded whole into memory, at kAudioFrameRate, as 32-bit float samples
// (interleaved when stereo), and the decoder that makes it.
//
// MP3 is decoded gapless: the encoder's delay and padding, which the file's Info tag declares,
// are left out, so a file written as a loop repeats without a gap or a click at its seam.
//
// Thread: decodeAudioFile may run on any thread; a DecodedAudio is immutable once made and
// shared read-only with the audio thread.
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct DecodedAudio {
    int channels = 1;  // 1 or 2
    std::vector<float> samples;

    long frames() const { return static_cast<long>(samples.size()) / channels; }
};

// Longest file accepted: decoded files stay in memory while a player holds them.
inline constexpr int kLongestDecodedSeconds = 120;

// The decoded file at path, or null with the reason in error: not a regular file that can be
// read, larger than 64 MiB, not a file libmpg123 reads, no audio in it, longer than
// kLongestDecodedSeconds, or no libmpg123 on the machine.
std::shared_ptr<const DecodedAudio> decodeAudioFile(const std::string& path, std::string& error);

}  // namespace platform
