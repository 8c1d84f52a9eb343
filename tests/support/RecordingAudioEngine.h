#pragma once
// A platform audio engine that plays nothing and writes every request into an event log, so
// tests can check what the sound player sends and in which order. The log may be shared with
// other recorders (a notification observer) to check the order across both.
//
// Files are "readable" when their path is not listed in unreadable. Players are numbered in
// creation order: "p1 play", "p2 volume 0.00568". The empty player is "p0" style: "e1".
#include <fmt/core.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/app/audio/AudioEngine.h"

namespace testsupport {

using EventLog = std::vector<std::string>;

class RecordingAudioEngine : public platform::AudioEngine {
public:
    explicit RecordingAudioEngine(EventLog& log) : log_(log) {}

    std::set<std::string> unreadable;

    std::unique_ptr<platform::AudioPlayer> createPlayer(const std::string& path,
                                                        std::string& error) override {
        if (unreadable.count(path) != 0) {
            log_.push_back("load failed " + path);
            error = "not audio";
            return nullptr;
        }
        auto id = fmt::format("p{}", ++players_);
        log_.push_back(id + " load " + path);
        return std::make_unique<Player>(log_, id);
    }

    std::unique_ptr<platform::AudioPlayer> createEmptyPlayer() override {
        return std::make_unique<Player>(log_, fmt::format("e{}", ++empties_));
    }

private:
    class Player : public platform::AudioPlayer {
    public:
        Player(EventLog& log, std::string id) : log_(log), id_(std::move(id)) {}
        void prepareToPlay() override { log_.push_back(id_ + " prepare"); }
        void setNumberOfLoops(int loops) override {
            log_.push_back(fmt::format("{} loops {}", id_, loops));
        }
        void setVolume(float gain) override {
            log_.push_back(fmt::format("{} volume {:.5g}", id_, gain));
        }
        void setPan(float pan) override { log_.push_back(fmt::format("{} pan {}", id_, pan)); }
        void play() override { log_.push_back(id_ + " play"); }
        void stop() override { log_.push_back(id_ + " stop"); }

    private:
        EventLog& log_;
        std::string id_;
    };

    EventLog& log_;
    int players_ = 0;
    int empties_ = 0;
};

}  // namespace testsupport
