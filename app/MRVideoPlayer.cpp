#include "app/MRVideoPlayer.h"

#include <QCoreApplication>
#include <QLibrary>
#include <QStringList>
#include <QWidget>

#include "platform/app/AppLog.h"

namespace {

// Shows nothing: the window stays empty, and says why once.
class NullVideoPlayer final : public MRVideoPlayer {
public:
    QWidget* view() override { return new QWidget(); }
    void clear() override {}
    void play(const QUrl&) override {
        platform::appLog("orvane: no video player; the stream is not played");
    }
    void pause() override {}
    bool hasStream() const override { return false; }
};

using MakePlayer = MRVideoPlayer* (*)();

MakePlayer loadMediaPlayerModule() {
    static MakePlayer make = []() -> MakePlayer {
        const QString here = QCoreApplication::applicationDirPath();
        const QStringList places = {here + QStringLiteral("/orvane_media_player"),
                                    here + QStringLiteral("/../lib/orvane/orvane_media_player")};
        for (const QString& place : places) {
            QLibrary module(place);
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
    if (MakePlayer make = loadMediaPlayerModule()) return std::unique_ptr<MRVideoPlayer>(make());
    return std::make_unique<NullVideoPlayer>();
}
