#pragma once
// Notification names and user-information keys shared by the application's controllers.
// Each text is the constant's own name (OVLeftRightButtonsStateKey and
// OVUserInfoRefreshNotification alone have no leading k). Posted on
// platform::NotificationCenter::defaultCenter(). Thread: constants, any.

inline constexpr char kOVStartLogin[] = "kOVStartLogin";
inline constexpr char kOVLogOutNotification[] = "kOVLogOutNotification";
// Optional, a std::string: the localization key of a message the sign-in sheet shows after a
// sign-out the user did not ask for.
inline constexpr char kOVLogOutMessageKey[] = "kOVLogOutMessageKey";
inline constexpr char OVUserInfoRefreshNotification[] = "OVUserInfoRefreshNotification";
inline constexpr char kOVDownloadDbrDataNotification[] = "kOVDownloadDbrDataNotification";

inline constexpr char kOVMainScreenNotification[] = "kOVMainScreenNotification";
inline constexpr char kOVMainScreenStateKey[] = "kOVMainScreenStateKey";

inline constexpr char kOVHeadPhoneNotification[] = "kOVHeadPhoneNotification";
inline constexpr char kOVHeadPhoneStateKey[] = "kOVHeadPhoneStateKey";

inline constexpr char kOVLeftRightButtonsNotification[] = "kOVLeftRightButtonsNotification";
inline constexpr char OVLeftRightButtonsStateKey[] = "OVLeftRightButtonsStateKey";

inline constexpr char kOVButtonsButtonsNotificationKey[] = "kOVButtonsButtonsNotificationKey";
inline constexpr char kOVBottomButtonsStateKey[] = "kOVBottomButtonsStateKey";

inline constexpr char kOVSignalGenerationNotification[] = "kOVSignalGenerationNotification";
inline constexpr char kOVSignalGenerationStateKey[] = "kOVSignalGenerationStateKey";

inline constexpr char kOVShowIndexInfoNotification[] = "kOVShowIndexInfoNotification";
inline constexpr char kOVCurrentIndexNumber[] = "kOVCurrentIndexNumber";
inline constexpr char kOVCurrentFrequency[] = "kOVCurrentFrequency";
inline constexpr char kOVCurrentSignalType[] = "kOVCurrentSignalType";

inline constexpr char kOVWavesNotification[] = "kOVWavesNotification";
inline constexpr char kOVWavesStateKey[] = "kOVWavesStateKey";

inline constexpr char kOVSetMainDbrValueFromIndex9SelectionNotification[] =
    "kOVSetMainDbrValueFromIndex9SelectionNotification";
inline constexpr char kOVSetMainSliderValueKey[] = "kOVSetMainSliderValueKey";

inline constexpr char kOVLastIndexDbrUpdateNotification[] = "kOVLastIndexDbrUpdateNotification";
