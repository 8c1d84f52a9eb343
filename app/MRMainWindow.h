#pragma once
// The main window, built in code: its content is the main window controller, into which the
// main screen's panels are laid, with a sign-out button. Closing it ends the application.
//
// Thread: main thread only. Owns the controller and the panels (Qt children).

#include <QMainWindow>
#include <functional>

class MROVViewController;
class QPushButton;

class MRMainWindow final : public QMainWindow {
    Q_OBJECT

public:
    // signOut runs when the user confirmed signing out.
    MRMainWindow(MROVViewController* controller, std::function<void()> signOut,
                 QWidget* parent = nullptr);

    MROVViewController* controller() const { return controller_; }
    // Adds a panel of the main screen in the given row and column of the controller's grid.
    void addPanel(QWidget* panel, int row, int column, int rowSpan = 1, int columnSpan = 1);
    // How the main screen's width is shared between its columns (as QGridLayout's stretch).
    void setPanelColumnStretch(int column, int stretch);
    QPushButton* signOutButton() const { return signOutButton_; }

private:
    MROVViewController* controller_;
    QPushButton* signOutButton_;
};
