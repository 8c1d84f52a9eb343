/*
 * Hands the link to the default browser instead of looking up a stream, and ignores the
 * identifier; a link it cannot hand over is answered with the localized not-available text.
 */
#include "app/MRBrowserVideoStreamLookup.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "app/MRLocalizedString.h"
#include "core/MRWebPage.h"

void MRBrowserVideoStreamLookup::getVideo(
    const QString&, const QString& link,
    std::function<void(const MRVideoLookupResult&)> completion) {
    MRVideoLookupResult result;
    result.handedToBrowser = MRWebPage::openURLString(link);
    if (!result.handedToBrowser) result.errorText = MRLocalizedString("VIDEO_NOT_AVAILABLE");
    // The completion is posted to the event loop, so the caller gets the answer only after
    // getVideo has returned.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [completion, result] { completion(result); },
        Qt::QueuedConnection);
}
