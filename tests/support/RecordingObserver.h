#pragma once
// Writes every notification posted on a centre into an event log, with the user information
// the signal screens send, so a test can check what was posted and in which order, together
// with what a recording audio engine logged into the same log.
#include <fmt/core.h>

#include <string>

#include "core/MRNotificationNames.h"
#include "platform/runtime/NotificationCenter.h"
#include "core/MROVLeftRightButtonState.h"
#include "signals/MROVWavesState.h"
#include "tests/support/RecordingAudioEngine.h"

namespace testsupport {

inline std::string describe(const platform::Notification& n) {
    const auto& info = n.userInfo;
    std::string text = n.name;
    if (auto v = info.value<int>(kOVCurrentIndexNumber)) text += fmt::format(" {}", *v);
    if (auto v = info.value<std::string>(kOVCurrentFrequency)) text += " " + *v;
    if (auto v = info.value<std::string>(kOVCurrentSignalType)) text += " " + *v;
    if (auto v = info.value<int>(kOVSetMainSliderValueKey)) text += fmt::format(" {}", *v);
    if (auto v = info.value<MROVWavesState>(kOVWavesStateKey)) {
        text += *v == MROVWavesState::MROVWavesLeft    ? " left"
                : *v == MROVWavesState::MROVWavesRight ? " right"
                                                       : " none";
    }
    for (const char* key :
         {kOVMainScreenStateKey, kOVHeadPhoneStateKey, kOVSignalGenerationStateKey}) {
        if (auto v = info.value<bool>(key)) text += *v ? " true" : " false";
    }
    if (auto v = info.value<MROVLeftRightButtonState>(OVLeftRightButtonsStateKey)) {
        text += fmt::format(" ear {}", static_cast<int>(*v));
    }
    return text;
}

class RecordingObserver {
public:
    RecordingObserver(platform::NotificationCenter& center, EventLog& log)
        : center_(center),
          token_(center.addObserver("", nullptr, [&log](const platform::Notification& n) {
              log.push_back(describe(n));
          })) {}
    ~RecordingObserver() { center_.removeObserver(token_); }
    RecordingObserver(const RecordingObserver&) = delete;
    RecordingObserver& operator=(const RecordingObserver&) = delete;

private:
    platform::NotificationCenter& center_;
    platform::NotificationCenter::Token token_;
};

}  // namespace testsupport
