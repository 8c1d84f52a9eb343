/*
 * Builds the application's main window and main screen over fake account, clock and mixer
 * services. The services stay inside the private Parts struct, so a test reaches only the window
 * and the deferred history-row fill.
 */
#include "tests/app/MainScreenWindow.h"

#include "app/MRDialogFactory.h"
#include "app/MRMainScreen.h"
#include "app/MRMainWindow.h"
#include "app/MROVViewController.h"
#include "platform/app/audio/SystemVolume.h"
#include "tests/support/FakeAccountService.h"
#include "tests/support/FakeAudioMixer.h"
#include "tests/support/FakeScheduler.h"

struct MainScreenWindow::Parts {
    Parts(MRAlertPresenter& alerts, bool deferHistoryRow)
        : volume(mixer),
          dialogs(account, clock, volume),
          window(new MROVViewController({account, clock, dialogs, center, [] {}})) {
        MRBuildMainScreen(window, alerts, nullptr,
                          deferHistoryRow ? MRHistoryRow::OnFill : MRHistoryRow::Now);
    }

    // Members are built in declaration order. The mixer exists before volume wraps it, and the
    // account, clock and volume exist before dialogs uses them. The window is built last, after
    // every service it is handed.
    testsupport::FakeAccountService account;
    testsupport::FakeScheduler clock;
    testsupport::FakeAudioMixer mixer;
    platform::SystemVolume volume;
    MRDialogFactory dialogs;
    platform::NotificationCenter center;
    MRMainWindow window;
};

MainScreenWindow::MainScreenWindow(MRAlertPresenter& alerts, bool deferHistoryRow)
    : parts_(std::make_unique<Parts>(alerts, deferHistoryRow)) {}

// Defaulted here because Parts is complete only in this file, and the unique_ptr destructor needs
// the complete type.
MainScreenWindow::~MainScreenWindow() = default;

QWidget& MainScreenWindow::window() {
    return parts_->window;
}

void MainScreenWindow::fillHistoryRow() {
    MRFillHistoryRow(parts_->window);
}
