#pragma once
// The confirmation sheet after the service accepted a tech-support message: a heading, the
// confirmation text and OK, which tells the delegate; the presenter closes it.
//
// Thread: main thread only. The delegate is not owned.

#include "app/MRSheet.h"

class MRTechSupportSuccessMsgViewController;
class QLabel;
class QPushButton;

class MRTechSupportSuccessMsgViewControllerDelegate {
public:
    virtual void techSupportSucessMsgClosed(MRTechSupportSuccessMsgViewController* sender) = 0;

protected:
    ~MRTechSupportSuccessMsgViewControllerDelegate() = default;
};

class MRTechSupportSuccessMsgViewController final : public MRSheet {
    Q_OBJECT

public:
    explicit MRTechSupportSuccessMsgViewController(QWidget* parent = nullptr);

    void techSupportOKButton();

    MRTechSupportSuccessMsgViewControllerDelegate* delegate = nullptr;
    QLabel* successMsg() const { return successMsg_; }
    QPushButton* okBtn() const { return okBtn_; }

protected:
    void viewDidLoad() override;
    void viewWillAppear() override;

private:
    QLabel* heading_ = nullptr;
    QLabel* successMsg_ = nullptr;
    QPushButton* okBtn_ = nullptr;
};
