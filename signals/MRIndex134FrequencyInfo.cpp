/*
 * Turns a frequency number into its fixed label by a table lookup: number n reads entry n - 1 of
 * the 134 strings. The lookup is stateless.
 */
#include "signals/MRIndex134FrequencyInfo.h"

#include <array>

namespace {

// Quarter-tone steps around 440 Hz (number 20), rounded as the screens have always shown them.
constexpr std::array<const char*, 134> kLabels = {
    "00254 Hz", "00262 Hz", "00269 Hz", "00277 Hz", "00285 Hz", "00294 Hz", "00302 Hz", "00311 Hz",
    "00320 Hz", "00330 Hz", "00339 Hz", "00349 Hz", "00359 Hz", "00370 Hz", "00381 Hz", "00392 Hz",
    "00403 Hz", "00415 Hz", "00427 Hz", "00440 Hz", "00453 Hz", "00466 Hz", "00480 Hz", "00494 Hz",
    "00508 Hz", "00523 Hz", "00538 Hz", "00554 Hz", "00570 Hz", "00587 Hz", "00604 Hz", "00622 Hz",
    "00640 Hz", "00659 Hz", "00678 Hz", "00698 Hz", "00719 Hz", "00740 Hz", "00762 Hz", "00784 Hz",
    "00807 Hz", "00831 Hz", "00855 Hz", "00880 Hz", "00906 Hz", "00932 Hz", "00960 Hz", "00988 Hz",
    "01017 Hz", "01047 Hz", "01078 Hz", "01109 Hz", "01142 Hz", "01175 Hz", "01209 Hz", "01245 Hz",
    "01281 Hz", "01319 Hz", "01357 Hz", "01397 Hz", "01438 Hz", "01480 Hz", "01523 Hz", "01568 Hz",
    "01614 Hz", "01661 Hz", "01710 Hz", "01760 Hz", "01812 Hz", "01865 Hz", "01920 Hz", "01976 Hz",
    "02034 Hz", "02093 Hz", "02154 Hz", "02217 Hz", "02282 Hz", "02349 Hz", "02418 Hz", "02489 Hz",
    "02562 Hz", "02637 Hz", "02714 Hz", "02794 Hz", "02876 Hz", "02960 Hz", "03047 Hz", "03136 Hz",
    "03228 Hz", "03322 Hz", "03420 Hz", "03520 Hz", "03623 Hz", "03729 Hz", "03838 Hz", "03951 Hz",
    "04067 Hz", "04186 Hz", "04309 Hz", "04435 Hz", "04565 Hz", "04699 Hz", "04836 Hz", "04978 Hz",
    "05124 Hz", "05274 Hz", "05429 Hz", "05588 Hz", "05752 Hz", "05920 Hz", "06093 Hz", "06272 Hz",
    "06456 Hz", "06645 Hz", "06840 Hz", "07040 Hz", "07246 Hz", "07459 Hz", "07677 Hz", "07902 Hz",
    "08134 Hz", "08372 Hz", "08617 Hz", "08870 Hz", "09130 Hz", "09397 Hz", "09672 Hz", "09956 Hz",
    "10248 Hz", "10548 Hz", "10857 Hz", "11175 Hz", "11503 Hz", "11840 Hz",
};

}  // namespace

std::string MRIndex134FrequencyInfo::frequency(int number) {
    // Anything outside 1 to 134 gives the zero label. For example, MRIndex134ViewController posts
    // -1 when the pointer leaves the spiral, and that number reads "00000 Hz". The cast keeps the
    // comparison signed, so negative numbers are caught here rather than wrapping.
    if (number < 1 || number > static_cast<int>(kLabels.size())) return "00000 Hz";
    // Number 20 reads kLabels[19], "00440 Hz". The const char* entry is copied into the returned
    // std::string.
    return kLabels[static_cast<size_t>(number - 1)];
}
