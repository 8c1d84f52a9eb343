#pragma once
// The picture of the nine frequency bands: nine closed curved shapes winding outward as a
// spiral, each with an index label ("Index No. %d") and a range label (its frequency range).
//
// While its owner has switched it on (isActiveCoordinates), it follows the pointer of the active
// window (hover in a window in the background reaches nothing) for one ear:
// the band under the pointer becomes current (blinks through three grey shades, labels show,
// the delegate hears its number); a click also records the band as selected for that ear, at
// the level already stored; bands selected for that ear are shaded and labelled, others are
// invisible; when the pointer leaves the shapes, the ear's last selected band becomes current
// again, or everything clears and the delegate hears 0.
//
// The shapes are built once in design coordinates (origin top left, y down) and scaled to the
// widget again on every resize; the labels are built once; painting only draws what is held.
// A point on an edge shared by two shapes belongs to the lower band number.
//
// Holds the selection state by reference and the delegate as a plain pointer; both must outlive
// the view (the owner clears the delegate before it goes). Thread: main thread only.
#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QPolygonF>
#include <QTransform>
#include <QWidget>
#include <array>
#include <memory>

#include "core/MRScheduler.h"
#include "signals/MROVLeftRightButtonState.h"
#include "signals/MRSGSelectedIndexInfo.h"

class MRIndex9ViewDelegate;

class MRIndex9View : public QWidget {
    Q_OBJECT

public:
    static constexpr int kBandCount = 9;
    // The area the shapes and labels were drawn for.
    static constexpr qreal kDesignWidth = 645;
    static constexpr qreal kDesignHeight = 480;

    explicit MRIndex9View(QWidget* parent = nullptr);
    explicit MRIndex9View(MRSGSelectedIndexInfo& selectedIndexInfo, QWidget* parent = nullptr);

    bool isActiveCoordinates = false;
    MRIndex9ViewDelegate* delegate = nullptr;
    MROVLeftRightButtonState leftRightButtonState = MROVLeftRightButtonState::MROVLeftRightInactive;
    int indexBlinkNum = 0;
    int currentIndexNum = 0;

    // The ear changed: show its last selected band blinking (the delegate is not told), or clear
    // and leave no band current.
    void blinkSelectedIndex(MROVLeftRightButtonState state);
    // Make band n current: tell the delegate, blink it, repaint; nothing when n is current.
    void startBlinkTimer(int indexNumber);
    // Back to the ear's last selected band, or clear and tell the delegate 0.
    void showLastSelectedIndex();
    // Repaint all nine bands from the selection of the view's ear.
    void updateIndexColors();
    void clearAllIndexes();
    void resetAllIndexes();
    void stopBlink();
    // The blink timer's tick: paint the blinking band with the next shade.
    void triggerBlinkTimer();
    // Starts the 0.25 s blink timer unless it runs; the colour cycle then starts at its first
    // shade.
    void startTimerIfIdle();
    bool isTimerActive() const { return blinkTimer_ != nullptr; }

    // The band under a point in widget coordinates, lowest number first; 0 for none.
    int hitIndexNumber(const QPointF& point) const;

    // Design-coordinate outline of band n (1 to 9); empty for other numbers.
    static QPainterPath makeIndexPath(int indexNumber);
    static qreal tagRotation(int indexNumber);
    // Design coordinates to widget coordinates for a widget of that size: the design area and
    // the picture's margin round it (kMRIndex9PictureMargin, into which the outer turn's top
    // bulges) fitted in, proportions kept, centred.
    static QTransform designTransformFor(const QSizeF& size);

    // What is currently painted, for the owner and tests.
    QColor fillColor(int indexNumber) const;
    qreal labelAlpha(int indexNumber) const;
    QString indexTagText(int indexNumber) const;
    QString freqTagText(int indexNumber) const;
    // Where a label is drawn, in widget coordinates: its frame rotated about its top-left corner.
    QPolygonF labelArea(int indexNumber, bool indexTag) const;
    const QTransform& designToWidget() const { return designToWidget_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    bool reactsToHover() const;
    struct Label {
        QString text;
        QRectF frame;  // design coordinates, before rotation about its top-left corner
        qreal rotation = 0;
        const QFont* font = nullptr;
        QColor color;
    };
    struct Band {
        QPainterPath design;
        QPainterPath shape;  // in widget coordinates
        Label indexTag;
        Label freqTag;
        QColor fill = Qt::transparent;
        qreal labelAlpha = 0;
    };

    bool isLeftEar() const;
    int lastSelectedOfEar() const;
    void stopTimer();
    void paintBand(int indexNumber, const QColor& color, qreal labelAlpha);
    void rebuildShapes();
    Label makeIndexTag(int indexNumber) const;
    Label makeFreqTag(int indexNumber) const;
    static void drawLabel(QPainter& painter, const Label& label, qreal alpha);

    MRSGSelectedIndexInfo& selectedIndexInfo_;
    QFont indexTagFont_;
    QFont freqTagFont_;
    QColor indexTagTextColor_;
    QColor freqTagTextColor_;
    // Blink shades in order; the last is also the shade of a selected band.
    std::array<QColor, 3> blinkColors_;
    int blinkColorCounter_ = 0;
    std::unique_ptr<MRScheduledTimer> blinkTimer_;
    std::array<Band, kBandCount> bands_;
    QTransform designToWidget_;
};
