#pragma once
// Shows a confirmation alert modally and tells which button closed it. The application uses
// MRMessageBoxAlertPresenter; tests script the answer. Callers identify the answer by the
// button's id, never by where the button sits in the alert. Main thread only.

#include <QString>
#include <vector>

struct MRAlertButton {
    int id = 0;
    QString title;
    bool cancels = false;  // the button that Esc and closing the alert stand for
};

struct MRAlert {
    static constexpr int kNoButton = -1;
    QString messageText;
    QString informativeText;
    std::vector<MRAlertButton> buttons;  // in the order given
    QString windowTitle;                 // the application's name when empty
};

class MRAlertPresenter {
public:
    virtual ~MRAlertPresenter() = default;
    // Runs the alert modally and answers the id of the button that closed it, or
    // MRAlert::kNoButton when it closed without one.
    virtual int runModal(const MRAlert& alert) = 0;
};
