#include "app/MRMainWindow.h"

#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QWindow>

#include "app/MROVViewController.h"
#include "platform/app/AppLog.h"
#include "platform/app/WindowCloseRequest.h"

MRMainWindow::MRMainWindow(MROVViewController* controller, QWidget* parent)
    : QMainWindow(parent), controller_(controller) {
    setWindowTitle(QStringLiteral("Orvane"));
    setObjectName("MainWindow");
    auto* outer = new QVBoxLayout(controller_);
    auto* bar = new QWidget(controller_);
    bar->setObjectName("topBar");
    bar->setFixedHeight(kTopBarHeight);
    topBar_ = new QHBoxLayout(bar);
    topBar_->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(bar);
    auto* grid = new QGridLayout();
    grid->setObjectName("mainScreen");
    outer->addLayout(grid, 1);
    // The panels' tiles take their rule from here too: a sheet of their own would give each
    // tile its own style object, parse, and polish of its panel at start-up.
    controller_->setStyleSheet(
        "#MROVViewController { background-color: rgb(28, 28, 28); }"
        " #panelTile { background-color: rgb(42, 42, 42); border: 1px solid rgb(63, 63, 63);"
        " border-radius: 6px; }");
    controller_->setAttribute(Qt::WA_StyledBackground, true);
    setCentralWidget(controller_);
    resize(1180, kPanelsHeight + kTopBarHeight);
}

// Each panel sits on a framed tile, so the controls' places show while their pictures rest.
void MRMainWindow::addPanel(QWidget* panel, int row, int column, int rowSpan, int columnSpan) {
    auto* grid = controller_->findChild<QGridLayout*>("mainScreen");
    auto* tile = new QFrame(controller_);
    tile->setObjectName("panelTile");  // styled by the window's sheet
    auto* layout = new QVBoxLayout(tile);
    layout->setContentsMargins(6, 6, 6, 6);
    panel->setParent(tile);
    layout->addWidget(panel);
    grid->addWidget(tile, row, column, rowSpan, columnSpan);
}

void MRMainWindow::addTopBarItem(QWidget* item, int stretch) {
    item->setParent(topBar_->parentWidget());
    item->setMaximumHeight(kTopBarHeight);
    topBar_->addWidget(item, stretch);
}

void MRMainWindow::setPanelColumnStretch(int column, int stretch) {
    controller_->findChild<QGridLayout*>("mainScreen")->setColumnStretch(column, stretch);
}

void MRMainWindow::setCloseRequestHandler(std::function<void()> quit) {
    quit_ = std::move(quit);
}

void MRMainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Qt drops a close request for a window that a window-modal sheet or alert blocks: the
    // request is watched on the window system's connection too, so that it is never lost.
    QWindow* native = windowHandle();
    if (native != nullptr && native != watched_) {
        watched_ = native;
        platform::watchWindowCloseRequests(*native, [this] { closeRequested(); });
        // Destroyed from outside, the window is gone from the screen while the application would
        // run on unseen, a tone sounding: it ends as a close request does.
        platform::watchWindowDestroyed(*native, [this] {
            platform::appLog("orvane: the main window was destroyed from outside; quitting");
            if (quit_) {
                quit_();
            } else {
                close();
            }
        });
    }
}

void MRMainWindow::closeEvent(QCloseEvent* event) {
    // Only the window system's request is the person's; a close the application makes itself
    // (the quit's own closing of its windows) goes as for any window.
    if (quit_ && event->spontaneous()) {
        event->ignore();
        closeRequested();
        return;
    }
    QMainWindow::closeEvent(event);
}

void MRMainWindow::closeRequested() {
    if (!quit_) {
        close();
        return;
    }
    platform::appLog("orvane: the main window was asked to close; quitting");
    quit_();
}
