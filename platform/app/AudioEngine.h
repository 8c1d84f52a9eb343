#pragma once
// Playback of short sound files on the default output device, one facility for the
// application. An AudioEngine owns the opened output; each AudioPlayer holds one decoded file.
//
// Volume and pan are floating-point gains applied per sample on the playing channel, so gains
// far below 1/128 keep their exact value. Pan -1 is left only, +1 right only, 0 both at full.
//
// Thread: main thread only for every call; the engine mixes on its own audio thread. A player
// must be destroyed before the engine that made it.
#include <functional>
#include <memory>
#include <string>

namespace platform {

class AudioPlayer {
public:
    virtual ~AudioPlayer() = default;

    virtual void prepareToPlay() = 0;
    // -1 repeats without end; 0 plays once; n plays n + 1 times.
    virtual void setNumberOfLoops(int loops) = 0;
    virtual void setVolume(float gain) = 0;  // linear, 0.0 .. 1.0
    virtual void setPan(float pan) = 0;      // -1.0 .. +1.0
    // Starts from the beginning, or does nothing while already playing.
    virtual void play() = 0;
    virtual void stop() = 0;
};

class AudioEngine {
public:
    // Called on the audio thread with every interleaved stereo float buffer handed to the device.
    using OutputTap = std::function<void(const float* samples, int frames)>;

    virtual ~AudioEngine() = default;

    // A player of the file at path, or null with the reason in error when it is not audio.
    virtual std::unique_ptr<AudioPlayer> createPlayer(const std::string& path,
                                                      std::string& error) = 0;
    // A player without a file: it takes every request and stays silent.
    virtual std::unique_ptr<AudioPlayer> createEmptyPlayer();
    // Watches what is handed to the device (meters, latency measurement). Null removes it.
    virtual void setOutputTap(OutputTap tap);
};

// Frames per second of every output the engines open.
inline constexpr int kAudioFrameRate = 44100;

// Frames the mixer hands the device per buffer: ORVANE_AUDIO_BUFFER_FRAMES, or 512. A value
// that is not a power of two from 64 to 8192 is logged and the default used.
//
// A tone starts with the next buffer the device asks for, so the wait after play() is up to
// one period (about half on average). 512 frames is 11.6 ms at 44.1 kHz: a start waits about
// 6 ms, and the device, which holds two buffers, runs dry only when the audio thread's buffers
// come more than 23 ms apart. On a machine loaded with parallel builds they were often 15 to
// 17 ms apart, which 256 frames (11.6 ms held) would not survive; 1024 frames waits 12 ms on
// average before a tone starts, long enough to hear between a click and its tone.
int audioBufferFrames();

// The process's engine: SDL2_mixer, opened by the first player of a file (or output tap), or
// earlier by openSharedAudioEngine(). When no output device opens, a silent engine that logs
// why. Players without a file never open it.
AudioEngine& sharedAudioEngine();
// Opens the shared engine's output now, unless it is open: called once the window is up, so
// that neither the start-up nor the first tone waits for it.
void openSharedAudioEngine();

// A fresh SDL2_mixer engine (stereo, kAudioFrameRate, 32-bit float, audioBufferFrames()), or null
// with the reason. Only one may be open at a time in a process.
std::unique_ptr<AudioEngine> openSdlMixerAudioEngine(std::string& error);

// An engine whose players accept every request and make no sound.
std::unique_ptr<AudioEngine> makeSilentAudioEngine();

}  // namespace platform
