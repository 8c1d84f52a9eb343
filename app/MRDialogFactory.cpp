/*
 * Maps a sheet identifier to a newly built sheet and hands each constructor the service it needs.
 * The account service goes to login, register and additional info, the system volume to the volume
 * sheet, and the scheduler to the introduction. Identifiers must match exactly, letter case
 * included.
 */
#include "app/MRDialogFactory.h"

#include "app/MRFacebookViewController.h"
#include "app/MRIntroductionDialog.h"
#include "app/MRLoginViewController.h"
#include "app/MROutdatedVersionDialog.h"
#include "app/MRRegisterViewController.h"
#include "app/MRSignUpAdditionalInfoController.h"
#include "app/MRVolumeAdjustViewController.h"
#include "platform/app/AppLog.h"

MRDialogFactory::MRDialogFactory(MRAccountService& account, MRScheduler& scheduler,
                                 platform::SystemVolume& volume)
    : account_(account), scheduler_(scheduler), volume_(volume) {}

MRSheet* MRDialogFactory::instantiateControllerWithIdentifier(const QString& identifier,
                                                              QWidget* parent) {
    if (identifier == QLatin1String("LoginViewController")) {
        return new MRLoginViewController(account_, parent);
    }
    if (identifier == QLatin1String("RegisterViewController")) {
        return new MRRegisterViewController(account_, parent);
    }
    if (identifier == QLatin1String("MRSignUpAdditionalInfo")) {
        return new MRSignUpAdditionalInfoController(account_, parent);
    }
    if (identifier == QLatin1String("VolumeAdjustController")) {
        return new MRVolumeAdjustViewController(volume_, parent);
    }
    if (identifier == QLatin1String("MROutdatedVersionDialog")) {
        return new MROutdatedVersionDialog(parent);
    }
    if (identifier == QLatin1String("IntroductionDialog")) {
        return new MRIntroductionDialog(scheduler_, parent);
    }
    // The Facebook sheet takes no service; it reads its own settings from the environment.
    if (identifier == QLatin1String("FacebookViewController")) {
        return new MRFacebookViewController(parent);
    }
    // An unknown identifier gives nullptr, so instantiate<T> also yields nullptr, just as it does
    // for a sheet of another type.
    platform::appLog("Orvane: no dialog with the identifier \"{}\"", qPrintable(identifier));
    return nullptr;
}
