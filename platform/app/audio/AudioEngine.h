#pragma once
// Playback of short sound files on the default output device, one facility for the
// application. An AudioEngine owns the opened output; each AudioPlayer holds one decoded file.
//
// Volume and pan are floating-point gains applied per sample, so gains far below 1/128 keep
// their exact value. Pan -1 is left only, +1 right only, 0 both at full. Starts, stops and
// changes of volume or pan ramp over AudioRenderer::kRampFrames (60 ms), so none of them clicks.
//
// Thread: every call on the thread that owns the engine (the window's thread for the shared
// engine; ChoosingAudioEngine's worker for the output it chose and drives); the engine mixes on
// its own audio thread. A player must be destroyed before the engine that made it.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace platform {

struct DecodedAudio;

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
    // The samples are valid for the call only: a tap copies what it keeps.
    using OutputTap = std::function<void(const float* samples, int frames)>;

    virtual ~AudioEngine() = default;

    // A player of the file at path, or null with the reason in error when it is not audio.
    virtual std::unique_ptr<AudioPlayer> createPlayer(const std::string& path,
                                                      std::string& error) = 0;
    // A player of a file already decoded. An engine without an output gives a silent one.
    virtual std::unique_ptr<AudioPlayer> createDecodedPlayer(
        std::shared_ptr<const DecodedAudio> audio);
    // A player without a file: it takes every request and stays silent.
    virtual std::unique_ptr<AudioPlayer> createEmptyPlayer();
    // Watches what is handed to the device (meters, latency measurement). Null removes it. Once
    // this returns, the tap replaced is never called again (a call under way has ended), so what
    // it captured may go; a tap may replace itself from within its call.
    virtual void setOutputTap(OutputTap tap);
    // True once the device stopped for good under an open output (unplugged, its driver gone):
    // nothing more will be heard from it until it is opened again.
    virtual bool outputLost();
};

// Frames per second of every output the engines open.
inline constexpr int kAudioFrameRate = 44100;
// Samples a frame: the engines' outputs are interleaved stereo, as the renderer fills them.
inline constexpr int kAudioChannels = 2;

// Frames per buffer of an SDL output: ORVANE_AUDIO_BUFFER_FRAMES, or 512. A value that is not a
// power of two from 64 to 8192 is logged and the default used.
//
// A tone on an SDL output starts with the next buffer the device asks for, so the wait after
// play() is up to one period (about half on average), and the device, which holds two
// buffers, runs dry when the audio thread's buffers come more than two periods apart. The
// sound server's output (openPulseAudioEngine) does not depend on it.
int audioBufferFrames();

// Which output the shared engine may choose: ORVANE_AUDIO_OUTPUT "auto" (the default: the sound
// server, else SDL), "pulse" (the sound server only), "sdl" (SDL only, on the driver SDL picks
// or SDL_AUDIODRIVER names) or "none" (silent). Any other value is logged and "auto" used.
enum class AudioOutputChoice { Automatic, SoundServer, Sdl, None };
AudioOutputChoice audioOutputChoice();

// The process's engine (a ChoosingAudioEngine): it hands out players at once and chooses its
// output on a thread of its own when the first player of a file (or output tap) is made, or
// earlier by openSharedAudioEngine(). Players without a file never open it. The chosen output is
// logged once.
AudioEngine& sharedAudioEngine();
// Starts choosing the shared engine's output now, unless it is chosen: called once the window
// is up, so that the first tone does not wait for it. Returns at once. No output device is held
// until something plays. From then on, a process that ends through exit() without
// closeSharedAudioEngine() (the toolkit's exit when the display connection breaks) closes the
// engine as it ends, as the quit does: a sounding tone falls silent first (bounded).
void openSharedAudioEngine();
// Closes the shared engine at quit, before the application object goes: its output is closed
// and its threads (the worker, the sound server's client thread, a probe of the server) are
// joined, waiting at most for the step under way (bounded by the sound server's timeout).
// Players made of it, which statics may hold past main(), stay valid and silent; nothing opens
// the output again. From any thread (a second quit signal's): a close under way is waited for.
void closeSharedAudioEngine();
// The same close for a process that ends at once after it, by a signal (a second quit signal's):
// it returns once the tones' fall has been heard and the output closed, without waiting for a
// probe of the sound server under way, which ends with the process.
void closeSharedAudioEngineBeforeAnEnd();

// The sound server's output: a stream written far ahead that is overwritten where a change
// lands (AudioEngine_libpulse.cpp), or null with the reason when no server answers within
// timeout.
std::unique_ptr<AudioEngine> openPulseAudioEngine(std::chrono::milliseconds timeout,
                                                  std::string& error);

// An SDL2 output (stereo, kAudioFrameRate, 32-bit float, audioBufferFrames()) on the driver SDL
// picks, or null with the reason. Only one may be open at a time in a process. Its device's
// open (at a start) and close (at rest, and as it goes) each return within deviceBound, whatever
// its driver waits on.
inline constexpr std::chrono::milliseconds kSdlDeviceBound{2000};
std::unique_ptr<AudioEngine> openSdlAudioEngine(
    std::string& error, std::chrono::milliseconds deviceBound = kSdlDeviceBound);

// An engine whose players accept every request and make no sound.
std::unique_ptr<AudioEngine> makeSilentAudioEngine();

}  // namespace platform
