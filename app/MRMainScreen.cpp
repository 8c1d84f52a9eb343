#include "app/MRMainScreen.h"

#include "api/MRSessionManager.h"
#include "app/MRMainWindow.h"
#include "core/MRUserInfo.h"
#include "graphs/MRWatchView.h"
#include "signals/MRHeadPhoneViewController.h"
#include "signals/MRIndex9ViewController.h"
#include "signals/MRLRDownButtonViewController.h"
#include "signals/MRLeftRightButtonViewController.h"
#include "signals/MRLeftSideInfoViewController.h"
#include "signals/MROVMainSliderViewController.h"
#include "signals/MRRightSideInfoViewController.h"
#include "signals/MRSGSelectedIndexInfo.h"
#include "signals/MRSelectedDbrLevels.h"
#include "signals/MRSignalGenerationRootViewController.h"
#include "signals/MRSoundPlayer.h"

void MRBuildMainScreen(MRMainWindow& window, MRAlertPresenter& alerts) {
    MRSGSelectedIndexInfo& selection = MRSGSelectedIndexInfo::sharedInstance();
    MRSoundPlayer& player = sharedSoundPlayer();

    auto* leftInfo =
        new MRLeftSideInfoViewController([] { return MRUserInfo::sharedInstance().getName(); });
    auto* headphone = new MRHeadPhoneViewController(alerts, player);
    auto* watch = new MRWatchView(headphone);
    headphone->setWatchView(watch, [watch](bool on) { watch->showActiveWatch(on); });
    auto* rightInfo = new MRRightSideInfoViewController();
    auto* bands = new MRIndex9ViewController();
    auto* slider = new MROVMainSliderViewController();
    auto* ears = new MRLeftRightButtonViewController(selection);
    auto* earIndicator = new MRLRDownButtonViewController();
    auto* session = new MRSignalGenerationRootViewController(
        selection, player, [] { MRSessionManager::sharedInstance().saveDbrOnServer(); });

    window.addPanel(leftInfo, 0, 0);
    window.addPanel(headphone, 0, 1);
    window.addPanel(rightInfo, 0, 2);
    window.addPanel(bands, 1, 0, 1, 2);
    window.addPanel(slider, 1, 2);
    window.addPanel(ears, 2, 0);
    window.addPanel(earIndicator, 2, 1);
    window.addPanel(session, 2, 2);
}

void MRInstallDbrLevelsProvider() {
    MRSessionManager::sharedInstance().setDbrLevelsProvider(selectedDbrLevelsProvider());
}
