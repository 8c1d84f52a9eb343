#pragma once
// Image families drawn by orvane_imagegen. Each family adds its named images to the set;
// the names are the ones the views look up.

#include <QImage>
#include <QString>
#include <map>

using ImageSet = std::map<QString, QImage>;

void addHeadphoneImages(ImageSet& images);
void addEarImages(ImageSet& images);
void addPulseImages(ImageSet& images);
