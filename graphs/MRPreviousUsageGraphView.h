#pragma once
// The previous-page button of the history page, an arrow pointing left (see MRUsageGraphArrowView).
// Thread: main thread only. The delegate is not owned.

#include "graphs/MRUsageGraphArrowView.h"

class MRPreviousUsageGraphView;

class MRPreviousUsageGraphViewDelegate {
public:
    virtual ~MRPreviousUsageGraphViewDelegate() = default;
    virtual void ovUsageGraphPreviousButtonClicked(MRPreviousUsageGraphView* sender) = 0;
};

class MRPreviousUsageGraphView final : public MRUsageGraphArrowView {
public:
    explicit MRPreviousUsageGraphView(QWidget* parent = nullptr)
        : MRUsageGraphArrowView(QPolygonF({{15, 8}, {26, 2}, {26, 12}}), parent) {}

    MRPreviousUsageGraphViewDelegate* delegate = nullptr;

protected:
    void notifyClicked() override {
        if (delegate) delegate->ovUsageGraphPreviousButtonClicked(this);
    }
};
