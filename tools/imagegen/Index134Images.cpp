// The 134-frequency spiral's pictures, drawn from the hover view's own outlines so that what
// lights up is what reacts to the pointer:
// - "index134", the spiral at rest: every region filled with its own light shade, from the warm
//   inner end to the cool outer end, with its outline; where two overlap, the lower number lies
//   on top, as the hover view gives it the pointer; it covers the design area (y upward) with
//   the picture margin all round and is shown beneath the hover view;
// - "index134-lit-<n>", region n lit: a strong shade of the region's hue with a dark outline,
//   over the region's highlight area only, shown over the resting spiral while n sounds.
// Both at twice the design size, so they stay sharp when scaled.
//
// Copies of the spiral at the size the window shows it at when it opens ("index134-1x", and
// "index134-2x" for screens of two device pixels a pixel) are scaled here as the window would
// scale it, so the first paint draws one as it is instead of decoding and scaling the full one.
#include <QPainter>

#include "ImageFamilies.h"
#include "signals/MRIndex134Outline.h"

namespace {

constexpr int kIndex134Scale = 2;
// Where the main window, at its opening size, lays the spiral out (device-independent pixels).
// The main screen's render test checks that the two still agree.
constexpr int kIndex134ShownWidth = 331;
constexpr int kIndex134ShownHeight = 282;

float hueOf(int n) {
    const double t = (n - 1) / static_cast<double>(kMRIndex134Count - 1);
    return static_cast<float>((28 + t * 200) / 360.0);
}

// A painter on image whose coordinates are design space (y upward), for an image covering
// the design rectangle area.
void toDesign(QPainter& p, const QRectF& area) {
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(kIndex134Scale, kIndex134Scale);
    p.translate(-area.left(), area.top() + area.height());
    p.scale(1, -1);
}

QImage canvasFor(const QRectF& area) {
    QImage image(static_cast<int>(area.width()) * kIndex134Scale, static_cast<int>(area.height()) * kIndex134Scale,
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

QImage drawSpiral() {
    const int m = kMRIndex134PictureMargin;
    const QRectF area(-m, -m, kMRIndex134DesignWidth + 2 * m, kMRIndex134DesignHeight + 2 * m);
    QImage image = canvasFor(area);
    QPainter p(&image);
    toDesign(p, area);
    // From the outer end in, each region with its outline: where two overlap, the lower number
    // is drawn last and covers the other, outline included, as the hit test prefers it.
    p.setPen(QPen(QColor(96, 100, 122), 0.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    for (int n = kMRIndex134Count; n >= 1; --n) {
        p.setBrush(QColor::fromHslF(hueOf(n), 0.5f, 0.83f));
        p.drawPath(MRIndex134Outline(n));
    }
    return image;
}

QImage drawLit(int n) {
    const QRectF area(MRIndex134HighlightArea(n));
    QImage image = canvasFor(area);
    QPainter p(&image);
    toDesign(p, area);
    p.setBrush(QColor::fromHslF(hueOf(n), 0.75f, 0.5f));
    p.setPen(QPen(QColor(30, 30, 48), 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(MRIndex134Outline(n));
    return image;
}

// The full spiral scaled as the window scales it for an area of the shown size at that many
// device pixels a pixel: smoothly, proportions kept.
QImage drawSpiralCopy(int ratio) {
    return drawSpiral().scaled(QSize(kIndex134ShownWidth, kIndex134ShownHeight) * ratio, Qt::KeepAspectRatio,
                               Qt::SmoothTransformation);
}

}  // namespace

void addIndex134Images(ImageDrawings& drawings) {
    drawings[QStringLiteral("index134")] = [] { return drawSpiral(); };
    drawings[QStringLiteral("index134-1x")] = [] { return drawSpiralCopy(1); };
    drawings[QStringLiteral("index134-2x")] = [] { return drawSpiralCopy(2); };
    for (int n = 1; n <= kMRIndex134Count; ++n)
        drawings[QStringLiteral("index134-lit-%1").arg(n)] = [n] { return drawLit(n); };
}
