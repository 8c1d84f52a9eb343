#pragma once
// What the headphone switch's picture shows: nothing, "headphone-hover" or "headphone-selected".

enum class MROVHeadphoneImageState {
    MROVHeadphoneImageNone,
    MROVHeadphoneImageHover,
    MROVHeadphoneImageSelected
};
