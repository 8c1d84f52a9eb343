#pragma once
// The output mixer of the computer's default output, seen as a handful of properties on
// numbered objects: the system object answers which device is the default output, and each
// device may have a scalar output volume and a mute switch. SystemVolume runs its rules over
// this seam, so the rules can be tested against a scripted mixer.
//
// Statuses are 0 for success and any other number for a failure, the way the sound system
// reports them. Thread: one caller at a time, on any thread but the window's: the calls are
// synchronous and may wait on a sound server (SystemVolume runs them on a worker of its own).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

enum class MixerProperty {
    DefaultOutputDevice,  // on the system object: the device identifier, 0 when there is none
    Volume,               // on a device: scalar output volume, 0.0 to 1.0
    Mute,                 // on a device: 1 muted, 0 not muted
};

class AudioMixer {
public:
    static constexpr std::uint32_t kSystemObject = 1;

    virtual ~AudioMixer() = default;

    virtual bool hasProperty(std::uint32_t object, MixerProperty property) = 0;
    virtual int isPropertySettable(std::uint32_t object, MixerProperty property,
                                   bool& settable) = 0;
    // Device identifiers and the mute flag travel as unsigned 32-bit numbers.
    virtual int getUInt32(std::uint32_t object, MixerProperty property, std::uint32_t& value) = 0;
    virtual int setUInt32(std::uint32_t object, MixerProperty property, std::uint32_t value) = 0;
    virtual int getFloat(std::uint32_t object, MixerProperty property, float& value) = 0;
    virtual int setFloat(std::uint32_t object, MixerProperty property, float value) = 0;
};

// The mixer of the output this machine's user hears. On a desktop with a sound server
// (PulseAudio, or PipeWire through its PulseAudio interface) every stream goes through the
// server's default sink, and a sound card's own mixer sits behind the server's back, so the
// server's mixer is chosen when one answers; the sound card's mixer through ALSA otherwise.
// The choice is made, and logged, at the first call on the mixer, not when it is made, so
// that creating it never waits for a server; a server that does not answer in time is asked
// kSoundServerAttempts times before ALSA's mixer is taken, and again at the start of later
// requests until it answers, when the system volume goes back to it. Where the machine has neither
// a server nor a sound card the default device reads as 0, which SystemVolume reports as "Device
// unknown". The server is given ORVANE_SOUND_SERVER_TIMEOUT_MS (default 2000) to answer each
// request.
std::unique_ptr<AudioMixer> makeSystemAudioMixer();

// How long the sound server is given to connect or answer one request:
// ORVANE_SOUND_SERVER_TIMEOUT_MS, default 2000. The tones' output waits as long.
std::chrono::milliseconds soundServerTimeout();
// How many times, each within soundServerTimeout(), a sound server that does not answer is asked
// before the first choice of an output or a mixer falls back on another: a server starting with
// the desktop's session may take longer than one bound to answer its first client.
inline constexpr int kSoundServerAttempts = 2;
// Asks the sound server with `ask` (true once it answered, else the reason in its argument) up
// to `attempts` times, again only while the reason is that it did not answer in time
// ("Timeout") and `stop` (if given) does not say to give up; each ask again is logged after
// `who`. True once it answered; else the last reason is in error.
bool askSoundServer(int attempts, std::chrono::milliseconds timeout, const char* who,
                    const std::function<bool(std::string& error)>& ask, std::string& error,
                    const std::function<bool()>& stop = {});

// The default sink of the sound server libpulse finds by its usual settings (PULSE_SERVER, the
// user's runtime directory), never starting one. Null with the reason in error when no server
// answers within timeout. It stands on the process's one connection to the server, the tone
// output's too (PulseConnection_libpulse.h). Every later request is also bounded by timeout; a
// server that has gone away is asked for again at the next call. From the first volume or mute
// it sets, the level heard is kept when the output changes (another default sink, the server
// restarted): the new sink takes the previous one's volume and mute, on that connection's
// thread, so a device change never makes the tone louder.
std::unique_ptr<AudioMixer> openPulseAudioMixer(std::chrono::milliseconds timeout,
                                                std::string& error);

// The default sound card's mixer through ALSA.
std::unique_ptr<AudioMixer> makeAlsaAudioMixer();
// The mixer of one ALSA control device by name (a card's "hw:1", a plugin's such as "pulse"), as
// the only device, numbered 1.
std::unique_ptr<AudioMixer> makeAlsaAudioMixer(const std::string& control);
// The raw volumes an ALSA control's channels take for `value` (0.0 to 1.0 of minimum..maximum)
// on a control that gives no dB range: the loudest lands on it and the others keep their ratio
// to it, measured from minimum. With every channel at minimum, all take it. On a control that
// gives one, the loudest lands there too and the others keep their difference to it in dB.
std::vector<long> scaledChannels(const std::vector<long>& raw, long minimum, long maximum,
                                 float value);

}  // namespace platform
