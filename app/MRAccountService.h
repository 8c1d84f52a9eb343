#pragma once
// What the start-up and the sign-in sheet need of the session layer: the stored credentials,
// the Login request with its reply steps, the reachability test before a manual sign-in, the
// signed-in user's outdated-version flag, and clearing the signed-in user at sign-out. The
// application answers it with the shared session manager, keychain and user record; tests
// answer it with a scripted fake.
//
// Completions run on the main thread, at most once each.
//
// Thread: main thread only.

#include <QString>
#include <functional>
#include <optional>

#include "core/MRSignInType.h"

class MRUserInfo;

class MRAccountService {
public:
    virtual ~MRAccountService() = default;

    // Runs then (on the main thread) once storedEmail() and storedPassword() answer what the
    // keyring holds without waiting on it. Here at once.
    virtual void whenStoredCredentialsReady(std::function<void()> then) { then(); }
    virtual std::optional<QString> storedEmail() = 0;
    virtual std::optional<QString> storedPassword() = 0;
    // The introduction has ended and what follows it shows (signedIn: the start signed in by
    // itself, else the sign-in sheet): what the start could not read of the keyring, and why,
    // is told now. Here nothing.
    virtual void introductionEnded(bool signedIn) { (void)signedIn; }

    // The start-up sign-in: sends Login with the stored sign-in type and the given stored
    // credentials, without a reachability test. On success the token is stored and the user
    // record filled; the completion gets true. Any failure (a status, an unreadable reply,
    // no reply within the transfer time-out) gives false; nothing in the keychain changes.
    virtual void signInWithStoredCredentials(const QString& email, const QString& password,
                                             std::function<void(bool)> completion) = 0;

    // A sign-in from the sign-in sheet: on success the token, the user record, the e-mail, the
    // password as given and the sign-in type are stored and the completion gets (0, true); on
    // failure (code, false). A Google or Facebook sign-in passes the account e-mail as both.
    virtual void signIn(const QString& email, const QString& password, MRSignInType type,
                        std::function<void(int, bool)> completion) = 0;

    // The e-mail in the signed-in user's record (where a provider's profile puts it).
    virtual QString userEmail() = 0;

    // The user record the account screens fill before registering and read when they send the
    // sign-up (the shared record in the application).
    virtual MRUserInfo& userInfo() = 0;

    // PreRegister: asks whether the account may be created. A 200 reply means the account
    // exists and the credential matched: the token, the user record, the e-mail, the password
    // as given and the sign-in type are then stored and the completion gets 200. Otherwise the
    // completion gets the failure code (the HTTP status; 2 for a 200 reply that is not JSON).
    virtual void preRegister(const QString& email, const QString& password, MRSignInType type,
                             std::function<void(int)> completion) = 0;

    // Register: creates the account with the questionnaire's answers (codes, the age as an
    // integer). On 200 the reply is stored as a sign-in, as above.
    struct SignUp {
        MRSignInType signInType = MRSignInType::Mireth;
        QString email;
        QString password;  // a Google or Facebook account passes its e-mail
        QString firstName;
        QString lastName;
        int age = 0;
        QString gender;
        QString profession;
        QString purpose;
        bool usingHearingAid = false;
    };
    virtual void signUp(const SignUp& request, std::function<void(int)> completion) = 0;

    // The user left the registration: replies to the pre-registration and sign-up requests
    // sent so far are dropped when they come (nothing is stored, their completions never
    // run), so a sign-in the user walked away from does not sign the next start in.
    virtual void cancelRegistrationRequests() = 0;

    virtual bool isNetworkReachable() = 0;
    virtual bool isOutDatedVersion() = 0;

    // Forgets the signed-in user's record (names, e-mail, password, history, flags).
    virtual void clearSignedInUser() = 0;

    virtual void openPasswordResetPage() = 0;
};
