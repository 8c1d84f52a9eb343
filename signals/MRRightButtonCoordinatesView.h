#pragma once
// The hit area over the right ear button: its outline; the rest is MREarCoordinatesView's.
// Main thread only.

#include "signals/MREarCoordinatesView.h"

class MRRightButtonCoordinatesView : public MREarCoordinatesView {
public:
    explicit MRRightButtonCoordinatesView(QWidget* parent = nullptr)
        : MREarCoordinatesView(parent) {}

protected:
    QPainterPath outline() const override;
};
