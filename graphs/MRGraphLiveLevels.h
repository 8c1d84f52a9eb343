#pragma once
// What the history page's live page reads of the current band selection: each ear's nine
// stored levels, the band each ear selected last and the band a signal-generation session plays.
// The selection itself lives above the graphs; the application hands it in through this.
//
// Thread: main thread only.

struct MRGraphBand {
    int indexNumber = 0;  // 1 .. 9, or 0 for none
    bool isLeft = false;
};

class MRGraphLiveLevels {
public:
    virtual ~MRGraphLiveLevels() = default;
    virtual int level(bool isLeft, int band) const = 0;
    virtual int lastSelected(bool isLeft) const = 0;
    virtual MRGraphBand signalGenerationBand() const = 0;
};
