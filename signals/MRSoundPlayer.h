#pragma once
// The player of the tone resources: one looping tone at a time, one of the nine bands or one of
// the 134 single frequencies, at a volume computed from a dBr level and panned to an ear.
//
// Asking again for the number already loaded in the same set changes only volume and pan; the
// tone goes on. Changing set or number loads the other file and starts it from the top.
// A tone file that is missing or not readable as audio plays nothing (and logs
// "Error getting the audio file"): the previous tone never stands in for the new one.
//
// The process has one player, sharedSoundPlayer(). It owns its platform player; the engine and
// the resource lookup it is given must outlive it. Thread: main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/app/audio/AudioEngine.h"

enum class MRSoundPlayerPan {
    Left = 0,
    Right = 1,
    None = 2,
};

class MRSoundPlayer {
public:
    // Path of the "mp3" tone resource of the given name, or nothing when there is none.
    using ToneLookup = std::function<std::optional<std::string>(const std::string& name)>;

    static constexpr float INDEX_ADJUSTMENT_FACTOR = -0.0025f;
    static constexpr int kFullScaleDbr = 84;

    MRSoundPlayer(platform::AudioEngine& engine, ToneLookup lookup);
    MRSoundPlayer(const MRSoundPlayer&) = delete;
    MRSoundPlayer& operator=(const MRSoundPlayer&) = delete;

    // Frequency index 1..134 at the 134-frequency volume, centred.
    void playIndex134Sound(int index, int dBr);
    // Band 1..9 at the nine-band volume on the given side.
    void playIndex9Sound(int index, int dBr, MRSoundPlayerPan pan);

    // The stop rule every caller applies: when this player has sent play and nobody has stopped
    // it since, stop the platform player; otherwise send nothing. What is loaded stays loaded.
    void stopIfPlaying();

    bool isPlaying() const { return isPlaying_; }
    int oldIndex9Num() const { return oldIndex9Num_; }
    int oldIndex134Num() const { return oldIndex134Num_; }

    // The volume laws, in single precision: dBr above 84 counts as 84, there is no lower bound.
    static float index134Volume(int dBr);
    static float index9Volume(int index, int dBr);
    static float panValue(MRSoundPlayerPan pan);

    // The tone files of the resource bundle: the lookup of sharedSoundPlayer().
    static std::optional<std::string> bundleTone(const std::string& name);

private:
    enum class SoundPlayerMode { Index134Mode, Index9Mode, None };

    // Loads index's file for the current mode unless it is loaded; false when no file plays.
    bool loadAudioFile(int index);
    std::optional<std::string> audioFileName(int index) const;
    void startPlaying(float volume, float pan);

    platform::AudioEngine& engine_;
    ToneLookup lookup_;
    std::unique_ptr<platform::AudioPlayer> audioPlayer_;
    bool isPlaying_ = false;
    int oldIndex9Num_ = -1;
    int oldIndex134Num_ = -1;
    SoundPlayerMode playerMode_ = SoundPlayerMode::None;
};

// The process's player: the shared audio engine and the tone files of the resource bundle.
MRSoundPlayer& sharedSoundPlayer();
