#pragma once
// The history page's view of a band selection: the levels, the last selected bands and the band
// a session plays, read from the selection at the moment the page asks. The selection is not
// owned and must outlive this. Thread: main thread only.

#include "graphs/MRGraphLiveLevels.h"
#include "signals/MRSGSelectedIndexInfo.h"

class MRSelectionLiveLevels final : public MRGraphLiveLevels {
public:
    explicit MRSelectionLiveLevels(const MRSGSelectedIndexInfo& selection)
        : selection_(selection) {}
    int level(bool isLeft, int band) const override { return selection_.getIndexDbr(isLeft, band); }
    int lastSelected(bool isLeft) const override {
        return isLeft ? selection_.lastSelectedLeft() : selection_.lastSelectedRight();
    }
    MRGraphBand signalGenerationBand() const override {
        const MRSelectedIndexToPlay p = selection_.getValuesForSignalGen();
        return {p.indexNumber, p.isLeft};
    }

private:
    const MRSGSelectedIndexInfo& selection_;
};
