// orvane_imagegen OUTDIR NAME...: draws every image family and writes the named images as
// OUTDIR/NAME.png. Every name asked for must exist, so the build's list and the drawings
// cannot drift apart silently.
#include <QDir>
#include <QGuiApplication>
#include <cstdio>

#include "ImageFamilies.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: orvane_imagegen OUTDIR NAME...\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    ImageSet images;
    addHeadphoneImages(images);
    addEarImages(images);
    addPulseImages(images);

    const QString outDir = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(outDir)) {
        std::fprintf(stderr, "orvane_imagegen: cannot create %s\n", argv[1]);
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        const QString name = QString::fromLocal8Bit(argv[i]);
        auto it = images.find(name);
        if (it == images.end()) {
            std::fprintf(stderr, "orvane_imagegen: no drawing named %s\n", argv[i]);
            return 1;
        }
        const QString path = outDir + QLatin1Char('/') + name + QStringLiteral(".png");
        if (!it->second.save(path, "PNG")) {
            std::fprintf(stderr, "orvane_imagegen: cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
