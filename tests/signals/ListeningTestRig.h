#pragma once
// What the listening-screen tests share: a Qt application, a sound player over a recording
// audio engine, a selection state of their own, a hand-moved clock, and one event log that
// the player and a notification recorder both write into, so a test sees posts and sound in
// the order they happened.

#include <optional>
#include <string>

#include "core/MRNotificationNames.h"
#include "platform/runtime/NotificationCenter.h"
#include "signals/MRSGSelectedIndexInfo.h"
#include "signals/MRSoundPlayer.h"
#include "tests/support/FakeScheduler.h"
#include "tests/support/NotificationRecorder.h"
#include "tests/support/QtTestApplication.h"
#include "tests/support/RecordingAudioEngine.h"

namespace testsupport {

struct ListeningTestRig {
    ListeningTestRig() { ensureQtApplication(); }

    EventLog log;
    RecordingAudioEngine engine{log};
    MRSoundPlayer player{engine, [](const std::string& name) -> std::optional<std::string> {
                             return "/tones/" + name + ".mp3";
                         }};
    MRSGSelectedIndexInfo selection;
    FakeScheduler clock;

    EventLog take() {
        EventLog out;
        out.swap(log);
        return out;
    }
};

inline void postBool(const char* name, const char* key, bool value) {
    platform::NotificationCenter::defaultCenter().post(name, nullptr,
                                                       platform::UserInfo().set<bool>(key, value));
}
inline void postMainScreen(bool on) {
    postBool(kOVMainScreenNotification, kOVMainScreenStateKey, on);
}
inline void postHeadPhone(bool on) {
    postBool(kOVHeadPhoneNotification, kOVHeadPhoneStateKey, on);
}
inline void postSignalGeneration(bool on) {
    postBool(kOVSignalGenerationNotification, kOVSignalGenerationStateKey, on);
}

}  // namespace testsupport
