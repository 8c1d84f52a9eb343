#pragma once
// Which ear the ear controls have made active. Travels in notifications as the enumeration
// value itself (under OVLeftRightButtonsStateKey). Thread: any.

enum class MROVLeftRightButtonState {
    MROVLeftButtonActive = 0,
    MROVRightButtonActive = 1,
    MROVLeftRightInactive = 2,
};
