#pragma once
// Range texts of the nine bands, signal type "E": the lower and upper edge of each band as five
// digits ("00233 ~ 00415 Hz" for band 1); other numbers read "00000 ~ 00000 Hz".
// Stateless. Thread: any.
#include <string>

class MRIndex9FrequencyInfo {
public:
    static std::string signalType() { return "E"; }
    static std::string getRange(int band);
};
