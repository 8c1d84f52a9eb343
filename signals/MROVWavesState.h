#pragma once
// Which ear's waves to animate; carried as this type by kOVWavesNotification under
// kOVWavesStateKey.

enum class MROVWavesState { MROVWavesLeft, MROVWavesRight, MROVWavesNone };
