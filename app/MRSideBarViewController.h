#pragma once
// The side bar of the main window: the tech-support, change-password and sign-out icons. It
// makes the tech-support and change-password sheets once and presents them, follows a sent
// message with a confirmation sheet, tells the application through kOVMainScreenNotification
// while one of its sheets or its alert covers the main screen, and signs the user out after
// confirmation (or at once when the service refused the token during a password change, with
// that message on the sign-in sheet).
//
// Thread: main thread only. The services are not owned and must outlive the side bar; the
// sheets are its Qt children.

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "app/MRChangePasswordViewController.h"
#include "app/MRIconTrackingView.h"
#include "app/MRTechSupportSuccessMsgViewController.h"
#include "app/MRTechSupportViewController.h"
#include "core/MRAlertPresenter.h"
#include "platform/runtime/NotificationCenter.h"

class MRAlertPresenter;
class MRNoticeQueue;
class MRSignedInUserService;
struct MRSignOutOutcome;
struct MRSignOutSafe;

class MRSideBarViewController final : public QWidget,
                                      public MRIconTrackingViewDelegate,
                                      public MRTechSupportViewControllerDelegate,
                                      public MRTechSupportSuccessMsgViewControllerDelegate,
                                      public MRChangePasswordViewControllerDelegate {
    Q_OBJECT

public:
    struct Services {
        MRSignedInUserService& user;
        platform::NotificationCenter& center;
        MRAlertPresenter& alerts;
        // Where the notice of what a sign-out left in the keyring takes its turn (none: shown
        // when the keyring answers).
        MRNoticeQueue* notices = nullptr;
        // Stops the tone, first thing at a sign-out.
        std::function<void()> stopTone = {};
        // The longest a quit waits for a sign-out to tell what it left in the keyring.
        std::chrono::milliseconds quitWaitsForSignOuts = std::chrono::seconds(2);
        // The longest the sign-in sheet waits, after Sign out, for the sign-out to be safe (each
        // secret gone from the keyring or listed on disk): past it, the sheet shows with a
        // notice saying that it is not yet.
        std::chrono::milliseconds signOutSafeBound = std::chrono::seconds(3);
    };

    // The notice of what a sign-out left in the keyring, or that its list could not be written
    // (nothing when it left nothing and its list was written).
    static std::optional<MRAlert> signOutNotice(const MRSignOutOutcome& outcome);
    // The notice of a sign-out not yet safe at services.signOutSafeBound.
    static MRAlert signOutNotSafeNotice();

    // Alert button ids of the sign-out confirmation.
    static constexpr int kLogOutConfirmed = 1;
    static constexpr int kLogOutCancelled = 0;

    explicit MRSideBarViewController(Services services, QWidget* parent = nullptr);

    // Decodes the three icons' pictures; once. The application shows them before it makes the
    // sheets, which take longer and are not seen until a click.
    void loadIcons();
    // Registers the main-screen observer, makes the two sheets and lets the icons report clicks
    // (loading their pictures if loadIcons has not); once.
    void viewDidLoad();

    void techSupportButtonClicked();
    void changePasswordButtonClicked();
    void logOutButtonClicked();

    // Runs then once every sign-out under way has told the person what it left in the keyring
    // (its notice opening, or nothing to tell; one whose keyring waits on its unlock prompt told
    // that as the prompt opened), or once services.quitWaitsForSignOuts has passed: at once when
    // none is under way, or when a sign-out's notice is on screen now. The application ends
    // through it, so that a Cancel on the sign-in sheet a sign-out opened, or a close request,
    // lets a sign-out that answers soon say what stayed behind, and is never held longer
    // (never by a notice's OK, nor by a prompt nobody answers).
    void whenSignOutsTold(std::function<void()> then);

    void iconTrackingViewClicked(MRIconTrackingView* sender) override;
    void techSupportEmailSucceeded(MRTechSupportViewController* sender) override;
    void techSupportDialogCancelled(MRTechSupportViewController* sender) override;
    void techSupportSucessMsgClosed(MRTechSupportSuccessMsgViewController* sender) override;
    void changePasswordCancelled(MRChangePasswordViewController* sender) override;
    void changePasswordSuccessful(MRChangePasswordViewController* sender) override;
    void changePasswordTokenRefused(MRChangePasswordViewController* sender) override;

    MRIconTrackingView* techSupportTrackView() const { return techSupportTrackView_; }
    MRIconTrackingView* changePasswdTrackView() const { return changePasswdTrackView_; }
    MRIconTrackingView* logOutTrackView() const { return logOutTrackView_; }
    MRTechSupportViewController* techSuppVC() const { return techSuppVC_; }
    MRTechSupportSuccessMsgViewController* techSuppSuccessMsg() const {
        return techSuppSuccessMsg_;
    }
    MRChangePasswordViewController* changePasswdVC() const { return changePasswdVC_; }

private:
    void ovMainScreenNotification(const platform::Notification& notification);
    void postMainScreenState(bool isOn);
    void openSheet(MRSheet* sheet);
    void closeSheet(MRSheet* sheet);
    void confirmLogOut();
    // messageKey, when given, is shown on the sign-in sheet that follows.
    void logOut(const char* messageKey = nullptr);
    // What one sign-out has told so far.
    struct PendingSignOut {
        bool answered = false;      // the keyring's work is over
        bool toldAtPrompt = false;  // told what stays while the keyring's prompt waits
        bool sheetShown = false;    // the sign-in sheet was asked for (kOVLogOutNotification)
        std::string messageKey;     // shown on the sign-in sheet, when set
    };
    // Shows the sign-out (the sign-in sheet, through kOVLogOutNotification), once.
    void showSignedOut(PendingSignOut& pending);
    // The sign-out is safe: the sheet shows now.
    void signOutSafe(PendingSignOut& pending, const MRSignOutSafe& safe);
    // services.signOutSafeBound passed before it was: the sheet shows with a notice.
    void signOutNotSafeInTime(PendingSignOut& pending);
    // The keyring's unlock prompt opened before anything could be removed: what stays meanwhile
    // is told now, not once the prompt is answered or given up on.
    void signOutWaitsOnPrompt(PendingSignOut& pending, const MRSignOutOutcome& waiting);
    // The keyring's answer to a sign-out: told (over the sign-in sheet the sign-out opened, not
    // behind it), unless a sign-in or another sign-out has replaced what it describes, or the
    // prompt's notice said it already.
    void signOutAnswered(PendingSignOut& pending, const MRSignOutOutcome& outcome);
    // Posts a sign-out's notice; untold: the sign-out counts as told once it opens.
    void tell(const char* name, const MRAlert& alert, const MRSignOutOutcome& outcome, bool untold);
    void signOutTold();
    void endWaitForSignOuts();

    Services services_;
    MRIconTrackingView* techSupportTrackView_;
    MRIconTrackingView* changePasswdTrackView_;
    MRIconTrackingView* logOutTrackView_;
    QPointer<MRTechSupportViewController> techSuppVC_;
    QPointer<MRTechSupportSuccessMsgViewController> techSuppSuccessMsg_;
    QPointer<MRChangePasswordViewController> changePasswdVC_;
    bool iconsLoaded_ = false;
    int signOutsUntold_ = 0;  // sign-outs whose answer has not been told yet
    std::vector<std::function<void()>> waitingForSignOuts_;
    int signOutNoticesShowing_ = 0;  // sign-out notices on screen now
    // Last, so that the observer goes before the state it touches.
    std::vector<platform::NotificationCenter::Registration> observers_;
};
