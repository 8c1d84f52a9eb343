// The nine-band picture at rest ("index9"): the nine band shapes of the nine-band view, each
// filled with its own light shade, from the warm inner turn (low bands) to the cool outer turn
// (high bands), with their outlines. It covers the view's 645 x 480 design area with a margin
// all round, drawn at twice that size so it stays sharp when scaled; shown beneath the view,
// whose blink shades and labels (black, partly transparent) read on it.
//
// Copies at the size the window shows it at when it opens ("index9-1x", and "index9-2x" for
// screens of two device pixels a pixel) are scaled here as the window would scale it, so the
// first paint draws one as it is instead of decoding and scaling the full picture.
#include <QPainter>

#include "ImageFamilies.h"
#include "signals/MRIndex9BandOutline.h"

namespace {

constexpr int kIndex9Scale = 2;
constexpr int kMargin = kMRIndex9PictureMargin;
// Where the main window, at its opening size, lays the picture out (device-independent pixels).
// The main screen's render test checks that the two still agree.
constexpr int kIndex9ShownWidth = 446;
constexpr int kIndex9ShownHeight = 336;

QImage drawIndex9() {
    QImage image((645 + 2 * kMargin) * kIndex9Scale, (480 + 2 * kMargin) * kIndex9Scale,
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(kIndex9Scale, kIndex9Scale);
    p.translate(kMargin, kMargin);
    for (int n = 1; n <= kMRIndex9BandCount; ++n) {
        const qreal t = (n - 1) / static_cast<qreal>(kMRIndex9BandCount - 1);
        const QColor fill = QColor::fromHslF(static_cast<float>((28 + t * 180) / 360.0), 0.55f,
                                             static_cast<float>(0.84 - 0.04 * t));
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawPath(MRIndex9BandOutline(n));
    }
    // Outlines last, so a shared edge is one line.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(96, 100, 122), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    for (int n = 1; n <= kMRIndex9BandCount; ++n) p.drawPath(MRIndex9BandOutline(n));
    return image;
}

// The full picture scaled as the window scales it for an area of the shown size at that many
// device pixels a pixel: smoothly, proportions kept.
QImage drawIndex9Copy(int ratio) {
    return drawIndex9().scaled(QSize(kIndex9ShownWidth, kIndex9ShownHeight) * ratio, Qt::KeepAspectRatio,
                               Qt::SmoothTransformation);
}

}  // namespace

void addIndex9Images(ImageDrawings& drawings) {
    drawings[QStringLiteral("index9")] = [] { return drawIndex9(); };
    drawings[QStringLiteral("index9-1x")] = [] { return drawIndex9Copy(1); };
    drawings[QStringLiteral("index9-2x")] = [] { return drawIndex9Copy(2); };
}
