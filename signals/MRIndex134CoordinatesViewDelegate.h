#pragma once
// What the 134-frequency hover view tells its owner: the pointer is over region n (1 to 134),
// or over none. Said on every pointer move, not only on a change. Thread: main thread only.

class MRIndex134CoordinatesView;

class MRIndex134CoordinatesViewDelegate {
public:
    virtual void ovIndex134Entered(MRIndex134CoordinatesView* sender, int indexNumber) = 0;
    virtual void ovIndex134Exited(MRIndex134CoordinatesView* sender) = 0;

protected:
    ~MRIndex134CoordinatesViewDelegate() = default;
};
