/*
 * Maps band numbers 1 to 9 to fixed range texts, and any other number to an all-zero text.
 */
#include "signals/MRIndex9FrequencyInfo.h"

#include <array>

namespace {

constexpr std::array<const char*, 9> kRanges = {
    "00233 ~ 00415 Hz", "00359 ~ 00640 Hz", "00554 ~ 00988 Hz",
    "00855 ~ 01523 Hz", "01319 ~ 02349 Hz", "02034 ~ 03623 Hz",
    "03136 ~ 05588 Hz", "04836 ~ 08617 Hz", "07459 ~ 12912 Hz",
};

}  // namespace

std::string MRIndex9FrequencyInfo::getRange(int band) {
    // The check uses the table size, so band 0, which callers post for no band, gets the zero
    // text.
    if (band < 1 || band > static_cast<int>(kRanges.size())) return "00000 ~ 00000 Hz";
    return kRanges[static_cast<size_t>(band - 1)];
}
