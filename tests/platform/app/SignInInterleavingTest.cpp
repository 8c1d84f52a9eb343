// The keyring's rules over generated interleavings of two or three instances, each driving the
// application's own steps over one list file: the start (the store made over what the keyring
// holds, the list given, the leftovers removed: FallbackSecretStore over a scripted keyring), a
// sign-in's writes (storeThen()), the sign-out (SignOutSteps: begin, then its listing and its
// removals side by side, the sheet shown when SignOutSafety says so) and reads of a value as the
// keychain makes them (lookup(), and whether what was read from the keyring is still usable).
// The world around them: a keyring whose calls the test answers one at a time in a random order
// (done, failed, or done but answered as failed: a late answer); file writes that fail (no space,
// an I/O error) in the state folder and the runtime folder; a listing held back while the
// removals run (a slow disk); processes that end at any step (an ended process's call is never
// answered, though it may land while the hold taken for it stands), some of them in another PID
// namespace; and a clock the test moves (1.5 s for an ended holder, 11 minutes for a holder that
// hangs, the wall clock set back or forward an hour). The promises checked after every step:
//   - a value a sign-out signed out (in the keyring as it began, or, listed, written before it
//     began and there as its sheet showed) is never
//     in the keyring unlisted once the sheet shows, unless its notice said that nothing could be
//     listed or removed; no start signs in by itself with it;
//   - an instance that read the keyring before a sign-out whose listing was written never reads
//     the signed-out value back;
//   - a write the keyring kept, by a live writer that did not hang, with both folders working,
//     is told as kept (no other instance takes a live writer's mark);
//   - a write told as kept is not deleted by another process's start unless a sign-out listed
//     the account after it was kept (a sign-out's removal runs beside its listing, unclaimed until
//     the listing is on disk: the calls each instance says keep it off what another writes).
// What could have been done is judged too: a sign-out whose runtime folder (one every start finds)
// worked throughout lists there when the state folder cannot take it; and at the end, every
// instance ended, a start that reaches the keyring leaves nothing in it that a list names. The
// world also cuts the power (every instance ends, the runtime folder is emptied, the state list is
// cut at any byte or its end torn), starts instances with XDG_RUNTIME_DIR naming the session's
// folder, unset, or naming another (on machines with and without the session's folder), runs a
// start as steps other instances act between (its baseline, its read of the keyring, its check),
// and runs two instances' writes or sign-outs at once on their own threads, so that their changes
// meet on the files. A write told as kept, both folders taking its notes, is deleted by no other
// instance unless a sign-out began after it was kept (in the notes' order: the sign-out's
// generation as it began against the write's kept point, where both are known; otherwise the
// order of the steps): a sign-out's own removals too, however late its listing lands. What a
// sign-out signed out leaves out a value whose write was kept after the sign-out began.
// Changes meet on the files where the window is widest, too: a quarter of the operations given
// hold their first change of a list between its temporary file (written, synced, closed) and its
// rename, through the list's own hook, while other instances act; the held change goes on as soon
// as another change waits on a list's lock (so that the two meet there, as on a slow disk), or
// when the test lets it go. Its temporary file must still be there as it goes on, and no write
// or sign-out with both folders working throughout is told that a list could not be written for
// another cause than another's hold or a list that cannot be read: either is a change lost.
// The run counts how often it entered each kind of step and each branch a broken promise could
// hide behind (the lock busy, a change held at its rename, a list cut or torn, a start that finds
// a list it cannot read, a listing lost with the session, ...), prints the counts, and fails a
// default run (or a longer one) that never entered one of them.
// Each seed is one interleaving (two instances at once make a seed's timing the threads' own); a
// failure names its seed, and ORVANE_INTERLEAVING_SEED=<seed>
// runs that one alone (ORVANE_INTERLEAVING_COUNT sets how many run).

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/AppLog.h"
#include "platform/app/secrets/FallbackSecretStore.h"
#include "platform/app/secrets/ListTrouble.h"
#include "platform/app/secrets/SecretStore.h"
#include "platform/app/secrets/SecretStoreLeftBehind.h"
#include "platform/app/secrets/SignInCredentials.h"
#include "platform/app/secrets/SignOutSteps.h"
#include "tests/support/FakeClock.h"
#include "tests/support/ScratchDirectory.h"

// Named: a unity build puts this file's names beside other tests' anonymous ones.
namespace sign_in_interleaving {

using platform::SecretStore;
using platform::SecretStoreLeftBehind;
using platform::SignInCredentials;
using namespace std::chrono_literals;

// Two accounts: the list's file is one, whatever account a change is about.
const std::vector<std::string> kAccounts = {"ovtokenaccount", "ovpasswordaccount"};
constexpr std::size_t kMaxProcesses = 64;
constexpr std::uint64_t kPidBase = 4000000;  // above any real process number
constexpr int kInstances[] = {2, 3};
// The bound the window's sign-out gives its listing.
constexpr auto kListingBound = 30ms;

// How often each path was entered, over every interleaving of the run: a path never entered in
// the default run is one the test does not test.
class Paths {
public:
    void enter(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_[path];
    }
    std::map<std::string, std::uint64_t> counts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::uint64_t> counts_;
};
Paths& paths() {
    static Paths every;
    return every;
}
void entered(const std::string& path) {
    paths().enter(path);
}

// The paths the default run must enter: each kind of step, and each branch of the classes and of
// the world that a broken promise could hide behind.
const char* const kPathsToEnter[] = {
    "a start",
    "a start without XDG_RUNTIME_DIR",
    "a start with XDG_RUNTIME_DIR elsewhere",
    "a start in another namespace",
    "a machine without the session's runtime folder",
    "a start finds a list it cannot read",
    "a start signs in from the keyring",
    "a start removes what a sign-out left",
    "a write",
    "a write told kept",
    "a write told not kept",
    "a write told not kept: a list cannot be read",
    "a sign-out",
    "a sign-out listed in the state folder",
    "a sign-out listed in the runtime folder alone",
    "a sign-out listed nowhere",
    "a sign-out safe before its removals ended",
    "a read",
    "two operations at once",
    "a keyring call answered done",
    "a keyring call answered failed",
    "a keyring call answered late",
    "a process ends",
    "an ended process's call lands",
    "an ended holder's hold waited out",
    "the power is cut",
    "the list cut short",
    "the list torn",
    "the list cut at the end of a line",
    "a listing lost with the session",
    "the clock moves 2 s",
    "the clock moves 11 minutes",
    "the wall clock steps",
    "a folder full",
    "a folder fails",
    "a change waits on the list's lock (each try)",
    "a change held before its rename",
    "a change held before its rename let go as another waits on a lock",
};

// Whether a list change that failed with error could have failed on folders that worked
// throughout: its lock or entry held by another (a change held before its rename, a live holder),
// or a file that cannot be read (cut short by a power cut, torn: unreadable says whether one of
// the lists is). Any other cause (a rename failed, a write failed) is a change lost.
bool failsOnWorkingFolders(const std::string& error, bool unreadable) {
    if (unreadable) return true;
    switch (platform::listTroubleOf(error)) {
        case platform::ListTrouble::None:
        case platform::ListTrouble::Busy:
        case platform::ListTrouble::CutShort:
        case platform::ListTrouble::Unreadable:
        case platform::ListTrouble::Untrusted:
            return true;
        default:
            return false;
    }
}

// Whether this thread is a sign-out's listing thread (a change held there could hold up its
// process's removals on the credentials' own locks, which no hook sees).
thread_local bool tListingThread = false;

// Step: a pause between a start's steps (its baseline, its read of the keyring, its check), where
// the test lets other instances act.
enum class CallKind { Write, Delete, Check, Step };
enum class Answer { Done, Failed, Late, Ended };
// What a folder's file writes do.
enum class Disk { Works, Full, Fails };

struct World;
using Clock = testsupport::FakeClock;

// One run of one instance: its own thread, list objects and store, and the thread of a
// sign-out's listing.
struct Process {
    int id = 0;
    enum class Doing { Idle, Running, InCall, Stopped } doing = Doing::Running;
    std::function<void()> next;
    bool stop = false;
    CallKind call = CallKind::Write;
    std::string callAccount;
    int callValue = 0;
    const char* doingWhat = "";  // the operation under way
    std::optional<Answer> answer;
    Clock::TimePoint callBegan{};  // on the world's clock
    bool checkFound = false;       // what a check answered Done found
    bool ended = false;            // the process ended: it takes no further step of its own
    bool otherNamespace = false;   // a sandboxed build: another PID namespace
    // Its XDG_RUNTIME_DIR: the session's runtime folder, unset (a start through `su -` or a
    // service manager), or another folder (one no start without the variable looks in).
    enum class RuntimeVariable {
        Session,
        Unset,
        Elsewhere
    } runtimeVariable = RuntimeVariable::Session;
    bool runtimeFoundByEveryStart = true;
    std::uint64_t callOrder = 0;  // the step order as its call under way began
    std::uint64_t startedAt = 0;  // the step order as it read the keyring
    std::shared_ptr<SecretStoreLeftBehind> list;
    std::shared_ptr<SecretStoreLeftBehind> runtimeList;
    std::shared_ptr<SecretStore> keyring;
    std::unique_ptr<platform::FallbackSecretStore> store;
    // A sign-out's listing, on a thread of its own: held back until the test lets it go.
    enum class Listing { None, Waiting, Running, Done } listing = Listing::None;
    bool listingGoes = false;
    std::thread listingThread;
    bool landed = false;      // the call it waited on as it ended has landed since
    std::size_t writing = 0;  // the index of its write under way
    // Its next change of a list is held before its rename (its temporary file written), until
    // another instance waits on that list's lock or the test lets it go.
    bool holdArmed = false;
    bool held = false;
    std::thread thread;
};

struct Write {
    std::string account;
    int value = 0;
    int process = 0;
    std::uint64_t began = 0;  // the step order as it began
    std::optional<SignInCredentials::Kept> told;
    bool keptByKeyring = false;  // its call was answered done
    // Both folders took writes from its beginning to its answer: it could note itself in the
    // lists' notes (what keeps another instance's sign-out from listing or removing it).
    bool noted = false;
    // Where the keyring's keeping of it was noted in each list's note (its kept points, as its
    // writer's owner says once it is told; 0: not noted there), and its runtime list.
    SignInCredentials::SignOutStart keptPoint;
    std::string runtimePath;
    std::uint64_t powerCuts = 0;  // the world's count of power cuts as it was told
};

// A sign-out as the person sees it: what it signed out, and what its notice said.
struct SignOut {
    int process = 0;
    std::uint64_t began = 0;
    // In the keyring as it began, or (once listed) written before it began and there as its
    // sheet showed.
    std::set<int> values;
    bool shown = false;  // the sheet shows: safe, or the removals ended without it
    std::uint64_t shownAt = 0;
    bool listedWhenSafe = false;
    std::uint64_t listedAt = 0;  // once its listing is known written (0: not written)
    Process* by = nullptr;       // the process that signs out, and the sign-out's mark
    std::uint64_t mark = 0;
    std::optional<platform::SignOutResult> told;  // its notice, once the removals ended
    // Where it began in the order of every instance's writes (the state list's generation it
    // read as it began), once known.
    std::optional<SignInCredentials::SignOutStart> startGeneration;
    std::string runtimePath;      // its runtime list's
    std::uint64_t powerCuts = 0;  // the world's count of power cuts as it began
    // Its notice says that nothing could be listed or removed: the next start may sign in.
    bool toldMaySignIn() const { return told && !told->removed && !told->listWritten; }
    // Listed in the runtime folder alone, which a restart emptied since (the notice said so).
    bool lostWithTheSession = false;
};

struct World {
    std::string path;
    std::string runtimePath;      // in the session's runtime folder
    std::string runtimeBase;      // where the sessions' runtime folders are
    std::string elsewhereFolder;  // a folder XDG_RUNTIME_DIR may name instead
    std::string desktopFolder;    // ... the desktop's own, without a session folder
    bool sessionFolder = true;    // <runtimeBase>/<uid> is there
    const std::shared_ptr<Clock> clock = std::make_shared<Clock>();
    std::atomic<Disk> stateDisk{Disk::Works};
    std::atomic<Disk> runtimeDisk{Disk::Works};
    std::uint64_t diskChanges = 0;  // how often a folder's disk was set
    std::uint64_t hangs = 0;        // how often the long bound passed
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, int> keyring;  // each account's item's value, when there is one
    int nextValue = 1;
    std::uint64_t order = 0;
    std::vector<std::unique_ptr<SignOut>> signOuts;
    std::vector<Write> writes;
    struct Deletion {
        int value = 0;
        int process = 0;
        const char* by = "";          // what deleted it: a start's removal, or a sign-out's
        std::uint64_t callOrder = 0;  // the step order as its call began
        // Its call hung past the long bound first: its hold was another's to take by then.
        bool afterAHang = false;
    };
    std::vector<Deletion> deletions;
    std::uint64_t powerCuts = 0;
    std::vector<std::unique_ptr<Process>> processes;
    std::array<std::atomic<bool>, kMaxProcesses> alive{};
    bool ending = false;
    std::string failure;
    std::ostringstream trace;

    void fail(const std::string& what) {
        if (failure.empty()) failure = what;
    }

    // A keyring call from a process's thread: waits for the test's answer.
    Answer call(Process& process, CallKind kind, const std::string& account, int value = 0) {
        std::unique_lock<std::mutex> lock(mutex);
        if (ending) return Answer::Ended;
        process.call = kind;
        process.callAccount = account;
        process.callValue = value;
        process.callBegan = clock->now();
        process.callOrder = ++order;
        process.answer.reset();
        process.doing = Process::Doing::InCall;
        changed.notify_all();
        changed.wait(lock, [&] { return process.answer.has_value(); });
        process.doing = Process::Doing::Running;
        return *process.answer;
    }

    // A change of process's is about to rename its temporary file into place: held there when
    // the test armed it, until another change waits on a list's lock (with everything of the
    // change written: the file another instance must leave alone) or the test lets it go. Then
    // the temporary file must still be there: the change holds the list's lock, and nothing of
    // another instance may take its file from under it (the change would be lost, or told failed
    // on a working disk).
    void atRename(Process& process, int folder, const std::string& temporary) {
        std::unique_lock<std::mutex> lock(mutex);
        // Held at the list's own rename, not its note's: the note's generation, raised as a write
        // begins, says which of a write and a sign-out began first, and a write held there
        // would begin after a sign-out the test saw begin after it.
        const bool theListItself = temporary.find(".signed-out.") == std::string::npos;
        if (process.holdArmed && theListItself && !tListingThread && !ending && !process.ended &&
            process.listing != Process::Listing::Running) {
            process.holdArmed = false;
            process.held = true;
            entered("a change held before its rename");
            changed.notify_all();
            changed.wait(lock, [&] { return !process.held || ending; });
            process.held = false;
        }
        struct stat st {};
        if (::fstatat(folder, temporary.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            fail("p" + std::to_string(process.id) + "'s change of a list lost its temporary file " +
                 temporary +
                 " before its rename, while it held the list's lock: the change is lost, or told "
                 "failed on a working disk");
        }
    }

    // A change finds a list's lock taken and waits for it: a change held before its rename lets
    // go now, so that the two meet on the files as they would on a slow disk.
    void someoneWaits() {
        std::lock_guard<std::mutex> lock(mutex);
        entered("a change waits on the list's lock (each try)");
        for (const auto& process : processes) {
            if (!process->held) continue;
            process->held = false;
            entered("a change held before its rename let go as another waits on a lock");
        }
        changed.notify_all();
    }

    // Whether a holder's process runs: the test's processes, by their numbers.
    bool holderRuns(const SecretStoreLeftBehind::Holder& holder) {
        if (holder.pid < kPidBase || holder.pid >= kPidBase + kMaxProcesses) return false;
        return alive[holder.pid - kPidBase].load();
    }

    // A value no start may sign in with, nor any instance read back: one a sign-out whose sheet
    // showed signed out, unless its notice said that nothing could be listed or removed, or what
    // listed it was lost with the session. readAt: when the start read the keyring; a sign-out
    // that could list nowhere keeps off only the starts that read it after its removals (one
    // that read before has no record to learn it from). mutex held.
    const SignOut* forbidding(int value, std::uint64_t since = 0,
                              std::uint64_t readAt = ~std::uint64_t{0}) const {
        for (const auto& signOut : signOuts) {
            if (signOut->shown && signOut->shownAt > since && signOut->values.count(value) != 0 &&
                !signOut->toldMaySignIn() && !signOut->lostWithTheSession &&
                !(signOut->listedAt == 0 && readAt < signOut->shownAt) &&
                !keptAfterItBegan(value, *signOut))
                return signOut.get();
        }
        return nullptr;
    }
    // The value's write was kept after the sign-out began, in the note's order (its kept point
    // above the generation the sign-out began at): that sign-in's, which the sign-out neither
    // lists nor removes, though its store landed before. Its writer's owner is asked while the
    // write has not been told yet (its kept point is noted before it is told).
    bool keptAfterItBegan(int value, const SignOut& signOut) const {
        for (const Write& write : writes) {
            if (write.value != value) continue;
            SignInCredentials::SignOutStart point = write.keptPoint;
            for (const auto& process : processes) {
                if (!write.told && process->id == write.process && process->store)
                    point = process->store->credentials().keptPoint(write.account);
            }
            if (write.told ? write.powerCuts != signOut.powerCuts : powerCuts != signOut.powerCuts)
                return false;
            return keptAfter(point, write.runtimePath, signOut);
        }
        return false;
    }
    // Kept points after where the sign-out began, in the state list's order or in the runtime
    // list's (where both went by the same one).
    static bool keptAfter(const SignInCredentials::SignOutStart& point,
                          const std::string& runtimePath, const SignOut& signOut) {
        if (!signOut.startGeneration) return false;
        return (point.list != 0 && point.list > signOut.startGeneration->list) ||
               (point.runtime != 0 && !runtimePath.empty() && runtimePath == signOut.runtimePath &&
                point.runtime > signOut.startGeneration->runtime);
    }
};

// The list's file calls, as the folder's disk does them, and the world's watch on the changes of
// process's that meet another's.
SecretStoreLeftBehind::Files filesOn(World& world, Process& process,
                                     const std::atomic<Disk>& disk) {
    SecretStoreLeftBehind::Files files;
    files.waiting = [&world] { world.someoneWaits(); };
    files.renaming = [&world, &process](int folder, const std::string& temporary) {
        world.atRename(process, folder, temporary);
    };
    files.write = [&disk](int fd, const void* data, std::size_t size) -> long {
        switch (disk.load()) {
            case Disk::Works:
                return ::write(fd, data, size);
            case Disk::Full:
                entered("a folder full");
                errno = ENOSPC;
                return -1;
            case Disk::Fails:
                entered("a folder fails");
                errno = EIO;
                return -1;
        }
        return -1;
    };
    files.fsync = [&disk](int fd) {
        if (disk.load() == Disk::Fails) {
            errno = EIO;
            return -1;
        }
        return ::fsync(fd);
    };
    return files;
}

// A list whose wait for an ended holder's hold moves the world's clock instead of sleeping.
class WorldList final : public SecretStoreLeftBehind {
public:
    WorldList(World& world, const std::string& path, Holder holder)
        : SecretStoreLeftBehind(
              path, holder,
              [&world](const SecretStoreLeftBehind::Holder& h) { return world.holderRuns(h); },
              world.clock),
          world_(world) {}

protected:
    void waitOutEndedHold(std::chrono::microseconds wait) override {
        entered("an ended holder's hold waited out");
        world_.clock->advance(wait);
    }

private:
    World& world_;
};

// The keyring as one process's store sees it: every call waits for the test's answer.
class ScriptedKeyring final : public SecretStore {
public:
    ScriptedKeyring(World& world, Process& process) : world_(world), process_(process) {}

    Lookup lookup(const std::string& account) override {
        std::lock_guard<std::mutex> lock(world_.mutex);
        const auto item = world_.keyring.find(account);
        if (item == world_.keyring.end()) return {};
        return {Status::Found, std::to_string(item->second), {}};
    }
    bool store(const std::string& account, const std::string& secret, std::string* error) override {
        return answered(world_.call(process_, CallKind::Write, account, std::stoi(secret)), error);
    }
    bool remove(const std::string& account, std::string* error) override {
        return answered(world_.call(process_, CallKind::Delete, account), error);
    }
    Held held(const std::string& account, std::string* error) override {
        if (!answered(world_.call(process_, CallKind::Check, account), error)) return Held::Unknown;
        return process_.checkFound ? Held::Readable : Held::Nothing;
    }

private:
    static bool answered(Answer answer, std::string* error) {
        if (answer == Answer::Done) return true;
        if (error) {
            *error = answer == Answer::Failed
                         ? std::string("the keyring turned it down")
                         : std::string("no answer in time ") + kNotAnsweredSuffix;
        }
        return false;
    }

    World& world_;
    Process& process_;
};

std::shared_ptr<SecretStoreLeftBehind> makeList(World& world, Process& process,
                                                const std::string& path,
                                                const std::atomic<Disk>& disk) {
    SecretStoreLeftBehind::Holder holder;
    holder.pid = kPidBase + static_cast<std::uint64_t>(process.id);
    holder.started = 1;
    holder.instance = static_cast<std::uint64_t>(process.id);
    // Each sandboxed instance in a namespace of its own: none can see another end.
    holder.pidNamespace = process.otherNamespace ? 100 + static_cast<std::uint64_t>(process.id) : 1;
    auto list = std::make_shared<WorldList>(world, path, holder);
    list->useFiles(filesOn(world, process, disk));
    return list;
}

void runLoop(World& world, Process& process) {
    std::unique_lock<std::mutex> lock(world.mutex);
    for (;;) {
        world.changed.wait(lock, [&] { return process.next || process.stop; });
        if (!process.next) {
            process.doing = Process::Doing::Stopped;
            world.changed.notify_all();
            return;
        }
        std::function<void()> work = std::move(process.next);
        process.next = nullptr;
        lock.unlock();
        work();
        lock.lock();
        process.doing = Process::Doing::Idle;
        world.changed.notify_all();
    }
}

// What the keychain reads of account: this run's own, or what the start read from the keyring
// while it is still usable (MRLockSmithKeychain::loadValue's rule). mutex not held.
std::optional<int> readValue(Process& process, const std::string& account) {
    const SecretStore::Lookup found = process.store->lookup(account);
    if (found.status != SecretStore::Status::Found) return std::nullopt;
    if (!found.thisRun && !process.store->credentials().usableFromKeyring(account))
        return std::nullopt;
    if (found.thisRun) return std::nullopt;  // this run's own sign-in: used whatever was listed
    return std::stoi(found.secret);
}

// Whether a list every start reads names account (true while it cannot be read): the state
// folder's, or the session's runtime folder's.
bool listedWhereEveryStartLooks(const World& world, const std::string& account) {
    return SecretStoreLeftBehind(world.path).listedInFile(account) ||
           SecretStoreLeftBehind(world.runtimePath).listedInFile(account);
}

// The application's start, on the process's own thread, as steps the test lets other instances
// act between: its baseline (the lists' latest listings), its read of the keyring, and its check
// of what it read.
void startRun(World& world, Process& process) {
    process.list = makeList(world, process, world.path, world.stateDisk);
    // The runtime folder as the application finds it from its environment.
    const std::string session = world.runtimeBase + "/" + std::to_string(::geteuid());
    const std::string variable = process.runtimeVariable == Process::RuntimeVariable::Session
                                     ? (world.sessionFolder ? session : world.desktopFolder)
                                 : process.runtimeVariable == Process::RuntimeVariable::Elsewhere
                                     ? world.elsewhereFolder
                                     : std::string();
    const platform::RuntimeFolder runtime =
        platform::runtimeFolderFor(variable.empty() ? nullptr : variable.c_str(),
                                   static_cast<unsigned>(::geteuid()), world.runtimeBase);
    process.runtimeFoundByEveryStart = runtime.everyStartFinds;
    if (!runtime.folder.empty()) {
        process.runtimeList =
            makeList(world, process, runtime.folder + "/orvane/list", world.runtimeDisk);
    }
    process.keyring = std::make_shared<ScriptedKeyring>(world, process);
    // The latest sign-out in either list as the keyring is read: one listed after it makes what
    // was read suspect.
    const SecretStoreLeftBehind::Stamp lastListed = process.list->lastListed();
    const SecretStoreLeftBehind::Stamp runtimeLastListed =
        process.runtimeList ? process.runtimeList->lastListed() : 0;
    SignInCredentials::Listed listed =
        SignInCredentials::listedIn(process.list.get(), process.runtimeList.get());
    if (process.list->unreadable() || (process.runtimeList && process.runtimeList->unreadable()))
        entered("a start finds a list it cannot read");
    if (world.call(process, CallKind::Step, "its baseline taken") == Answer::Ended) return;
    std::map<std::string, std::string> known;
    {
        std::lock_guard<std::mutex> lock(world.mutex);
        for (const auto& [account, value] : world.keyring) known[account] = std::to_string(value);
        process.startedAt = ++world.order;
    }
    if (world.call(process, CallKind::Step, "the keyring read") == Answer::Ended) return;
    process.store = std::make_unique<platform::FallbackSecretStore>(
        process.keyring, platform::FallbackSecretStore::Work::CallersThread, known);
    SignInCredentials& owner = process.store->credentials();
    owner.keyringReadAsOf(lastListed, runtimeLastListed, std::move(listed));
    owner.useList(process.list);
    owner.useRuntimeList(process.runtimeList, process.runtimeFoundByEveryStart);
    // A write that finds its entry held by another instance is not made rather than waited for
    // (polling, in real time): the interleaving decides when the other lets go.
    owner.setHoldWait(0ms);
    for (const std::string& account : kAccounts) {
        if (const std::optional<int> value = readValue(process, account)) {
            entered("a start signs in from the keyring");
            std::lock_guard<std::mutex> lock(world.mutex);
            if (world.forbidding(*value, 0, process.startedAt) != nullptr) {
                world.fail("p" + std::to_string(process.id) + "'s start signs in by itself with " +
                           account + " " + std::to_string(*value) +
                           ", which a sign-out signed out");
            }
        }
    }
    process.store->removeLeftovers();
}

void writeSignIn(World& world, Process& process) {
    std::size_t index = 0;
    int value = 0;
    std::string account;
    std::uint64_t disks = 0;
    std::uint64_t hangs = 0;
    bool quiet = false;  // both folders work, and nothing lists it in the runtime folder
    {
        std::lock_guard<std::mutex> lock(world.mutex);
        value = world.nextValue++;
        account = kAccounts[static_cast<std::size_t>(value) % kAccounts.size()];
        index = world.writes.size();
        world.writes.push_back({account, value, process.id, ++world.order, std::nullopt});
        if (process.runtimeList) world.writes.back().runtimePath = process.runtimeList->path();
        process.writing = index;
        disks = world.diskChanges;
        hangs = world.hangs;
        quiet = world.stateDisk == Disk::Works && world.runtimeDisk == Disk::Works &&
                !(process.runtimeList && process.runtimeList->listedInFile(account));
    }
    process.store->credentials().signInBegan(process.store->writeMark());
    std::string error;
    process.store->storeThen(account, std::to_string(value), &error,
                             [&world, &process, index, account](SecretStore::WriteOutcome outcome) {
                                 const SignInCredentials::SignOutStart point =
                                     process.store->credentials().keptPoint(account);
                                 std::lock_guard<std::mutex> lock(world.mutex);
                                 world.writes[index].told = outcome.kept;
                                 world.writes[index].powerCuts = world.powerCuts;
                                 if (outcome.kept == SignInCredentials::Kept::Lasting)
                                     world.writes[index].keptPoint = point;
                             });
    // Kept by the keyring, by a live writer that did not hang, with nothing of the disks in the
    // way: its mark was its own throughout (no other instance may take a live writer's), and it
    // is told as kept.
    std::lock_guard<std::mutex> lock(world.mutex);
    const Write& written = world.writes[index];
    if (written.told == SignInCredentials::Kept::Lasting) entered("a write told kept");
    if (written.told == SignInCredentials::Kept::ThisRunOnly) entered("a write told not kept");
    world.writes[index].noted = world.diskChanges == disks && world.stateDisk == Disk::Works &&
                                world.runtimeDisk == Disk::Works;
    // A list cut short or torn is no disk change, but no start signs in with what the keyring
    // kept while it cannot be read: told not kept, for that reason, only where it truly cannot.
    const bool listUnreadable =
        process.store->credentials().notKept() == SignInCredentials::NotKept::ListUnreadable &&
        (SecretStoreLeftBehind(world.path).unreadable() ||
         SecretStoreLeftBehind(world.runtimePath).unreadable());
    if (listUnreadable) entered("a write told not kept: a list cannot be read");
    // A change of the lists reported failed for a cause other than another's hold or a file
    // that cannot be read, while both folders worked throughout: a change lost.
    const std::string detail = process.store->credentials().notKeptDetail();
    if (world.diskChanges == disks && world.stateDisk == Disk::Works &&
        world.runtimeDisk == Disk::Works &&
        process.store->credentials().notKept() == SignInCredentials::NotKept::ListNotWritten &&
        !failsOnWorkingFolders(detail, SecretStoreLeftBehind(world.path).unreadable() ||
                                           SecretStoreLeftBehind(world.runtimePath).unreadable())) {
        world.fail(
            "p" + std::to_string(process.id) + "'s write of " + account + " " +
            std::to_string(value) +
            " is told not kept, its list not written, though both folders worked: " + detail);
    }
    if (quiet && written.keptByKeyring && !process.ended && world.diskChanges == disks &&
        world.hangs == hangs && !listUnreadable &&
        written.told == SignInCredentials::Kept::ThisRunOnly) {
        world.fail("p" + std::to_string(process.id) + "'s write of " + account + " " +
                   std::to_string(value) +
                   ", kept by the keyring, is told as not kept: its mark was taken while it lived");
    }
}

// Another instance's read of a value, after sign-outs elsewhere.
void readBack(World& world, Process& process) {
    for (const std::string& account : kAccounts) {
        const std::optional<int> value = readValue(process, account);
        if (!value) continue;
        std::lock_guard<std::mutex> lock(world.mutex);
        const SignOut* by = world.forbidding(*value, process.startedAt);
        if (by != nullptr && by->listedWhenSafe && by->process != process.id) {
            world.fail("p" + std::to_string(process.id) + " reads " + account + " " +
                       std::to_string(*value) + " back, which p" + std::to_string(by->process) +
                       "'s sign-out signed out and listed after p" + std::to_string(process.id) +
                       " read the keyring");
        }
    }
}

void signOutOnce(World& world, Process& process) {
    std::uint64_t disks = 0;
    auto signOut = std::make_unique<SignOut>();
    SignOut& record = *signOut;
    {
        std::lock_guard<std::mutex> lock(world.mutex);
        record.process = process.id;
        record.began = ++world.order;
        for (const auto& item : world.keyring) record.values.insert(item.second);
        world.signOuts.push_back(std::move(signOut));
        disks = world.diskChanges;
    }
    platform::SignOutSteps steps(*process.store);
    const std::uint64_t mark = steps.begin(kAccounts);
    {
        std::lock_guard<std::mutex> lock(world.mutex);
        record.by = &process;
        record.mark = mark;
        record.startGeneration = process.store->credentials().signOutStart(mark);
        record.powerCuts = world.powerCuts;
        if (process.runtimeList) record.runtimePath = process.runtimeList->path();
    }
    platform::SignOutSafety safety(kAccounts);
    // world.mutex held: the sheet shows now (safe, or past the removals with the notice).
    const auto shows = [&world, &record](bool safe) {
        if (record.shown) return;
        record.shown = true;
        record.shownAt = ++world.order;
        // Unlisted, nothing keeps another instance's write under way off (the marks are the
        // list's): what was in the keyring as it began is what it signed out.
        if (!safe || record.listedAt == 0) return;
        // A write begun before the sign-out (its session's) that landed since is signed out too;
        // one begun after it is another instance's sign-in.
        for (const auto& item : world.keyring) {
            for (const Write& write : world.writes) {
                if (write.value == item.second && write.began < record.began)
                    record.values.insert(item.second);
            }
        }
    };
    safety.whenSafe([&](const platform::SignOutSafety::Safe& safe) {
        std::lock_guard<std::mutex> lock(world.mutex);
        record.listedWhenSafe = safe.listed;
        if (safe.listed) record.listedAt = ++world.order;
        if (!record.told) entered("a sign-out safe before its removals ended");
        shows(true);
    });
    {
        std::lock_guard<std::mutex> lock(world.mutex);
        process.listing = Process::Listing::Waiting;
        process.listingGoes = false;
    }
    process.listingThread = std::thread([&world, &process, &steps, &safety, mark] {
        tListingThread = true;
        {
            std::unique_lock<std::mutex> lock(world.mutex);
            world.changed.wait(lock, [&] { return process.listingGoes; });
            if (world.ending || process.ended) {
                process.listing = Process::Listing::Done;
                world.changed.notify_all();
                return;
            }
            process.listing = Process::Listing::Running;
        }
        steps.list(kAccounts, mark, kListingBound, &safety);
        std::lock_guard<std::mutex> lock(world.mutex);
        process.listing = Process::Listing::Done;
        world.changed.notify_all();
    });
    const platform::SignOutResult result = steps.remove(kAccounts, mark, {}, &safety);
    {
        std::lock_guard<std::mutex> lock(world.mutex);
        record.told = result;
        entered(!result.listWritten            ? "a sign-out listed nowhere"
                : result.listedInRuntimeFolder ? "a sign-out listed in the runtime folder alone"
                                               : "a sign-out listed in the state folder");
        if (result.listWritten && record.listedAt == 0) record.listedAt = ++world.order;
        // Both folders working throughout, a listing not written for another cause than
        // another's hold or a file that cannot be read is a change lost.
        if (!result.listError.empty() && world.stateDisk == Disk::Works &&
            world.runtimeDisk == Disk::Works && world.diskChanges == disks &&
            !failsOnWorkingFolders(result.listError,
                                   SecretStoreLeftBehind(world.path).unreadable() ||
                                       SecretStoreLeftBehind(world.runtimePath).unreadable())) {
            world.fail("p" + std::to_string(process.id) +
                       "'s sign-out is told its listing could not be written though both folders "
                       "worked: " +
                       result.listError);
        }
        // What could have been done: a runtime folder every start finds, working throughout,
        // takes the listing the state folder could not.
        if (!result.listWritten && process.runtimeList && process.runtimeFoundByEveryStart &&
            world.runtimeDisk == Disk::Works && world.diskChanges == disks) {
            world.fail("p" + std::to_string(process.id) +
                       "'s sign-out listed nowhere, though the runtime folder could take it");
        }
        // Not safe by now: the sheet shows at its bound with the notice.
        shows(false);
        // Judged against what happened: removed is nothing of what it signed out left.
        if (result.removed) {
            for (const auto& [account, value] : world.keyring) {
                if (record.values.count(value) != 0 && !world.keptAfterItBegan(value, record) &&
                    !listedWhereEveryStartLooks(world, account)) {
                    world.fail("p" + std::to_string(process.id) +
                               "'s sign-out is told as removed, but " + account + " " +
                               std::to_string(value) + " is in the keyring, unlisted");
                }
            }
        }
        process.listingGoes = true;  // what is left of it goes on, or ends
    }
    world.changed.notify_all();
    process.listingThread.join();
    std::lock_guard<std::mutex> lock(world.mutex);
    process.listing = Process::Listing::None;
}

class Interleaving {
public:
    Interleaving(std::uint64_t seed, const std::string& folder) : random_(seed) {
        world_.path = folder + "/state/orvane/list";
        world_.runtimeBase = folder + "/run-user";
        const std::string session = world_.runtimeBase + "/" + std::to_string(::geteuid());
        world_.runtimePath = session + "/orvane/list";
        world_.elsewhereFolder = folder + "/elsewhere";
        world_.desktopFolder = folder + "/desktop-run";
        for (const std::string& made :
             {world_.runtimeBase, world_.elsewhereFolder, world_.desktopFolder})
            ::mkdir(made.c_str(), 0700);
        // A machine without the session's runtime folder (a container): starts with the
        // variable find theirs, starts without it find none.
        world_.sessionFolder = random_() % 4 != 0;
        if (world_.sessionFolder) ::mkdir(session.c_str(), 0700);
        if (!world_.sessionFolder) {
            world_.trace << "no session runtime folder; ";
            entered("a machine without the session's runtime folder");
        }
        instances_ = kInstances[random_() % std::size(kInstances)];
        // An earlier sign-in, kept...
        for (const std::string& account : kAccounts) world_.keyring[account] = world_.nextValue++;
        if (random_() % 2 == 0) {
            // ...and signed out by an earlier start that ended before removing it.
            EXPECT_TRUE(SecretStoreLeftBehind(world_.path).add(kAccounts, nullptr));
            auto earlier = std::make_unique<SignOut>();
            earlier->process = -1;
            earlier->shown = true;
            earlier->listedWhenSafe = true;
            earlier->listedAt = ++world_.order;
            for (const auto& item : world_.keyring) earlier->values.insert(item.second);
            world_.signOuts.push_back(std::move(earlier));
            world_.trace << "listed at the start; ";
        }
        for (int i = 0; i < instances_; ++i) slots_.push_back(&launch());
    }

    ~Interleaving() {
        {
            std::lock_guard<std::mutex> lock(world_.mutex);
            world_.ending = true;
            for (auto& process : world_.processes) {
                process->stop = true;
                process->listingGoes = true;
                if (process->doing == Process::Doing::InCall && !process->answer)
                    process->answer = Answer::Ended;
            }
        }
        world_.changed.notify_all();
        for (auto& process : world_.processes) process->thread.join();
        for (auto& process : world_.processes) {
            if (process->listingThread.joinable()) process->listingThread.join();
        }
    }

    // Runs steps actions, then answers what is left; the first broken promise, or empty.
    std::string run(int steps) {
        for (int step = 0; step < steps && world_.failure.empty(); ++step) act(false);
        for (int step = 0; step < 300 && world_.failure.empty(); ++step) {
            if (!act(true)) break;
        }
        checkWrites();
        checkAStartRemovesWhatIsListed();
        std::lock_guard<std::mutex> lock(world_.mutex);
        if (world_.failure.empty()) return {};
        return world_.failure + "\n  steps: " + world_.trace.str();
    }

private:
    Process& launch(std::optional<Process::RuntimeVariable> given = std::nullopt) {
        const int id = static_cast<int>(world_.processes.size());
        auto process = std::make_unique<Process>();
        process->id = id;
        process->otherNamespace = !given && random_() % 4 == 0;
        const auto variable = random_() % 8;
        process->runtimeVariable = given          ? *given
                                   : variable < 4 ? Process::RuntimeVariable::Session
                                   : variable < 7 ? Process::RuntimeVariable::Unset
                                                  : Process::RuntimeVariable::Elsewhere;
        Process& made = *process;
        world_.alive[static_cast<std::size_t>(id)] = true;
        made.doingWhat = "start";
        made.next = [this, &made] { startRun(world_, made); };
        {
            std::lock_guard<std::mutex> lock(world_.mutex);
            world_.processes.push_back(std::move(process));
        }
        made.thread = std::thread([this, &made] { runLoop(world_, made); });
        static const char* const kVariables[] = {"", " without XDG_RUNTIME_DIR",
                                                 " with XDG_RUNTIME_DIR elsewhere"};
        entered("a start");
        if (made.otherNamespace) entered("a start in another namespace");
        if (made.runtimeVariable != Process::RuntimeVariable::Session)
            entered(std::string("a start") + kVariables[static_cast<int>(made.runtimeVariable)]);
        world_.trace << "p" << id << " starts"
                     << (made.otherNamespace ? " in another namespace" : "")
                     << kVariables[static_cast<int>(made.runtimeVariable)] << "; ";
        settle();
        return made;
    }

    // Waits until every process waits on a keyring call, on the test, or for its next
    // operation.
    // A process whose change is held before its rename waits on the test. One held while its
    // process's other thread waits on what it holds (the credentials' own locks, which no hook
    // sees) is let go after a while: a stall of the test's making, not of the classes'.
    void settle() {
        const auto began = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(world_.mutex);
        const auto settledNow = [&] {
            for (const auto& process : world_.processes) {
                if ((process->doing == Process::Doing::Running && !process->held) ||
                    process->next || process->listing == Process::Listing::Running)
                    return false;
            }
            return true;
        };
        // Woken by every change of a process's state, and at least every 20 ms to see how long a
        // change has been held.
        bool settled = false;
        std::optional<std::chrono::steady_clock::time_point> heldSince;
        for (;;) {
            if ((settled = settledNow())) break;
            const auto now = std::chrono::steady_clock::now();
            if (now >= began + 10s) break;
            if (heldProcess() == nullptr) {
                heldSince.reset();
            } else if (!heldSince) {
                heldSince = now;
            } else if (now - *heldSince > 200ms) {
                entered("a held change let go after a stall");
                letHeldGo(false);
                heldSince.reset();
            }
            world_.changed.wait_until(lock, std::min(began + 10s, now + 20ms));
        }
        if (!settled) {
            std::string busy;
            for (const auto& process : world_.processes) {
                if ((process->doing == Process::Doing::Running && !process->held) || process->next)
                    busy += " p" + std::to_string(process->id) + " (" + process->doingWhat + ")";
                if (process->listing == Process::Listing::Running)
                    busy += " p" + std::to_string(process->id) + "'s listing";
            }
            world_.fail("an instance did not settle within 10 s:" + busy);
        }
        // Every change of the list holds its lock for milliseconds: an instance still busy after
        // a second waits on another's lock, held across something slower (a keyring call).
        if (std::chrono::steady_clock::now() - began > 1500ms)
            world_.fail(
                "an instance waited over 1.5 s on another (the list's lock held across a "
                "keyring call?)");
        // A listing written since (by the listing's thread or the removals'), whatever the
        // sign-out does next.
        for (const auto& signOut : world_.signOuts) {
            if (signOut->listedAt != 0 || signOut->by == nullptr) continue;
            const auto listed = signOut->by->store->credentials().listedForSignOut(signOut->mark);
            if (listed && *listed) signOut->listedAt = ++world_.order;
        }
        checkList();
    }

    // The process whose change is held before its rename, if one is; mutex held.
    Process* heldProcess() const {
        for (const auto& process : world_.processes) {
            if (process->held) return process.get();
        }
        return nullptr;
    }

    // Lets every held change go on; mutex held.
    void letHeldGo(bool byTheTest) {
        for (const auto& process : world_.processes) {
            if (!process->held) continue;
            process->held = false;
            world_.trace << "p" << process->id << "'s held change goes on"
                         << (byTheTest ? "; " : " (a stall); ");
        }
        world_.changed.notify_all();
    }

    // Nothing a sign-out signed out is in the keyring unlisted; mutex held.
    void checkList() {
        SecretStoreLeftBehind list(world_.path);
        SecretStoreLeftBehind runtime(world_.runtimePath);
        for (const auto& [account, value] : world_.keyring) {
            const SignOut* by = world_.forbidding(value);
            if (by != nullptr && !list.contains(account) && !runtime.contains(account)) {
                world_.fail(account + " " + std::to_string(value) + ", which p" +
                            std::to_string(by->process) +
                            "'s sign-out signed out, is in the keyring and not listed");
            }
        }
    }

    // A write told as kept, with both folders taking its notes, is deleted by no other instance
    // unless a sign-out began after it was kept (a sign-out signs out what the keyring holds as
    // it begins: in the note's order, what was noted kept before it read the generation). A
    // sign-out's removal is no exception, however late its listing lands, nor one whose delete
    // went out as the write began: each says its call and looks for the other's first.
    void checkWrites() {
        std::lock_guard<std::mutex> lock(world_.mutex);
        for (const Write& written : world_.writes) {
            // One that could not note itself (a folder full or failing) is not kept from a
            // sign-out's listing or removal.
            if (written.told != SignInCredentials::Kept::Lasting || !written.noted) continue;
            for (const World::Deletion& deletion : world_.deletions) {
                if (deletion.value != written.value || deletion.process == written.process ||
                    deletion.afterAHang)
                    continue;
                bool signedOutSince = false;
                for (const auto& signOut : world_.signOuts) {
                    // Where the kept point or the sign-out's beginning is not known, the order of
                    // the steps: begun after the write began.
                    const bool known = signOut->startGeneration &&
                                       signOut->powerCuts == written.powerCuts &&
                                       (written.keptPoint.list != 0 ||
                                        (written.keptPoint.runtime != 0 &&
                                         written.runtimePath == signOut->runtimePath));
                    signedOutSince =
                        signedOutSince ||
                        (known ? !World::keptAfter(written.keptPoint, written.runtimePath, *signOut)
                               : signOut->began > written.began);
                }
                if (!signedOutSince) {
                    world_.fail("value " + std::to_string(deletion.value) + ", written by p" +
                                std::to_string(written.process) +
                                " and told as kept, was deleted by p" +
                                std::to_string(deletion.process) + "'s " + deletion.by +
                                " with no sign-out begun since");
                }
            }
        }
    }

    // After everything, with every instance ended and their holds run out: a start that reaches
    // the keyring (every answer done, both folders working) leaves nothing in it that either
    // list a start reads names.
    void checkAStartRemovesWhatIsListed() {
        {
            std::lock_guard<std::mutex> lock(world_.mutex);
            if (!world_.failure.empty() || world_.processes.size() + 1 >= kMaxProcesses) return;
            letHeldGo(true);
        }
        settle();
        {
            std::lock_guard<std::mutex> lock(world_.mutex);
            if (!world_.failure.empty()) return;
            for (auto& process : world_.processes) {
                process->ended = true;
                process->landed = true;
                world_.alive[static_cast<std::size_t>(process->id)] = false;
            }
            world_.stateDisk = Disk::Works;
            world_.runtimeDisk = Disk::Works;
        }
        world_.trace << "everyone ends; ";
        passes(11min, "11 minutes pass");
        Process& last = launch(Process::RuntimeVariable::Session);
        for (int step = 0; step < 300 && world_.failure.empty(); ++step) {
            std::unique_lock<std::mutex> lock(world_.mutex);
            if (last.doing != Process::Doing::InCall) break;
            lock.unlock();
            answer(last, Answer::Done);
        }
        std::lock_guard<std::mutex> lock(world_.mutex);
        SecretStoreLeftBehind list(world_.path);
        SecretStoreLeftBehind runtime(world_.runtimePath);
        if (list.unreadable() || runtime.unreadable()) return;  // nothing may be removed then
        for (const auto& [account, value] : world_.keyring) {
            if (list.contains(account) || runtime.contains(account)) {
                world_.fail("a start that reached the keyring left " + account + " " +
                            std::to_string(value) + " in it, listed in " +
                            (list.contains(account) ? "the state folder" : "the runtime folder"));
            }
        }
    }

    // Whether an ended process's call may still land: while the hold taken for it stands (taken as
    // the call was made, it stands 1.5 s on the clock once its holder has ended; 10 minutes for
    // one in another namespace, which cannot be seen to end). Past that, another may take the
    // hold, and a call that lands then is one the keyring held back longer than anyone waits.
    bool mayLand(const Process& process) const {
        const auto since = world_.clock->now() - process.callBegan;
        return process.otherNamespace ? since < SecretStoreLeftBehind::kHoldBound
                                      : since < SecretStoreLeftBehind::kEndedHoldBound;
    }

    // One action chosen at random; draining: only answers (false when nothing is left).
    bool act(bool draining) {
        struct Choice {
            int weight;
            std::function<void()> action;
        };
        std::vector<Choice> choices;
        std::unique_lock<std::mutex> lock(world_.mutex);
        // A change held before its rename holds the list's lock: its process neither ends nor
        // loses its power there (what it would have written after is the test's, not the
        // world's), and its listing waits.
        const Process* const held = heldProcess();
        if (held != nullptr) {
            choices.push_back({draining ? 1 : 2, [this] {
                                   {
                                       std::lock_guard<std::mutex> letGo(world_.mutex);
                                       letHeldGo(true);
                                   }
                                   settle();
                               }});
        }
        for (const auto& ended : world_.processes) {
            Process* process = ended.get();
            if (!process->ended) continue;
            if (process->doing == Process::Doing::InCall && process->call != CallKind::Step &&
                !process->landed && mayLand(*process))
                choices.push_back({1, [this, process] { land(*process); }});
        }
        for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
            Process* process = slots_[slot];
            if (process->ended) {
                if (!draining && world_.processes.size() + 1 < kMaxProcesses)
                    choices.push_back({2, [this, slot] { slots_[slot] = &launch(); }});
                continue;
            }
            if (process->doing == Process::Doing::Idle && !draining) {
                choices.push_back({3, [this, process] { give(*process, "writes", writeSignIn); }});
                choices.push_back(
                    {2, [this, process] { give(*process, "signs out", signOutOnce); }});
                choices.push_back({1, [this, process] { give(*process, "reads", readBack); }});
            }
            if (process->listing == Process::Listing::Waiting && !process->listingGoes &&
                process != held)
                choices.push_back({draining ? 1 : 2, [this, process] { listingGoes(*process); }});
            if (process->doing == Process::Doing::InCall) {
                const int sure = draining ? 1 : 4;
                choices.push_back({sure, [this, process] { answer(*process, Answer::Done); }});
                if (!draining && process->call != CallKind::Step) {
                    choices.push_back({1, [this, process] { answer(*process, Answer::Failed); }});
                    choices.push_back({1, [this, process] { answer(*process, Answer::Late); }});
                }
            }
            if (!draining && process != held)
                choices.push_back({1, [this, process] { end(*process); }});
        }
        if (!draining) {
            std::vector<Process*> idle;
            for (Process* process : slots_) {
                if (!process->ended && process->doing == Process::Doing::Idle)
                    idle.push_back(process);
            }
            if (idle.size() >= 2) {
                choices.push_back({4, [this, idle] {
                                       const std::size_t one = random_() % idle.size();
                                       const std::size_t other =
                                           (one + 1 + random_() % (idle.size() - 1)) % idle.size();
                                       together(*idle[one], *idle[other]);
                                   }});
            }
            if (held == nullptr && world_.processes.size() + slots_.size() + 1 < kMaxProcesses)
                choices.push_back({1, [this] { powerCut(); }});
            choices.push_back({2, [this] { passes(2s, "2 s pass"); }});
            choices.push_back({1, [this] { passes(11min, "11 minutes pass"); }});
            choices.push_back({1, [this] { wallSteps(); }});
            choices.push_back({1, [this] { disk(world_.stateDisk, "the state folder"); }});
            choices.push_back({1, [this] { disk(world_.runtimeDisk, "the runtime folder"); }});
        }
        lock.unlock();
        if (choices.empty()) return false;
        int total = 0;
        for (const Choice& choice : choices) total += choice.weight;
        int pick = static_cast<int>(random_() % static_cast<std::uint64_t>(total));
        for (const Choice& choice : choices) {
            if (pick < choice.weight) {
                choice.action();
                break;
            }
            pick -= choice.weight;
        }
        return true;
    }

    // A quarter of the operations given hold their first change of a list before its rename,
    // so that another instance's change meets it there.
    void give(Process& process, const char* what, void (*operation)(World&, Process&)) {
        if (random_() % 4 == 0) armHold(process);
        assign(process, what, operation);
        settle();
    }

    void armHold(Process& process) {
        world_.trace << "p" << process.id << "'s next change is held before its rename; ";
        std::lock_guard<std::mutex> lock(world_.mutex);
        process.holdArmed = true;
    }

    // Two instances' operations at once, on their own threads: their changes of the lists meet
    // on the files (the lock, the temporary files, the renames), not one after the other. A
    // sign-out and a write are not paired: which began first would be the threads' to say.
    void together(Process& one, Process& other) {
        using Operation = void (*)(World&, Process&);
        const struct {
            const char* what;
            Operation operation;
        } kinds[] = {{"writes", writeSignIn}, {"signs out", signOutOnce}};
        const auto& kind = kinds[random_() % 2];
        world_.trace << "at once: ";
        entered("two operations at once");
        if (random_() % 2 == 0) armHold(one);
        assign(one, kind.what, kind.operation);
        assign(other, kind.what, kind.operation);
        settle();
    }

    // The machine loses its power: every instance ends where it is (nothing it asked lands
    // after), the runtime folder (a tmpfs) is emptied, and the state folder's list is left cut at
    // any byte, or with its end torn, as a disk that wrote its data after the rename may leave
    // it. The next starts find what is left.
    void powerCut() {
        world_.trace << "the power is cut";
        // The notes' order of writes is for running instances: a power cut may take what was
        // not synced of it, and no generation before it is compared with one after.
        ++world_.powerCuts;
        entered("the power is cut");
        {
            std::lock_guard<std::mutex> lock(world_.mutex);
            for (auto& process : world_.processes) {
                process->ended = true;
                process->landed = true;
                world_.alive[static_cast<std::size_t>(process->id)] = false;
            }
            // What was listed in the runtime folder alone is gone with it, as the notice said.
            for (const auto& signOut : world_.signOuts) {
                const bool lostBefore = signOut->lostWithTheSession;
                if (signOut->told && signOut->told->listedInRuntimeFolder)
                    signOut->lostWithTheSession = true;
                if (signOut->by != nullptr && signOut->by->store) {
                    const auto listing =
                        signOut->by->store->credentials().signOutListing(signOut->mark);
                    if (listing && listing->runtimeFolder) signOut->lostWithTheSession = true;
                }
                if (!lostBefore && signOut->lostWithTheSession)
                    entered("a listing lost with the session");
            }
            std::error_code ignored;
            for (const std::string& folder :
                 {world_.runtimePath.substr(0, world_.runtimePath.rfind('/')),
                  world_.elsewhereFolder + "/orvane", world_.desktopFolder + "/orvane"})
                std::filesystem::remove_all(folder, ignored);
            const auto size = std::filesystem::file_size(world_.path, ignored);
            if (!ignored && size > 0 && random_() % 2 == 0) {
                // Cut at any byte (most cuts end inside a line), or, as often, at the end of one
                // of its lines: a file whose lines are each whole but that lacks its end.
                auto at = static_cast<off_t>(random_() % size);
                if (random_() % 2 == 0) {
                    std::ifstream in(world_.path, std::ios::binary);
                    const std::string content((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
                    std::vector<off_t> lineEnds;
                    for (std::size_t i = 0; i + 1 < content.size(); ++i) {
                        if (content[i] == '\n') lineEnds.push_back(static_cast<off_t>(i + 1));
                    }
                    if (!lineEnds.empty()) {
                        at = lineEnds[random_() % lineEnds.size()];
                        entered("the list cut at the end of a line");
                    }
                }
                const bool torn = random_() % 2 == 0;
                world_.trace << (torn ? ", the list torn at byte " : ", the list cut at byte ")
                             << at;
                entered(torn ? "the list torn" : "the list cut short");
                if (::truncate(world_.path.c_str(), at) == 0 && torn) {
                    std::ofstream tail(world_.path, std::ios::app | std::ios::binary);
                    tail << "xq\x01\x7f" << std::string(random_() % 9, 'z');
                }
            }
        }
        world_.trace << "; ";
        for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
            if (world_.processes.size() + 1 < kMaxProcesses) slots_[slot] = &launch();
        }
    }

    void assign(Process& process, const char* what, void (*operation)(World&, Process&)) {
        world_.trace << "p" << process.id << " " << what << "; ";
        {
            std::lock_guard<std::mutex> lock(world_.mutex);
            process.doing = Process::Doing::Running;
            process.doingWhat = operation == writeSignIn   ? "write"
                                : operation == signOutOnce ? "sign-out"
                                                           : "read";
            entered(std::string("a ") + process.doingWhat);
            process.next = [this, &process, operation] { operation(world_, process); };
        }
        world_.changed.notify_all();
    }

    void listingGoes(Process& process) {
        world_.trace << "p" << process.id << "'s listing goes; ";
        {
            std::lock_guard<std::mutex> lock(world_.mutex);
            process.listingGoes = true;
            if (!process.ended) process.listing = Process::Listing::Running;
        }
        world_.changed.notify_all();
        settle();
    }

    void answer(Process& process, Answer answer) {
        static const char* const kCalls[] = {"write", "delete", "check", "step after"};
        static const char* const kAnswers[] = {"done", "failed", "late", "ended"};
        if (process.call != CallKind::Step)
            entered(std::string("a keyring call answered ") + kAnswers[static_cast<int>(answer)]);
        world_.trace << "p" << process.id << "'s " << kCalls[static_cast<int>(process.call)]
                     << " of " << process.callAccount << " " << kAnswers[static_cast<int>(answer)]
                     << "; ";
        {
            std::lock_guard<std::mutex> lock(world_.mutex);
            takeEffect(process, answer);
            process.answer = answer;
            process.doing = Process::Doing::Running;
        }
        world_.changed.notify_all();
        settle();
    }

    // What the keyring does with the call; world_.mutex held.
    void takeEffect(Process& process, Answer answer) {
        const bool takesEffect = answer == Answer::Done || answer == Answer::Late;
        const auto item = world_.keyring.find(process.callAccount);
        switch (process.call) {
            case CallKind::Write:
                if (takesEffect) world_.keyring[process.callAccount] = process.callValue;
                if (answer == Answer::Done) world_.writes[process.writing].keptByKeyring = true;
                break;
            case CallKind::Delete:
                if (takesEffect && item != world_.keyring.end()) {
                    if (std::string(process.doingWhat) == "start")
                        entered("a start removes what a sign-out left");
                    world_.deletions.push_back({item->second, process.id, process.doingWhat,
                                                process.callOrder,
                                                world_.clock->now() - process.callBegan >
                                                    SecretStoreLeftBehind::kHoldBound});
                    world_.keyring.erase(item);
                }
                break;
            case CallKind::Check:
                process.checkFound = item != world_.keyring.end();
                break;
            case CallKind::Step:
                break;
        }
    }

    // The process ends where it is: a call it waits on is never answered (its thread waits until
    // the interleaving ends), though the keyring may still carry it out; its listing never goes.
    void end(Process& process) {
        world_.trace << "p" << process.id << " ends; ";
        entered("a process ends");
        std::lock_guard<std::mutex> lock(world_.mutex);
        process.ended = true;
        world_.alive[static_cast<std::size_t>(process.id)] = false;
    }

    void land(Process& process) {
        world_.trace << "p" << process.id << "'s call lands after it ended; ";
        entered("an ended process's call lands");
        {
            std::lock_guard<std::mutex> lock(world_.mutex);
            takeEffect(process, Answer::Done);
            process.landed = true;
        }
        settle();
    }

    void passes(std::chrono::steady_clock::duration by, const char* what) {
        world_.trace << what << "; ";
        {
            std::lock_guard<std::mutex> lock(world_.mutex);
            if (by >= SecretStoreLeftBehind::kHoldBound) ++world_.hangs;
            entered(by >= SecretStoreLeftBehind::kHoldBound ? "the clock moves 11 minutes"
                                                            : "the clock moves 2 s");
        }
        world_.clock->advance(by);
        settle();
    }

    void wallSteps() {
        const bool back = random_() % 2 == 0;
        world_.trace << "the wall clock steps " << (back ? "back" : "forward") << " an hour; ";
        entered("the wall clock steps");
        world_.clock->stepWall(back ? -1h : 1h);
    }

    void disk(std::atomic<Disk>& folder, const char* name) {
        static const char* const kDisks[] = {"works", "is full", "fails (I/O)"};
        // Working half the time: a folder that never takes a change makes no race.
        const auto now =
            random_() % 2 == 0 ? Disk::Works : (random_() % 2 == 0 ? Disk::Full : Disk::Fails);
        world_.trace << name << " " << kDisks[static_cast<int>(now)] << "; ";
        std::lock_guard<std::mutex> lock(world_.mutex);
        ++world_.diskChanges;
        folder = now;
    }

    std::mt19937_64 random_;
    World world_;
    int instances_ = 2;
    std::vector<Process*> slots_;
};

std::uint64_t setting(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

// A scratch folder in memory where there is one: each step syncs the list.
std::string memoryFolder(const testsupport::ScratchDirectory& fallback) {
    std::string folder = "/dev/shm/orvane-interleaving-XXXXXX";
    if (::access("/dev/shm", W_OK) == 0 && ::mkdtemp(folder.data()) != nullptr) return folder;
    return fallback.path();
}

TEST(SignInInterleavingTest, NoInterleavingOfInstancesBreaksTheKeyringsPromises) {
    // The steps' log lines, thousands of them, say nothing a failure's steps do not.
    if (std::getenv("ORVANE_INTERLEAVING_LOG") == nullptr)
        platform::setAppLogSink([](const std::string&) {});
    testsupport::ScratchDirectory scratch;
    const std::string folder = memoryFolder(scratch);
    const std::uint64_t only = setting("ORVANE_INTERLEAVING_SEED", 0);
    const std::uint64_t first = only != 0 ? only : 1;
    const std::uint64_t count = only != 0 ? 1 : setting("ORVANE_INTERLEAVING_COUNT", 2000);
    // Four interleavings at a time, each over lists of its own; the lowest failing seed is told.
    std::atomic<std::uint64_t> next{first};
    std::mutex found;
    std::optional<std::uint64_t> failedSeed;
    std::string broken;
    const auto work = [&] {
        for (;;) {
            const std::uint64_t seed = next++;
            if (seed >= first + count) return;
            {
                std::lock_guard<std::mutex> lock(found);
                if (failedSeed && *failedSeed < seed) return;
            }
            const std::string dir = folder + "/" + std::to_string(seed);
            ::mkdir(dir.c_str(), 0700);
            std::string what;
            {
                Interleaving interleaving(seed, dir);
                what = interleaving.run(40);
            }
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
            if (what.empty()) continue;
            std::lock_guard<std::mutex> lock(found);
            if (!failedSeed || seed < *failedSeed) {
                failedSeed = seed;
                broken = what;
            }
        }
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) workers.emplace_back(work);
    for (std::thread& worker : workers) worker.join();
    // Every path counted, and in the default run (or a longer one) none of those it must enter
    // left unentered: a run that fails stops early, and says its seed instead.
    const std::map<std::string, std::uint64_t> counts = paths().counts();
    std::ostringstream table;
    for (const auto& [path, times] : counts) table << "  " << path << ": " << times << "\n";
    std::cout << "paths entered over " << count << " interleavings:\n" << table.str();
    if (!failedSeed && only == 0 && count >= 2000) {
        for (const char* path : kPathsToEnter) {
            if (counts.count(path) == 0)
                ADD_FAILURE() << "the path \"" << path << "\" was never entered in " << count
                              << " interleavings: what it stands for is untested";
        }
    }
    if (failedSeed) {
        ADD_FAILURE() << "seed " << *failedSeed << " (ORVANE_INTERLEAVING_SEED=" << *failedSeed
                      << "): " << broken;
    }
    if (folder != scratch.path()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    platform::setAppLogSink({});
}

}  // namespace sign_in_interleaving
