#pragma once
// The application's main window with its main screen, built as the application builds it, on a
// fake account service and a simulated clock, behind a small surface so render tests see only
// the window.

#include <memory>

class MRAlertPresenter;
class QWidget;

class MainScreenWindow {
public:
    // deferHistoryRow: as the application does, the history row's contents wait for
    // fillHistoryRow().
    explicit MainScreenWindow(MRAlertPresenter& alerts, bool deferHistoryRow = false);
    ~MainScreenWindow();

    QWidget& window();
    void fillHistoryRow();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};
