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

// Starts decoding the main screen's largest picture (the nine bands' resting shapes, in the copy
// made for the window's opening size) on a worker thread, so that it is ready when the screen is
// built instead of adding its decode to the start-up. Optional: without it, the build decodes the
// picture itself.
void MRPrepareMainScreenPictures();

// alerts must outlive the window.
void MRBuildMainScreen(MRMainWindow& window, MRAlertPresenter& alerts);

// The levels that "ovapp/savedbr" sends, read from the shared band selection.
void MRInstallDbrLevelsProvider();
