#pragma once
// The history page's page slider: one position per dated record plus one for the live page.
// It reports the user's moves to its delegate (the page) and lets the page enable it, set its
// maximum and set its value without the set coming back as a move. The slider draws itself: a
// thin light-grey line and a 38 x 8 knob whose left edge runs from 0 at the minimum to
// (width - 38) at the maximum.
//
// Thread: main thread only. The delegate is not owned and must outlive the slider or be cleared.

#include <QSlider>
#include <QWidget>

class MRLeftRightGraphSliderViewController;

class MRLeftRightGraphSliderViewControllerDelegate {
public:
    virtual ~MRLeftRightGraphSliderViewControllerDelegate() = default;
    virtual void ovLRSliderValueChanged(MRLeftRightGraphSliderViewController* sender,
                                        int currentValue) = 0;
};

// The drawn slider. Its own pointer handling maps the knob's travel onto the values, so that
// what is drawn and what is hit agree.
class MROVLRGraphSlider final : public QSlider {
public:
    static constexpr double KNOB_WIDTH = 38.0;
    static constexpr double KNOB_HEIGHT = 8.0;

    explicit MROVLRGraphSlider(QWidget* parent = nullptr);

    // The knob's rectangle. An empty range (maximum equal to minimum, a user without history)
    // puts the knob at the start instead of dividing by zero.
    QRectF knobRect() const;
    // The line the knob runs on: one point high whatever the widget's height.
    QRectF barRect() const;

    QSize sizeHint() const override { return {238, 16}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    int valueAt(double x) const;
};

class MRLeftRightGraphSliderViewController : public QWidget {
public:
    explicit MRLeftRightGraphSliderViewController(QWidget* parent = nullptr);

    MROVLRGraphSlider* lrGraphSlider() const { return lrGraphSlider_; }

    void enableSlider(bool enable);
    // Programmatic changes, never reported to the delegate.
    void setSliderMaxValue(int value);
    void setGraphSliderValue(int value);

    // The slider's action: reports the value while recordSlider is true.
    void lrGraphSliderChanged();

    MRLeftRightGraphSliderViewControllerDelegate* delegate = nullptr;
    bool recordSlider = false;

private:
    MROVLRGraphSlider* lrGraphSlider_;
};
