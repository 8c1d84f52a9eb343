#pragma once
// A dialog of the "dialogs" set, shown as a sheet: a window-modal dialog over the presenting
// window. The presenter keeps the instance, so a sheet shown again still holds what the user
// typed. A sheet never dismisses itself: Esc and the window's close box are ignored, and only
// the presenter's dismiss() hides it.
//
// viewDidLoad() runs once, the first time the sheet's view is needed; viewWillAppear() runs
// each time the sheet is presented. Once its texts are set, each entry field is made wide enough
// for its whole placeholder, and the sheet grows with its fields.
//
// Every sheet has the look all dialogs and alerts share (MRDialogStyle), an edge of its own (its
// ground is the main screen's grey), and its own rules on top.
//
// Thread: main thread only.

#include <QDialog>
#include <QSize>
#include <QString>

// Where a sheet's window lives. A child sheet is a dialog child of the presenter's window. A
// sheet in its own window has no parent widget at all: its window is transient for and modal over
// the presenter's window, and it is deleted with the widget it was made for. A sheet holding a
// view the window system composes with OpenGL (a web view) needs its own window: once such a
// view has been inside the main window's widget tree, the main window is composed as a texture
// too and stops repainting what closed sheets uncover.
enum class MRSheetWindow { Child, Own };

class MRSheet : public QDialog {
    Q_OBJECT

public:
    explicit MRSheet(QWidget* parent = nullptr, MRSheetWindow window = MRSheetWindow::Child);

    // Builds the view on first use (runs viewDidLoad).
    QWidget* view();
    bool isViewLoaded() const { return viewLoaded_; }

    void presentAsSheet(QWidget* presenter);
    void dismiss();
    bool isPresented() const { return presented_; }
    int presentationCount() const { return presentationCount_; }

    QSize preferredContentSize;

    // Widens a field to show its whole placeholder (never narrows it).
    static void fitToPlaceholder(class QLineEdit* field);

protected:
    // The shared look, then the sheet's own rules.
    void setSheetStyle(const QString& ownRules = QString());

    virtual void viewDidLoad() {}
    virtual void viewWillAppear() {}

    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

public slots:
    void reject() override;

private:
    MRSheetWindow window_ = MRSheetWindow::Child;
    bool viewLoaded_ = false;
    bool presented_ = false;
    bool dismissing_ = false;
    int presentationCount_ = 0;
};
