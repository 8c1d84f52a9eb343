#pragma once
// The hit area over the left ear button; reports to its delegate (the ear controls).
// Main thread only; the delegate is not owned.

#include "signals/MREarCoordinatesView.h"

class MRLeftButtonCoordinatesView;

class MRLeftButtonCoordinatesViewDelegate {
public:
    virtual void ovLeftButtonCoordinatesEntered(MRLeftButtonCoordinatesView* sender) = 0;
    virtual void ovLeftButtonCoordinatesExited(MRLeftButtonCoordinatesView* sender) = 0;
    virtual void ovLeftButtonCoordinatesClicked(MRLeftButtonCoordinatesView* sender) = 0;

protected:
    ~MRLeftButtonCoordinatesViewDelegate() = default;
};

class MRLeftButtonCoordinatesView : public MREarCoordinatesView {
public:
    explicit MRLeftButtonCoordinatesView(QWidget* parent = nullptr)
        : MREarCoordinatesView(parent) {}

    MRLeftButtonCoordinatesViewDelegate* delegate = nullptr;

protected:
    QPainterPath outlineFromBottom(double w, double h) const override;
    void entered() override {
        if (delegate) delegate->ovLeftButtonCoordinatesEntered(this);
    }
    void exited() override {
        if (delegate) delegate->ovLeftButtonCoordinatesExited(this);
    }
    void clicked() override {
        if (delegate) delegate->ovLeftButtonCoordinatesClicked(this);
    }
};
