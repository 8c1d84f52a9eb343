#pragma once
// The hit area over the right ear button; reports to its delegate (the ear controls).
// Main thread only; the delegate is not owned.

#include "signals/MREarCoordinatesView.h"

class MRRightButtonCoordinatesView;

class MRRightButtonCoordinatesViewDelegate {
public:
    virtual void ovRightButtonCoordinatesEntered(MRRightButtonCoordinatesView* sender) = 0;
    virtual void ovRightButtonCoordinatesExited(MRRightButtonCoordinatesView* sender) = 0;
    virtual void ovRightButtonCoordinatesClicked(MRRightButtonCoordinatesView* sender) = 0;

protected:
    ~MRRightButtonCoordinatesViewDelegate() = default;
};

class MRRightButtonCoordinatesView : public MREarCoordinatesView {
public:
    explicit MRRightButtonCoordinatesView(QWidget* parent = nullptr)
        : MREarCoordinatesView(parent) {}

    MRRightButtonCoordinatesViewDelegate* delegate = nullptr;

protected:
    QPainterPath outlineFromBottom(double w, double h) const override;
    void entered() override {
        if (delegate) delegate->ovRightButtonCoordinatesEntered(this);
    }
    void exited() override {
        if (delegate) delegate->ovRightButtonCoordinatesExited(this);
    }
    void clicked() override {
        if (delegate) delegate->ovRightButtonCoordinatesClicked(this);
    }
};
