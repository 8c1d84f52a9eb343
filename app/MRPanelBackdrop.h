#pragma once
// Resting artwork beneath a main-screen panel: the pictures a panel's own views leave blank
// while they rest (they show their images only when hovered, selected or switched on). The
// backdrop is a sibling stacked just under the panel, with the panel's geometry, and lets every
// mouse event through; so the panel's images, hit areas and cursors work exactly as before and
// its pictures simply cover the resting ones.
//
// Each picture is placed over a widget inside the panel (its anchor): where that label would
// show an image of the picture's size, or over an area computed from the anchor's size. The
// pictures are laid out again whenever the panel or an anchor moves, resizes, shows or hides;
// a picture is scaled once for its laid-out size, when it is first painted at that size. A large
// picture may come with copies already scaled for the sizes it is usually shown at: a copy whose
// size matches is drawn as it is, and the full picture is read only when some other size is
// painted, so the usual first paint neither decodes nor scales it.
//
// The panel must already sit in its parent (the backdrop becomes that parent's Qt child); the
// anchors must be descendants of the panel. Anchors are watched, not owned. Main thread only.

#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

class MRPanelBackdrop : public QWidget {
public:
    // The picture's area in the anchor's coordinates, for the anchor as it is now.
    using Placement = std::function<QRectF(const QWidget& anchor)>;

    explicit MRPanelBackdrop(QWidget* panel);

    // Shows picture where anchor would draw it as its own pixmap (the label's alignment and
    // contents rectangle).
    void addPicture(const QPixmap& picture, QLabel* anchor);
    // Shows picture scaled into placement's area of anchor, proportions kept.
    void addPicture(const QPixmap& picture, QWidget* anchor, Placement placement);

    // A picture known by its size before its pixels are read. Each loader runs at most once,
    // on the main thread, when its pixels are first painted.
    struct LazyPicture {
        QSize pixels;  // the full picture's size; device pixel ratio 1
        std::function<QPixmap()> loadFull;
        // The full picture smoothly scaled, proportions kept, to `pixels`: drawn as they are
        // where the full picture would be scaled to that size.
        struct Copy {
            QSize pixels;
            std::function<QPixmap()> load;
        };
        std::vector<Copy> copies;
    };
    void addPicture(LazyPicture picture, QWidget* anchor, Placement placement);
    // Shows picture where anchor would draw it as its own pixmap.
    void addPicture(LazyPicture picture, QLabel* anchor);

    // Where picture i is drawn, in the backdrop's coordinates; empty while it is not shown.
    QRect pictureArea(size_t i) const;
    size_t pictureCount() const { return pictures_.size(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    struct Picture {
        LazyPicture source;
        qreal sourceRatio = 1;        // the full picture's device pixel ratio
        QPixmap full;                 // null until loaded
        std::vector<QPixmap> copies;  // as source.copies; null until loaded
        QPointer<QWidget> anchor;
        Placement placement;
        QRect area;      // laid out, backdrop coordinates; empty when hidden
        QRect clip;      // the anchor's rectangle: what the anchor's own picture is cut to
        QPixmap scaled;  // source at the area's size; null until painted at that size
    };

    void add(Picture picture, QWidget* anchor, Placement placement);
    QPixmap pixelsFor(Picture& picture, qreal ratio);
    void watch(QWidget* widget);
    void relayout();

    QPointer<QWidget> panel_;
    std::vector<Picture> pictures_;
};
