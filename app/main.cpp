// Process entry: builds the application's main window and delegate, which the rest of the
// start-up follows from.

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>

#include "api/MRSessionManager.h"
#include "app/MRBannerViewController.h"
#include "app/MRBrowserVideoStreamLookup.h"
#include "app/MRDialogFactory.h"
#include "app/MRFirstPaintWatcher.h"
#include "app/MRKitStartUp.h"
#include "app/MRLocalizedString.h"
#include "app/MRMainScreen.h"
#include "app/MRMainWindow.h"
#include "app/MRMirethLogoViewController.h"
#include "app/MRNoticeQueue.h"
#include "app/MROVViewController.h"
#include "app/MROutputSilentNotice.h"
#include "app/MRSessionAccountService.h"
#include "app/MRSessionUserService.h"
#include "app/MRSideBarViewController.h"
#include "app/MRUserDefaults.h"
#include "app/MRVideoViewController.h"
#include "app/OrvaneAppDelegate.h"
#include "core/MRNotificationNames.h"
#include "core/MRQtScheduler.h"
#include "core/MRUserInfo.h"
#include "core/MRWebPage.h"
#include "platform/app/AppLog.h"
#include "platform/app/QuitSignals.h"
#include "platform/app/ResourceBundle.h"
#include "platform/app/SystemFonts.h"
#include "platform/app/audio/AudioEngine.h"
#include "platform/app/audio/SystemVolume.h"
#include "platform/app/secrets/SecretStore.h"
#include "platform/runtime/NotificationCenter.h"
#include "signals/MRMessageBoxAlertPresenter.h"
#include "signals/MRSoundPlayer.h"

int main(int argc, char* argv[]) {
    // Read while the application object and the window are built: the font configuration the
    // window's first text measurement needs (fontconfig alone, no Qt: safe before the
    // application object), then the main screen's pictures (Qt's image readers: only once it
    // exists). The band picture's decode takes about as long as the build, which waits for it.
    platform::startLoadingSystemFonts();
    // Before anything reads the bundle's Info.plist (the version the requests carry, the kits).
    platform::ResourceBundle::useAsMainBundleWhenInstalled();
    QApplication application(argc, argv);
    MRPrepareMainScreenPictures();
    QApplication::setApplicationName(QStringLiteral("Orvane"));
    QApplication::setOrganizationName(QStringLiteral("Orvane"));

    platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter();
    MRScheduler& scheduler = MRQtScheduler::shared();
    MRSessionAccountService account(MRSessionManager::sharedInstance(),
                                    MRUserInfo::sharedInstance());
    MRDialogFactory dialogs(account, scheduler, platform::SystemVolume::shared());

    // Every quit ends the application the same way, whatever shows: the main loop and any
    // alert's loop return, then aboutToQuit runs the delegate's end and the keyring's bounded
    // wait. Not QCoreApplication::quit(), which first asks every window to close and gives up
    // when a sheet (which never closes by itself) refuses. A sign-out
    // that the keyring answers soon first tells the person what it left there; the quit goes on
    // as its notice opens, and after two seconds whatever the keyring waits on (a sign-out at
    // the keyring's unlock prompt told the person as the prompt opened).
    QPointer<MRSideBarViewController> signOuts;
    const std::function<void()> quit = [&signOuts] {
        // A quit signal from now on is a person who will not wait for this one.
        platform::quitUnderWay();
        const auto end = [] { QCoreApplication::exit(0); };
        if (signOuts == nullptr) {
            end();
            return;
        }
        signOuts->whenSignOutsTold(end);
    };
    auto* controller = new MROVViewController({account, scheduler, dialogs, center, quit});
    MRMainWindow window(controller);
    window.setCloseRequestHandler(quit);
    // Ctrl-C in the terminal that started the application, a desktop's logout, that terminal
    // closed: the same quit, so a sounding tone falls silent before the process ends. Another
    // one while the quit waits (on the keyring, on the tone's fall) ends the process at once,
    // after the tone's fall (bounded), from the signals' own thread: not after a probe of the
    // sound server, which may wait on a server that hangs for its whole timeout.
    platform::watchQuitSignals(
        window,
        [&quit](const char* name) {
            platform::appLog("orvane: {} received; quitting", name);
            quit();
        },
        [](const char*) { platform::closeSharedAudioEngineBeforeAnEnd(); });
    controller->viewDidLoad();
    MRMessageBoxAlertPresenter alerts(&window);
    // Shown after the sign-in's own steps have run, not inside its reply, and once the sheets
    // that follow a sign-in (the volume notice) have closed.
    MRNoticeQueue notices;
    account.setCredentialsNotKeptNotice([&notices, &alerts, &account] {
        notices.post("CredentialsNotKeptNotice",
                     [&alerts, &account] { alerts.runModal(account.credentialsNotKeptAlert()); });
    });
    // A sign-in whose credentials wait behind a sign-out's unlock prompt: told while it can be.
    account.setCredentialsWaitNotice([&notices, &alerts, &account] {
        notices.post("CredentialsWaitNotice",
                     [&alerts, &account] { alerts.runModal(account.credentialsWaitAlert()); });
    });
    // What the start could not read of the keyring, told over the sign-in sheet that follows.
    account.setCredentialsNotReadNotice([&notices, &alerts, &account] {
        notices.postOverSheets("CredentialsNotReadNotice", [&alerts, &account] {
            if (const std::optional<MRAlert> alert = account.credentialsNotReadAlert())
                alerts.runModal(*alert);
        });
    });
    // Why the tones are silent on the output in use, told once an output by the sound output.
    MROutputSilentNotice outputSilent(notices, alerts);
    MRWebPage::setAlertPresenter(&alerts);
    MRSessionUserService signedInUser(MRSessionManager::sharedInstance(),
                                      MRUserInfo::sharedInstance());
    MRBrowserVideoStreamLookup videoLookup;
    auto* videoWindow =
        new MRVideoViewController(videoLookup, alerts, &makeMediaVideoPlayer, &window);
    auto* banner = new MRBannerViewController({signedInUser, scheduler, center, *videoWindow});
    auto* sideBar = new MRSideBarViewController(
        {signedInUser, center, alerts, &notices, [] { sharedSoundPlayer().stopIfPlaying(); }});
    signOuts = sideBar;
    auto* logo = new MRMirethLogoViewController();
    window.addTopBarItem(logo);
    window.addTopBarItem(banner, 1);
    window.addTopBarItem(sideBar);
    MRBuildMainScreen(window, alerts, videoWindow, MRHistoryRow::OnFill);
    MRInstallDbrLevelsProvider();

    OrvaneAppDelegate delegate({center, MRUserDefaults::standardUserDefaults(),
                                [] { MRStartKits(); },
                                [] { sharedSoundPlayer().stopIfPlaying(); }});
    QApplication::setQuitOnLastWindowClosed(
        delegate.applicationShouldTerminateAfterLastWindowClosed());
    QObject::connect(&application, &QCoreApplication::aboutToQuit, [&delegate] {
        delegate.applicationWillTerminate();
        // Nothing the keyring answers from now on changes what this run signed in or out.
        platform::defaultSecretStoreQuitting();
        // A sign-out's removals and the last writes reach the keyring before the process ends,
        // if it answers soon; what a sign-out has not removed by then is already listed. One at
        // the keyring's unlock prompt waits on a person: the prompt stays theirs.
        MRSessionManager::finishKeychainWork(std::chrono::seconds(3),
                                             MRSessionManager::UnlockPrompts::LeaveToThePerson);
    });

    // The show lays the window out, measuring its first texts.
    platform::finishLoadingSystemFonts();
    window.show();
    // Launching finishes once the window is whole on screen: after the first paint the history
    // row's contents and the top bar's pictures are made, and only after they have been painted
    // too come the introduction sheet (its keychain read goes on off the window's thread), the
    // kits, the side bar's sheets and the banner request, which the person does not see yet. The
    // sound output opens a turn later, after the sheet, and before anyone can ask for a tone.
    MRFirstPaintWatcher::runAfterFirstPaint(window, [&window, &delegate, logo, banner, sideBar] {
        // The history page first: it must be listening before the sign-in can fill the user.
        MRFillHistoryRow(window);
        logo->viewDidLoad();
        sideBar->loadIcons();
        MRFirstPaintWatcher::runAfterFirstPaint(
            *window.centralWidget(), [&window, &delegate, banner, sideBar] {
                delegate.applicationDidFinishLaunching();
                sideBar->viewDidLoad();
                banner->viewDidLoad();
                QTimer::singleShot(0, &window, [] { platform::openSharedAudioEngine(); });
            });
    });
    const int status = QApplication::exec();
    // The tone output's threads end here, while the application object they report to exists,
    // rather than running on through the static destructors.
    platform::closeSharedAudioEngine();
    return status;
}
