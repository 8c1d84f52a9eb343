// The video window's player over Qt Multimedia, built as a module of its own that the
// application loads when the video window first opens: Qt Multimedia brings libpulse and the
// codecs' libraries, which the start-up must not map before the window paints.
#include <QMediaPlayer>
#include <QVideoWidget>
#include <cstdio>
#include <memory>

#include "app/MRVideoPlayer.h"

namespace {

class MediaVideoPlayer final : public MRVideoPlayer {
public:
    MediaVideoPlayer() : widget_(new QVideoWidget()) {
        player_.setVideoOutput(widget_);
        QObject::connect(&player_, &QMediaPlayer::errorOccurred, &player_,
                         [](QMediaPlayer::Error, const QString& text) {
                             std::fprintf(stderr, "orvane: video: %s\n", qPrintable(text));
                         });
    }

    QWidget* view() override { return widget_; }
    void clear() override {
        player_.stop();
        player_.setSource(QUrl());
    }
    void play(const QUrl& stream) override {
        player_.setSource(stream);
        player_.play();
    }
    void pause() override { player_.pause(); }
    bool hasStream() const override { return !player_.source().isEmpty(); }
    bool isAvailable() const { return player_.isAvailable(); }

private:
    QMediaPlayer player_;
    QVideoWidget* widget_;  // owned by the window it is laid into
};

}  // namespace

// Null when the backend could not build the player (Qt then has none to offer on this machine).
extern "C" __attribute__((visibility("default"))) MRVideoPlayer* orvane_make_media_video_player() {
    auto player = std::make_unique<MediaVideoPlayer>();
    if (!player->isAvailable()) {
        QWidget* view = player->view();  // laid into no window yet
        player.reset();
        delete view;
        return nullptr;
    }
    return player.release();
}
