#pragma once
// The main window, built in code: its content is the main window controller, with a top bar (the
// logo, the banners and the side bar) above the grid into which the main screen's panels are
// laid. Closing it ends the application: a close request from the window system is never
// ignored, whatever sheet or alert shows over it, and ends the application the way a quit does;
// so does the window's destruction by another client.
//
// Thread: main thread only. Owns the controller and the panels (Qt children).

#include <QMainWindow>
#include <QPointer>
#include <functional>

class MROVViewController;
class QHBoxLayout;
class QWindow;

class MRMainWindow final : public QMainWindow {
    Q_OBJECT

public:
    // Room for the tallest item, the logo and the side bar's 32-pixel pictures. The window is
    // taller by what the bar adds to the 22 pixels of the button row it replaced, so the panels
    // below keep the room the main screen's pictures are drawn for at build time.
    static constexpr int kTopBarHeight = 36;
    static constexpr int kPanelsHeight = 760 - 22;

    explicit MRMainWindow(MROVViewController* controller, QWidget* parent = nullptr);

    MROVViewController* controller() const { return controller_; }
    // Adds a panel of the main screen in the given row and column of the controller's grid.
    void addPanel(QWidget* panel, int row, int column, int rowSpan = 1, int columnSpan = 1);
    // How the main screen's width is shared between its columns (as QGridLayout's stretch).
    void setPanelColumnStretch(int column, int stretch);
    // Adds an item at the right end of the top bar (at most kTopBarHeight tall).
    void addTopBarItem(QWidget* item, int stretch = 0);
    // What a close request from the window system, or the window's destruction from outside,
    // runs instead of closing the window alone: the application's quit. Without one, the window
    // closes as any window does.
    void setCloseRequestHandler(std::function<void()> quit);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void closeRequested();

    std::function<void()> quit_;
    // The native window whose close requests are watched beside Qt's own (see showEvent).
    QPointer<QWindow> watched_;
    MROVViewController* controller_;
    QHBoxLayout* topBar_;
};
