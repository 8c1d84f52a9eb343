#pragma once
// The video window: given a link of the video site, takes the video's identifier from it, asks
// the stream lookup for the video's streams, plays the first one present in the order live
// streaming, 22, 18, 36, and shows an alert when there is none. Presented as an application-modal
// window by the banner area; closing it (the only way out) pauses the player and tells the
// delegate. The window never closes itself, except when the lookup sent the link to the browser
// instead, where an empty window would only stand in the way.
//
// A lookup that completes after the window closed, or after another link was shown, plays
// nothing.
//
// Thread: main thread only. The lookup and the alert presenter are not owned; the player is, and
// is made when the window is first presented (a media back end costs its loading time).

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "app/MRVideoPlayer.h"
#include "app/MRVideoStreamLookup.h"

class MRAlertPresenter;
class MRVideoViewController;

class MRVideoViewControllerDelegate {
public:
    virtual void videoViewDismissed(MRVideoViewController* sender) = 0;

protected:
    ~MRVideoViewControllerDelegate() = default;
};

class MRVideoViewController final : public QWidget {
    Q_OBJECT

public:
    using PlayerFactory = std::function<std::unique_ptr<MRVideoPlayer>()>;

    MRVideoViewController(MRVideoStreamLookup& lookup, MRAlertPresenter& alerts,
                          PlayerFactory makePlayer, QWidget* parent = nullptr);

    // The identifier after the video marker nearest the end of the link ("v/", "be/", "?v=",
    // "&v=", "embed/", any case): the run of word characters and hyphens that follows it.
    static std::optional<QString> youtubeVideoIdentifier(const QString& link);
    // The stream to play: the first quality present of live streaming, 22, 18, 36.
    static std::optional<QUrl> chooseStream(const MRVideo& video);

    // Shows the window, modal over the application.
    void presentAsModalWindow();
    void showYoutubePlayer(const QString& youtubeURL);

    MRVideoViewControllerDelegate* delegate = nullptr;
    MRVideoPlayer& videoPlayer();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void playVideo(const MRVideoLookupResult& result);
    void viewDidDisappear();

    MRVideoStreamLookup& lookup_;
    MRAlertPresenter& alerts_;
    PlayerFactory makePlayer_;
    std::unique_ptr<MRVideoPlayer> player_;
    unsigned generation_ = 0;  // changes with every link shown and every closing
};
