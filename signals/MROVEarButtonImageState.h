#pragma once
// What the left and right ear buttons' pictures show.

enum class MROVLeftButtonImageState {
    MROVLeftButtonImageNone,
    MROVLeftButtonImageHover,
    MROVLeftButtonImageSelected,
};

enum class MROVRightButtonImageState {
    MROVRightButtonImageNone,
    MROVRightButtonImageHover,
    MROVRightButtonImageSelected,
};
