#pragma once
// The invisible hit area over one ear button: pointer moves, entries, exits and clicks inside
// a curved outline become entered / exited / clicked calls to the delegate (the ear controls),
// only while the area is active. Both ears behave alike; a subclass gives only its ear's
// outline, in the ear picture's design coordinates (the one the picture is drawn from), which
// is stretched here to the view's size. Main thread only; the delegate is not owned and must
// outlive the view or be cleared.

#include <QPainterPath>
#include <QWidget>

class MREarCoordinatesView;

class MREarCoordinatesViewDelegate {
public:
    virtual void earCoordinatesEntered(MREarCoordinatesView* sender) = 0;
    virtual void earCoordinatesExited(MREarCoordinatesView* sender) = 0;
    virtual void earCoordinatesClicked(MREarCoordinatesView* sender) = 0;

protected:
    ~MREarCoordinatesViewDelegate() = default;
};

class MREarCoordinatesView : public QWidget {
public:
    explicit MREarCoordinatesView(QWidget* parent = nullptr);

    bool isActiveCoordinates = false;
    MREarCoordinatesViewDelegate* delegate = nullptr;

    // The hit outline for the current size, in Qt's coordinates.
    const QPainterPath& area() const;

protected:
    // The outline in the ear picture's design coordinates (MREarOutline.h).
    virtual QPainterPath outline() const = 0;

    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void entered();
    void exited();
    void clicked();

    // Built when first needed at a size, not on every paint: it depends on the size only.
    mutable QPainterPath area_;
    mutable QSize areaSize_{-1, -1};
};
