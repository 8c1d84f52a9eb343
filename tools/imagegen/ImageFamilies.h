#pragma once
// Image families of the listening controls, each drawn in its own file and added to
// orvane_imagegen's table of drawings by name (the names the views look up).

#include <QImage>
#include <QString>
#include <functional>
#include <map>

using ImageDrawings = std::map<QString, std::function<QImage()>>;

// A transparent picture to draw on.
inline QImage canvas(int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

void addHeadphoneImages(ImageDrawings& drawings);
void addEarImages(ImageDrawings& drawings);
void addPulseImages(ImageDrawings& drawings);
void addIndex9Images(ImageDrawings& drawings);
void addIndex134Images(ImageDrawings& drawings);
void addShellImages(ImageDrawings& drawings);

inline void addListeningControlImages(ImageDrawings& drawings) {
    addHeadphoneImages(drawings);
    addEarImages(drawings);
    addPulseImages(drawings);
    addIndex9Images(drawings);
    addIndex134Images(drawings);
    addShellImages(drawings);
}
