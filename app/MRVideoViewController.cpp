/*
 * Drives the video window: each link shown clears the player and starts a lookup, whose completion
 * plays the chosen stream, closes the window when the browser took the link, or shows an alert. A
 * generation counter, raised by every link shown and every closing, lets a completion tell whether
 * it still counts. The player is made lazily and its view laid into the window's otherwise empty
 * layout.
 */
#include "app/MRVideoViewController.h"

#include <QCloseEvent>
#include <QPointer>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "app/MRLocalizedString.h"
#include "platform/app/AppLog.h"
#include "signals/MRAlertPresenter.h"

// Qt::Window makes the widget its own top-level window even when it has a parent.
MRVideoViewController::MRVideoViewController(MRVideoStreamLookup& lookup, MRAlertPresenter& alerts,
                                             PlayerFactory makePlayer, QWidget* parent)
    : QWidget(parent, Qt::Window),
      lookup_(lookup),
      alerts_(alerts),
      makePlayer_(std::move(makePlayer)) {
    setObjectName("YoutubePlayerWindow");
    setWindowModality(Qt::ApplicationModal);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    resize(854, 480);
}

MRVideoPlayer& MRVideoViewController::videoPlayer() {
    if (!player_) {
        player_ = makePlayer_();
        layout()->addWidget(player_->view());
    }
    return *player_;
}

std::optional<QString> MRVideoViewController::youtubeVideoIdentifier(const QString& link) {
    static const QRegularExpression pattern(
        QStringLiteral(R"(((?<=(v|V)/)|(?<=be/)|(?<=(\?|\&)v=)|(?<=embed/))([\w-]++))"),
        QRegularExpression::CaseInsensitiveOption);
    if (!pattern.isValid()) return std::nullopt;
    // The last marker is the one that names the video: in "/tv/show?v=abc" the path's "tv/"
    // only looks like one.
    std::optional<QString> identifier;
    // For "youtu.be/abc?v=xyz" the matches are "abc" (after "be/") and "xyz" (after "?v="), and
    // "xyz" is kept; a link with no marker gives nullopt.
    for (auto it = pattern.globalMatch(link); it.hasNext();) {
        identifier = it.next().captured(0);
    }
    if (identifier && identifier->isEmpty()) return std::nullopt;
    return identifier;
}

std::optional<QUrl> MRVideoViewController::chooseStream(const MRVideo& video) {
    for (const QString& key : {MRVideoQuality::kHTTPLiveStreaming, MRVideoQuality::kHD720,
                               MRVideoQuality::kMedium360, MRVideoQuality::kSmall240}) {
        const auto found = video.streamURLs.find(key);
        // A quality present with an invalid address is passed over: with "22" invalid and "18"
        // valid, "18" is played.
        if (found != video.streamURLs.end() && found->second.isValid()) return found->second;
    }
    return std::nullopt;
}

void MRVideoViewController::presentAsModalWindow() {
    platform::appLog("orvane: presenting YoutubePlayerWindow");
    // Makes the player, and lays its view in, before the window shows.
    videoPlayer();
    show();
    raise();
    activateWindow();
}

void MRVideoViewController::showYoutubePlayer(const QString& youtubeURL) {
    // Raised before anything else, so a lookup still on its way for an earlier link no longer
    // counts.
    const unsigned generation = ++generation_;
    videoPlayer().clear();
    const std::optional<QString> identifier = youtubeVideoIdentifier(youtubeURL);
    if (!identifier) {
        platform::appLog("orvane: no video identifier in the link");
        return;
    }
    // The guard lets the completion return quietly when the window was deleted before the lookup
    // answered.
    QPointer<MRVideoViewController> self(this);
    lookup_.getVideo(*identifier, youtubeURL,
                     [self, generation](const MRVideoLookupResult& result) {
                         if (self == nullptr) return;
                         if (generation != self->generation_ || !self->isVisible()) {
                             platform::appLog("orvane: video found after its window closed");
                             return;
                         }
                         self->playVideo(result);
                     });
}

void MRVideoViewController::playVideo(const MRVideoLookupResult& result) {
    if (result.handedToBrowser) {
        // Closing goes through closeEvent, so the player is paused and the delegate told, as for a
        // user's close.
        close();
        return;
    }
    if (result.video) {
        if (const std::optional<QUrl> stream = chooseStream(*result.video)) {
            setWindowTitle(result.video->title);
            videoPlayer().play(*stream);
            return;
        }
    }
    // Reached both when there is no video and when it has no usable stream; the lookup's own text
    // wins over the generic one.
    MRAlert alert;
    alert.messageText =
        result.errorText.isEmpty() ? MRLocalizedString("VIDEO_NOT_AVAILABLE") : result.errorText;
    alert.buttons = {{0, MRLocalizedString("OK_TITLE"), true}};
    alerts_.runModal(alert);
}

void MRVideoViewController::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    // An ignored close leaves the window open, so nothing of the disappearance runs.
    if (event->isAccepted()) viewDidDisappear();
}

void MRVideoViewController::viewDidDisappear() {
    platform::appLog("orvane: YoutubePlayerWindow closed");
    ++generation_;
    if (player_ && player_->hasStream()) player_->pause();
    if (delegate != nullptr) delegate->videoViewDismissed(this);
}
