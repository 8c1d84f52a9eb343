#pragma once
// The live-page button of the history page, a double arrow pointing right (see
// MRUsageGraphArrowView). Thread: main thread only. The delegate is not owned.

#include "graphs/MRUsageGraphArrowView.h"

class MRNowUsageGraphView;

class MRNowUsageGraphViewDelegate {
public:
    virtual ~MRNowUsageGraphViewDelegate() = default;
    virtual void ovUsageGraphNowButtonClicked(MRNowUsageGraphView* sender) = 0;
};

class MRNowUsageGraphView final : public MRUsageGraphArrowView {
public:
    explicit MRNowUsageGraphView(QWidget* parent = nullptr)
        : MRUsageGraphArrowView(
              QPolygonF({{25, 7}, {14, 2}, {14, 12}, {25, 7}, {25, 12}, {34, 8}, {25, 2}}),
              parent) {}

    MRNowUsageGraphViewDelegate* delegate = nullptr;

protected:
    void notifyClicked() override {
        if (delegate) delegate->ovUsageGraphNowButtonClicked(this);
    }
};
