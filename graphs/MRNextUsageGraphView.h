#pragma once
// The next-page button of the history page, an arrow pointing right (see MRUsageGraphArrowView).
// Thread: main thread only. The delegate is not owned.

#include "graphs/MRUsageGraphArrowView.h"

class MRNextUsageGraphView;

class MRNextUsageGraphViewDelegate {
public:
    virtual ~MRNextUsageGraphViewDelegate() = default;
    virtual void ovUsageGraphNextButtonClicked(MRNextUsageGraphView* sender) = 0;
};

class MRNextUsageGraphView final : public MRUsageGraphArrowView {
public:
    explicit MRNextUsageGraphView(QWidget* parent = nullptr)
        : MRUsageGraphArrowView(QPolygonF({{30, 7}, {20, 2}, {20, 12}}), parent) {}

    MRNextUsageGraphViewDelegate* delegate = nullptr;

protected:
    void notifyClicked() override {
        if (delegate) delegate->ovUsageGraphNextButtonClicked(this);
    }
};
