#include "app/MRSideBarViewController.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QTimer>
#include <memory>

#include "app/MRListTroubleText.h"
#include "app/MRLocalizedString.h"
#include "app/MRNoticeQueue.h"
#include "app/MRSignedInUserService.h"
#include "core/MRNotificationNames.h"
#include "platform/app/AppLog.h"
#include "platform/app/secrets/SecretStoreLeftBehind.h"
#include "signals/MRAlertPresenter.h"

MRSideBarViewController::MRSideBarViewController(Services services, QWidget* parent)
    : QWidget(parent),
      services_(services),
      techSupportTrackView_(new MRIconTrackingView(QStringLiteral("service-icon-default"), this)),
      changePasswdTrackView_(
          new MRIconTrackingView(QStringLiteral("change-password-default"), this)),
      logOutTrackView_(new MRIconTrackingView(QStringLiteral("logout-default"), this)) {
    setObjectName("MRSideBarViewController");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    techSupportTrackView_->setToolTip(MRLocalizedString("TECH_SUPPORT_HEADING"));
    changePasswdTrackView_->setToolTip(MRLocalizedString("CHANGE_PASSWORD_TITLE"));
    logOutTrackView_->setToolTip(MRLocalizedString("SIGN_OUT_TITLE"));
    for (MRIconTrackingView* icon :
         {techSupportTrackView_, changePasswdTrackView_, logOutTrackView_}) {
        layout->addWidget(icon);
    }
}

void MRSideBarViewController::viewDidLoad() {
    if (!observers_.empty()) return;
    observers_.push_back(services_.center.observe(
        kOVMainScreenNotification, nullptr,
        [this](const platform::Notification& n) { ovMainScreenNotification(n); }));
    techSuppVC_ = new MRTechSupportViewController(services_.user, this);
    techSuppVC_->delegate = this;
    techSuppVC_->preferredContentSize = techSuppVC_->view()->sizeHint();
    changePasswdVC_ = new MRChangePasswordViewController(services_.user, this);
    changePasswdVC_->delegate = this;
    changePasswdVC_->preferredContentSize = changePasswdVC_->view()->sizeHint();
    for (MRIconTrackingView* icon :
         {techSupportTrackView_, changePasswdTrackView_, logOutTrackView_}) {
        icon->delegate = this;
    }
    loadIcons();
}

void MRSideBarViewController::loadIcons() {
    if (iconsLoaded_) return;
    iconsLoaded_ = true;
    for (MRIconTrackingView* icon :
         {techSupportTrackView_, changePasswdTrackView_, logOutTrackView_}) {
        icon->loadImage();
    }
}

void MRSideBarViewController::ovMainScreenNotification(const platform::Notification& n) {
    const std::optional<bool> on = n.userInfo.value<bool>(kOVMainScreenStateKey);
    if (!on) return;
    for (MRIconTrackingView* icon :
         {techSupportTrackView_, changePasswdTrackView_, logOutTrackView_}) {
        icon->isMainScreenOn = *on;
    }
}

void MRSideBarViewController::postMainScreenState(bool isOn) {
    services_.center.post(kOVMainScreenNotification, nullptr,
                          platform::UserInfo().set(kOVMainScreenStateKey, isOn));
}

void MRSideBarViewController::iconTrackingViewClicked(MRIconTrackingView* sender) {
    if (sender == techSupportTrackView_) techSupportButtonClicked();
    if (sender == changePasswdTrackView_) changePasswordButtonClicked();
    if (sender == logOutTrackView_) logOutButtonClicked();
}

void MRSideBarViewController::openSheet(MRSheet* sheet) {
    if (sheet == nullptr) return;
    platform::appLog("orvane: presenting {}", qPrintable(sheet->objectName()));
    sheet->presentAsSheet(this);
    postMainScreenState(false);
}

void MRSideBarViewController::closeSheet(MRSheet* sheet) {
    if (sheet != nullptr) sheet->dismiss();
    postMainScreenState(true);
}

void MRSideBarViewController::techSupportButtonClicked() {
    openSheet(techSuppVC_);
}

void MRSideBarViewController::techSupportDialogCancelled(MRTechSupportViewController*) {
    closeSheet(techSuppVC_);
}

void MRSideBarViewController::techSupportEmailSucceeded(MRTechSupportViewController*) {
    if (techSuppVC_ != nullptr) techSuppVC_->dismiss();
    // A new confirmation for every message; the main screen stays off until it is closed.
    if (techSuppSuccessMsg_ != nullptr) techSuppSuccessMsg_->deleteLater();
    techSuppSuccessMsg_ = new MRTechSupportSuccessMsgViewController(this);
    techSuppSuccessMsg_->delegate = this;
    platform::appLog("orvane: presenting TechSupportSuccessMessage");
    techSuppSuccessMsg_->presentAsSheet(this);
}

void MRSideBarViewController::techSupportSucessMsgClosed(MRTechSupportSuccessMsgViewController*) {
    closeSheet(techSuppSuccessMsg_);
}

void MRSideBarViewController::changePasswordButtonClicked() {
    openSheet(changePasswdVC_);
}

void MRSideBarViewController::changePasswordCancelled(MRChangePasswordViewController*) {
    closeSheet(changePasswdVC_);
}

void MRSideBarViewController::changePasswordSuccessful(MRChangePasswordViewController*) {
    closeSheet(changePasswdVC_);
}

// The service no longer knows the token: nothing more can be done signed in, so the user goes
// back to the sign-in sheet, which says why. The main screen stays off (the sheet had turned it
// off) until the sign-in flow turns it on again.
void MRSideBarViewController::changePasswordTokenRefused(MRChangePasswordViewController*) {
    if (changePasswdVC_ != nullptr) changePasswdVC_->dismiss();
    logOut("INVALID_TOKEN");
}

void MRSideBarViewController::logOutButtonClicked() {
    confirmLogOut();
}

void MRSideBarViewController::confirmLogOut() {
    postMainScreenState(false);
    MRAlert alert;
    alert.windowTitle = MRLocalizedString("SIGN_OUT_TITLE");
    alert.messageText = MRLocalizedString("NOTIFICATION_TITLE");
    alert.informativeText = MRLocalizedString("LOGOUT_WARNING_MSG");
    alert.buttons = {{kLogOutConfirmed, MRLocalizedString("OK_TITLE"), false},
                     {kLogOutCancelled, MRLocalizedString("CANCEL_TITLE"), true}};
    if (services_.alerts.runModal(alert) == kLogOutConfirmed) {
        logOut();
    } else {
        postMainScreenState(true);
    }
}

void MRSideBarViewController::logOut(const char* messageKey) {
    // The tone stops before anything else happens, whatever the keyring does next.
    if (services_.stopTone) services_.stopTone();
    platform::appLog("orvane: signing out");
    // The sign-out lasts before the person sees it: the sign-in sheet shows once each secret it
    // signed out is gone from the keyring or listed on disk (told by a queued call; the window
    // never waits for it), so a process that ends once the sheet shows never signs in with
    // them again. Past the bound, the sheet shows with a notice that the sign-out is not yet
    // safe. The keyring may keep them (locked, and its unlock prompt refused, or not
    // answering): the person must know that the credentials are still on this computer, and
    // whether a later start may use them. A keyring that asks the person first is told of at
    // once.
    QPointer<MRSideBarViewController> self(this);
    ++signOutsUntold_;
    auto pending = std::make_shared<PendingSignOut>();
    if (messageKey != nullptr) pending->messageKey = messageKey;
    services_.user.deleteTokenAndPassword(
        [self, pending](const MRSignOutOutcome& outcome) {
            if (self != nullptr) self->signOutAnswered(*pending, outcome);
        },
        [self, pending](const MRSignOutOutcome& waiting) {
            if (self != nullptr) self->signOutWaitsOnPrompt(*pending, waiting);
        },
        [self, pending](const MRSignOutSafe& safe) {
            if (self != nullptr) self->signOutSafe(*pending, safe);
        });
    if (pending->sheetShown) return;
    QTimer::singleShot(services_.signOutSafeBound, this, [self, pending] {
        if (self != nullptr) self->signOutNotSafeInTime(*pending);
    });
}

void MRSideBarViewController::showSignedOut(PendingSignOut& pending) {
    if (pending.sheetShown) return;
    pending.sheetShown = true;
    // Its observers (the sign-in sheet among them) run inside the post.
    platform::UserInfo info;
    if (!pending.messageKey.empty()) info.set(kOVLogOutMessageKey, pending.messageKey);
    services_.center.post(kOVLogOutNotification, nullptr, std::move(info));
}

void MRSideBarViewController::signOutSafe(PendingSignOut& pending, const MRSignOutSafe& safe) {
    if (pending.sheetShown) {
        platform::appLog("orvane: the sign-out is safe now ({})",
                         safe.removed ? "removed from the keyring" : "listed");
        return;
    }
    platform::appLog("orvane: the sign-out is safe ({}); showing the sign-in sheet",
                     safe.removed         ? "removed from the keyring"
                     : safe.runtimeFolder ? "listed in the runtime folder"
                                          : "listed");
    showSignedOut(pending);
}

void MRSideBarViewController::signOutNotSafeInTime(PendingSignOut& pending) {
    if (pending.sheetShown || pending.answered) return;
    platform::appLog(
        "orvane: the sign-out is not safe after {} ms (neither removed from the keyring nor "
        "listed on disk); showing the sign-in sheet with a notice",
        services_.signOutSafeBound.count());
    showSignedOut(pending);
    const MRAlert alert = signOutNotSafeNotice();
    platform::appLog("orvane: SignOutNotSafeNotice: {}", qPrintable(alert.informativeText));
    MRAlertPresenter* alerts = &services_.alerts;
    auto show = [alerts, alert] { alerts->runModal(alert); };
    if (services_.notices == nullptr) {
        show();
        return;
    }
    services_.notices->postOverSheets("SignOutNotSafeNotice", std::move(show));
}

MRAlert MRSideBarViewController::signOutNotSafeNotice() {
    MRAlert alert;
    alert.windowTitle = MRLocalizedString("NOTIFICATION_TITLE");
    alert.messageText = MRLocalizedString("SIGN_OUT_NOT_SAFE_TITLE");
    alert.informativeText = MRLocalizedString("SIGN_OUT_NOT_SAFE_MSG");
    alert.buttons = {{0, MRLocalizedString("OK_TITLE"), true}};
    return alert;
}

void MRSideBarViewController::signOutWaitsOnPrompt(PendingSignOut& pending,
                                                   const MRSignOutOutcome& waiting) {
    if (pending.answered || pending.toldAtPrompt) return;
    pending.toldAtPrompt = true;
    // Once it opens, a quit has nothing more to wait for from this sign-out: what stays while the
    // prompt waits was listed before the keyring was asked.
    const std::optional<MRAlert> notice = signOutNotice(waiting);
    if (notice)
        tell("SignOutPromptNotice", *notice, waiting, true);
    else
        signOutTold();
}

void MRSideBarViewController::signOutAnswered(PendingSignOut& pending,
                                              const MRSignOutOutcome& outcome) {
    pending.answered = true;
    // Answered before it was told safe (the service's answer came first): the sheet shows now,
    // and the notice says what stays.
    showSignedOut(pending);
    const bool untold = !pending.toldAtPrompt;
    // The prompt's notice already said that they stay until the keyring is unlocked, and that
    // its window asks for the keyring's password: that it was not answered, or was dismissed,
    // adds nothing.
    const bool toldAlready =
        pending.toldAtPrompt && (outcome.cause == MRSignOutOutcome::Cause::PromptNotAnswered ||
                                 outcome.cause == MRSignOutOutcome::Cause::Locked);
    const std::optional<MRAlert> notice = toldAlready ? std::nullopt : signOutNotice(outcome);
    if (notice) {
        tell("SignOutLeftBehindNotice", *notice, outcome, untold);
    } else if (untold) {
        signOutTold();
    }
}

void MRSideBarViewController::tell(const char* name, const MRAlert& alert,
                                   const MRSignOutOutcome& outcome, bool untold) {
    MRAlertPresenter* alerts = &services_.alerts;
    MRSignedInUserService* user = &services_.user;
    QPointer<MRSideBarViewController> self(this);
    // What the person is told, in the log too: what the keyring and the disk did is read there.
    platform::appLog("orvane: {}: {}", name, qPrintable(alert.informativeText));
    // Checked as it opens: a sign-in since may have replaced what the sign-out left.
    auto show = [self, alerts, user, outcome, alert, untold] {
        const bool holds = user->signOutStillHolds(outcome);
        if (!holds)
            platform::appLog("orvane: the sign-out's notice was dropped: a sign-in replaced it");
        // Told as it opens: a quit waiting for it goes on, and never waits for its OK.
        if (self != nullptr && untold) self->signOutTold();
        if (!holds) return;
        if (self != nullptr) ++self->signOutNoticesShowing_;
        alerts->runModal(alert);
        if (self != nullptr) --self->signOutNoticesShowing_;
    };
    if (services_.notices == nullptr) {
        show();
        return;
    }
    // Over the sign-in sheet this sign-out opened: behind it, a Cancel there would end the
    // application before the person learned what stayed in the keyring.
    services_.notices->postOverSheets(name, std::move(show));
}

void MRSideBarViewController::signOutTold() {
    if (signOutsUntold_ > 0) --signOutsUntold_;
    if (signOutsUntold_ > 0) return;
    endWaitForSignOuts();
}

void MRSideBarViewController::endWaitForSignOuts() {
    std::vector<std::function<void()>> waiting;
    waiting.swap(waitingForSignOuts_);
    for (const auto& then : waiting) then();
}

void MRSideBarViewController::whenSignOutsTold(std::function<void()> then) {
    // A notice on screen has told the person: a quit asked for over it ends the application.
    if (signOutsUntold_ == 0 || signOutNoticesShowing_ > 0) {
        then();
        return;
    }
    platform::appLog("orvane: waiting for the sign-out's answer before ending");
    waitingForSignOuts_.push_back(std::move(then));
    // Whatever the keyring waits on, the application ends within the bound: what the sign-out
    // could leave is listed before the keyring is asked anything.
    QTimer::singleShot(services_.quitWaitsForSignOuts, this, [this] {
        if (waitingForSignOuts_.empty()) return;
        platform::appLog("orvane: the sign-out did not answer within {} ms; ending without it",
                         services_.quitWaitsForSignOuts.count());
        endWaitForSignOuts();
    });
}

std::optional<MRAlert> MRSideBarViewController::signOutNotice(const MRSignOutOutcome& outcome) {
    // The folder the list could not be written in, as this run found it (XDG_STATE_HOME).
    const QString folder = QString::fromStdString(platform::secretStoreLeftBehindFolder());
    const QString runtimeFolder =
        QString::fromStdString(platform::secretStoreRuntimeLeftBehindFolder());
    if (outcome.removed) {
        // Nothing left; but the list's folder could not take the listing: said, since the next
        // sign-out over a locked keyring would need it.
        if (outcome.listError.isEmpty()) return std::nullopt;
        MRAlert alert;
        alert.windowTitle = MRLocalizedString("NOTIFICATION_TITLE");
        alert.messageText = MRLocalizedString("SIGN_OUT_NOT_LISTED_TITLE");
        const std::string error = outcome.listError.toStdString();
        alert.informativeText =
            MRLocalizedString("SIGN_OUT_REMOVED_NOT_LISTED_MSG")
                .arg(folder, MRListTroubleReason(error), MRListWriteStep(error, folder));
        alert.buttons = {{0, MRLocalizedString("OK_TITLE"), true}};
        return alert;
    }
    const char* cause = "SIGN_OUT_LEFT_FAILED_MSG";
    switch (outcome.cause) {
        case MRSignOutOutcome::Cause::Locked:
            cause = "SIGN_OUT_LEFT_LOCKED_MSG";
            break;
        case MRSignOutOutcome::Cause::NotAnswered:
            cause = "SIGN_OUT_LEFT_NOT_ANSWERED_MSG";
            break;
        case MRSignOutOutcome::Cause::NotSeen:
            cause = "SIGN_OUT_LEFT_NOT_SEEN_MSG";
            break;
        case MRSignOutOutcome::Cause::UnlockFailed:
            cause = "SIGN_OUT_LEFT_UNLOCK_FAILED_MSG";
            break;
        case MRSignOutOutcome::Cause::NotChecked:
            cause = "SIGN_OUT_LEFT_NOT_CHECKED_MSG";
            break;
        case MRSignOutOutcome::Cause::CheckFailed:
            cause = "SIGN_OUT_LEFT_CHECK_FAILED_MSG";
            break;
        case MRSignOutOutcome::Cause::PromptNotAnswered:
            cause = "SIGN_OUT_LEFT_PROMPT_OPEN_MSG";
            break;
        case MRSignOutOutcome::Cause::PromptOpen:
            cause = "SIGN_OUT_PROMPT_WAITS_MSG";
            break;
        case MRSignOutOutcome::Cause::RequestOpen:
            cause = "SIGN_OUT_LEFT_REQUEST_OPEN_MSG";
            break;
        case MRSignOutOutcome::Cause::AccessRefused:
            cause = "SIGN_OUT_LEFT_ACCESS_REFUSED_MSG";
            break;
        case MRSignOutOutcome::Cause::WrittenElsewhere:
            cause = "SIGN_OUT_LEFT_WRITTEN_ELSEWHERE_MSG";
            break;
        case MRSignOutOutcome::Cause::AccessRefusedAtStart:
            // No window was shown at this sign-out: the refusal is the one given at the start.
            cause = "SIGN_OUT_LEFT_ACCESS_REFUSED_AT_START_MSG";
            break;
        case MRSignOutOutcome::Cause::None:
        case MRSignOutOutcome::Cause::Failed:
            break;
    }
    // A list that cannot be read or trusted keeps every start from signing in by itself until
    // it is repaired: that, not "the next start may sign you in", is what follows. A listing in
    // the runtime folder keeps starts off until the person's session ends.
    // Why the list's folder could not take the listing, and what helps, for the cause that
    // happened: a full disk needs room, a read-only one needs making writable.
    const std::string error = outcome.listError.toStdString();
    QString follows;
    if (outcome.listUnreadable) {
        follows =
            MRLocalizedString("SIGN_OUT_LEFT_LIST_UNREADABLE_MSG")
                .arg(folder, MRListTroubleReason(error, true), MRListRepairSteps(error, folder));
    } else if (outcome.listedInRuntimeFolder) {
        follows = MRLocalizedString("SIGN_OUT_LEFT_LISTED_RUNTIME_MSG")
                      .arg(folder, MRListTroubleReason(error), runtimeFolder,
                           MRListWriteStep(error, folder));
    } else if (outcome.listed) {
        const bool access = outcome.cause == MRSignOutOutcome::Cause::AccessRefused ||
                            outcome.cause == MRSignOutOutcome::Cause::AccessRefusedAtStart;
        follows = MRLocalizedString(access ? "SIGN_OUT_LEFT_LISTED_ACCESS_MSG"
                                           : "SIGN_OUT_LEFT_LISTED_MSG");
    } else {
        follows = MRLocalizedString("SIGN_OUT_LEFT_NOT_LISTED_MSG")
                      .arg(folder, MRListTroubleReason(error), MRListWriteStep(error, folder));
        // The runtime folder was there, but not where every start looks: why it was not used.
        if (outcome.runtimeFolderNotFound)
            follows += QLatin1Char(' ') +
                       MRLocalizedString("SIGN_OUT_RUNTIME_NOT_FOUND_MSG").arg(runtimeFolder);
    }
    // A run that could not see the keyring does not know that anything was left in it, nor does
    // a sign-out whose keyring's prompt may still be answered.
    const bool notSeen = outcome.cause == MRSignOutOutcome::Cause::NotSeen ||
                         outcome.cause == MRSignOutOutcome::Cause::PromptOpen ||
                         outcome.cause == MRSignOutOutcome::Cause::RequestOpen || !outcome.seen;
    MRAlert alert;
    alert.windowTitle = MRLocalizedString("NOTIFICATION_TITLE");
    alert.messageText =
        MRLocalizedString(notSeen ? "SIGN_OUT_MAY_HAVE_LEFT_TITLE" : "SIGN_OUT_LEFT_BEHIND_TITLE");
    alert.informativeText = MRLocalizedString(cause) + QLatin1Char(' ') + follows;
    alert.buttons = {{0, MRLocalizedString("OK_TITLE"), true}};
    return alert;
}
