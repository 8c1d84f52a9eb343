#pragma once
// One band chosen for a signal-generation session: an ear, a level and a band (0 for none).
// A plain value; every field is set at creation. Thread: any.

class MRSelectedIndexToPlay {
public:
    MRSelectedIndexToPlay(bool isLeftEar, int level, int band)
        : isLeft(isLeftEar), dBr(level), indexNumber(band) {}

    bool isLeft;
    int dBr;
    int indexNumber;
};
