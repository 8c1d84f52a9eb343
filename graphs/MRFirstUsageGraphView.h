#pragma once
// The first-page button of the history page, a double arrow pointing left (see
// MRUsageGraphArrowView). Thread: main thread only. The delegate is not owned.

#include "graphs/MRUsageGraphArrowView.h"

class MRFirstUsageGraphView;

class MRFirstUsageGraphViewDelegate {
public:
    virtual ~MRFirstUsageGraphViewDelegate() = default;
    virtual void ovUsageGraphFirstClicked(MRFirstUsageGraphView* sender) = 0;
};

class MRFirstUsageGraphView final : public MRUsageGraphArrowView {
public:
    explicit MRFirstUsageGraphView(QWidget* parent = nullptr)
        : MRUsageGraphArrowView(
              QPolygonF({{20, 7}, {32, 2}, {32, 12}, {20, 7}, {20, 12}, {8, 8}, {20, 2}}), parent) {
    }

    MRFirstUsageGraphViewDelegate* delegate = nullptr;

protected:
    void notifyClicked() override {
        if (delegate) delegate->ovUsageGraphFirstClicked(this);
    }
};
