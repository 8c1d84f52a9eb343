/*
 * Runs the main window's start-up and sign-in flow. performLoginOperation shows the introduction
 * sheet and waits for the account service's stored credentials, tries a sign-in with them, then
 * after kIntroductionWait ends the introduction with the volume notice or the sign-in sheet. Each
 * delegate callback dismisses the sheet that reported and either makes the next one through
 * createSheet or replaceSheet, or shows a kept earlier sheet again through presentAgain. The
 * notification center carries the start and sign-out requests in, and the user-record refresh, dBr
 * download and main-screen messages out.
 */
#include "app/MROVViewController.h"

#include <QScopeGuard>

#include "app/MRAccountService.h"
#include "app/MRDialogFactory.h"
#include "app/MRIntroductionDialog.h"
#include "app/MRLocalizedString.h"
#include "core/MRNotificationNames.h"
#include "core/MRScheduler.h"
#include "core/MRUserInfo.h"
#include "platform/app/AppLog.h"
#include "platform/app/EnvironmentSetting.h"
#include "platform/app/SecretWipe.h"

// The Google client ID and secret are read once, through platform::environmentSetting under the
// two ORVANE_ names, with the literals passed as its default argument; they are used only when the
// default Google sheet is made.
MROVViewController::MROVViewController(Services services, QWidget* parent)
    : QWidget(parent),
      kGoogleClientIDKey(platform::environmentSetting(
          "ORVANE_GOOGLE_CLIENT_ID",
          QStringLiteral(
              "482915730461-q8wz3kd0m5ht1vrx7cpa2lyn6gbe4sfj.apps.googleusercontent.com"))),
      kGoogleClientSecretKey(platform::environmentSetting(
          "ORVANE_GOOGLE_CLIENT_SECRET", QStringLiteral("Qm7TzRw2LpXa9VdKc4NbHs0E"))),
      services_(std::move(services)) {
    setObjectName("MROVViewController");
}

// The flag is reset on every call, but the observers are registered only on the first one: a
// second registration would run each handler twice per notification.
void MROVViewController::viewDidLoad() {
    isLoginSuccessful_ = false;
    if (!observers_.empty()) return;
    observers_.push_back(services_.center.observe(
        kOVStartLogin, nullptr,
        [this](const platform::Notification&) { performLoginOperation(); }));
    observers_.push_back(services_.center.observe(
        kOVLogOutNotification, nullptr, [this](const platform::Notification& n) {
            ovLogoutNotification();
            // The sign-out message is optional. It is shown only after ovLogoutNotification has
            // run, so the sign-in sheet it goes to is the one just presented.
            const auto message = n.userInfo.value<std::string>(kOVLogOutMessageKey);
            if (message && loginDialog_ != nullptr) loginDialog_->showErrorStatus(message->c_str());
        }));
}

template <typename T>
T* MROVViewController::createSheet(QPointer<T>& field, const char* identifier, bool withDelegate,
                                   const std::function<void(T*)>& prepare) {
    // A null answer from the factory leaves the field and any kept sheet as they were, and nothing
    // is presented.
    T* sheet = services_.dialogs.instantiate<T>(QString::fromLatin1(identifier), this);
    if (sheet == nullptr) return nullptr;
    // A different instance replaces the kept one, which is dismissed and deleted through
    // deleteLater, since this may run inside a callback from that very sheet. When the factory
    // hands back the kept instance, it stays, along with what the user typed.
    if (field != nullptr && field != sheet) {
        field->dismiss();
        field->deleteLater();
    }
    field = sheet;
    // prepare runs before the delegate is set and before presentation, so the sheet already has
    // its settings when it first appears.
    if (prepare) prepare(sheet);
    // The delegate assignment is not compiled for MRIntroductionDialog; withDelegate is passed as
    // false for it anyway.
    if constexpr (!std::is_same_v<T, MRIntroductionDialog>) {
        if (withDelegate) sheet->delegate = this;
    }
    if (withDelegate) sheet->preferredContentSize = sheet->view()->size();
    platform::appLog("orvane: presenting {}", identifier);
    sheet->presentAsSheet(this);
    return sheet;
}

template <typename T, typename Replaced>
T* MROVViewController::replaceSheet(QPointer<Replaced>& replaced, QPointer<T>& field,
                                    const char* identifier,
                                    const std::function<void(T*)>& prepare) {
    // The replaced sheet is dismissed before the new one is made, so at most one of the two shows.
    if (replaced != nullptr) replaced->dismiss();
    T* sheet = createSheet(field, identifier, true, prepare);
    if (sheet == nullptr) {
        // The flow cannot go on without the sheet: the replaced one comes back rather than
        // leaving the window with no way forward.
        presentAgain(replaced, this);
    }
    return sheet;
}

void MROVViewController::presentAgain(MRSheet* sheet, QWidget* presenter) {
    // A null sheet is a no-op, so callers may pass a field whose sheet was never made or has been
    // deleted.
    if (sheet == nullptr) return;
    platform::appLog("orvane: presenting {} again", qPrintable(sheet->objectName()));
    sheet->presentAsSheet(presenter);
}

void MROVViewController::performLoginOperation() {
    createSheet(introDialog_, "IntroductionDialog", false);
    // The introduction shows while the keyring is read, off the window's thread; whether to
    // sign in by itself is decided once it has answered (or given up at its bound).
    QPointer<MROVViewController> self(this);
    services_.account.whenStoredCredentialsReady([self] {
        if (self != nullptr) self->signInWithStoredCredentials();
    });
}

void MROVViewController::signInWithStoredCredentials() {
    const std::optional<QString> email = services_.account.storedEmail();
    // The password is read only when an e-mail is stored; without one, both stay empty and the
    // sheet path below is taken.
    std::optional<QString> password = email ? services_.account.storedPassword() : std::nullopt;
    // Wiped once the request's body is made from it.
    const auto wipePassword = qScopeGuard([&password] {
        if (password) platform::wipeSecret(*password);
    });
    // The introduction shows that it is signing in only when both an e-mail and a password are
    // stored.
    if (introDialog_ != nullptr) introDialog_->setSigningIn(email && password);

    QPointer<MROVViewController> self(this);
    // Both outcomes end the introduction kIntroductionWait after the answer. For example, with an
    // empty keyring endLater(false) runs at once, and 5000 ms later endIntroduction(false) opens
    // the sign-in sheet. self is checked again when the timer fires.
    auto endLater = [self](bool signedIn) {
        if (self == nullptr) return;
        self->services_.scheduler.after(kIntroductionWait, [self, signedIn] {
            if (self != nullptr) self->endIntroduction(signedIn);
        });
    };
    if (!email || !password) {
        endLater(false);
        return;
    }
    // The account service calls endLater with whether the stored sign-in succeeded.
    services_.account.signInWithStoredCredentials(*email, *password, endLater);
}

void MROVViewController::endIntroduction(bool signedIn) {
    if (introDialog_ != nullptr) {
        introDialog_->stopProgressCounter();
        introDialog_->dismiss();
    }
    // Posted on both paths. On the signed-in path signedInSteps posts the pair again after the
    // volume notice is made.
    postUserInfoRefresh();
    if (signedIn) {
        signedInSteps();
    } else {
        showLoginDialog();
    }
    // Over what now shows: what the start could not read of the keyring, and why.
    services_.account.introductionEnded(signedIn);
}

void MROVViewController::signedInSteps() {
    // The volume notice comes first; when it closes, volumeAdjustmentDialogClosed leads on to the
    // outdated-version sheet or the main screen.
    volumeAdjustmentDialog();
    postUserInfoRefresh();
}

void MROVViewController::postUserInfoRefresh() {
    // The user-record refresh and the dBr download go together, both sent with this controller as
    // the sender.
    services_.center.post(OVUserInfoRefreshNotification, this);
    services_.center.post(kOVDownloadDbrDataNotification, this);
}

void MROVViewController::postMainScreenOn() {
    platform::appLog("orvane: main screen on");
    // The main screen is announced with no sender and with its state key set to true.
    services_.center.post(kOVMainScreenNotification, nullptr,
                          platform::UserInfo().set(kOVMainScreenStateKey, true));
}

void MROVViewController::ovLogoutNotification() {
    // The next account must not see the previous one's name, history or password.
    services_.account.clearSignedInUser();
    // The panels show the user record; they drop the name behind the sign-in sheet. No dBr
    // download: nobody is signed in.
    services_.center.post(OVUserInfoRefreshNotification, this);
    showLoginDialog();
}

void MROVViewController::showLoginDialog() {
    // The flag is cleared each time the sign-in sheet opens, so an earlier success does not stop a
    // later Cancel from ending the application.
    isLoginSuccessful_ = false;
    createSheet(loginDialog_, "LoginViewController", true);
}

void MROVViewController::volumeAdjustmentDialog() {
    isLoginSuccessful_ = false;
    // The flag is cleared here too. A success callback sets it and then reaches this through
    // signedInSteps.
    createSheet(volumeAdjustDialog_, "VolumeAdjustController", true);
}

void MROVViewController::loginDialogCancelled(MRLoginViewController*) {
    // Cancel ends the application only while no sign-in is marked successful; terminate may be
    // empty, and then the sheet is only dismissed.
    if (isLoginSuccessful_) return;
    if (loginDialog_ != nullptr) loginDialog_->dismiss();
    if (services_.terminate) services_.terminate();
}

void MROVViewController::loginOpenRegisterDialog(MRLoginViewController*) {
    // The register sheet replaces the sign-in sheet; if it cannot be made, the sign-in sheet comes
    // back.
    replaceSheet(loginDialog_, registerDialog_, "RegisterViewController");
}

void MROVViewController::loginDialogLoginSuccessful(MRLoginViewController*) {
    isLoginSuccessful_ = true;
    if (loginDialog_ != nullptr) loginDialog_->dismiss();
    signedInSteps();
}

void MROVViewController::googleSignInBtnClicked(MRLoginViewController*) {
    // startGoogleSignIn has already dismissed the sign-in sheet, and it has presented it again
    // with the Google error when it returns nullptr.
    MRGoogleSignInController* google = startGoogleSignIn(loginDialog_);
    if (google == nullptr) return;
    // The sign-in flow persists the Google user; the sign-up flow fetches the profile instead.
    google->setShouldPersistUser(true);
    QPointer<MROVViewController> self(this);
    google->signInSheetModalForWindow(
        this,
        [self](const std::optional<MRGoogleAuthorization>& authorization, const QString& error) {
            if (self != nullptr) self->googleSignInFinished(authorization, error);
        });
}

void MROVViewController::googleSignInFinished(
    const std::optional<MRGoogleAuthorization>& authorization, const QString& error) {
    MRLoginViewController* login = loginDialog_;
    // Shown first: presenting the sheet resets its messages and spinner.
    presentAgain(login, this);
    if (login == nullptr) return;
    // Success needs all three: no error, an authorization, and a non-empty e-mail, which goes into
    // the user record before the sign-in sheet is told.
    if (error.isEmpty() && authorization && !authorization->userEmail.isEmpty()) {
        services_.account.userInfo().email = authorization->userEmail;
        login->googleSignInSucceded();
    } else {
        login->showSocialError("GOOGLE_SIGNIN_ERROR");
    }
}

void MROVViewController::facebookSignInBtnClicked(MRLoginViewController*) {
    openFacebookDialog(MRFacebookDialogType::Login);
}

void MROVViewController::registerDialogCancelled(MRRegisterViewController*) {
    // Cancelling registration returns to the kept sign-in sheet, with what was typed in it.
    if (registerDialog_ != nullptr) registerDialog_->dismiss();
    presentAgain(loginDialog_, this);
}

void MROVViewController::registerDialogLoginSuccessful(MRRegisterViewController*) {
    isLoginSuccessful_ = true;
    if (registerDialog_ != nullptr) registerDialog_->dismiss();
    signedInSteps();
}

void MROVViewController::signUpPreRegisterSuccessful(MRRegisterViewController*) {
    // Pre-registration passed: the additional-information sheet replaces the register sheet, which
    // comes back if it cannot be made.
    replaceSheet(registerDialog_, additionalInfoDialog_, "MRSignUpAdditionalInfo");
}

void MROVViewController::signUpAdditionalInfoDialogCancelled(MRSignUpAdditionalInfoController*) {
    if (additionalInfoDialog_ != nullptr) additionalInfoDialog_->dismiss();
    // Cancelling the extra step returns to the kept register sheet rather than to the sign-in
    // sheet.
    presentAgain(registerDialog_, this);
}

void MROVViewController::signUpAdditionalInfoDialogSucceeded(MRSignUpAdditionalInfoController*) {
    isLoginSuccessful_ = true;
    if (additionalInfoDialog_ != nullptr) additionalInfoDialog_->dismiss();
    signedInSteps();
}

void MROVViewController::signUpGoogleBtnClicked(MRRegisterViewController*) {
    MRGoogleSignInController* google = startGoogleSignIn(registerDialog_);
    if (google == nullptr) return;
    google->setShouldFetchGoogleUserProfile(true);
    QPointer<MROVViewController> self(this);
    // The profile is read from the Google sheet only if it still exists. Otherwise an empty map is
    // passed, which has no e-mail and so ends in the Google error.
    QPointer<MRGoogleSignInController> googleSheet(google);
    google->signInSheetModalForWindow(
        this,
        [self, googleSheet](const std::optional<MRGoogleAuthorization>&, const QString& error) {
            if (self == nullptr) return;
            self->googleSignUpFinished(
                googleSheet != nullptr ? googleSheet->userProfile() : QVariantMap(), error);
        });
}

void MROVViewController::googleSignUpFinished(const QVariantMap& profile, const QString& error) {
    MRRegisterViewController* registration = registerDialog_;
    // Shown first: presenting the sheet resets its spinners.
    presentAgain(registration, this);
    if (registration == nullptr) return;
    // A profile value that is missing or not text is an empty answer (an account may withhold
    // its gender); only the e-mail, which names the account, is required.
    auto text = [&profile](const char* key) {
        const QVariant value = profile.value(QString::fromLatin1(key));
        // Only a string value counts. For example, a missing "gender" or a numeric one becomes an
        // empty QString.
        return value.typeId() == QMetaType::QString ? value.toString() : QString();
    };
    if (!error.isEmpty() || text("email").isEmpty()) {
        // The log line covers only the missing-e-mail case; a Google error is passed on to the
        // sheet without one.
        if (error.isEmpty()) platform::appLog("orvane: the Google profile has no e-mail");
        registration->showSocialErrorWithError(MRLocalizedString("GOOGLE_SIGNIN_ERROR"));
        return;
    }
    // The profile's fields are written into the shared user record, marked as a Google sign-in,
    // before the register sheet is told.
    MRUserInfo& user = services_.account.userInfo();
    user.email = text("email");
    user.firstName = text("given_name");
    user.lastName = text("family_name");
    user.gender = text("gender");
    user.signInType = MRSignInType::Google;
    registration->googleSignUpSucceded();
}

void MROVViewController::signUpFacebookBtnClicked(MRRegisterViewController*) {
    openFacebookDialog(MRFacebookDialogType::Register);
}

MRGoogleSignInController* MROVViewController::startGoogleSignIn(MRSheet* replaced) {
    // The replaced sheet is dismissed first, as in replaceSheet; it is kept, not deleted.
    if (replaced != nullptr) replaced->dismiss();
    // Only one Google sheet exists at a time; the earlier one is deleted through the event loop.
    if (googleSignIn_ != nullptr) googleSignIn_->deleteLater();
    // A maker set by setGoogleSignInMaker takes precedence. Otherwise the lambda is called at
    // once, taking the library's settings and putting this controller's client ID and secret into
    // them.
    googleSignIn_ = makeGoogleSignIn_ ? makeGoogleSignIn_(this)
                                      : MRGoogleSignInController::make(
                                            [this] {
                                                MRGoogleSignInController::Settings settings =
                                                    MRGoogleSignInController::settings();
                                                settings.clientID = kGoogleClientIDKey;
                                                settings.clientSecret = kGoogleClientSecretKey;
                                                return settings;
                                            }(),
                                            kGoogleKeychainItemName, this);
    if (googleSignIn_ == nullptr) {
        // Without the sheet the user would be left with no way on: the sheet comes back and
        // says the Google sign-in failed.
        presentAgain(replaced, this);
        // The error goes to whichever kind of sheet was replaced; any other kind is only presented
        // again.
        if (auto* login = qobject_cast<MRLoginViewController*>(replaced)) {
            login->showSocialError("GOOGLE_SIGNIN_ERROR");
        } else if (auto* registration = qobject_cast<MRRegisterViewController*>(replaced)) {
            registration->showSocialErrorWithError(MRLocalizedString("GOOGLE_SIGNIN_ERROR"));
        }
        return nullptr;
    }
    platform::appLog("orvane: presenting GoogleSignIn");
    return googleSignIn_;
}

void MROVViewController::openFacebookDialog(MRFacebookDialogType type) {
    // The dialog type is set through prepare, so the one Facebook sheet knows which flow it serves
    // before it is presented.
    const auto prepare = [type](MRFacebookViewController* dialog) { dialog->dialogType = type; };
    if (type == MRFacebookDialogType::Login) {
        // Both flows share facebookDialog_; only the sheet being replaced, and later shown again,
        // differs.
        replaceSheet<MRFacebookViewController>(loginDialog_, facebookDialog_,
                                               "FacebookViewController", prepare);
    } else {
        replaceSheet<MRFacebookViewController>(registerDialog_, facebookDialog_,
                                               "FacebookViewController", prepare);
    }
}

void MROVViewController::facebookDialogLoginCancelled(MRFacebookViewController*) {
    if (facebookDialog_ != nullptr) facebookDialog_->dismiss();
    // Cancelling the Facebook sign-in returns to the kept sign-in sheet.
    presentAgain(loginDialog_, this);
}

void MROVViewController::facebookDialogLoginSuccessful(MRFacebookViewController*) {
    if (facebookDialog_ != nullptr) facebookDialog_->dismiss();
    // Shown first: presenting the sheet resets its messages.
    presentAgain(loginDialog_, this);
    if (loginDialog_ != nullptr) loginDialog_->facebookSignInSucceded();
}

void MROVViewController::facebookDialogLoginUnsuccessful(MRFacebookViewController*) {
    if (facebookDialog_ != nullptr) facebookDialog_->dismiss();
    // The error is set after presenting, as in the success case, so the presentation does not
    // clear it.
    presentAgain(loginDialog_, this);
    if (loginDialog_ != nullptr) loginDialog_->showSocialError("FACEBOOK_SIGNIN_ERROR");
}

void MROVViewController::facebookDialogSignUpCancelled(MRFacebookViewController*) {
    if (facebookDialog_ != nullptr) facebookDialog_->dismiss();
    // Cancelling the Facebook sign-up returns to the kept register sheet.
    presentAgain(registerDialog_, this);
}

void MROVViewController::facebookDialogSignUpSuccessful(MRFacebookViewController*) {
    if (facebookDialog_ != nullptr) facebookDialog_->dismiss();
    // Presented before it is told of the success, so its reset does not undo the result.
    presentAgain(registerDialog_, this);
    if (registerDialog_ != nullptr) registerDialog_->facebookSignUpSucceded();
}

void MROVViewController::facebookDialogSignUpUnsuccessful(MRFacebookViewController*) {
    if (facebookDialog_ != nullptr) facebookDialog_->dismiss();
    // As with sign-in, the error follows the presentation so that it stays visible.
    presentAgain(registerDialog_, this);
    if (registerDialog_ != nullptr) {
        registerDialog_->showSocialErrorWithError(MRLocalizedString("FACEBOOK_SIGNIN_ERROR"));
    }
}

void MROVViewController::volumeAdjustmentDialogClosed(MRVolumeAdjustViewController*) {
    if (volumeAdjustDialog_ != nullptr) volumeAdjustDialog_->dismiss();
    // The outdated-version sheet, when the account service reports it, comes between the volume
    // notice and the main screen.
    if (services_.account.isOutDatedVersion()) {
        createSheet(outDatedVersionDialog_, "MROutdatedVersionDialog", true);
    } else {
        postMainScreenOn();
    }
}

void MROVViewController::outdatedVersionDialogClosed(MROutdatedVersionDialog*) {
    if (outDatedVersionDialog_ != nullptr) outDatedVersionDialog_->dismiss();
    // Closing the outdated-version sheet is the other way onto the main screen.
    postMainScreenOn();
}
