#pragma once
// What the side bar, its dialogs and the banner area need of the session layer while a user is
// signed in: the user's name and e-mail, the reachability test, the tech-support and
// password-change requests, keeping a changed password for the next start-up sign-in, removing
// the token and password at sign-out, the banner list and the banner pictures. The application
// answers it with the shared session manager, keychain, user record and HTTP client; tests
// answer it with a scripted fake.
//
// Completions run on the main thread, later (never inside the call), at most once each.
//
// Thread: main thread only.

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/app/Json.h"

// What a sign-out left in the keyring, and why.
struct MRSignOutOutcome {
    enum class Cause {
        None,
        Locked,       // the keyring stayed locked: its unlock prompt was dismissed
        NotAnswered,  // the keyring, or its unlock prompt, did not answer in time
        Failed,       // the keyring could not remove them
        NotSeen,      // this run could not see the keyring: an earlier sign-in may be in it
        // The keyring failed to unlock (rather than its prompt being dismissed).
        UnlockFailed,
        // Removed, but the keyring did not answer, or failed, the check that they went.
        NotChecked,
        CheckFailed,
        // Its unlock prompt was not answered in time, and stays open until the person closes it.
        PromptNotAnswered,
        // Its unlock prompt is open and not answered yet: told while the sign-out waits on it.
        PromptOpen,
        // A dialog of the keyring's own about them, raised by this run, may still be open: they
        // were not deleted (allowing the dialog afterwards would write them again).
        RequestOpen,
        // The keyring keeps them locked until Orvane is allowed to use them (its access request,
        // KeePassXC's), and that request was turned down.
        AccessRefused,
        // Another Orvane window began saving a sign-in of its own as the sign-out began: left
        // to it.
        WrittenElsewhere,
        // The same, turned down at this run's start: the keyring kept that answer and showed no
        // window at the sign-out.
        AccessRefusedAtStart,
    };
    bool removed = true;  // nothing of the token and password is left
    bool listed = true;   // what is left is listed: no later start uses it by itself
    Cause cause = Cause::None;
    // Which sign-out of the run answered (the keychain's mark).
    std::uint64_t signOut = 0;
    // Not listed because the list cannot be read or trusted: no start uses it until repaired.
    bool listUnreadable = false;
    // The sign-out's listing was written (in the list's folder, or the runtime folder's): false
    // when neither could take it, whatever the keyring did.
    bool listWritten = true;
    // Listed in the runtime folder only: later starts are kept off until the person's session
    // ends (a log-out or restart of the computer).
    bool listedInRuntimeFolder = false;
    // Not listed in the runtime folder either, because a start without XDG_RUNTIME_DIR would not
    // look there (the variable names another folder than the session's).
    bool runtimeFolderNotFound = false;
    // Why the list's folder could not take the listing (the system's words), when it could not.
    QString listError;
    // What is left was seen in the keyring; false when it may be there, out of sight (a locked
    // collection that hides what it holds).
    bool seen = true;
};

// The moment a sign-out became safe: the token and password each gone from the keyring or
// listed on disk, so that no later start signs in with them.
struct MRSignOutSafe {
    bool listed = false;         // by the listing (first, or the only proof)
    bool runtimeFolder = false;  // ... in the runtime folder's list
    bool removed = false;        // by the removals: all of it seen gone from the keyring
};

class MRSignedInUserService {
public:
    virtual ~MRSignedInUserService() = default;

    virtual QString userEmail() = 0;
    // "first last", or "Anonymous" when either name is empty.
    virtual QString userName() = 0;
    virtual bool isNetworkReachable() = 0;

    // Status-only requests: the completion gets the reply's status, 2 when none came.
    virtual void sendTechSupport(const QString& name, const QString& email, const QString& message,
                                 std::function<void(int)> completion) = 0;
    virtual void changePassword(const QString& oldPassword, const QString& newPassword,
                                std::function<void(int)> completion) = 0;
    // After the service accepted a new password: the keychain's copy, which the next start-up
    // signs in with, becomes it (for accounts signed in with e-mail and password). False when
    // it could not be stored.
    virtual bool storeChangedPassword(const QString& newPassword) = 0;
    // Sign-out: the token's and then the password's keychain items go; the e-mail and the
    // sign-in type stay. This run stops using them at once; safe gets the moment each is gone
    // from the keyring or listed so that no later start uses it (the caller shows the sign-out
    // then, so that what is shown already lasts). done gets what the keyring kept
    // (locked, and not unlocked at its prompt; or not answering in time) and whether it is
    // listed so that no later start uses it: the person should then be told. When the keyring
    // asks the person to unlock it first (its own prompt), promptOpen gets, at once and before
    // done, what may stay meanwhile (cause PromptOpen, and whether it is listed).
    virtual void deleteTokenAndPassword(std::function<void(const MRSignOutOutcome&)> done,
                                        std::function<void(const MRSignOutOutcome&)> promptOpen,
                                        std::function<void(const MRSignOutSafe&)> safe) = 0;
    // False once what the sign-out's outcome describes is no longer so: a sign-in, another
    // sign-out or the quit since.
    virtual bool signOutStillHolds(const MRSignOutOutcome&) { return true; }

    // The distributor's banner list; success gets the parsed reply of a 200, nothing runs
    // otherwise.
    virtual void downloadBannerData(std::function<void(const platform::Json&)> success) = 0;
    // One banner picture's bytes; nothing when the transfer failed, was refused, answered
    // another status than 200 or was longer than maxBytes.
    virtual void fetchImage(const QUrl& url, qint64 maxBytes,
                            std::function<void(std::optional<QByteArray>)> completion) = 0;
};
