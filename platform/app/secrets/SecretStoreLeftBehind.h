#pragma once
// The accounts whose keyring items a sign-out could not remove (the keyring stayed locked and
// was not unlocked, or failed), or may not have removed yet: their names only, never a secret,
// one a line in a file of their own, so that later starts do not use what stayed behind. A
// sign-out lists its accounts before it removes anything; an account leaves the list when a
// later removal is confirmed or a new item that the keyring keeps replaces it.
//
// The file is $XDG_STATE_HOME/orvane/<service>.keychain-left-behind (~/.local/state when the
// variable is unset or relative), 0600 in a directory made 0700; no file means an empty list.
// It fails closed: a file that cannot be read (not a regular file, a symbolic link, larger than
// kMaxBytes, a read error), or a folder that cannot be trusted (a link, another user's, or one
// that others may write to: they could empty the list), lists every account, with one log
// line; a change is then not written. The file is opened without blocking (a FIFO in its place
// does not hold the caller) and without following links. Each change is merged into the file
// as it is then, under an exclusive lock (flock) on <file>.lock beside it, and written whole to
// a temporary file renamed over it, the folder synced after (an empty list unlinks the file),
// so two running instances lose neither's entries and a power cut loses no change made; a read
// that fails while merging makes the list unreadable too, and temporary files a writer that ended
// part way left beside it are removed under the lock.
//
// Each entry is the record of one listing: the account and when it was listed (its stamp,
// microseconds since the epoch, later than every other stamp in the file), one a line as
// "<account>\t<stamp>". Listing an account again gives it a new stamp. A change that removes or
// unlists what an earlier read found is decided under the file's lock against the entry the file
// holds then (unlistIf()): a sign-out by another instance since that read has made a new entry,
// and is left alone. Entries without a stamp (a list of an older version) read as listed, with
// stamp 0.
//
// The file's lock is held for the file's own work only (milliseconds): never across a keyring
// call, a person's answer or another lock, so that one instance's wait never becomes another's.
// What a longer hold would guard (no start's removal between a write and its unlisting) is said
// by the entry itself: a write of a listed account marks the entry as being replaced (hold(),
// Replacing), writes without the lock and then lets go of its mark, unlisting the entry when the
// write was kept (release()); a removal claims the entry (Claimed), deletes without the lock,
// and unlists only its own claim. An entry held by a live holder is left alone by everyone else
// (a listing anew restamps it and keeps the hold; the holder then leaves it listed); a hold whose
// holder has ended (its process gone, or another process under its number) is taken over
// kEndedHoldBound after it was taken, and one older than kHoldBound (a holder that hangs) in any
// case. A hold's age is measured on the time since boot (Clock::sinceBoot(): suspend included,
// never stepped), so that neither a wall clock set back or forward nor a resume takes a live hold
// or keeps a dead one; a hold taken in another boot (its boot's identity differs) is a holder's
// that has ended. A holder names its PID namespace: one in another namespace (a sandboxed build)
// cannot be seen from here, and its hold stands until kHoldBound. A held entry is listed all the
// same: no start uses it.
//
// The lines as written, so that older versions beside this one read what they know: a held
// entry is written twice, first as "<account>\t<stamp>" (what a version without holds reads: it
// takes the larger stamp of an account's lines) and then with its hold after the stamp,
// "<account>\t<stamp>\t<replacing|claimed>\t<pid>\t<process start>\t<holder>\t<since>" (since:
// when it was taken, microseconds since the epoch; what the first version with holds reads); and
// a comment line, which every older version skips, carries what this version adds:
// "#hold\t<account>\t<holder>\t<boot id>\t<since boot, microseconds>\t<PID namespace>". A
// comment line kHoldsLine says this version wrote the file last: a version without holds that
// rewrites the file drops every hold (and that line), so a holder that finds its hold gone from
// a file without it, its entry still the one it held and nobody else holding it, knows the hold
// was dropped, not taken (release() answers Done), and a hold written by an older version (no
// "#hold" line) is judged by its wall-clock time and process as before.
//
// Owns its copy of the list, read from the file on first use and again at each change; what it
// answers from that copy never waits on the file's lock (another instance may hold it).
// Thread: any.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class Clock;  // platform/runtime/Clock.h

class SecretStoreLeftBehind {
public:
    static constexpr size_t kMaxBytes = 64 * 1024;
    // The file's first and last lines: a file that begins with the first and lacks the last was
    // cut short, and counts as unreadable; so does one cut inside the first (or to 0 bytes).
    static constexpr char kHeader[] = "# orvane keychain left-behind list";
    static constexpr char kEnd[] = "# end";
    // The line that says this version wrote the file (see above).
    static constexpr char kHoldsLine[] = "# holds: boot";
    // How long a change waits for another process to let go of the file's lock, by default.
    static constexpr std::chrono::milliseconds kLockBound{2000};

    // How long a live holder's mark or claim keeps others off: longer than any keyring dialog is
    // waited for (ORVANE_KEYCHAIN_UNLOCK_TIMEOUT_MS at most), so only a holder that hangs loses it.
    static constexpr std::chrono::minutes kHoldBound{10};
    // How long the hold of a holder that has ended keeps others off: a keyring call it made may
    // still land meanwhile (a request the keyring had begun, answered within milliseconds once
    // its caller is gone). hold() waits the rest of it out once.
    static constexpr std::chrono::milliseconds kEndedHoldBound{1500};

    // When an entry was listed: microseconds since the epoch; 0 for an entry of an older list.
    using Stamp = std::uint64_t;
    using Entries = std::map<std::string, Stamp>;
    // The order of sign-outs and writes (see generation()).
    using Generation = std::uint64_t;

    // Who holds an entry: a process (its number and its start time, so that a number used again
    // is another process) and, within it, one list object (its own random number).
    struct Holder {
        std::uint64_t pid = 0;
        std::uint64_t started = 0;  // the process's start time, in clock ticks after boot
        std::uint64_t instance = 0;
        // The inode of its PID namespace (/proc/<pid>/ns/pid): pid and started mean something
        // only there. 0: not known (a hold of an older version), taken as this process's.
        std::uint64_t pidNamespace = 0;
        bool operator==(const Holder& other) const {
            return pid == other.pid && started == other.started && instance == other.instance;
        }
        // This process, with a fresh instance number.
        static Holder thisProcess();
    };
    // Whether a holder's process runs, for a holder in this object's PID namespace (one in
    // another is taken as running). By default (processRuns()): its process is there under the
    // same start time. A hold of a holder that does not run still stands until it is
    // kEndedHoldBound old (its keyring calls may land meanwhile).
    using Liveness = std::function<bool(const Holder&)>;
    static bool processRuns(const Holder& holder);

    enum class HoldKind { Replacing, Claimed };
    // What hold() found.
    enum class Held {
        Done,           // the entry is held by this object now
        NotListed,      // no entry (or, for a claim, not the entry read)
        HeldByAnother,  // a live holder's: left alone
        HeldHere,       // this object's own (a claim meeting its own write under way)
        Busy,           // the file's lock was not had within the bound: nothing changed
        Unreadable,     // the file cannot be read or trusted: nothing changed
    };
    // What release() found.
    enum class Released {
        Done,       // this object's hold was let go (and the entry unlisted, when asked)
        Relisted,   // listed anew since (a sign-out): the new entry stands
        TakenOver,  // another holder has it, or took it off: this hold was lost
        Busy,       // the lock or the file could not be had: the hold may still be there
    };

    // clock: where hold ages and stamps are read (null: Clock::current() at each reading).
    explicit SecretStoreLeftBehind(std::string path, Holder self = Holder::thisProcess(),
                                   Liveness alive = {}, std::shared_ptr<Clock> clock = {});
    virtual ~SecretStoreLeftBehind() = default;
    SecretStoreLeftBehind(const SecretStoreLeftBehind&) = delete;
    SecretStoreLeftBehind& operator=(const SecretStoreLeftBehind&) = delete;

    const std::string& path() const { return path_; }

    // The calls a change's writes go through (its temporary file's write and the syncs of the
    // file and its folder); a test's may fail (ENOSPC, EIO) or take long. Empty: the system's.
    // And where a test watches two changes meet on the files: waiting runs each time a change
    // finds the file's lock (or this object's own change under way) taken, before it waits;
    // renaming runs as a change's temporary file (temporary, in the open folder) is written,
    // synced and closed, just before it is renamed into place: a test may hold the change there
    // while another instance's change runs. Both run with the file's lock in the state they say,
    // so they must not wait on this object's changes.
    struct Files {
        std::function<long(int fd, const void* data, std::size_t size)> write;
        std::function<int(int fd)> fsync;
        std::function<void()> waiting;
        std::function<void(int folder, const std::string& temporary)> renaming;
    };
    void useFiles(Files files);
    Files files() const;
    // True for a listed account, and for every account while the file cannot be read. From the
    // copy in memory (read once, without the lock): never waits on another process.
    bool contains(const std::string& account);
    // The listed accounts (none while the file cannot be read).
    std::set<std::string> accounts();
    // The listed entries as last read (none while the file cannot be read). Virtual for a test
    // that holds a start's clean-up between its read and its change.
    virtual Entries entries();
    // False while the file can be read and trusted.
    bool unreadable();
    // Why it cannot (the read's words, as logged); empty while it can.
    std::string unreadableReason();
    // Lists accounts anew, each with a fresh stamp (listed gets them, once written). False (and
    // error set) when the file could not be written, or read to merge into: nothing is listed
    // then, in the file or in memory. Waits at most bound for the file's lock.
    // Virtual for a test that holds a change back (what another thread does meanwhile).
    // signOutBegan: the generation as the sign-out began (generation()): an account whose write
    // was kept after it, or began after it and is under way with its entry marked, is not listed
    // (writtenSince gets it). Without it, as now.
    virtual bool add(const std::vector<std::string>& accounts, std::string* error,
                     Entries* listed = nullptr, std::chrono::milliseconds bound = kLockBound,
                     std::optional<Generation> signOutBegan = std::nullopt,
                     std::set<std::string>* writtenSince = nullptr);
    // Unlists account, whatever its stamp. With step, step runs first under the file's lock,
    // told whether the file lists account then, and the account is unlisted only when it
    // answers true (a write to the keyring made in the same step: no other instance's change
    // comes between). step is not run when the lock or the file could not be had (false).
    using Step = std::function<bool(bool listed)>;
    virtual bool remove(const std::string& account, std::string* error, const Step& step = {});
    // Unlists account only while its entry is still the one stamped stamp; with step, step runs
    // under the lock first (only then) and the account is unlisted only when it answers true.
    // True when it was unlisted.
    // An entry held by another live holder is not unlisted.
    bool unlistIf(const std::string& account, Stamp stamp, std::string* error,
                  const std::function<bool()>& step = {},
                  std::chrono::milliseconds bound = kLockBound);
    // Marks (Replacing) or claims (Claimed) account's entry for this object, while it is listed
    // (as stamp, when given) and no live holder has it; heldStamp gets the entry's stamp. A mark
    // takes over this object's own claim (one instance orders its own removals and writes on its
    // store's queue: a removal after the write finds it written since, and the claim lost); a
    // claim meeting this object's own mark answers HeldHere. A
    // short change of the file: the work the hold stands for is done after it, without the lock.
    Held hold(const std::string& account, HoldKind kind, std::optional<Stamp> stamp,
              Stamp* heldStamp, std::string* error, std::chrono::milliseconds bound = kLockBound);
    // Lets go of this object's hold of account's entry stamped stamp, unlisting it when unlist.
    // Virtual for a test that holds a change back (what another instance does meanwhile).
    // kind: the hold's, as hold() took it (one object may hold an entry once of each kind).
    virtual Released release(const std::string& account, HoldKind kind, Stamp stamp, bool unlist,
                             std::string* error, std::chrono::milliseconds bound = kLockBound);
    // Whether account's entry is held by a live holder other than this object now, as last read.
    bool heldByAnother(const std::string& account);
    // Whether the file lists account now, read again without the lock (true while it cannot be
    // read): a writer renames a whole file into place, and every change is made under the lock,
    // so while another process holds it the file says what that process may act on.
    bool listedInFile(const std::string& account);
    // The entries the file lists now, read again without the lock (none while it cannot be
    // read): what another instance listed since this object first read the file.
    // unreadable, when given, is told whether the file could not be read or trusted.
    Entries entriesInFile(bool* unreadable = nullptr);
    // The stamp of the latest listing ever written of account (of any, without one; 0: none),
    // from a small file of its own beside the list (<file>.signed-out, "<account>\t<stamp>" a
    // line) and from the list's own entries, read without the lock: the note outlives the
    // entries, so that an instance can tell a sign-out since it read the keyring, even one signed
    // in again since. Every change of the list writes the note first, under the list's lock, with
    // the stamps of the entries the list had and will have; a change whose note cannot be
    // written is not made (add() answers false and lists nothing), so the note never lags behind.
    Stamp lastListed(const std::string& account = {});
    const Holder& self() const { return self_; }

    // The order of sign-outs and writes across instances, kept in the note beside the list (it
    // outlives the entries) as records whose names begin with '#', one "<record>\t<number>" a
    // line like the note's stamps (which a version without them keeps as it finds them):
    //   #generation        a counter, raised under the list's lock as each write begins;
    //   #writing:<account> the generation as the latest write of account began;
    //   #written:<account> the generation raised as the keyring's keeping of the latest write
    //                      of account was noted (its kept point);
    //   #began:<account>   the generation as the sign-out of its latest listing began.
    // A sign-out reads the generation as it begins (without the lock, as the window reads the
    // list), before anything else it does; a write whose kept point raises it after that was
    // kept after the sign-out began, in the file's order, and is told as kept only from then on.
    // So a listing, however late it lands, leaves out an account whose write was kept after its
    // sign-out began (or is under way, begun after it, marking the entry listed before it), and a
    // write kept after it takes off the entry that sign-out listed: neither lists nor keeps
    // listed a sign-in told as kept after the sign-out began. One kept before the sign-out began
    // is that sign-out's to sign out, as a sign-out an hour later would.
    // Read again without the lock.
    Generation generation();
    // The generation as the latest write of account began (0: none noted); kept: of the latest
    // one the keyring kept.
    Generation writeBegan(const std::string& account, bool kept = false);
    // A write of account begins: raises the generation (the note alone, not synced: only running
    // instances go by it), waiting at most bound for the lock. Its generation, or nothing (error
    // set) when the note could not be written.
    std::optional<Generation> beginWrite(const std::string& account, std::string* error,
                                         std::chrono::milliseconds bound);
    // What writeKept() left of account's entry.
    enum class AfterWrite {
        Unlisted,     // no entry (taken off now, or there was none)
        ListedSince,  // listed by a sign-out whose beginning is not noted (an older version's)
        Held,         // another live holder has the entry (a removal's claim): left listed
        Busy,         // the lock or the file could not be had: nothing noted
    };
    // The keyring kept a write of account: its kept point noted (the generation raised), and an
    // entry listed by a sign-out that began before it (every sign-out noted as begun, since the
    // kept point is above every record) taken off, unless another live holder has it.
    // keptAt, when given, gets the kept point noted (untouched when nothing was noted).
    AfterWrite writeKept(const std::string& account, std::string* error,
                         std::chrono::milliseconds bound = kLockBound,
                         Generation* keptAt = nullptr);

    // A keyring call on an account under way, said to the other running instances by a small
    // file of its own in the list's folder (".<list>.calling-..."), made before the call and
    // deleted after it, never synced: only running instances go by it, and the file of one that
    // ended names a process that is gone. A removal and a write of one account by two instances
    // never overlap in the keyring: each says its call first and then looks for the other kind
    // (a removal that finds a write under way is not made; a write that finds a removal under
    // way waits for it to end), so of two that begin at once at least one sees the other. The
    // list's lock is not taken: a removal beside a slow listing says its call at once.
    enum class KeyringCall { Writing, Removing };
    // Says that this object makes a call of kind on account now. False (error set) when the
    // file could not be made (the folder is made as a change would make it).
    bool beginKeyringCall(KeyringCall kind, const std::string& account, std::string* error);
    // The call beginKeyringCall() said is over.
    void endKeyringCall(KeyringCall kind, const std::string& account);
    // Whether a holder other than this object, still running, says a call of kind on account
    // now. The files of holders that ended are deleted.
    bool keyringCallElsewhere(KeyringCall kind, const std::string& account);

    struct Hold {
        HoldKind kind = HoldKind::Replacing;
        Holder holder;
        Stamp since = 0;  // when it was taken, microseconds since the epoch
        // When it was taken on the time since boot (microseconds), and in which boot; an empty
        // boot for a hold of an older version (judged by since alone).
        std::string boot;
        std::uint64_t sinceBoot = 0;
    };
    using Holds = std::map<std::string, Hold>;

protected:
    // Waits for an ended holder's hold to reach kEndedHoldBound (hold() does so once, without
    // the file's lock): by default it sleeps for `wait`. Virtual for a test whose clock moves only
    // when the test moves it.
    virtual void waitOutEndedHold(std::chrono::microseconds wait);

private:
    struct Read {
        Entries entries;
        Holds holds;
        bool thisVersion = false;  // the file carries kHoldsLine
        std::string error;         // set when the file could not be read
    };
    Clock& clock() const;
    Stamp nowStamp() const;
    // How old hold is now; nothing when it cannot be known (taken in another boot, or by an
    // older version with a wall-clock time ahead of now).
    std::optional<std::chrono::microseconds> ageOf(const Hold& hold) const;
    // Whether holder's process runs, as far as this object can tell (see Liveness).
    bool runs(const Holder& holder) const;
    // A hold another may not take: a live holder's, younger than kHoldBound (this object's own
    // counts too: one hold at a time).
    bool holdStands(const Hold& hold) const;
    static Read readFile(const std::string& path);
    static Read readFileIn(int folder, const std::string& name);
    void load();
    // Reads the file under its lock and applies change to what it says, writing it back when
    // change answers true; change is not run when the lock or the file could not be had (false,
    // and wanted, when given, is what this run keeps in memory instead). Without create, a
    // folder that is not there is an empty list, and is not made.
    // lockBusy, when given, is told whether the lock was what failed. notesWhenUnreadable: where
    // the list cannot be read, change still runs (on no entries) and the note's records it sets
    // are written (the order of writes: beginWrite(), writeKept()); the list is left as it is.
    bool change(const std::function<bool(Entries&, Holds&)>& change,
                std::chrono::milliseconds bound, std::string* error,
                const std::function<void(Entries&)>& wanted = {}, bool create = true,
                bool* lockBusy = nullptr, bool notesWhenUnreadable = false);

    const std::string path_;
    const Holder self_;
    const Liveness alive_;
    const std::shared_ptr<Clock> clock_;
    // One change at a time from this process (each takes the file's lock too).
    std::mutex fileMutex_;
    // The copy in memory; never held while the file is read or written.
    mutable std::mutex mutex_;
    Files files_;
    std::optional<Entries> entries_;  // read on first use
    Holds holds_;                     // the holds as last read
    // This object's holds as it took them (account and kind): when each was taken.
    std::map<std::pair<std::string, HoldKind>, Stamp> mine_;
    bool unreadable_ = false;    // the last read failed: fail closed
    std::string unreadableWhy_;  // ... and why
    // Whether the file, as the change under way read it, carries kHoldsLine (under fileMutex_).
    bool thisVersion_ = true;
    // The note as the change under way read it under the lock, the records it sets, and whether
    // it syncs them (under fileMutex_).
    Entries noted_;
    Entries noteSets_;
    bool noteSynced_ = true;
};

// The file's path for the Secret Service items of service (ORVANE_KEYCHAIN_SERVICE), as the
// environment says now.
std::string secretStoreLeftBehindPath(const std::string& service);
// The folder of the application's list, as the environment says now (for what a person is
// told to repair).
std::string secretStoreLeftBehindFolder();

// The application's list, for defaultSecretStore()'s service, made on first use.
std::shared_ptr<SecretStoreLeftBehind> defaultSecretStoreLeftBehind();

// The second place a sign-out's listing goes where the list's own file cannot take it (a full
// disk, a quota, an I/O error): <runtime folder>/orvane/<service>.keychain-left-behind, a list of
// the same kind that every start reads as well. The runtime folder is the person's session's (a
// tmpfs, emptied as the session ends): it keeps later starts of the session off, not those after
// a restart.
//
// Which runtime folder: the session's own, <base>/<uid> (/run/user/<uid>), when it is a folder
// of this user's with mode 0700 (looked at without following a link in its place), whatever
// XDG_RUNTIME_DIR says: a start with the variable, one with it naming another folder and one
// without it (started through `su -`, a launcher or a service manager that drops it) all find
// it there. Where the session's folder is not there (or not this user's alone), the variable's
// folder: starts with the variable read the list there, but a start without it would not look
// there, so no sign-out relies on it (everyStartFinds false).
struct RuntimeFolder {
    std::string folder;  // empty: none
    bool everyStartFinds = false;
    std::string why;  // why not, when it is not (for the log)
};
// variable: XDG_RUNTIME_DIR's value (null: unset); base: where the sessions' runtime folders are.
RuntimeFolder runtimeFolderFor(const char* variable, unsigned uid, const std::string& base);
// As the environment says now (ORVANE_USER_RUNTIME_BASE, /run/user by default, names the base).
RuntimeFolder runtimeFolderNow();
// Empty (and null) without a runtime folder.
std::string secretStoreRuntimeLeftBehindPath(const std::string& service);
std::string secretStoreRuntimeLeftBehindFolder();
std::shared_ptr<SecretStoreLeftBehind> defaultSecretStoreRuntimeLeftBehind();
// Whether every start of this user finds the application's runtime list (made on first use with
// it): a sign-out lists there only then.
bool defaultSecretStoreRuntimeLeftBehindFoundByEveryStart();

}  // namespace platform
