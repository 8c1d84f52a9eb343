#pragma once
// One vertical dBr level bar of the history page: a rounded light-grey track whose height is the
// 84 dBr full scale, a coloured column proportional to the level, a knob that rides on the column
// and a small flashing marker inside the knob that the page uses to point at a band. Drawn only;
// it takes no mouse input.
//
// Geometry is kept in the bar's own terms, measured up from the track's lower edge, and exposed
// for tests: the track height, the column height, the knob's origin and whether a knob move is
// attached. The owner gives the column colours and the knob's ear and shows or hides the marker.
//
// Thread: main thread only. The bar owns its animations.

#include <QColor>
#include <QList>
#include <QWidget>
#include <memory>

class QVariantAnimation;

enum class MROVGraphSliderImages { Left = 0, Right = 1 };

class MRGraphVerticalSliderViewController : public QWidget {
public:
    static constexpr double kFullScaleDbr = 84.0;
    static constexpr int kKnobFloorDbr = 3;
    static constexpr double kKnobHeightFactor = 0.85;
    static constexpr int kKnobMoveMs = 500;
    static constexpr int kFlashHalfPeriodMs = 500;
    static constexpr double kFlashOpacityFrom = 0.1;
    static constexpr double kFlashOpacityTo = 1.0;
    // The knob and marker, in the bar's own units.
    static constexpr int kKnobWidth = 22;
    static constexpr int kKnobHeight = 14;
    static constexpr double kMarkerOriginY = 10.0;
    static constexpr double kMarkerHeight = 5.0;
    static constexpr double kMarkerWidthInset = 3.0;
    static constexpr int kTrackWidth = 6;

    explicit MRGraphVerticalSliderViewController(QWidget* parent = nullptr);
    ~MRGraphVerticalSliderViewController() override;

    // Sets the column to dBr on the 84 dBr scale and moves the knob to 0.85 of the column (at
    // least to the 3 dBr level); with animate and a level above the floor, the knob slides there
    // in half a second. A level above the full scale fills the track and no more, and a level
    // below zero leaves it empty.
    void setDBRValue(qint64 dBr, bool animate);

    // The column's gradient, bottom to top, spread evenly.
    void setColumnColors(const QList<QColor>& colors);
    const QList<QColor>& columnColors() const { return columnColors_; }
    void setKnobImage(MROVGraphSliderImages image);
    MROVGraphSliderImages knobImage() const { return knobImage_; }

    // The flashing marker: shown while not hidden. It flashes from its first showing on.
    void setBlinkerHidden(bool hidden);
    bool isBlinkerHidden() const { return blinkerHidden_; }
    bool isFlashRunning() const;
    // The marker's rectangle inside the knob, from the knob's lower left corner.
    QRectF blinkerRect() const;

    double trackHeight() const;
    double columnHeight() const { return columnHeight_; }
    // Where the knob's lower edge stands (its final place, even while it slides).
    double knobOrigin() const { return knobOrigin_; }
    // Where it is drawn this instant.
    double drawnKnobOrigin() const { return drawnKnobOrigin_; }
    // The knob move of the last animated call above the floor, kept after it finishes until the
    // next call above the floor replaces or removes it.
    bool hasKnobAnimation() const { return knobAnimation_ != nullptr; }
    double knobAnimationFrom() const;
    double knobAnimationTo() const;

    QSize sizeHint() const override { return {kKnobWidth + 4, 200}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QRectF trackRect() const;
    void applyLevel();

    QList<QColor> columnColors_;
    MROVGraphSliderImages knobImage_ = MROVGraphSliderImages::Left;
    qint64 dBr_ = 0;  // the level last set, so that a resize keeps the proportions
    double columnHeight_ = 0.0;
    double knobOrigin_ = 0.0;
    double drawnKnobOrigin_ = 0.0;
    bool blinkerHidden_ = true;
    double flashOpacity_ = kFlashOpacityTo;
    std::unique_ptr<QVariantAnimation> knobAnimation_;
    std::unique_ptr<QVariantAnimation> flash_;
};
