#pragma once
// Finds the stream addresses of a video of the video site from its identifier. No library for
// the site's stream lookup exists on this platform: the application's lookup hands the link to
// the user's browser instead (MRBrowserVideoStreamLookup); tests give local streams.
//
// Thread: main thread only; the completion runs on the main thread, later, at most once.

#include <QString>
#include <QUrl>
#include <functional>
#include <map>
#include <optional>

// One video: its title and its streams by quality key (MRVideoQuality).
struct MRVideo {
    QString title;
    std::map<QString, QUrl> streamURLs;
};

namespace MRVideoQuality {
inline const QString kHTTPLiveStreaming = QStringLiteral("HTTPLiveStreaming");
inline const QString kHD720 = QStringLiteral("22");
inline const QString kMedium360 = QStringLiteral("18");
inline const QString kSmall240 = QStringLiteral("36");
}  // namespace MRVideoQuality

struct MRVideoLookupResult {
    std::optional<MRVideo> video;
    QString errorText;             // why there is no video, when the lookup knows
    bool handedToBrowser = false;  // the link was opened in the browser instead
};

class MRVideoStreamLookup {
public:
    virtual ~MRVideoStreamLookup() = default;
    // link is the whole link the identifier came from.
    virtual void getVideo(const QString& identifier, const QString& link,
                          std::function<void(const MRVideoLookupResult&)> completion) = 0;
};
