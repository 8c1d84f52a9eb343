// The ear waves: 54 frames "pulse-0" .. "pulse-53", 256 x 256. Three pairs of arcs move outwards
// from the frame's centre to both sides and fade; frame 53 leads back into frame 0, so the frames
// loop in either direction. The widest arc, pen included, stays inside the frame: an arc that ran
// past the edge would show cut straight where the image ends.
#include <QPainter>
#include <cmath>

#include "ImageFamilies.h"

namespace {

constexpr int kFrames = 54;
constexpr double kPen = 6;
constexpr double kInnerRadius = 24;
// The half pen and antialiasing inside the frame, and the eight points by which the left side's
// frame starts left of its view.
constexpr double kOuterRadius = 128 - 8 - kPen;

QImage drawPulse(int frame) {
    QImage image(256, 256, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double phase = static_cast<double>(frame) / kFrames;
    for (int wave = 0; wave < 3; ++wave) {
        const double t = std::fmod(phase + wave / 3.0, 1.0);
        const double radius = kInnerRadius + t * (kOuterRadius - kInnerRadius);
        const int alpha = static_cast<int>(std::lround(220.0 * (1.0 - t)));
        p.setPen(QPen(QColor(152, 251, 152, alpha), kPen, Qt::SolidLine, Qt::RoundCap));
        const QRectF box(128 - radius, 128 - radius, 2 * radius, 2 * radius);
        p.drawArc(box, -40 * 16, 80 * 16);
        p.drawArc(box, 140 * 16, 80 * 16);
    }
    return image;
}

}  // namespace

void addPulseImages(ImageDrawings& drawings) {
    for (int n = 0; n < kFrames; ++n)
        drawings[QStringLiteral("pulse-%1").arg(n)] = [n] { return drawPulse(n); };
}
