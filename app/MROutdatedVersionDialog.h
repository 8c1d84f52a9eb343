#pragma once
// The sheet that tells the user, after the volume notice, that the service reported this
// version as outdated. Its OK button only reports to the delegate, which dismisses it.
//
// Thread: main thread only. The delegate is not owned and must outlive the dialog.

#include "app/MRSheet.h"

class QLabel;
class QPushButton;
class MROutdatedVersionDialog;

class MROutdatedVersionDialogDelegate {
public:
    virtual void outdatedVersionDialogClosed(MROutdatedVersionDialog* sender) = 0;

protected:
    ~MROutdatedVersionDialogDelegate() = default;
};

class MROutdatedVersionDialog final : public MRSheet {
    Q_OBJECT

public:
    explicit MROutdatedVersionDialog(QWidget* parent = nullptr);

    void outdatedVersionDialogOKButton();

    MROutdatedVersionDialogDelegate* delegate = nullptr;

    QLabel* heading() const { return heading_; }
    QLabel* warningMsg() const { return warningMsg_; }
    QPushButton* okBtn() const { return okBtn_; }

protected:
    void viewDidLoad() override;
    void viewWillAppear() override;

private:
    QWidget* containerView_ = nullptr;
    QLabel* heading_ = nullptr;
    QLabel* warningMsg_ = nullptr;
    QPushButton* okBtn_ = nullptr;
};
