// Build-time generator of the application's images: each named image is drawn here with
// QPainter and written as "<name>.png" into the output directory, from where the build ships
// it as a Qt resource (":/images/<name>.png").
//
// Usage: orvane_imagegen <output-directory> <name>...
#include <QColor>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QString>
#include <cstdio>
#include <functional>
#include <map>

#include "ImageFamilies.h"

namespace {

using Drawing = std::function<QImage()>;

// The main slider's knob, 106 x 42: a rounded grip with a pointer towards the bar on its left
// and three ridges.
QImage ovMainSlider() {
    QImage image = canvas(106, 42);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath grip;
    grip.moveTo(2, 21);
    grip.lineTo(16, 7);
    grip.arcTo(QRectF(72, 5, 32, 32), 90, -180);
    grip.lineTo(16, 35);
    grip.closeSubpath();
    QLinearGradient fill(0, 5, 0, 37);
    fill.setColorAt(0, QColor(236, 238, 250));
    fill.setColorAt(1, QColor(178, 184, 232));
    p.setPen(QPen(QColor(120, 130, 205), 1.5));
    p.setBrush(fill);
    p.drawPath(grip);
    p.setPen(QPen(QColor(120, 130, 205), 2, Qt::SolidLine, Qt::RoundCap));
    for (int x : {46, 54, 62}) p.drawLine(QPointF(x, 14), QPointF(x, 28));
    return image;
}

const std::map<QString, Drawing>& drawings() {
    static const std::map<QString, Drawing> all = {
        {"ov-main-slider", ovMainSlider},
    };
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <output-directory> <name>...\n", argv[0]);
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!dir.mkpath(".")) {
        std::fprintf(stderr, "imagegen: cannot create %s\n", argv[1]);
        return 1;
    }
    // The listening controls' families are drawn in their own files.
    std::map<QString, Drawing> all = drawings();
    addListeningControlImages(all);
    for (int i = 2; i < argc; ++i) {
        const QString name = QString::fromLocal8Bit(argv[i]);
        const auto it = all.find(name);
        if (it == all.end()) {
            std::fprintf(stderr, "imagegen: no drawing named %s\n", argv[i]);
            return 1;
        }
        const QString tmp = dir.filePath(name + ".tmp.png");
        if (!it->second().save(tmp, "PNG") ||
            (QFile::exists(dir.filePath(name + ".png")) &&
             !QFile::remove(dir.filePath(name + ".png"))) ||
            !QFile::rename(tmp, dir.filePath(name + ".png"))) {
            std::fprintf(stderr, "imagegen: cannot write %s\n", argv[i]);
            return 1;
        }
    }
    return 0;
}
