#pragma once
// What the bottom ear indicator shows; carried as this type by
// kOVButtonsButtonsNotificationKey under kOVBottomButtonsStateKey.

enum class MRLRBottomButtonState { None, Left, Right };
