#pragma once
// The ear state lives in core, where the history views read it from notifications too.
#include "core/MROVLeftRightButtonState.h"
