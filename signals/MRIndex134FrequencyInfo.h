#pragma once
// Labels of the 134 single frequencies, signal type "A": number n (1 to 134) is the quarter-tone
// 440 x 2^((n - 20) / 24) Hz, written as five digits and " Hz"; other numbers read "00000 Hz".
// Stateless. Thread: any.
#include <string>

class MRIndex134FrequencyInfo {
public:
    static std::string signalType() { return "A"; }
    static std::string frequency(int number);
};
