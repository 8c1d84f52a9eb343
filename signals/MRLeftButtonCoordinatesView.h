#pragma once
// The hit area over the left ear button: its outline; the rest is MREarCoordinatesView's.
// Main thread only.

#include "signals/MREarCoordinatesView.h"

class MRLeftButtonCoordinatesView : public MREarCoordinatesView {
public:
    explicit MRLeftButtonCoordinatesView(QWidget* parent = nullptr)
        : MREarCoordinatesView(parent) {}

protected:
    QPainterPath outline() const override;
};
