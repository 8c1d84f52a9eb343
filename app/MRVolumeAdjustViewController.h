#pragma once
// The volume notice shown once the user is signed in: loading it sets the computer's output
// volume to 0.5, so that the tones' levels mean what they say; its OK button tells the
// delegate, which dismisses it. The volume is set off the window's thread: the statement under
// the heading says whether it was set once the sound server has answered, and nothing before.
//
// Thread: main thread only. The system volume and the delegate are not owned.

#include "app/MRSheet.h"

class QLabel;
class QPushButton;
class MRVolumeAdjustViewController;

namespace platform {
class SystemVolume;
}

class MRVolumeAdjustViewControllerDelegate {
public:
    virtual void volumeAdjustmentDialogClosed(MRVolumeAdjustViewController* sender) = 0;

protected:
    ~MRVolumeAdjustViewControllerDelegate() = default;
};

class MRVolumeAdjustViewController final : public MRSheet {
    Q_OBJECT

public:
    static constexpr float kDefaultVolume = 0.5f;

    explicit MRVolumeAdjustViewController(platform::SystemVolume& volume,
                                          QWidget* parent = nullptr);

    void volumeOKButtonClicked();
    void setDefaultValues();
    void setLocalizedTexts();

    MRVolumeAdjustViewControllerDelegate* delegate = nullptr;

    QLabel* heading() const { return heading_; }
    QLabel* subHeading() const { return subHeading_; }
    QPushButton* okButton() const { return okButton_; }

protected:
    void viewDidLoad() override;
    void viewWillAppear() override;

private:
    void askForDefaultVolume();
    void showStatement();

    platform::SystemVolume& volume_;
    QLabel* heading_ = nullptr;
    QLabel* subHeading_ = nullptr;
    QPushButton* okButton_ = nullptr;
    bool answered_ = false;   // whether the system volume has answered a request yet
    bool volumeSet_ = false;  // whether a device took the volume at the latest answer
};
