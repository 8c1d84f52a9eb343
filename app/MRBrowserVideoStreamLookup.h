#pragma once
// The application's video lookup: no stream lookup for the video site exists on this platform,
// so it opens the link in the default browser and answers that it did (or, when the link could
// not be handed over, that there is no video).
//
// Thread: main thread only.

#include "app/MRVideoStreamLookup.h"

class MRBrowserVideoStreamLookup final : public MRVideoStreamLookup {
public:
    void getVideo(const QString& identifier, const QString& link,
                  std::function<void(const MRVideoLookupResult&)> completion) override;
};
