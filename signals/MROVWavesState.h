#pragma once
// Which side the ear waves animate on. Travels in kOVWavesNotification as the enumeration value
// itself (under kOVWavesStateKey). Thread: any.

enum class MROVWavesState {
    MROVWavesLeft = 0,
    MROVWavesRight = 1,
    MROVWavesNone = 2,
};
