#pragma once
// The four notifications both band screens (nine bands, 134 frequencies) follow, each handed to
// the screen's method of the same purpose: the main screen's state, the headphone's, the ear
// buttons' and the signal generation's. The registrations end with the returned list.
//
// Thread: main thread only, like the screens.

#include <vector>

#include "core/MRNotificationNames.h"
#include "platform/runtime/NotificationCenter.h"

template <typename Screen>
std::vector<platform::NotificationCenter::Registration> MRObserveBandScreenState(
    platform::NotificationCenter& center, Screen* screen) {
    using platform::Notification;
    std::vector<platform::NotificationCenter::Registration> observers;
    observers.push_back(center.observe(kOVMainScreenNotification, nullptr,
                                       [screen](const Notification& n) {
                                           screen->ovMainScreenNotification(n);
                                       }));
    observers.push_back(center.observe(kOVHeadPhoneNotification, nullptr,
                                       [screen](const Notification& n) {
                                           screen->ovHeadPhoneStateNotification(n);
                                       }));
    observers.push_back(center.observe(kOVLeftRightButtonsNotification, nullptr,
                                       [screen](const Notification& n) {
                                           screen->leftRightButtonStateNotif(n);
                                       }));
    observers.push_back(center.observe(kOVSignalGenerationNotification, nullptr,
                                       [screen](const Notification& n) {
                                           screen->signalGenerationStateNotif(n);
                                       }));
    return observers;
}
