#pragma once
// What the nine-band view tells its owner: the band that became current (1 to 9), or 0 when
// the view cleared. Thread: main thread only.

class MRIndex9View;

class MRIndex9ViewDelegate {
public:
    virtual void ovIndex9Hovered(MRIndex9View* sender, int indexNumber) = 0;

protected:
    ~MRIndex9ViewDelegate() = default;
};
