// The left-behind list's rules over generated interleavings of two or three instances: each
// instance's own list object and sign-in owner (the real classes) over one list file, a scripted
// keyring whose calls the test answers one at a time in a random order (done, failed, or done but
// answered as failed: a late answer), and processes that end at any step (an ended process's call
// is never answered; another process takes its place). The promises checked after every step:
//   - a value a sign-out signed out (in the keyring as it began or as its sheet showed) is never
//     in the keyring unlisted, and no start signs in by itself with it;
//   - a write told as kept is not deleted by another process unless a sign-out listed the account
//     after the write began (a sign-out is the word).
// Each seed is one interleaving; a failure names its seed, and ORVANE_INTERLEAVING_SEED=<seed>
// runs that one alone (ORVANE_INTERLEAVING_COUNT sets how many run).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

#include "platform/app/secrets/SecretStoreLeftBehind.h"
#include "platform/app/secrets/SignInCredentials.h"
#include "tests/support/FakeClock.h"
#include "tests/support/ScratchDirectory.h"

// Named: a unity build puts this file's names beside other tests' anonymous ones.
namespace sign_in_interleaving {

using platform::SecretStoreLeftBehind;
using platform::SignInCredentials;
using namespace std::chrono_literals;

// Two accounts: the list's file is one, whatever account a change is about.
const std::vector<std::string> kAccounts = {"ovtokenaccount", "ovpasswordaccount"};
constexpr std::size_t kMaxProcesses = 64;
constexpr std::uint64_t kPidBase = 4000000;  // above any real process number
constexpr int kInstances[] = {2, 3};
// The bounds the application uses on a sign-out's listing; a removal's claim and a write's wait
// for a claim are kept short so that an interleaving runs in milliseconds.
constexpr auto kListingBound = 30ms;
constexpr auto kClaimBound = 30ms;
constexpr auto kHoldWait = 0ms;

enum class CallKind { Write, Delete, Check };
enum class Answer { Done, Failed, Late, Ended };

struct World;

// One run of one instance: its own thread, list object and owner.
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
    bool checkFound = false;  // what a check answered Done found
    bool ended = false;       // the process ended: it takes no further step of its own
    bool landed = false;      // the call it waited on as it ended has landed since
    std::shared_ptr<SecretStoreLeftBehind> list;
    std::unique_ptr<SignInCredentials> owner;
    std::uint64_t count = 0;  // this process's write numbers
    std::thread thread;
};

struct Write {
    std::string account;
    int value = 0;
    int process = 0;
    std::uint64_t began = 0;  // the step order as it began
    std::optional<SignInCredentials::Kept> told;
};

struct World {
    std::string path;
    // The holds' clock: it moves when a hold is waited out, or a holder's bound passes.
    const std::shared_ptr<testsupport::FakeClock> clock =
        std::make_shared<testsupport::FakeClock>();
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, int> keyring;  // each account's item's value, when there is one
    int nextValue = 1;
    std::uint64_t order = 0;
    std::set<int> signedOut;              // every value a sign-out whose sheet showed signed out
    std::vector<std::uint64_t> listings;  // when each written listing was written
    std::vector<Write> writes;
    struct Deletion {
        int value = 0;
        int process = 0;
        const char* by = "";  // what deleted it: a start's removal, or a sign-out's
    };
    std::vector<Deletion> deletions;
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
        process.answer.reset();
        process.doing = Process::Doing::InCall;
        changed.notify_all();
        changed.wait(lock, [&] { return process.answer.has_value(); });
        process.doing = Process::Doing::Running;
        return *process.answer;
    }

    // The liveness of a list's holder: the test's processes, by their numbers.
    bool holderRuns(const SecretStoreLeftBehind::Holder& holder) {
        if (holder.pid < kPidBase || holder.pid >= kPidBase + kMaxProcesses) return false;
        return alive[holder.pid - kPidBase].load();
    }
};

// A list whose wait for an ended holder's hold moves the world's clock instead of sleeping.
class WorldList final : public SecretStoreLeftBehind {
public:
    WorldList(World& world, Holder holder)
        : SecretStoreLeftBehind(
              world.path, holder,
              [&world](const SecretStoreLeftBehind::Holder& h) { return world.holderRuns(h); },
              world.clock),
          world_(world) {}

protected:
    void waitOutEndedHold(std::chrono::microseconds wait) override { world_.clock->advance(wait); }

private:
    World& world_;
};

// What differs from one version of the classes to another is made here only.
std::shared_ptr<SecretStoreLeftBehind> makeList(World& world, int process) {
    SecretStoreLeftBehind::Holder holder;
    holder.pid = kPidBase + static_cast<std::uint64_t>(process);
    holder.started = 1;
    holder.instance = static_cast<std::uint64_t>(process);
    return std::make_shared<WorldList>(world, holder);
}
void useShortHoldWait(SignInCredentials& owner) {
    owner.setHoldWait(kHoldWait);
}
// False when the removal is not to be made (another holds the entry, or it is gone).
bool claimForRemoval(SignInCredentials& owner, const std::string& account, std::uint64_t mark) {
    const auto claim = owner.claimForRemoval(account, mark);
    return claim == SignInCredentials::Claim::Claimed ||
           claim == SignInCredentials::Claim::NotListed;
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

// The operations, on the process's own thread.
void startRun(World& world, Process& process) {
    process.list = makeList(world, process.id);
    process.owner = std::make_unique<SignInCredentials>(SignInCredentials::Sight::Keyring);
    process.owner->useList(process.list);
    useShortHoldWait(*process.owner);
    {
        std::lock_guard<std::mutex> lock(world.mutex);
        for (const auto& [account, value] : world.keyring) {
            if (!process.list->contains(account) && world.signedOut.count(value) != 0) {
                world.fail("a start signs in by itself with " + account + " " +
                           std::to_string(value) + ", which a sign-out signed out");
            }
        }
    }
    for (const auto& [account, stamp] : process.list->entries()) {
        process.owner->removeLeftover(
            account, stamp,
            [&] {
                world.call(process, CallKind::Delete, account);
                if (world.call(process, CallKind::Check, account) != Answer::Done)
                    return SignInCredentials::Left::Unknown;
                return process.checkFound ? SignInCredentials::Left::Something
                                          : SignInCredentials::Left::Nothing;
            },
            kClaimBound);
    }
}

void writeSignIn(World& world, Process& process) {
    std::size_t index = 0;
    int value = 0;
    std::string account;
    {
        std::lock_guard<std::mutex> lock(world.mutex);
        value = world.nextValue++;
        account = kAccounts[static_cast<std::size_t>(value) % kAccounts.size()];
        index = world.writes.size();
        world.writes.push_back({account, value, process.id, ++world.order, std::nullopt});
    }
    process.owner->signInBegan(process.count);
    const std::uint64_t number = ++process.count;
    const auto outcome =
        process.owner->write(account, number, [&](SignInCredentials::NotKept* why) {
            if (world.call(process, CallKind::Write, account, value) == Answer::Done) return true;
            *why = SignInCredentials::NotKept::NotAnswered;
            return false;
        });
    std::lock_guard<std::mutex> lock(world.mutex);
    world.writes[index].told = outcome.kept;
}

void signOutOnce(World& world, Process& process) {
    const std::uint64_t mark = process.count;
    std::set<int> out;
    {
        std::lock_guard<std::mutex> lock(world.mutex);
        for (const auto& item : world.keyring) out.insert(item.second);
    }
    process.owner->signOutBegan(mark);
    std::string error;
    const bool listed = process.owner->listForSignOut(kAccounts, mark, &error, kListingBound);
    {
        // The sheet shows now.
        std::lock_guard<std::mutex> lock(world.mutex);
        for (const auto& item : world.keyring) out.insert(item.second);
        world.signedOut.insert(out.begin(), out.end());
        if (listed) world.listings.push_back(++world.order);
    }
    bool leftSomething = false;
    for (const std::string& account : kAccounts) {
        if (!claimForRemoval(*process.owner, account, mark)) continue;
        world.call(process, CallKind::Delete, account);
        const Answer checked = world.call(process, CallKind::Check, account);
        SignInCredentials::Left left = SignInCredentials::Left::Unknown;
        if (checked == Answer::Done) {
            left = process.checkFound ? SignInCredentials::Left::Something
                                      : SignInCredentials::Left::Nothing;
        }
        process.owner->removalFound(account, left, mark);
        leftSomething = leftSomething || left != SignInCredentials::Left::Nothing;
    }
    process.owner->signOutEnded(mark, leftSomething);
}

class Interleaving {
public:
    Interleaving(std::uint64_t seed, const std::string& path) : random_(seed) {
        world_.path = path;
        instances_ = kInstances[random_() % std::size(kInstances)];
        // An earlier sign-in, kept...
        for (const std::string& account : kAccounts) world_.keyring[account] = world_.nextValue++;
        if (random_() % 2 == 0) {
            // ...and signed out by an earlier start that ended before removing it.
            EXPECT_TRUE(SecretStoreLeftBehind(path).add(kAccounts, nullptr));
            for (const auto& item : world_.keyring) world_.signedOut.insert(item.second);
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
                if (process->doing == Process::Doing::InCall && !process->answer)
                    process->answer = Answer::Ended;
            }
        }
        world_.changed.notify_all();
        for (auto& process : world_.processes) process->thread.join();
    }

    // Runs steps actions, then answers what is left; the first broken promise, or empty.
    std::string run(int steps) {
        for (int step = 0; step < steps && world_.failure.empty(); ++step) act(false);
        for (int step = 0; step < 200 && world_.failure.empty(); ++step) {
            if (!act(true)) break;
        }
        checkWrites();
        std::lock_guard<std::mutex> lock(world_.mutex);
        if (world_.failure.empty()) return {};
        return world_.failure + "\n  steps: " + world_.trace.str();
    }

private:
    Process& launch() {
        const int id = static_cast<int>(world_.processes.size());
        auto process = std::make_unique<Process>();
        process->id = id;
        Process& made = *process;
        world_.alive[static_cast<std::size_t>(id)] = true;
        made.doingWhat = "start";
        made.next = [this, &made] { startRun(world_, made); };
        {
            std::lock_guard<std::mutex> lock(world_.mutex);
            world_.processes.push_back(std::move(process));
        }
        made.thread = std::thread([this, &made] { runLoop(world_, made); });
        world_.trace << "p" << id << " starts; ";
        settle();
        return made;
    }

    // Waits until every process waits on a keyring call or for its next operation.
    void settle() {
        std::unique_lock<std::mutex> lock(world_.mutex);
        const bool settled = world_.changed.wait_for(lock, 10s, [&] {
            for (const auto& process : world_.processes) {
                if (process->doing == Process::Doing::Running || process->next) return false;
            }
            return true;
        });
        if (!settled) world_.fail("an instance did not settle within 10 s");
        checkList();
    }

    // Nothing a sign-out signed out is in the keyring unlisted.
    void checkList() {
        SecretStoreLeftBehind list(world_.path);
        for (const auto& [account, value] : world_.keyring) {
            if (world_.signedOut.count(value) != 0 && !list.contains(account)) {
                world_.fail(account + " " + std::to_string(value) +
                            ", which a sign-out signed out, is in the keyring and not listed");
            }
        }
    }

    void checkWrites() {
        std::lock_guard<std::mutex> lock(world_.mutex);
        for (const Write& written : world_.writes) {
            if (written.told != SignInCredentials::Kept::Lasting) continue;
            for (const World::Deletion& deletion : world_.deletions) {
                const int value = deletion.value;
                const int by = deletion.process;
                if (value != written.value || by == written.process) continue;
                bool listedSince = false;
                for (std::uint64_t listing : world_.listings)
                    listedSince = listedSince || listing > written.began;
                if (!listedSince) {
                    world_.fail("value " + std::to_string(value) + ", written by p" +
                                std::to_string(written.process) +
                                " and told as kept, was deleted by p" + std::to_string(by) + "'s " +
                                deletion.by + " with no sign-out since");
                }
            }
        }
    }

    // One action chosen at random; draining: only answers (false when nothing is left).
    bool act(bool draining) {
        struct Choice {
            int weight;
            std::function<void()> action;
        };
        std::vector<Choice> choices;
        std::unique_lock<std::mutex> lock(world_.mutex);
        // An ended process's call may still land (the keyring had the request) until its hold's
        // bound passes; from then on its hold is taken over, and the call never lands.
        for (const auto& ended : world_.processes) {
            Process* process = ended.get();
            if (!process->ended || !world_.alive[static_cast<std::size_t>(process->id)]) continue;
            if (process->doing == Process::Doing::InCall && !process->landed)
                choices.push_back({1, [this, process] { land(*process); }});
            choices.push_back({1, [this, process] { boundPasses(*process); }});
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
            }
            if (process->doing == Process::Doing::InCall) {
                const int sure = draining ? 1 : 4;
                choices.push_back({sure, [this, process] { answer(*process, Answer::Done); }});
                if (!draining) {
                    choices.push_back({1, [this, process] { answer(*process, Answer::Failed); }});
                    choices.push_back({1, [this, process] { answer(*process, Answer::Late); }});
                }
            }
            if (!draining) choices.push_back({1, [this, process] { end(*process); }});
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

    void give(Process& process, const char* what, void (*operation)(World&, Process&)) {
        world_.trace << "p" << process.id << " " << what << "; ";
        {
            std::lock_guard<std::mutex> lock(world_.mutex);
            process.doing = Process::Doing::Running;
            process.doingWhat = operation == writeSignIn ? "write" : "sign-out";
            process.next = [this, &process, operation] { operation(world_, process); };
        }
        world_.changed.notify_all();
        settle();
    }

    void answer(Process& process, Answer answer) {
        static const char* const kCalls[] = {"write", "delete", "check"};
        static const char* const kAnswers[] = {"done", "failed", "late", "ended"};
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
        {
            const auto item = world_.keyring.find(process.callAccount);
            switch (process.call) {
                case CallKind::Write:
                    if (takesEffect) world_.keyring[process.callAccount] = process.callValue;
                    break;
                case CallKind::Delete:
                    if (takesEffect && item != world_.keyring.end()) {
                        world_.deletions.push_back({item->second, process.id, process.doingWhat});
                        world_.keyring.erase(item);
                    }
                    break;
                case CallKind::Check:
                    process.checkFound = item != world_.keyring.end();
                    break;
            }
        }
    }

    // The process ends where it is: a call it waits on is never answered (its thread waits until
    // the interleaving ends), though the keyring may still carry it out.
    void end(Process& process) {
        world_.trace << "p" << process.id << " ends; ";
        std::lock_guard<std::mutex> lock(world_.mutex);
        process.ended = true;
        if (process.doing != Process::Doing::InCall)
            world_.alive[static_cast<std::size_t>(process.id)] = false;
    }

    void land(Process& process) {
        world_.trace << "p" << process.id << "'s call lands after it ended; ";
        {
            std::lock_guard<std::mutex> lock(world_.mutex);
            takeEffect(process, Answer::Done);
            process.landed = true;
        }
        settle();
    }

    void boundPasses(Process& process) {
        world_.trace << "p" << process.id << "'s hold may be taken over; ";
        world_.alive[static_cast<std::size_t>(process.id)] = false;
        world_.clock->advance(std::chrono::seconds(2));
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

TEST(SignInInterleavingTest, NoInterleavingOfInstancesBreaksTheListsPromises) {
    testsupport::ScratchDirectory scratch;
    const std::string folder = memoryFolder(scratch);
    const std::uint64_t only = setting("ORVANE_INTERLEAVING_SEED", 0);
    const std::uint64_t first = only != 0 ? only : 1;
    const std::uint64_t count = only != 0 ? 1 : setting("ORVANE_INTERLEAVING_COUNT", 2000);
    // Four interleavings at a time, each over a list of its own; the lowest failing seed is
    // told.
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
                Interleaving interleaving(seed, dir + "/orvane/list");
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
    if (failedSeed) {
        ADD_FAILURE() << "seed " << *failedSeed << " (ORVANE_INTERLEAVING_SEED=" << *failedSeed
                      << "): " << broken;
    }
    if (folder != scratch.path()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
}

}  // namespace sign_in_interleaving
