#pragma once
// The "dialogs" set: makes a sheet by its identifier ("LoginViewController",
// "RegisterViewController", "MRSignUpAdditionalInfo", "FacebookViewController",
// "VolumeAdjustController", "MROutdatedVersionDialog", "IntroductionDialog"). An unknown
// identifier answers nullptr with a log line.
//
// Thread: main thread only. The services given are not owned and must outlive every sheet made.

#include <QString>

class MRAccountService;
class MRScheduler;
class MRSheet;
class QWidget;

namespace platform {
class SystemVolume;
}

class MRDialogFactory {
public:
    MRDialogFactory(MRAccountService& account, MRScheduler& scheduler,
                    platform::SystemVolume& volume);

    // The new sheet belongs to parent (Qt ownership).
    MRSheet* instantiateControllerWithIdentifier(const QString& identifier, QWidget* parent);

    template <typename T>
    T* instantiate(const QString& identifier, QWidget* parent) {
        return qobject_cast<T*>(instantiateControllerWithIdentifier(identifier, parent));
    }

private:
    MRAccountService& account_;
    MRScheduler& scheduler_;
    platform::SystemVolume& volume_;
};
