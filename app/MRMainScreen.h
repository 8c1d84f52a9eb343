#pragma once
// Lays the listening controls into the main window: the information panels, the headphone
// control with its watch, the nine-band and 134-frequency screens, the main slider, the ear
// controls with their indicator, and the signal-generation panel. They meet the rest of the
// application through the shared instances and notifications only; the window owns them as Qt
// children.
//
// Thread: main thread only.

class MRAlertPresenter;
class MRMainWindow;
class MRVideoViewController;

// Starts decoding the main screen's pictures on worker threads, so that they are ready when the
// screen is built and first painted instead of adding their decodes to the start-up: the
// largest (the nine bands' resting shapes, in the copy made for the window's opening size) and
// the resting pictures of the headphone, the ears and the ear indicator. Optional: without it,
// the build decodes the pictures itself. Call it on the main thread once the application
// object exists (Qt's image readers are not safe to use while it is being made).
void MRPrepareMainScreenPictures();

// When the history row's contents (the history page and the how-to-use block) are made: at
// once, or when MRFillHistoryRow is called. Their layout costs more than the rest of the screen
// together, so the application fills them after the first paint; their tiles are laid out at
// once either way, so the window does not move when they fill.
enum class MRHistoryRow { Now, OnFill };

// alerts must outlive the window. The how-to-use block plays video-site links in video (when
// given) and opens every other link in the browser.
void MRBuildMainScreen(MRMainWindow& window, MRAlertPresenter& alerts,
                       MRVideoViewController* video = nullptr,
                       MRHistoryRow historyRow = MRHistoryRow::Now);

// Fills the history row that MRBuildMainScreen left for later; does nothing the second time.
void MRFillHistoryRow(MRMainWindow& window);

// The levels that "ovapp/savedbr" sends, read from the shared band selection.
void MRInstallDbrLevelsProvider();
