#pragma once
// The active ear; carried as this type by kOVLeftRightButtonsNotification under
// OVLeftRightButtonsStateKey.

enum class MROVLeftRightButtonState {
    MROVLeftButtonActive,
    MROVRightButtonActive,
    MROVLeftRightInactive
};
