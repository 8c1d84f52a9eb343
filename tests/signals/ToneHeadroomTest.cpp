// Every tone file, decoded as the outputs decode it and mixed at the loudest volume the player
// can give it, stays below full scale: a sample at or past full scale is clipped flat by the
// sound server, a periodic burst of harmonics on every pass of the loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/app/audio/AudioRenderer.h"
#include "platform/app/audio/DecodedAudio.h"
#include "signals/MRSoundPlayer.h"

namespace {

using platform::AudioRenderer;

struct Tone {
    std::string name;
    float loudest;                       // the highest volume the player's law gives it
    std::vector<MRSoundPlayerPan> pans;  // the sides it is played on
};

std::vector<Tone> everyTone() {
    // The slider's levels and beyond: the law caps them, so the loudest is found, not assumed.
    auto loudest = [](auto law) {
        float v = 0.0f;
        for (int dBr = 0; dBr <= 120; ++dBr) v = std::max(v, law(dBr));
        return v;
    };
    std::vector<Tone> tones;
    for (int band = 1; band <= 9; ++band) {
        tones.push_back(
            {"index" + std::to_string(band),
             loudest([band](int dBr) { return MRSoundPlayer::index9Volume(band, dBr); }),
             {MRSoundPlayerPan::Left, MRSoundPlayerPan::Right, MRSoundPlayerPan::None}});
    }
    for (int n = 1; n <= 134; ++n) {
        tones.push_back({"index134mp3-" + std::to_string(n),
                         loudest([](int dBr) { return MRSoundPlayer::index134Volume(dBr); }),
                         {MRSoundPlayerPan::None}});
    }
    return tones;
}

TEST(ToneHeadroom, EveryToneAtItsLoudestStaysBelowFullScale) {
    const std::vector<Tone> tones = everyTone();
    ASSERT_TRUE(MRSoundPlayer::bundleTone(tones.front().name))
        << "the tone files were not generated";
    double loudestPeak = 0;
    std::string loudestTone;
    for (const Tone& tone : tones) {
        SCOPED_TRACE(tone.name);
        const auto path = MRSoundPlayer::bundleTone(tone.name);
        ASSERT_TRUE(path);
        std::string error;
        const auto decoded = platform::decodeAudioFile(*path, error);
        ASSERT_TRUE(decoded) << error;
        for (MRSoundPlayerPan pan : tone.pans) {
            // One whole loop after the start's ramp, as the outputs mix it.
            AudioRenderer renderer;
            const auto gains = AudioRenderer::gainsFor(tone.loudest, MRSoundPlayer::panValue(pan));
            ASSERT_GE(renderer.start(decoded, -1, gains, 0), 0);
            const int frames = AudioRenderer::kRampFrames + static_cast<int>(decoded->frames());
            std::vector<float> out(2 * static_cast<size_t>(frames));
            renderer.render(0, out.data(), frames);
            float peak = 0.0f;
            for (float s : out) peak = std::max(peak, std::abs(s));
            EXPECT_LT(peak, 1.0f) << "volume " << tone.loudest << ", pan "
                                  << MRSoundPlayer::panValue(pan);
            if (peak > loudestPeak) {
                loudestPeak = peak;
                loudestTone = tone.name;
            }
        }
    }
    RecordProperty("loudest_peak_dbfs", std::to_string(20 * std::log10(loudestPeak)));
    std::printf("loudest peak %.4f (%.2f dBFS), %s\n", loudestPeak, 20 * std::log10(loudestPeak),
                loudestTone.c_str());
}

TEST(ToneHeadroom, VoicesThatSumPastFullScaleAreBoundedAtIt) {
    // Two loud voices overlapping (a tone fading out under the next one fading in) must not add
    // up to more than the device can take.
    auto source = std::make_shared<platform::DecodedAudio>();
    source->samples = {0.8f, -0.8f, 0.5f, -0.5f};
    AudioRenderer renderer;
    ASSERT_GE(renderer.start(source, -1, {1.0f, 1.0f}, 0), 0);
    ASSERT_GE(renderer.start(source, -1, {1.0f, 0.25f}, 0), 0);
    // Past the ramps, and ending on a whole loop of the four frames.
    constexpr int kFrames = (AudioRenderer::kRampFrames + 3) / 4 * 4 + 4;
    std::vector<float> out(2 * kFrames);
    renderer.render(0, out.data(), kFrames);
    const float* last = &out[2 * (kFrames - 4)];
    EXPECT_EQ(std::vector<float>(last, last + 8),
              (std::vector<float>{1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 0.625f, -1.0f, -0.625f}));
}

}  // namespace
