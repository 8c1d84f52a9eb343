#include "app/MRVideoPlayer.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLibrary>
#include <QStringList>

#include "app/MRLocalizedString.h"
#include "platform/app/AppLog.h"
#include "platform/app/EnvironmentSetting.h"
#include "platform/app/MediaBackend.h"

namespace {

// Plays nothing: the window says the video cannot be played here (the link itself still goes
// to the browser through the lookup).
class NullVideoPlayer final : public MRVideoPlayer {
public:
    // Each call makes a new label with no parent; whoever lays it into a layout becomes its owner.
    QWidget* view() override {
        auto* label = new QLabel(MRLocalizedString("VIDEO_NOT_AVAILABLE"));
        label->setObjectName(QStringLiteral("videoNotAvailable"));
        label->setAlignment(Qt::AlignCenter);
        return label;
    }
    void clear() override {}
    void play(const QUrl&) override {
        platform::appLog("orvane: no video player; the stream is not played");
    }
    void pause() override {}
    bool hasStream() const override { return false; }
};

using MakePlayer = MRVideoPlayer* (*)();

MakePlayer loadMediaPlayerModule() {
    // Runs once: the result, nullptr included, is kept, so a missing module is logged once and not
    // looked for again.
    static MakePlayer make = []() -> MakePlayer {
        const QString here = QCoreApplication::applicationDirPath();
        const QString chosen = platform::environmentSetting("ORVANE_MEDIA_PLAYER_MODULE", {});
        // A path set in the environment is the only place tried; otherwise the folder beside the
        // executable comes first, then the installed module folder.
        const QStringList places =
            !chosen.isEmpty() ? QStringList{chosen}
                              : QStringList{here + QStringLiteral("/orvane_media_player"),
                                            here + QStringLiteral("/" ORVANE_MODULES_FROM_BIN
                                                                  "/orvane_media_player")};
        for (const QString& place : places) {
            QLibrary module(place);
            // Keeps the module loaded for the rest of the process, which the kept function pointer
            // relies on.
            module.setLoadHints(QLibrary::PreventUnloadHint);
            if (!module.load()) continue;
            if (auto found = reinterpret_cast<MakePlayer>(
                    module.resolve("orvane_make_media_video_player"))) {
                return found;
            }
        }
        platform::appLog("orvane: the media player module is missing; videos do not play");
        return nullptr;
    }();
    return make;
}

}  // namespace

std::unique_ptr<MRVideoPlayer> makeMediaVideoPlayer() {
    // A backend without its elements takes the process down inside the player's constructor:
    // nothing of Qt Multimedia is touched then.
    if (const std::optional<QString> problem = platform::mediaBackendProblem()) {
        platform::appLog("orvane: video: {}; videos do not play", qPrintable(*problem));
        return std::make_unique<NullVideoPlayer>();
    }
    if (MakePlayer make = loadMediaPlayerModule()) {
        if (MRVideoPlayer* player = make()) return std::unique_ptr<MRVideoPlayer>(player);
        platform::appLog("orvane: video: the media backend made no player; videos do not play");
    }
    return std::make_unique<NullVideoPlayer>();
}
