#pragma once
// The player behind the video window: a view that shows a stream and the calls the window
// makes on it. The application's player is Qt Multimedia's (QMediaPlayer in a QVideoWidget,
// makeMediaVideoPlayer); tests use a recording stand-in.
//
// Thread: main thread only.

#include <QUrl>
#include <memory>

class QWidget;

class MRVideoPlayer {
public:
    virtual ~MRVideoPlayer() = default;
    // The view to lay into the window; owned by the window once laid in.
    virtual QWidget* view() = 0;
    // Stops and forgets the current stream (the empty player).
    virtual void clear() = 0;
    virtual void play(const QUrl& stream) = 0;
    virtual void pause() = 0;
    virtual bool hasStream() const = 0;
};

std::unique_ptr<MRVideoPlayer> makeMediaVideoPlayer();
