#pragma once
// The signed-in user's credentials in the desktop's Secret Service: e-mail, bearer token,
// password and sign-in type, one item per account, each holding a one-entry dictionary
// {key: value} (stored as a JSON object). Every instance addresses the same items.
//
// Failures print their console line and are also reported to the caller as false, so that, for
// example, sign-out can tell that a token is still stored.
//
// A sign-out lists its accounts as left behind (platform/app/secrets/SecretStoreLeftBehind.h)
// before it removes anything, and takes each off once its removal is confirmed: what it could not
// remove (a keyring that stayed locked), or had no time to, is never read back from the keyring, on
// this start and every later one, until a removal is confirmed or a write that the keyring keeps
// replaces the item (a fresh sign-in). What this run itself wrote is always read back, listed or
// not: this run's sign-in is what this run's requests carry.
//
// The sign-in's state (kept, kept for this run only, signing out, signed out with accounts
// listed) is the store's credentials() (platform/app/secrets/SignInCredentials.h): it decides
// whether a write goes to the keyring, whether a kept write or a removal takes an account off the
// list, and whether a sign-out's outcome is still the state when it is told.
//
// Thread: main thread, and removeForSignOut() on any other (never the window's: it may wait on
// the keyring's prompt). Holds no secret itself; shares the secret store and the left-behind
// list it is given.

#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/MRSignInType.h"
#include "platform/app/secrets/SecretStore.h"
#include "platform/app/secrets/SecretStoreLeftBehind.h"
#include "platform/app/secrets/SignOutSteps.h"

class MRLockSmithKeychain {
public:
    static constexpr char kOVEmailAccount[] = "ovemailaccount";
    static constexpr char kOVTokenAccount[] = "ovtokenaccount";
    static constexpr char kOVPasswordAccount[] = "ovpasswordaccount";
    static constexpr char kOVLoginTypeAccount[] = "ovlogintypeaccount";
    // The Google sign-in's authorization (its access and refresh tokens).
    static constexpr char kGoogleAuthorizationAccount[] = "MirethGoogleOAuth2";
    static constexpr char kOVTokenKey[] = "ovtokenkey";
    static constexpr char kOVEmailKey[] = "ovemailkey";
    static constexpr char kOVPasswordKey[] = "ovpasswordkey";
    static constexpr char kOVLoginTypeKey[] = "ovlogintypekey";
    static constexpr char kMirethSignupType[] = "MIRETH";
    static constexpr char kFacebookSignupType[] = "FACEBOOK";
    static constexpr char kGoogleSignupType[] = "GOOGLE";

    // The application's store (platform::defaultSecretStore()), reached by whenReady() on a
    // thread of its own, or else on the first read or write: reaching the Secret Service is a
    // synchronous D-Bus round trip that the keychains made at start-up need not wait for before
    // the window shows.
    // The left-behind list defaults to the application's (platform::defaultSecretStoreLeftBehind),
    // also reached on first use.
    MRLockSmithKeychain() = default;
    explicit MRLockSmithKeychain(std::shared_ptr<platform::SecretStore> store,
                                 std::shared_ptr<platform::SecretStoreLeftBehind> leftBehind = {});

    // Runs then on the main thread, queued, once this keychain's reads answer from memory: the
    // application's store is made (the keyring asked and its items read, within
    // ORVANE_KEYCHAIN_TIMEOUT_MS) on a thread of its own, so the window's thread never waits on
    // it. At once when the keychain was given its store. Main thread.
    void whenReady(std::function<void()> then) const;

    // The string under key in account's item; nothing when there is no item, no such key, the
    // entry is not a string, the keychain cannot be read, or the item stayed behind at a
    // sign-out (and was not written again by this run). Nothing, without waiting, while the
    // application's store is still being made by whenReady(): nothing of this run is there yet.
    std::optional<QString> loadValue(const QString& account, const QString& key) const;
    // Replaces account's item with {key: value}. False (after "Error in saving token") on failure;
    // a write the Secret Service refuses is kept in memory for the run by the store instead.
    // An item the keyring keeps is no longer left behind (once it has kept it).
    bool saveValue(const QString& account, const QString& key, const QString& value);
    // Removes account's item: lists it as left behind first, then removes it and checks that the
    // store keeps nothing of it (a locked keyring answers a removal as if it had done it); a
    // removal seen done takes it off the list again. Over a store that removes on its own
    // thread, this run's copy goes at once and the keyring's item later (its failure logged).
    // True when this run no longer holds the item and no later start uses what the keyring may
    // keep of it: removed, or listed. False (after "Error in deleting key:" and the account
    // where the removal failed) when the item may still be there and could not be listed.
    bool deleteValue(const QString& account);

    // What a sign-out left, and why (platform/app/secrets/SignOutSteps.h).
    using SignOutResult = platform::SignOutResult;
    // The first step of a sign-out, on the window's thread and at once: this run no longer holds
    // the accounts (no request carries them from now on). Answers the mark the removal takes.
    std::uint64_t forgetForSignOut(const std::vector<QString>& accounts);
    // Sign-out: lists the accounts as left behind and, beside it, deletes each account's item.
    // What stays locked, the keyring is asked to unlock, by its own prompt, and is deleted then.
    // Each account is taken off the list once gone. An account written after mark (a sign-in
    // since the sign-out began) is left as it is. promptOpen, when given, is told (on the
    // store's thread, while the prompt waits) once the keyring's unlock prompt is seen open:
    // removed false, cause PromptOpen, and whether the accounts are listed.
    using PromptOpen = platform::SignOutSteps::PromptOpen;
    // The sign-out's step that makes it last: lists the accounts of the sign-out begun at mark
    // (written and synced; in the runtime folder's list where the list's file cannot take
    // them), waiting at most bound for the list's lock. Once per sign-out: the removal that
    // follows lists nothing again. False when they could not be listed (logged). Blocks on the
    // disk: a worker's step, beside the removal, which never waits for it.
    bool listForSignOut(const std::vector<QString>& accounts, std::uint64_t mark,
                        std::chrono::milliseconds bound, platform::SignOutSafety* safety = nullptr);
    // safety, when given, is told of each account seen gone (platform::SignOutSteps::remove()),
    // and the removals run beside the listing a worker makes; without it, nothing lists beside
    // the removal, which lists first.
    SignOutResult removeForSignOut(const std::vector<QString>& accounts, std::uint64_t mark,
                                   const PromptOpen& promptOpen = {},
                                   platform::SignOutSafety* safety = nullptr);
    // True while what the sign-out begun at mark found still describes the sign-in's state: no
    // sign-in, no other sign-out and no quit since.
    bool signOutIsCurrent(std::uint64_t mark) const;
    // A sign-in begins: its writes follow. The keyring is tried again, whatever refused the last
    // sign-in's writes. withStoredCredentials: a start's sign-in with what the keyring kept (which
    // writes the token alone). The items the sign-in writes are asked for in one request where the
    // keyring keeps them locked one by one (SecretStore::askBeforeWrites()).
    void beginSignIn(bool withStoredCredentials = false);
    // True when the keyring kept part of the current sign-in (what it did not keep is not all).
    bool keptPartOfSignIn() const;
    // Both steps at once: for a thread that may wait.
    SignOutResult removeForSignOut(const std::vector<QString>& accounts);
    // Waits, at most bound, for the keyring work the store has under way (a quit). False when
    // some is still running.
    bool finishKeyringWork(std::chrono::milliseconds bound);

    // What the start could not read of the keyring (items it keeps locked until this program is
    // allowed to read them, asked for in its own dialog and not allowed there), as the person is
    // told it: whether part of a stored sign-in was not read, and whether what an earlier
    // sign-out listed stays in the keyring (its removal needed what was not allowed).
    // And whether a sign-out list cannot be read or trusted (no start signs in by itself then):
    // its path and why, as logged (platform::listTroubleOf() tells what it was).
    struct NotReadAtStart {
        bool signIn = false;
        bool leftBehind = false;
        platform::SecretStore::Unlocked why = platform::SecretStore::Unlocked::Done;
        std::string error;
        std::string listUnreadable;
        std::string listPath;
    };
    // Nothing while the application's store is still being made. Reads the list's file.
    NotReadAtStart notReadAtStart() const;

    // False when the store forgets items as the application quits: no usable Secret Service, or
    // one that refused a write this run (what it refused is kept in memory and read first).
    bool keepsAcrossStarts() const;
    // Why not (the keyring missing or locked at the start, or refusing a write since).
    platform::SecretStore::NotKept whyNotKept() const;
    // For a cause of the sign-out list's (ListNotWritten, ListUnreadable): the list's error, as
    // logged. Empty otherwise.
    std::string whyNotKeptDetail() const;

    // Called once per run, once the first write that the store will forget as the application
    // quits is known: a sign-in or registration on a desktop without a usable Secret Service,
    // or any write (a new token, a changed password) once the Secret Service has refused one.
    // Called on the main thread (a refusal found on the store's thread is sent there, through a
    // relay that goes with the application: one found as the application ends is dropped).
    // Setting a notice starts the count again. Main thread.
    static void setNotKeptNotice(std::function<void()> notice);

    MRSignInType getLoginType() const;
    bool saveLoginType(MRSignInType type);

private:
    platform::SecretStore& store() const;
    // The owner of the sign-in's state over store(), given the list it changes.
    platform::SignInCredentials& credentials() const;
    platform::SecretStoreLeftBehind& leftBehind() const;
    // deleteValue's work: what the store keeps of account once the removal was tried.
    // listed: the entry deleteValue() listed it under, none when it could not be listed.
    platform::SecretStore::Held removeAndCheck(
        const QString& account, std::optional<platform::SignInCredentials::Stamp> listed);

    mutable std::shared_ptr<platform::SecretStore> store_;  // null until first needed
    // The list given at construction; the store's owner holds the one in use.
    std::shared_ptr<platform::SecretStoreLeftBehind> leftBehind_;
};
