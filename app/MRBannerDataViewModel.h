#pragma once
// One banner of the service's reply: its picture's address, the link a click opens and, once
// loaded, the picture.
//
// Thread: main thread only (QImage is used on the main thread only here).

#include <QImage>
#include <QString>

struct MRBannerDataViewModel {
    MRBannerDataViewModel(QString image, QString webPage)
        : imageURL(std::move(image)), webPageURL(std::move(webPage)) {}
    QString imageURL;    // reply key "image"
    QString webPageURL;  // reply key "webpage"
    QImage imageData;    // null until its picture loaded (or when it failed)
};
