#include <dlfcn.h>
#include <libsecret/secret.h>

#include <QtGlobal>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/app/AppLog.h"
#include "platform/app/EnvironmentSetting.h"
#include "platform/app/SecretWipe.h"
#include "platform/app/secrets/BoundedCall.h"
#include "platform/app/secrets/FallbackSecretStore.h"
#include "platform/app/secrets/MemorySecretStore.h"
#include "platform/app/secrets/SecretStore.h"
#include "platform/app/secrets/SecretStoreLeftBehind.h"

namespace platform {
namespace {

// libsecret, opened with dlopen when the keychain is first used rather than linked: it brings
// GIO, GObject and their own dependencies, which the dynamic loader would otherwise map and
// relocate before main() on every start, and the keychain is first asked after the window
// painted. Opened at most once; never unloaded.
struct Libsecret {
    decltype(&::secret_password_lookup_sync) password_lookup_sync;
    decltype(&::secret_password_store_sync) password_store_sync;
    decltype(&::secret_password_free) password_free;
    decltype(&::secret_service_get_sync) service_get_sync;
    decltype(&::secret_collection_for_alias_sync) collection_for_alias_sync;
    decltype(&::secret_collection_get_locked) collection_get_locked;
    decltype(&::secret_service_search_sync) service_search_sync;
    decltype(&::secret_item_get_locked) item_get_locked;
    decltype(&::secret_attributes_build) attributes_build;
    decltype(&::g_hash_table_unref) hash_table_unref;
    decltype(&::g_list_free_full) list_free_full;
    decltype(&::g_object_unref) object_unref;
    decltype(&::g_object_ref) object_ref;
    decltype(&::g_error_free) error_free;
    decltype(&::g_cancellable_new) cancellable_new;
    decltype(&::g_cancellable_cancel) cancellable_cancel;
    decltype(&::secret_item_get_secret) item_get_secret;
    decltype(&::secret_item_get_attributes) item_get_attributes;
    decltype(&::secret_value_get_text) value_get_text;
    decltype(&::secret_value_unref) value_unref;
    decltype(&::g_hash_table_lookup) hash_table_lookup;
    decltype(&::secret_item_delete_sync) item_delete_sync;
    decltype(&::secret_item_load_secret_sync) item_load_secret_sync;
    // The unlock prompt is driven over D-Bus directly, so that it can be withdrawn (GIO).
    decltype(&::g_dbus_proxy_get_connection) dbus_proxy_get_connection;
    decltype(&::g_dbus_proxy_get_name) dbus_proxy_get_name;
    decltype(&::g_dbus_proxy_get_object_path) dbus_proxy_get_object_path;
    decltype(&::g_dbus_connection_call_sync) dbus_connection_call_sync;
    decltype(&::g_dbus_connection_add_filter) dbus_connection_add_filter;
    decltype(&::g_dbus_connection_remove_filter) dbus_connection_remove_filter;
    decltype(&::g_dbus_message_get_message_type) dbus_message_get_message_type;
    decltype(&::g_dbus_message_get_path) dbus_message_get_path;
    decltype(&::g_dbus_message_get_interface) dbus_message_get_interface;
    decltype(&::g_dbus_message_get_member) dbus_message_get_member;
    decltype(&::g_dbus_message_get_body) dbus_message_get_body;
    decltype(&::g_variant_new_objv) variant_new_objv;
    decltype(&::g_variant_new_string) variant_new_string;
    decltype(&::g_variant_new_tuple) variant_new_tuple;
    decltype(&::g_variant_get_type_string) variant_get_type_string;
    decltype(&::g_variant_get_child_value) variant_get_child_value;
    decltype(&::g_variant_get_string) variant_get_string;
    decltype(&::g_variant_get_boolean) variant_get_boolean;
    decltype(&::g_variant_n_children) variant_n_children;
    decltype(&::g_variant_unref) variant_unref;
    decltype(&::g_io_error_quark) io_error_quark;
};

template <typename Function>
bool resolve(void* library, const char* name, Function& function, std::string& missing) {
    // The library's handle reaches its dependencies too (GLib, GObject).
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (function == nullptr) missing = name;
    return function != nullptr;
}

// The loaded library, or null with why it is not there.
// Its statics are never destroyed: threads left at work as the process ends (the store's own, the
// one that makes the application's store) may still reach them while statics are torn down.
const Libsecret* libsecret(std::string* why) {
    static std::string& failure = *new std::string();
    static const Libsecret* const loaded = []() -> const Libsecret* {
        void* library = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* error = dlerror();
            failure = std::string("libsecret cannot be opened: ") + (error ? error : "");
            return nullptr;
        }
        static Libsecret l{};
        std::string missing;
        if (!(resolve(library, "secret_password_lookup_sync", l.password_lookup_sync, missing) &&
              resolve(library, "secret_password_store_sync", l.password_store_sync, missing) &&
              resolve(library, "secret_password_free", l.password_free, missing) &&
              resolve(library, "secret_service_get_sync", l.service_get_sync, missing) &&
              resolve(library, "secret_collection_for_alias_sync", l.collection_for_alias_sync,
                      missing) &&
              resolve(library, "secret_collection_get_locked", l.collection_get_locked, missing) &&
              resolve(library, "secret_service_search_sync", l.service_search_sync, missing) &&
              resolve(library, "secret_item_get_locked", l.item_get_locked, missing) &&
              resolve(library, "secret_attributes_build", l.attributes_build, missing) &&
              resolve(library, "g_hash_table_unref", l.hash_table_unref, missing) &&
              resolve(library, "g_list_free_full", l.list_free_full, missing) &&
              resolve(library, "g_object_unref", l.object_unref, missing) &&
              resolve(library, "g_object_ref", l.object_ref, missing) &&
              resolve(library, "g_error_free", l.error_free, missing) &&
              resolve(library, "g_cancellable_new", l.cancellable_new, missing) &&
              resolve(library, "g_cancellable_cancel", l.cancellable_cancel, missing) &&
              resolve(library, "secret_item_get_secret", l.item_get_secret, missing) &&
              resolve(library, "secret_item_get_attributes", l.item_get_attributes, missing) &&
              resolve(library, "secret_value_get_text", l.value_get_text, missing) &&
              resolve(library, "secret_value_unref", l.value_unref, missing) &&
              resolve(library, "g_hash_table_lookup", l.hash_table_lookup, missing) &&
              resolve(library, "secret_item_delete_sync", l.item_delete_sync, missing) &&
              resolve(library, "secret_item_load_secret_sync", l.item_load_secret_sync, missing) &&
              resolve(library, "g_dbus_proxy_get_connection", l.dbus_proxy_get_connection,
                      missing) &&
              resolve(library, "g_dbus_proxy_get_name", l.dbus_proxy_get_name, missing) &&
              resolve(library, "g_dbus_proxy_get_object_path", l.dbus_proxy_get_object_path,
                      missing) &&
              resolve(library, "g_dbus_connection_call_sync", l.dbus_connection_call_sync,
                      missing) &&
              resolve(library, "g_dbus_connection_add_filter", l.dbus_connection_add_filter,
                      missing) &&
              resolve(library, "g_dbus_connection_remove_filter", l.dbus_connection_remove_filter,
                      missing) &&
              resolve(library, "g_dbus_message_get_message_type", l.dbus_message_get_message_type,
                      missing) &&
              resolve(library, "g_dbus_message_get_path", l.dbus_message_get_path, missing) &&
              resolve(library, "g_dbus_message_get_interface", l.dbus_message_get_interface,
                      missing) &&
              resolve(library, "g_dbus_message_get_member", l.dbus_message_get_member, missing) &&
              resolve(library, "g_dbus_message_get_body", l.dbus_message_get_body, missing) &&
              resolve(library, "g_variant_new_objv", l.variant_new_objv, missing) &&
              resolve(library, "g_variant_new_string", l.variant_new_string, missing) &&
              resolve(library, "g_variant_new_tuple", l.variant_new_tuple, missing) &&
              resolve(library, "g_variant_get_type_string", l.variant_get_type_string, missing) &&
              resolve(library, "g_variant_get_child_value", l.variant_get_child_value, missing) &&
              resolve(library, "g_variant_get_string", l.variant_get_string, missing) &&
              resolve(library, "g_variant_get_boolean", l.variant_get_boolean, missing) &&
              resolve(library, "g_variant_n_children", l.variant_n_children, missing) &&
              resolve(library, "g_variant_unref", l.variant_unref, missing) &&
              resolve(library, "g_io_error_quark", l.io_error_quark, missing))) {
            failure = "libsecret lacks " + missing;
            return nullptr;
        }
        return &l;
    }();
    if (loaded == nullptr && why != nullptr) *why = failure;
    return loaded;
}

// Only stores made after the library loaded call this.
const Libsecret& api() {
    return *libsecret(nullptr);
}

// Items carry the service and account as attributes under our own schema, so lookups never
// match another application's items.
const SecretSchema* credentialSchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.mireth.orvane.Credential";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

std::string takeError(GError* error) {
    if (!error) return "unknown error";
    std::string message = error->message ? error->message : "unknown error";
    api().error_free(error);
    return message;
}

// Cancels a blocking call that has not returned within its bound: a watch thread for the length
// of the call (g_cancellable_cancel may be called from any thread).
class CallDeadline {
public:
    CallDeadline(GCancellable* cancellable, std::chrono::milliseconds bound)
        : watch_([this, cancellable, bound] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!returned_.wait_for(lock, bound, [this] { return done_; })) {
                  expired_ = true;
                  api().cancellable_cancel(cancellable);
              }
          }) {}
    ~CallDeadline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        returned_.notify_one();
        watch_.join();
    }
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;

    bool expired() {
        std::lock_guard<std::mutex> lock(mutex_);
        return expired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable returned_;
    bool done_ = false;
    bool expired_ = false;
    std::thread watch_;  // last: it starts once the rest is in place
};

// A cancellable for one call made on the caller's thread, cancelled when the call outlasts its
// bound: for calls that end at their cancel (a search, the service's proxy), whose answers the
// caller then owns.
class CancelledPastBound {
public:
    explicit CancelledPastBound(std::chrono::milliseconds bound)
        : cancellable_(api().cancellable_new()), deadline_(cancellable_.get(), bound) {}
    ~CancelledPastBound() = default;
    CancelledPastBound(const CancelledPastBound&) = delete;
    CancelledPastBound& operator=(const CancelledPastBound&) = delete;

    GCancellable* cancellable() { return cancellable_.get(); }
    bool expired() { return deadline_.expired(); }

private:
    struct Unref {
        void operator()(GCancellable* c) const { api().object_unref(c); }
    };
    std::unique_ptr<GCancellable, Unref> cancellable_;
    CallDeadline deadline_;  // after the cancellable: stopped before it goes
};

// What one keyring call that may meet a prompt answered (made by keyringCall()).
struct CallAnswer {
    CallAnswer(bool answeredOk, std::string why) : ok(answeredOk), error(std::move(why)) {}
    CallAnswer(const CallAnswer&) = default;
    CallAnswer& operator=(const CallAnswer&) = default;
    // A secret read is wiped with each copy of the answer, carried or dropped.
    ~CallAnswer() { wipeSecret(secret); }

    bool ok = false;
    std::string error;   // set when not ok
    bool found = false;  // a lookup found the item
    std::string secret;  // its secret, when found
};

// How long a keyring call cancelled at its bound is given to return before it is left alone.
constexpr std::chrono::milliseconds kCancelledCallGrace{1000};

// A blocking libsecret call that may have the keyring show a dialog of its own (a Secret Service
// prompt: KeePassXC asks the person whether this program may replace an item another program, or
// an earlier start, wrote, or may delete one), made through a BoundedCall. Until the call asks
// the service to show a prompt it is bounded by callBound (the keyring's own answer); from then
// on by dialogBound, which is a person's answer; and it is given up at once when the abandoned()
// given to run() says so (asked every tenth of a second). Giving up cancels the call: libsecret
// then dismisses the prompt, which a service may leave on screen all the same (KeePassXC does),
// so a dialog seen is still open.
//
// The prompt is seen as libsecret's Prompt call goes out on the connection (a filter, which runs
// on GIO's own thread): the only sign of it, since libsecret drives the prompt itself. The filter
// moves the call's deadline out to the dialog's bound, and sees the prompt's answer (its Completed
// signal): libsecret answers a write whose prompt was dismissed as done, so that a write the
// keyring's dialog turned down would otherwise pass for one it kept.
class DialogAwareCall {
public:
    enum class End { Returned, NotAnswered, DialogNotAnswered, Abandoned };

    DialogAwareCall(GDBusConnection* bus, std::chrono::milliseconds callBound,
                    std::chrono::milliseconds dialogBound)
        : bus_(bus),
          watched_(
              std::make_shared<Watched>(BoundedCall(callBound, kCancelledCallGrace), dialogBound)),
          cancellable_(api().cancellable_new()),
          filter_(api().dbus_connection_add_filter(
              bus_, &seePrompt, new std::shared_ptr<Watched>(watched_),
              [](gpointer data) { delete static_cast<std::shared_ptr<Watched>*>(data); })) {}
    ~DialogAwareCall() {
        api().dbus_connection_remove_filter(bus_, filter_);
        api().object_unref(cancellable_);
    }
    DialogAwareCall(const DialogAwareCall&) = delete;
    DialogAwareCall& operator=(const DialogAwareCall&) = delete;

    // Makes call, given its own reference to the cancellable, on a thread of its own, and waits
    // for it until its deadline, then a grace more once cancelled, then leaves it to end alone:
    // libsecret, cancelled on a prompt, withdraws it and waits for the keyring to say it is done,
    // which a keyring that keeps its prompt open never says, and the store's thread must not wait
    // with it for the rest of the run. The call owns what it uses. Nothing when it was left
    // alone.
    std::optional<CallAnswer> run(std::function<CallAnswer(GCancellable*)> call,
                                  const std::function<bool()>& abandoned) {
        api().object_ref(cancellable_);
        return watched_->call.run<CallAnswer>(
            [cancellable = cancellable_, call = std::move(call)] {
                CallAnswer answer = call(cancellable);
                api().object_unref(cancellable);
                return answer;
            },
            [this] { api().cancellable_cancel(cancellable_); }, abandoned);
    }

    // How the call ended; Returned while it has not been given up.
    End end() {
        switch (watched_->call.end()) {
            case BoundedCall::End::InTime:
                return End::Returned;
            case BoundedCall::End::GivenUp:
                return End::Abandoned;
            case BoundedCall::End::PastDeadline:
                break;
        }
        std::lock_guard<std::mutex> lock(watched_->mutex);
        return watched_->dialogAllowed ? End::DialogNotAnswered : End::NotAnswered;
    }
    // True once the call asked the service to show its prompt.
    bool dialogShown() {
        std::lock_guard<std::mutex> lock(watched_->mutex);
        return watched_->prompted;
    }
    // True once the service answered that prompt dismissed: the person turned its dialog down, or
    // the service turned the change down without showing one (KeePassXC, for an item whose
    // access the person turned down earlier in the run).
    bool dialogTurnedDown() {
        std::lock_guard<std::mutex> lock(watched_->mutex);
        return watched_->dismissed;
    }

private:
    struct Watched {
        Watched(BoundedCall boundedCall, std::chrono::milliseconds bound)
            : call(std::move(boundedCall)), dialogBound(bound) {}
        BoundedCall call;
        const std::chrono::milliseconds dialogBound;
        std::mutex mutex;
        bool prompted = false;
        // The deadline was moved out to the dialog's bound before the call was given up.
        bool dialogAllowed = false;
        std::string promptPath;  // the prompt the call asked the service to show
        bool dismissed = false;  // the service answered it dismissed
    };

    static GDBusMessage* seePrompt(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                   gpointer data) {
        const GDBusMessageType type = api().dbus_message_get_message_type(message);
        const gchar* interface = api().dbus_message_get_interface(message);
        const gchar* member = api().dbus_message_get_member(message);
        const gchar* path = api().dbus_message_get_path(message);
        if (interface == nullptr || member == nullptr || path == nullptr ||
            std::string_view(interface) != "org.freedesktop.Secret.Prompt")
            return message;
        const auto& watched = *static_cast<std::shared_ptr<Watched>*>(data);
        if (incoming) {
            if (type != G_DBUS_MESSAGE_TYPE_SIGNAL || std::string_view(member) != "Completed")
                return message;
            bool dismissed = true;
            if (GVariant* body = api().dbus_message_get_body(message);
                body != nullptr &&
                std::string_view(api().variant_get_type_string(body)) == "(bv)") {
                GVariant* first = api().variant_get_child_value(body, 0);
                dismissed = api().variant_get_boolean(first) != FALSE;
                api().variant_unref(first);
            }
            std::lock_guard<std::mutex> lock(watched->mutex);
            if (watched->prompted && watched->promptPath == path && dismissed)
                watched->dismissed = true;
            return message;
        }
        if (type != G_DBUS_MESSAGE_TYPE_METHOD_CALL || std::string_view(member) != "Prompt")
            return message;
        std::lock_guard<std::mutex> lock(watched->mutex);
        if (!watched->prompted) {
            watched->prompted = true;
            watched->promptPath = path;
            // Under the lock, so that end() never reads a deadline moved but not yet noted.
            watched->dialogAllowed = watched->call.allowFromNow(watched->dialogBound);
        }
        return message;
    }

    GDBusConnection* bus_;
    std::shared_ptr<Watched> watched_;
    GCancellable* cancellable_;
    guint filter_;
};

std::string whySecretServiceCannotKeep(const Libsecret& secret, GCancellable* cancellable,
                                       bool* locked);

// An item of ours a search showed locked: its object path and its account.
struct LockedItem {
    std::string path;
    std::string account;
};

// Accounts whose secrets the start never reads (see makeSecretStore()).
using NotRead = std::function<bool(const std::string& account)>;

std::optional<std::map<std::string, std::string>> readItems(
    const Libsecret& secret, const std::string& service, GCancellable* cancellable,
    std::string* why, std::vector<LockedItem>* locked, const NotRead& notRead = {});

// How long an unlock prompt goes unanswered before it counts as open before the person.
constexpr std::chrono::milliseconds kPromptSeenOpenAfter{1000};

class LibsecretSecretStore final : public SecretStore {
public:
    // callBound: each removal or search; unlockBound: the unlock prompt, answered by a person.
    // notRead: accounts whose secrets the start never reads (see makeSecretStore()).
    LibsecretSecretStore(std::string service, std::chrono::milliseconds callBound,
                         std::chrono::milliseconds unlockBound, NotRead notRead = {})
        : service_(std::move(service)),
          callBound_(callBound),
          unlockBound_(unlockBound),
          notRead_(std::move(notRead)) {}

    // Bounded even where it meets a prompt (keyringCall). The store in front
    // (FallbackSecretStore) reads every item in at the start instead, without prompting.
    Lookup lookup(const std::string& account) override {
        const std::optional<CallAnswer> answer =
            keyringCall([service = service_, account](GCancellable* cancellable) {
                GError* error = nullptr;
                gchar* secret = api().password_lookup_sync(credentialSchema(), cancellable, &error,
                                                           "service", service.c_str(), "account",
                                                           account.c_str(), nullptr);
                if (error) return CallAnswer{false, takeError(error)};
                CallAnswer read{true, {}};
                if (secret != nullptr) {
                    read.found = true;
                    read.secret = secret;
                    api().password_free(secret);  // which wipes it
                }
                return read;
            });
        if (!answer) return {Status::Failed, {}, expiredText()};
        if (!answer->ok) return {Status::Failed, {}, answer->error};
        if (!answer->found) return {Status::Missing, {}, {}};
        return {Status::Found, answer->secret, {}};
    }

    bool store(const std::string& account, const std::string& secret,
               std::string* errorText) override {
        return storeUnlessAbandoned(account, secret, errorText, {});
    }

    // A write that has the keyring show a dialog of its own (KeePassXC asks whether this program
    // may replace an item an earlier start wrote) waits for the person up to unlockBound_, as
    // the unlock prompt does, on the store's thread; given up then, or once abandoned, the
    // dialog may stay on screen, and the account is not removed for the rest of the run.
    bool storeUnlessAbandoned(const std::string& account, const std::string& secret,
                              std::string* errorText,
                              const std::function<bool()>& abandoned) override {
        // Turned down (or left unanswered) in the sign-in's one request for its items: not asked
        // again, item by item.
        if (std::optional<std::string> why = notAllowedForWrite(account)) {
            if (errorText) *errorText = *why;
            return false;
        }
        // A collection locked since the start would have the write prompt to unlock it, and a
        // prompt nobody answers outlasts any bound (withdrawing it leaves libsecret's call
        // waiting on the keyring): a locked collection is not written to.
        SecretService* service =
            serviceOfOpenCollection("the keyring's default collection is locked", errorText);
        if (service == nullptr) return false;
        const std::string label = "Orvane credential (" + account + ")";
        std::optional<CallAnswer> answer;
        DialogAwareCall::End end = DialogAwareCall::End::Returned;
        bool dialogShown = false;
        bool turnedDown = false;
        {
            DialogAwareCall call(addressOf(service).bus, callBound_, unlockBound_);
            answer = call.run(
                [label, service = service_, account,
                 secret = sharedSecret(secret)](GCancellable* cancellable) {
                    GError* error = nullptr;
                    const gboolean ok = api().password_store_sync(
                        credentialSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                        secret->c_str(), cancellable, &error, "service", service.c_str(), "account",
                        account.c_str(), nullptr);
                    if (ok && !error) return CallAnswer{true, {}};
                    return CallAnswer{false, error ? takeError(error) : std::string()};
                },
                abandoned);
            end = call.end();
            dialogShown = call.dialogShown();
            turnedDown = call.dialogTurnedDown();
        }
        api().object_unref(service);
        if (answer && answer->ok && !turnedDown) return true;
        std::string message = answer ? answer->error : std::string();
        if (dialogShown && end != DialogAwareCall::End::Returned) leftOpen(account);
        switch (end) {
            case DialogAwareCall::End::DialogNotAnswered:
                message = "the keyring's own dialog about the change was not answered within " +
                          std::to_string(unlockBound_.count()) +
                          " ms, and may stay open until the person answers or closes it " +
                          kPromptNotAnsweredSuffix;
                break;
            case DialogAwareCall::End::NotAnswered:
                message = expiredText();
                break;
            case DialogAwareCall::End::Abandoned:
                message = "given up: what it carried is no longer this run's to keep" +
                          std::string(dialogShown ? " (the keyring's dialog about it may stay open)"
                                                  : "");
                break;
            case DialogAwareCall::End::Returned:
                // libsecret answers a dismissed prompt (a request the person turned down) as a
                // write made, or with no error.
                if (turnedDown) {
                    message = std::string(
                                  "the keyring's dialog asking whether this program may change "
                                  "it was turned down (or the keyring turned the change down "
                                  "without one, its access turned down earlier in this run) ") +
                              kAccessRefusedSuffix;
                } else if (message.empty()) {
                    message = "the keyring turned the change down";
                }
                break;
        }
        if (errorText) *errorText = message;
        return false;
    }

    // Deletes the unlocked items one by one, found without unlocking, and never prompts to
    // unlock: a locked one stays, and the answer is false (the keyring itself would answer its
    // removal as done). A deletion the keyring asks the person to confirm, in a dialog of its
    // own, waits for the person as a write does. True only when none of the account's items is
    // left.
    bool remove(const std::string& account, std::string* errorText) override {
        // Allowed after its item was deleted, a request left open crashes KeePassXC; allowed
        // after a removal that waited, it writes what the removal was to take away. Either way
        // the item stays for the next start's removal, listed.
        if (requestLeftOpen(account)) {
            if (errorText) {
                *errorText =
                    "the keyring's own dialog about a change of it, asked by this run, may still "
                    "be open " +
                    std::string(kRequestOpenSuffix);
            }
            return false;
        }
        // A locked default collection may keep the item out of a search (KeePassXC's database
        // does), and a search may have the keyring ask for its password and hold the call
        // (KeePassXC's "unlock before search"): not searched, and the answer is false.
        SecretService* service = serviceOfOpenCollection(kLockedAwayText, errorText);
        if (service == nullptr) return false;
        std::string why;
        GDBusConnection* bus = addressOf(service).bus;
        size_t locked = 0;
        GList* items = nullptr;
        {
            CancelledPastBound call(callBound_);
            items = search(account, call.cancellable(), &why);
            if (!why.empty() && call.expired()) why = expiredText();
        }
        for (GList* item = items; item != nullptr && why.empty(); item = item->next) {
            auto* secretItem = static_cast<SecretItem*>(item->data);
            if (api().item_get_locked(secretItem)) {
                ++locked;
                continue;
            }
            DialogAwareCall call(bus, callBound_, unlockBound_);
            // The item is held by the call for as long as it runs.
            api().object_ref(secretItem);
            const std::shared_ptr<SecretItem> held(
                secretItem, [](SecretItem* kept) { api().object_unref(kept); });
            const std::optional<CallAnswer> answer = call.run(
                [held](GCancellable* cancellable) {
                    GError* error = nullptr;
                    if (api().item_delete_sync(held.get(), cancellable, &error) && !error)
                        return CallAnswer{true, {}};
                    return CallAnswer{false, error ? takeError(error) : std::string()};
                },
                {});
            if (!answer || !answer->ok) {
                why = answer && !answer->error.empty() ? answer->error
                                                       : "the keyring turned the deletion down";
                if (call.end() == DialogAwareCall::End::NotAnswered) why = expiredText();
                if (call.end() == DialogAwareCall::End::DialogNotAnswered) {
                    why = "the keyring's own dialog about the deletion was not answered within " +
                          std::to_string(unlockBound_.count()) + " ms " + kPromptNotAnsweredSuffix;
                }
            }
        }
        api().list_free_full(items, api().object_unref);
        api().object_unref(service);
        if (why.empty() && locked == 0) return true;
        if (errorText) {
            if (!why.empty())
                *errorText = why;
            else
                *errorText = "the keyring keeps it locked (" + std::to_string(locked) +
                             " item(s) not removed)";
        }
        return false;
    }

    Held held(const std::string& account, std::string* errorText) override {
        // Only the collection the store writes to counts: another collection locked (a second
        // keyring of the person's) holds nothing of ours unless a search shows it, locked.
        const DefaultCollection collection = defaultCollection();
        if (!collection.why.empty()) {
            if (errorText) *errorText = collection.why;
            return Held::Unknown;
        }
        if (collection.locked) {
            if (errorText) *errorText = kLockedAwayText;
            return Held::Hidden;
        }
        CancelledPastBound call(callBound_);
        std::string why;
        GList* items = search(account, call.cancellable(), &why);
        if (!why.empty()) {
            if (errorText) *errorText = call.expired() ? expiredText() : why;
            return Held::Unknown;
        }
        Held answer = Held::Nothing;
        for (GList* item = items; item != nullptr; item = item->next) {
            if (api().item_get_locked(static_cast<SecretItem*>(item->data))) {
                answer = Held::Locked;
                break;
            }
            answer = Held::Readable;
        }
        api().list_free_full(items, api().object_unref);
        return answer;
    }

    // What the start read of the items it found locked (readLockedAtStart()).
    struct StartRead {
        std::map<std::string, std::string> items;  // account and secret, read once allowed
        Unread unread;
    };

    // The start's items that the default collection, open, keeps locked one by one (KeePassXC,
    // confirming each program's access, shows them so until the program asks): asked for in one
    // Unlock, so that the keyring can show one dialog for all of them, waited for as the unlock
    // prompt is (each call within the store's bound, the person's answer within unlockBound_
    // from the moment the dialog shows, the dialog left to the person past it), and read once
    // allowed, within the store's bound. dialogOpen is told true once the dialog is seen open and
    // false once it is no longer waited for. An item of another collection that is locked is
    // not asked for (a start never has a collection unlocked: gnome-keyring's prompt asks for
    // the keyring's password); it is logged and left as the start found it.
    StartRead readLockedAtStart(const std::vector<LockedItem>& locked,
                                const std::function<void(bool open)>& dialogOpen) {
        StartRead read;
        const DefaultCollection collection = defaultCollection();
        std::vector<std::string> paths;
        std::set<std::string> asked;
        for (const LockedItem& item : locked) {
            const bool inOpenDefault = collection.why.empty() && !collection.locked &&
                                       item.path.rfind(collection.path + "/", 0) == 0;
            if (inOpenDefault || !collection.why.empty()) {
                paths.push_back(item.path);
                asked.insert(item.account);
            } else {
                appLog(
                    "Keychain: {} is kept in a locked collection of the keyring ({}); the start "
                    "does not ask to unlock it and does not read it",
                    item.account.c_str(), item.path.c_str());
            }
        }
        if (asked.empty()) return read;
        std::string why;
        Unlocked answer = Unlocked::Failed;
        if (!collection.why.empty()) {
            // Whether they are the open collection's own could not be told: not asked for.
            why = collection.why;
            answer = collection.late ? Unlocked::NotAnswered : Unlocked::Failed;
        } else {
            bool seenOpen = false;
            std::set<std::string> unlocked;
            answer = unlockItems(
                paths, &why,
                [&] {
                    seenOpen = true;
                    if (dialogOpen) dialogOpen(true);
                },
                &unlocked);
            if (seenOpen && dialogOpen) dialogOpen(false);
            // The items the answer left locked: all of them, or those the person unticked in a
            // dialog answered "Allow Selected" (KeePassXC answers that dismissed, with the items
            // it allowed). Nothing is read then: a start signs in with the whole of what was
            // saved, or asks for a sign-in, and tells why.
            std::set<std::string> notAllowed;
            for (const LockedItem& item : locked) {
                if (asked.count(item.account) != 0 && unlocked.count(item.path) == 0)
                    notAllowed.insert(item.account);
            }
            std::string turnedDown;
            for (const std::string& account : notAllowed)
                turnedDown += (turnedDown.empty() ? "" : ", ") + account;
            if (answer == Unlocked::Refused && !unlocked.empty()) {
                why =
                    "the keyring's dialog asking whether this program may read them allowed "
                    "only part of them (not " +
                    turnedDown + ") " + kAccessPartlyAllowedSuffix;
            } else if (answer == Unlocked::Refused) {
                why =
                    "the keyring's dialog asking whether this program may read them was turned "
                    "down (or could not be shown)";
            } else if (answer == Unlocked::NotAnswered && promptNotAnswered(why)) {
                why =
                    "the keyring's dialog asking whether this program may read them was not "
                    "answered within " +
                    std::to_string(unlockBound_.count()) +
                    " ms, and may stay open until the person answers or closes it " +
                    kPromptNotAnsweredSuffix;
            }
        }
        std::optional<std::map<std::string, std::string>> items;
        std::string readError;
        bool late = false;
        if (answer == Unlocked::Done) {
            GCancellable* cancellable = api().cancellable_new();
            {
                CallDeadline deadline(cancellable, callBound_);
                items = readItems(api(), service_, cancellable, &readError, nullptr, notRead_);
                late = deadline.expired();
            }
            api().object_unref(cancellable);
        }
        for (const std::string& account : asked) {
            if (items) {
                if (const auto found = items->find(account); found != items->end()) {
                    read.items.emplace(account, found->second);
                    continue;
                }
                // Allowed, and left unread on purpose: what a sign-out listed is there to be
                // removed, with the access the dialog gave.
                if (notRead_ && notRead_(account)) continue;
            }
            read.unread.accounts.push_back(account);
        }
        if (items) {
            for (auto& [account, secret] : *items) wipeSecret(secret);
        }
        if (read.unread.accounts.empty()) return read;
        read.unread.why = answer;
        read.unread.error = why;
        if (answer == Unlocked::Done && !items) {
            read.unread.why = late ? Unlocked::NotAnswered : Unlocked::Failed;
            read.unread.error = late ? expiredText() : readError;
        } else if (answer == Unlocked::Done) {
            // Allowed in part (the person may untick some of the items the dialog lists).
            read.unread.why = Unlocked::Refused;
            read.unread.error = "the keyring's dialog allowed this program only part of them";
        }
        if (read.unread.why == Unlocked::Refused) {
            std::lock_guard<std::mutex> lock(openMutex_);
            refusedAtStart_.insert(read.unread.accounts.begin(), read.unread.accounts.end());
        }
        return read;
    }

    std::optional<SignInCredentials::Sight> see() override {
        using Sight = SignInCredentials::Sight;
        CancelledPastBound call(callBound_);
        bool locked = false;
        const std::string why = whySecretServiceCannotKeep(api(), call.cancellable(), &locked);
        if (call.expired()) return Sight::NotAnswered;
        if (why.empty()) return Sight::Keyring;
        return locked ? Sight::Locked : Sight::NoService;
    }

    Unlocked unlock(const std::vector<std::string>& accounts, std::string* errorText) override {
        return unlockWatchingPrompt(accounts, errorText, {});
    }

    // The default collection locked: the collection itself is asked for (what it holds may be
    // out of sight), and then, unlocked, what it still keeps locked of the accounts (a keyring
    // that confirms each program's access keeps its items locked in an open collection);
    // otherwise the locked items of the accounts that a search shows, in one Unlock. promptOpen
    // is told once, for the first dialog seen open.
    Unlocked unlockWatchingPrompt(const std::vector<std::string>& accounts, std::string* errorText,
                                  const std::function<void()>& promptOpen) override {
        bool told = false;
        const auto openOnce = [&] {
            if (told || !promptOpen) return;
            told = true;
            promptOpen();
        };
        std::string why;
        Unlocked answer = Unlocked::Done;
        const DefaultCollection collection = defaultCollection();
        if (!collection.why.empty()) {
            why = collection.why;
            answer = collection.late ? Unlocked::NotAnswered : Unlocked::Failed;
        } else if (collection.locked) {
            answer = unlockItems({collection.path}, &why, openOnce);
        }
        if (why.empty() && answer == Unlocked::Done) {
            std::vector<std::string> locked;  // the items' object paths
            std::set<std::string> lockedAccounts;
            {
                CancelledPastBound call(callBound_);
                for (const auto& [path, account] :
                     lockedItemsOf(accounts, "", call.cancellable(), &why)) {
                    locked.push_back(path);
                    lockedAccounts.insert(account);
                }
                if (!why.empty()) {
                    answer = call.expired() ? Unlocked::NotAnswered : Unlocked::Failed;
                    if (call.expired()) why = expiredText();
                }
            }
            if (why.empty() && !locked.empty()) {
                bool dialogSeen = false;
                answer = unlockItems(locked, &why, [&] {
                    dialogSeen = true;
                    openOnce();
                });
                // Items locked in the open default collection: the keyring's dialog asked whether
                // this program may use them (KeePassXC's access request), not for a password.
                const std::string own = collection.path + "/";
                const bool allOwn = std::all_of(
                    locked.begin(), locked.end(),
                    [&own](const std::string& path) { return path.rfind(own, 0) == 0; });
                // Answered at once, for items whose request the person turned down at this run's
                // start: the keyring kept that answer (KeePassXC keeps it until the program uses
                // them) and showed no window now, which the person is told rather than a
                // request they never saw.
                if (answer == Unlocked::Refused && allOwn && !dialogSeen &&
                    refusedAtStart(lockedAccounts)) {
                    why = std::string(
                              "the keyring turned the request down at once, without a window: its "
                              "access request for them was turned down at this run's start ") +
                          kAccessRefusedAtStartSuffix;
                } else if (answer == Unlocked::Refused && allOwn) {
                    why = std::string(
                              "the keyring's dialog asking whether this program may use them "
                              "was turned down (or could not be shown) ") +
                          kAccessRefusedSuffix;
                }
            }
        }
        if (!why.empty() && errorText) *errorText = why;
        return answer;
    }

    // The sign-in's items that the open default collection keeps locked one by one (KeePassXC,
    // confirming each program's access, until the person allows this program to use them), asked
    // for in one Unlock before its writes: each write replaces its item (CreateItem), which
    // KeePassXC would otherwise confirm in a window for that item alone. KeePassXC lets an item
    // allowed without "Remember" be used once, and a write is that use. What the request did not
    // allow is written by no write of this sign-in (told not kept, with why); a request not made
    // (the collection locked, a search failed) leaves each write to ask for itself.
    void askBeforeWrites(const std::vector<std::string>& accounts,
                         const std::function<bool()>& abandoned) override {
        {
            std::lock_guard<std::mutex> lock(openMutex_);
            for (const std::string& account : accounts) notAllowedForWrite_.erase(account);
        }
        const DefaultCollection collection = defaultCollection();
        if (!collection.why.empty() || collection.locked) return;
        std::map<std::string, std::string> accountOf;  // locked item's object path, its account
        std::string why;
        {
            CancelledPastBound call(callBound_);
            for (auto& [path, account] :
                 lockedItemsOf(accounts, collection.path + "/", call.cancellable(), &why)) {
                accountOf.emplace(std::move(path), std::move(account));
            }
            if (!why.empty() && call.expired()) why = expiredText();
        }
        if (!why.empty()) {
            appLog(
                "Keychain: the sign-in's items were not looked at before its writes ({}); each "
                "write asks for its own",
                why.c_str());
            return;
        }
        if (accountOf.empty()) return;
        std::vector<std::string> paths;
        std::set<std::string> lockedAccounts;
        for (const auto& [path, account] : accountOf) {
            paths.push_back(path);
            lockedAccounts.insert(account);
        }
        std::string names;
        for (const std::string& account : lockedAccounts)
            names += (names.empty() ? "" : ", ") + account;
        appLog(
            "Keychain: the keyring keeps {} locked; the sign-in asks for them in one request "
            "before its writes",
            names.c_str());
        bool dialogSeen = false;
        bool givenUp = false;
        std::set<std::string> unlocked;
        const Unlocked answer = unlockItems(
            paths, &why, [&dialogSeen] { dialogSeen = true; }, &unlocked,
            [&givenUp, &abandoned] { return givenUp = abandoned && abandoned(); });
        if (answer == Unlocked::Done) {
            appLog("Keychain: the keyring let the sign-in write {}", names.c_str());
            return;
        }
        if (answer == Unlocked::Failed) {
            appLog(
                "Keychain: the sign-in's request for {} could not be made ({}); each write asks "
                "for its own",
                names.c_str(), why.c_str());
            return;
        }
        std::string text;
        if (givenUp) {
            text = "given up: a sign-out took away what the sign-in's request was for" +
                   std::string(dialogSeen ? " (the keyring's dialog about it may stay open)" : "");
        } else if (answer == Unlocked::NotAnswered && promptNotAnswered(why)) {
            text =
                "the keyring's dialog asking whether this program may change it was not "
                "answered within " +
                std::to_string(unlockBound_.count()) +
                " ms, and may stay open until the person answers or closes it " +
                kPromptNotAnsweredSuffix;
        } else if (answer == Unlocked::NotAnswered) {
            text = why;
        } else if (dialogSeen) {
            text = std::string(
                       "the keyring's dialog asking whether this program may change it was "
                       "turned down (one dialog for all of the sign-in's items) ") +
                   kAccessRefusedSuffix;
        } else {
            // Answered at once: a person quicker than a second, or the keyring answering for an
            // earlier answer of this run ("Deny All & Future") without a window.
            text = std::string(
                       "the keyring's dialog asking whether this program may change it was "
                       "turned down (or the keyring turned the change down without one, its "
                       "access turned down earlier in this run) ") +
                   kAccessRefusedSuffix;
        }
        std::lock_guard<std::mutex> lock(openMutex_);
        for (const auto& [path, account] : accountOf) {
            if (unlocked.count(path) != 0) continue;
            notAllowedForWrite_[account] = text;
            // A dialog that may still be open: allowed after a removal of its item, KeePassXC
            // would crash, as for a write's own dialog given up.
            if (answer == Unlocked::NotAnswered && dialogSeen) openRequests_.insert(account);
            appLog("Keychain: the sign-in does not write {}: {}", account.c_str(), text.c_str());
        }
    }

private:
    // Why the sign-in's request for its items did not let this run write account; nothing when it
    // did, or was not made. Taken: a later sign-in asks again.
    std::optional<std::string> notAllowedForWrite(const std::string& account) {
        std::lock_guard<std::mutex> lock(openMutex_);
        const auto found = notAllowedForWrite_.find(account);
        if (found == notAllowedForWrite_.end()) return std::nullopt;
        std::string why = std::move(found->second);
        notAllowedForWrite_.erase(found);
        return why;
    }

    // Runs call, which may meet a keyring's prompt, with a cancellable of its own: cancelled at
    // the store's bound, and left to end alone after a grace (BoundedCall). Its error is the
    // bound's text when it was cancelled; nothing when it had to be left.
    std::optional<CallAnswer> keyringCall(std::function<CallAnswer(GCancellable*)> call) const {
        const std::shared_ptr<GCancellable> cancellable(
            api().cancellable_new(), [](GCancellable* owned) { api().object_unref(owned); });
        BoundedCall bounded(callBound_, std::min(callBound_, kCancelledCallGrace));
        std::optional<CallAnswer> answer = bounded.run<CallAnswer>(
            [cancellable, call = std::move(call)] { return call(cancellable.get()); },
            [&cancellable] { api().cancellable_cancel(cancellable.get()); });
        if (answer && !answer->ok && bounded.cancelled()) answer->error = expiredText();
        return answer;
    }

    // The service's proxy (the caller's reference) while the default collection is open, or
    // null with errorText set: lockedText where it is locked, what kept it out of reach else.
    SecretService* serviceOfOpenCollection(const std::string& lockedText, std::string* errorText) {
        const DefaultCollection collection = defaultCollection();
        if (!collection.why.empty() || collection.locked) {
            if (errorText) *errorText = collection.why.empty() ? lockedText : collection.why;
            return nullptr;
        }
        std::string why;
        bool late = false;
        SecretService* service = proxy(&why, &late);
        if (service == nullptr && errorText) *errorText = why;
        return service;
    }

    std::string expiredText() const {
        return "the Secret Service did not answer within " + std::to_string(callBound_.count()) +
               " ms (ORVANE_KEYCHAIN_TIMEOUT_MS)";
    }

    // Every item of ours for account, locked ones included (searching without unlocking shows
    // them without prompting); null with why set when the search failed.
    // The locked items of these accounts whose object path begins with `under` (any, where it is
    // empty), each with its account, in the accounts' order; what was found up to a failure, with
    // the failure in why.
    std::vector<std::pair<std::string, std::string>> lockedItemsOf(
        const std::vector<std::string>& accounts, const std::string& under,
        GCancellable* cancellable, std::string* why) {
        std::vector<std::pair<std::string, std::string>> found;
        for (const std::string& account : accounts) {
            GList* items = search(account, cancellable, why);
            if (!why->empty()) break;
            for (GList* item = items; item != nullptr; item = item->next) {
                if (!api().item_get_locked(static_cast<SecretItem*>(item->data))) continue;
                const gchar* path =
                    api().dbus_proxy_get_object_path(static_cast<GDBusProxy*>(item->data));
                if (path != nullptr && std::string_view(path).starts_with(under))
                    found.emplace_back(path, account);
            }
            api().list_free_full(items, api().object_unref);
        }
        return found;
    }

    GList* search(const std::string& account, GCancellable* cancellable, std::string* why) {
        GError* error = nullptr;
        SecretService* service = api().service_get_sync(SECRET_SERVICE_NONE, cancellable, &error);
        if (!service) {
            *why = takeError(error);
            return nullptr;
        }
        GHashTable* attributes = api().attributes_build(
            credentialSchema(), "service", service_.c_str(), "account", account.c_str(), nullptr);
        GList* items = api().service_search_sync(service, credentialSchema(), attributes,
                                                 SECRET_SEARCH_ALL, cancellable, &error);
        api().hash_table_unref(attributes);
        api().object_unref(service);
        if (error) {
            *why = takeError(error);
            api().list_free_full(items, api().object_unref);
            return nullptr;
        }
        return items;
    }

    static constexpr char kLockedAwayText[] =
        "the keyring's default collection is locked, and may keep it out of sight";

    // The service's proxy (shared by libsecret), asked within callBound_; null with why (*late
    // when not answered in time).
    SecretService* proxy(std::string* why, bool* late) {
        GError* error = nullptr;
        CancelledPastBound call(callBound_);
        SecretService* service =
            api().service_get_sync(SECRET_SERVICE_NONE, call.cancellable(), &error);
        if (service == nullptr) {
            *late = call.expired();
            *why = *late ? expiredText() : takeError(error);
            if (*late && error) api().error_free(error);
        }
        return service;
    }

    // The collection the store writes to (the default alias) as the service says now, each call
    // bounded: its object path and whether it is locked, or why it could not be told (no default
    // collection included).
    struct DefaultCollection {
        std::string path;
        bool locked = false;
        std::string why;
        bool late = false;
    };
    DefaultCollection defaultCollection() {
        DefaultCollection found;
        SecretService* service = proxy(&found.why, &found.late);
        if (service == nullptr) return found;
        const ServiceAddress address = addressOf(service);
        GVariant* alias = api().variant_new_string("default");
        if (GVariant* reply = call(address.bus, address.name.c_str(), address.path.c_str(),
                                   "org.freedesktop.Secret.Service", "ReadAlias",
                                   api().variant_new_tuple(&alias, 1), &found.why, &found.late)) {
            if (std::string_view(api().variant_get_type_string(reply)) == "(o)") {
                GVariant* path = api().variant_get_child_value(reply, 0);
                found.path = api().variant_get_string(path, nullptr);
                api().variant_unref(path);
            }
            api().variant_unref(reply);
            if (found.path.empty() || found.path == "/")
                found.why = "the keyring has no default collection";
        }
        if (found.why.empty()) {
            GVariant* arguments[] = {api().variant_new_string("org.freedesktop.Secret.Collection"),
                                     api().variant_new_string("Locked")};
            if (GVariant* reply =
                    call(address.bus, address.name.c_str(), found.path.c_str(),
                         "org.freedesktop.DBus.Properties", "Get",
                         api().variant_new_tuple(arguments, 2), &found.why, &found.late)) {
                // (v): the value inside the variant.
                GVariant* boxed = api().variant_get_child_value(reply, 0);
                GVariant* value = api().variant_get_child_value(boxed, 0);
                if (std::string_view(api().variant_get_type_string(value)) == "b")
                    found.locked = api().variant_get_boolean(value) != FALSE;
                else
                    found.why = "the keyring did not say whether its default collection is locked";
                api().variant_unref(value);
                api().variant_unref(boxed);
                api().variant_unref(reply);
            }
        }
        api().object_unref(service);
        return found;
    }

    // A dialog of the keyring's own that a write of this run raised and gave up on may still be
    // on screen (a service may not take it down when it is dismissed): the account's item is not
    // removed for the rest of the run.
    void leftOpen(const std::string& account) {
        std::lock_guard<std::mutex> lock(openMutex_);
        openRequests_.insert(account);
    }
    bool requestLeftOpen(const std::string& account) {
        std::lock_guard<std::mutex> lock(openMutex_);
        return openRequests_.count(account) != 0;
    }
    // Every one of accounts had its access request turned down at this run's start.
    bool refusedAtStart(const std::set<std::string>& accounts) {
        std::lock_guard<std::mutex> lock(openMutex_);
        return !accounts.empty() &&
               std::all_of(accounts.begin(), accounts.end(), [this](const std::string& account) {
                   return refusedAtStart_.count(account) != 0;
               });
    }

    // The Secret Service's answer to a prompt: the Completed signal of its Prompt object, seen
    // by a filter on the connection (which runs on GIO's own thread). Shared with the filter,
    // which may still run once removed.
    struct PromptCompletion {
        std::string path;
        std::mutex mutex;
        std::condition_variable completed;
        bool done = false;
        bool dismissed = false;
        // What the answer says it unlocked (object paths): KeePassXC answers a request the
        // person allowed only in part dismissed, with the items allowed.
        std::set<std::string> unlocked;
    };

    static GDBusMessage* watchCompleted(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                        gpointer data) {
        if (!incoming || api().dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL)
            return message;
        const auto& completion = *static_cast<std::shared_ptr<PromptCompletion>*>(data);
        const gchar* path = api().dbus_message_get_path(message);
        const gchar* interface = api().dbus_message_get_interface(message);
        const gchar* member = api().dbus_message_get_member(message);
        if (path == nullptr || interface == nullptr || member == nullptr ||
            completion->path != path ||
            std::string_view(interface) != "org.freedesktop.Secret.Prompt" ||
            std::string_view(member) != "Completed")
            return message;
        bool dismissed = true;
        std::set<std::string> unlocked;
        if (GVariant* body = api().dbus_message_get_body(message);
            body != nullptr && std::string_view(api().variant_get_type_string(body)) == "(bv)") {
            GVariant* first = api().variant_get_child_value(body, 0);
            dismissed = api().variant_get_boolean(first) != FALSE;
            api().variant_unref(first);
            // (v): an Unlock's answer holds the object paths it unlocked (ao).
            GVariant* boxed = api().variant_get_child_value(body, 1);
            GVariant* value = api().variant_get_child_value(boxed, 0);
            if (std::string_view(api().variant_get_type_string(value)) == "ao") {
                for (gsize i = 0; i < api().variant_n_children(value); ++i) {
                    GVariant* object = api().variant_get_child_value(value, i);
                    unlocked.insert(api().variant_get_string(object, nullptr));
                    api().variant_unref(object);
                }
            }
            api().variant_unref(value);
            api().variant_unref(boxed);
        }
        std::lock_guard<std::mutex> lock(completion->mutex);
        completion->done = true;
        completion->dismissed = dismissed;
        completion->unlocked = std::move(unlocked);
        completion->completed.notify_all();
        return message;
    }

    // Where the Secret Service behind service answers: its bus, its name there and its path.
    struct ServiceAddress {
        GDBusConnection* bus;
        std::string name;
        std::string path;
    };
    static ServiceAddress addressOf(SecretService* service) {
        auto* proxy = reinterpret_cast<GDBusProxy*>(service);
        const gchar* ownName = api().dbus_proxy_get_name(proxy);
        const gchar* ownPath = api().dbus_proxy_get_object_path(proxy);
        return {api().dbus_proxy_get_connection(proxy),
                ownName ? ownName : "org.freedesktop.secrets",
                ownPath ? ownPath : "/org/freedesktop/secrets"};
    }

    // A method call on the Secret Service's connection, bounded by callBound_; its reply, or null
    // with why (the bound's text when it was not answered in time, *late set).
    GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                   const char* method, GVariant* arguments, std::string* why, bool* late) {
        GError* error = nullptr;
        GVariant* reply = api().dbus_connection_call_sync(
            bus, name, path, interface, method, arguments, nullptr, G_DBUS_CALL_FLAGS_NONE,
            static_cast<gint>(callBound_.count()), nullptr, &error);
        if (reply != nullptr) return reply;
        *late = error != nullptr && error->domain == api().io_error_quark() &&
                error->code == G_IO_ERROR_TIMED_OUT;
        *why = takeError(error);
        if (*late) *why = expiredText();
        return nullptr;
    }

    // The keyring's own prompt for the locked items (by object path); why they stay locked in
    // *why. Runs on the caller's thread, every call bounded: the Unlock and Prompt calls by the
    // store's call bound, the person's answer by unlockBound_; no thread is left waiting on a
    // prompt nobody answers (libsecret's own unlock call cannot be bounded without withdrawing
    // the prompt).
    // unlocked, when given, gets the object paths the keyring says it unlocked (part of paths
    // where the person allowed only part of them).
    Unlocked unlockItems(const std::vector<std::string>& paths, std::string* why,
                         const std::function<void()>& promptOpen,
                         std::set<std::string>* unlocked = nullptr,
                         const std::function<bool()>& abandoned = {}) {
        GError* error = nullptr;
        SecretService* service = nullptr;
        {
            CancelledPastBound proxyCall(callBound_);
            service = api().service_get_sync(SECRET_SERVICE_NONE, proxyCall.cancellable(), &error);
            if (service == nullptr) {
                *why = proxyCall.expired() ? expiredText() : takeError(error);
                return proxyCall.expired() ? Unlocked::NotAnswered : Unlocked::Failed;
            }
        }
        const ServiceAddress address = addressOf(service);
        GDBusConnection* bus = address.bus;
        const std::string& name = address.name;
        const std::string& servicePath = address.path;
        const Unlocked answer =
            promptToUnlock(bus, name, servicePath, paths, why, promptOpen, unlocked, abandoned);
        api().object_unref(service);
        return answer;
    }

    Unlocked promptToUnlock(GDBusConnection* bus, const std::string& name,
                            const std::string& servicePath, const std::vector<std::string>& paths,
                            std::string* why, const std::function<void()>& promptOpen,
                            std::set<std::string>* unlockedPaths,
                            const std::function<bool()>& abandoned) {
        bool late = false;
        std::vector<const gchar*> objects;
        for (const std::string& path : paths) objects.push_back(path.c_str());
        objects.push_back(nullptr);
        GVariant* objectList = api().variant_new_objv(objects.data(), -1);
        GVariant* reply =
            call(bus, name.c_str(), servicePath.c_str(), "org.freedesktop.Secret.Service", "Unlock",
                 api().variant_new_tuple(&objectList, 1), why, &late);
        if (reply == nullptr) return late ? Unlocked::NotAnswered : Unlocked::Failed;
        std::string prompt;
        size_t unlockedAtOnce = 0;
        if (std::string_view(api().variant_get_type_string(reply)) == "(aoo)") {
            GVariant* unlocked = api().variant_get_child_value(reply, 0);
            unlockedAtOnce = api().variant_n_children(unlocked);
            for (gsize i = 0; unlockedPaths != nullptr && i < unlockedAtOnce; ++i) {
                GVariant* path = api().variant_get_child_value(unlocked, i);
                unlockedPaths->insert(api().variant_get_string(path, nullptr));
                api().variant_unref(path);
            }
            api().variant_unref(unlocked);
            GVariant* path = api().variant_get_child_value(reply, 1);
            prompt = api().variant_get_string(path, nullptr);
            api().variant_unref(path);
        }
        api().variant_unref(reply);
        if (prompt.empty()) {
            *why = "the Secret Service answered Unlock with something else than (aoo)";
            return Unlocked::Failed;
        }
        if (prompt == "/") {  // nothing to ask the person
            if (unlockedAtOnce >= paths.size()) return Unlocked::Done;
            *why = "the keyring unlocked only part of the items, without a prompt";
            return Unlocked::Refused;
        }

        // Watched before the prompt is shown, so that an answer cannot come first.
        auto completion = std::make_shared<PromptCompletion>();
        completion->path = prompt;
        const std::string rule =
            "type='signal',interface='org.freedesktop.Secret.Prompt',member='Completed',path='" +
            prompt + "'";
        const guint filter = api().dbus_connection_add_filter(
            bus, &watchCompleted, new std::shared_ptr<PromptCompletion>(completion),
            [](gpointer data) { delete static_cast<std::shared_ptr<PromptCompletion>*>(data); });
        const auto busCall = [&](const char* method, const std::string& argument) {
            std::string ignored;
            bool ignoredLate = false;
            GVariant* text = api().variant_new_string(argument.c_str());
            if (GVariant* done = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", method,
                                      api().variant_new_tuple(&text, 1), &ignored, &ignoredLate))
                api().variant_unref(done);
        };
        busCall("AddMatch", rule);

        Unlocked answer = Unlocked::Done;
        GVariant* windowId = api().variant_new_string("");
        GVariant* shown = call(bus, name.c_str(), prompt.c_str(), "org.freedesktop.Secret.Prompt",
                               "Prompt", api().variant_new_tuple(&windowId, 1), why, &late);
        if (shown == nullptr) {
            answer = late ? Unlocked::NotAnswered : Unlocked::Failed;
        } else {
            api().variant_unref(shown);
            const auto answered = [&] { return completion->done; };
            // A keyring with nobody to show its prompt answers it dismissed at once: a prompt
            // still unanswered a moment after it was shown is before a person, who is told so
            // then, not at the end of the wait.
            const std::chrono::milliseconds seenOpenAfter =
                std::min(unlockBound_, kPromptSeenOpenAfter);
            std::unique_lock<std::mutex> lock(completion->mutex);
            bool done = completion->completed.wait_for(lock, seenOpenAfter, answered);
            if (!done) {
                if (promptOpen) {
                    lock.unlock();
                    promptOpen();
                    lock.lock();
                }
                // Asked every tenth of a second, when given, whether what the prompt is for still
                // stands (a sign-out since takes away what a sign-in's request was for).
                const auto until =
                    std::chrono::steady_clock::now() + (unlockBound_ - seenOpenAfter);
                while (!done && std::chrono::steady_clock::now() < until) {
                    const auto slice =
                        abandoned ? std::chrono::milliseconds(100) : unlockBound_ - seenOpenAfter;
                    done = completion->completed.wait_until(
                        lock, std::min(until, std::chrono::steady_clock::now() + slice), answered);
                    if (done || !abandoned) continue;
                    lock.unlock();
                    const bool givenUp = abandoned();
                    lock.lock();
                    if (givenUp) break;
                }
            }
            if (done && unlockedPaths != nullptr)
                unlockedPaths->insert(completion->unlocked.begin(), completion->unlocked.end());
            if (!done) {
                answer = Unlocked::NotAnswered;
            } else if (completion->dismissed) {
                // A prompt the person dismissed, or one nobody could show, unlocks nothing.
                answer = Unlocked::Refused;
                *why =
                    "the keyring was not unlocked (its prompt was dismissed or could not be "
                    "shown)";
            }
        }
        if (answer == Unlocked::NotAnswered && shown != nullptr) {
            // Not dismissed (the Prompt's Dismiss): gnome-keyring aborts when an unlock prompt it
            // is showing is dismissed, which would end the desktop's keyring for every program.
            // The prompt stays with the person, who is told so; answered later, it unlocks the
            // keyring and nothing more.
            *why = "the keyring's unlock prompt was not answered within " +
                   std::to_string(unlockBound_.count()) +
                   " ms and stays open until the person answers or closes it " +
                   kPromptNotAnsweredSuffix;
        }
        busCall("RemoveMatch", rule);
        api().dbus_connection_remove_filter(bus, filter);
        return answer;
    }

    std::string service_;
    std::chrono::milliseconds callBound_;
    std::chrono::milliseconds unlockBound_;
    NotRead notRead_;
    std::mutex openMutex_;
    std::set<std::string> openRequests_;
    // Accounts whose access request the start asked and had turned down (not answered in time,
    // or not asked, is not a refusal).
    std::set<std::string> refusedAtStart_;
    // Accounts the sign-in's request for its items did not allow, and why (askBeforeWrites()).
    std::map<std::string, std::string> notAllowedForWrite_;
};

// Why the Secret Service cannot keep a secret now, asked without prompting the user; empty when
// it can. Getting the service proxy alone costs no round trip, so a bus where nothing provides
// the service would pass: opening a session asks the service itself. Writes go to the default
// collection, which must then exist (a keyring daemon without a login keyring has none) and be
// unlocked (a write would prompt to unlock it, and a lookup too).
std::string whySecretServiceCannotKeep(const Libsecret& secret, GCancellable* cancellable,
                                       bool* locked) {
    GError* error = nullptr;
    SecretService* service =
        secret.service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &error);
    if (!service) return takeError(error);
    SecretCollection* collection = secret.collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &error);
    secret.object_unref(service);
    if (!collection) {
        if (error) return takeError(error);
        return "the Secret Service has no default collection";
    }
    *locked = secret.collection_get_locked(collection) != FALSE;
    secret.object_unref(collection);
    if (*locked) return "the Secret Service's default collection is locked";
    return {};
}

// Every item of ours under service with its secret, read without prompting (a locked item is
// left out: its secret cannot be read without unlocking; locked, when given, gets its path and
// account). Nothing, with why, when the search failed.
std::optional<std::map<std::string, std::string>> readItems(
    const Libsecret& secret, const std::string& service, GCancellable* cancellable,
    std::string* why, std::vector<LockedItem>* locked, const NotRead& notRead) {
    GError* error = nullptr;
    SecretService* proxy =
        secret.service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &error);
    if (!proxy) {
        *why = takeError(error);
        return std::nullopt;
    }
    GHashTable* attributes =
        secret.attributes_build(credentialSchema(), "service", service.c_str(), nullptr);
    GList* items = secret.service_search_sync(proxy, credentialSchema(), attributes,
                                              SECRET_SEARCH_ALL, cancellable, &error);
    secret.hash_table_unref(attributes);
    secret.object_unref(proxy);
    if (error) {
        *why = takeError(error);
        secret.list_free_full(items, secret.object_unref);
        return std::nullopt;
    }
    std::map<std::string, std::string> found;
    for (GList* entry = items; entry != nullptr; entry = entry->next) {
        auto* item = static_cast<SecretItem*>(entry->data);
        if (secret.item_get_locked(item)) {
            GHashTable* itemAttributes = secret.item_get_attributes(item);
            const auto* account =
                itemAttributes
                    ? static_cast<const char*>(secret.hash_table_lookup(itemAttributes, "account"))
                    : nullptr;
            const gchar* path =
                secret.dbus_proxy_get_object_path(reinterpret_cast<GDBusProxy*>(item));
            if (locked != nullptr && account != nullptr && path != nullptr)
                locked->push_back({path, account});
            if (itemAttributes) secret.hash_table_unref(itemAttributes);
            continue;
        }
        GHashTable* itemAttributes = secret.item_get_attributes(item);
        const auto* account =
            itemAttributes
                ? static_cast<const char*>(secret.hash_table_lookup(itemAttributes, "account"))
                : nullptr;
        // Not read: a keyring that lets a program use an item once (KeePassXC, its access
        // allowed without "Remember") counts a read as that use, and the item's removal would
        // then find it locked again.
        if (account != nullptr && notRead && notRead(account)) {
            secret.hash_table_unref(itemAttributes);
            continue;
        }
        // One at a time: an item another program (or another start of this one) replaced since
        // the search is gone, and only it is left out.
        GError* loadError = nullptr;
        if (!secret.item_load_secret_sync(item, cancellable, &loadError)) {
            if (loadError) secret.error_free(loadError);
            if (itemAttributes) secret.hash_table_unref(itemAttributes);
            continue;
        }
        SecretValue* value = secret.item_get_secret(item);
        const gchar* text = value ? secret.value_get_text(value) : nullptr;
        if (account != nullptr && text != nullptr) found.emplace(account, text);
        if (value) secret.value_unref(value);
        if (itemAttributes) secret.hash_table_unref(itemAttributes);
    }
    secret.list_free_full(items, secret.object_unref);
    return found;
}

// The start asks for what the keyring keeps locked of the items it found, and store learns
// what it could read then and what it could not (logged, item by item, with why). Before store is
// shared: on the thread that makes it, never the window's.
void readLockedAtStart(LibsecretSecretStore& lasting, FallbackSecretStore& store,
                       const std::vector<LockedItem>& locked) {
    std::string accounts;
    for (const LockedItem& item : locked) accounts += (accounts.empty() ? "" : ", ") + item.account;
    appLog("Keychain: the keyring keeps {} locked; the start asks for them", accounts.c_str());
    SignInCredentials& owner = store.credentials();
    LibsecretSecretStore::StartRead read = lasting.readLockedAtStart(locked, [&owner](bool open) {
        owner.keyringDialog(open ? SignInCredentials::Dialog::AccessRequest
                                 : SignInCredentials::Dialog::None);
    });
    if (!read.items.empty()) {
        std::string allowed;
        for (const auto& entry : read.items) allowed += (allowed.empty() ? "" : ", ") + entry.first;
        appLog("Keychain: the keyring let the start read {}", allowed.c_str());
    }
    for (const std::string& account : read.unread.accounts) {
        appLog("Keychain: the start did not read {}: {}", account.c_str(),
               read.unread.error.c_str());
    }
    store.readIn(std::move(read.items), std::move(read.unread));
}

}  // namespace

std::shared_ptr<SecretStore> makeSecretStore(
    const std::string& service, const std::function<bool(const std::string&)>& notRead) {
    std::string why;
    const Libsecret* secret = libsecret(&why);
    if (secret == nullptr) return std::make_shared<MemorySecretStore>(why);
    // A Secret Service whose activation never answers would hold the caller for D-Bus's own
    // 25 seconds (the introduction sheet, at start-up). The whole check, and the reading of
    // every item of ours, is bounded; after it nothing the window asks for waits on the keyring
    // (the items are answered from memory, written and removed on the store's queue).
    const int boundMs = environmentIntSetting("ORVANE_KEYCHAIN_TIMEOUT_MS", 2000);
    GCancellable* cancellable = secret->cancellable_new();
    bool expired = false;
    bool locked = false;
    bool searchFailed = false;
    std::optional<std::map<std::string, std::string>> items;
    std::vector<LockedItem> lockedItems;
    {
        CallDeadline deadline(cancellable, std::chrono::milliseconds(boundMs));
        why = whySecretServiceCannotKeep(*secret, cancellable, &locked);
        // An item replaced or removed by another program between the search and the reading
        // of its properties fails the whole search: the next one does not find it.
        for (int attempt = 0; why.empty() && !items && attempt < 3; ++attempt) {
            std::string searchError;
            lockedItems.clear();
            items = readItems(*secret, service, cancellable, &searchError, &lockedItems, notRead);
            if (!items && (attempt == 2 || deadline.expired())) {
                why = searchError;
                searchFailed = true;
            }
        }
        expired = deadline.expired();
    }
    secret->object_unref(cancellable);
    const int unlockBoundMs = environmentIntSetting("ORVANE_KEYCHAIN_UNLOCK_TIMEOUT_MS", 120000);
    auto lasting =
        std::make_shared<LibsecretSecretStore>(service, std::chrono::milliseconds(boundMs),
                                               std::chrono::milliseconds(unlockBoundMs), notRead);
    using Sight = SignInCredentials::Sight;
    Sight sight = Sight::Keyring;
    if (expired) {
        why = "the Secret Service did not answer within " + std::to_string(boundMs) +
              " ms (ORVANE_KEYCHAIN_TIMEOUT_MS)";
        sight = Sight::NotAnswered;
    } else if (!why.empty()) {
        sight = Sight::NoService;
        if (locked) sight = Sight::Locked;
        if (searchFailed) sight = Sight::Failed;
    }
    if (sight != Sight::Keyring) {
        // Nothing was read of the keyring: this run knows nothing of what it holds, and writes to
        // memory only, until a sign-in or sign-out finds it open (the store asks again then).
        appLog(
            "No usable Secret Service ({}): credentials are kept in memory until the application "
            "quits, unless the keyring can keep them by the next sign-in",
            why.c_str());
        items = std::map<std::string, std::string>();
    }
    // It may still refuse a write later (the collection locked or removed meanwhile).
    auto store = std::make_shared<FallbackSecretStore>(
        lasting, FallbackSecretStore::Work::OwnThread, std::move(items), sight);
    if (sight == Sight::Keyring && !lockedItems.empty())
        readLockedAtStart(*lasting, *store, lockedItems);
    return store;
}

namespace {
// Never destroyed: its queue may still be at work as the process ends (the quit waits for it
// only so long).
std::atomic<std::shared_ptr<SecretStore>*> theDefaultStore{nullptr};
// The application quits: a store made from now on (its making was under way) starts ended too.
std::atomic<bool> theApplicationQuits{false};
}  // namespace

std::shared_ptr<SecretStore> defaultSecretStore() {
    static std::once_flag once;
    std::call_once(once, [] {
        const QString service = environmentSetting("ORVANE_KEYCHAIN_SERVICE", "com.mireth.orvane");
        // The latest sign-out in either list as the keyring is read, both taken before the read:
        // one listed after it makes what was read suspect.
        const SecretStoreLeftBehind::Stamp lastListed =
            defaultSecretStoreLeftBehind()->lastListed();
        const std::shared_ptr<SecretStoreLeftBehind> list = defaultSecretStoreLeftBehind();
        const std::shared_ptr<SecretStoreLeftBehind> runtime =
            defaultSecretStoreRuntimeLeftBehind();
        const SecretStoreLeftBehind::Stamp runtimeLastListed = runtime ? runtime->lastListed() : 0;
        // And what they list: what the read brings back of it is not used, even once another
        // start has removed it and taken it off.
        SignInCredentials::Listed listed = SignInCredentials::listedIn(list.get(), runtime.get());
        // What a sign-out listed is never used: its secret is not read (the start asks for it
        // all the same, so that it can remove it).
        auto* made = new std::shared_ptr<SecretStore>(
            makeSecretStore(service.toStdString(), [list, runtime](const std::string& account) {
                return list->contains(account) || (runtime && runtime->contains(account));
            }));
        (*made)->credentials().keyringReadAsOf(lastListed, runtimeLastListed, std::move(listed));
        // The owner of the sign-in's state changes the application's list; a start that sees
        // the keyring removes, on the store's thread, what an earlier sign-out listed.
        (*made)->credentials().useList(defaultSecretStoreLeftBehind());
        (*made)->credentials().useRuntimeList(
            runtime, defaultSecretStoreRuntimeLeftBehindFoundByEveryStart());
        (*made)->removeLeftovers();
        theDefaultStore.store(made);
        // Told here or by the quit itself, whichever comes second (both atomics are sequentially
        // consistent): the quit never waits for the making.
        if (theApplicationQuits.load()) (*made)->credentials().quitting();
    });
    return *theDefaultStore.load();
}

bool defaultSecretStoreMade() {
    return theDefaultStore.load() != nullptr;
}

void defaultSecretStoreQuitting() {
    theApplicationQuits.store(true);
    if (std::shared_ptr<SecretStore>* store = theDefaultStore.load())
        (*store)->credentials().quitting();
}

namespace {
// The making of the application's store on a thread of its own, and who waits for it.
struct DefaultStoreMaking {
    std::mutex mutex;
    bool started = false;
    bool done = false;
    std::vector<std::function<void()>> waiting;
};

// Never destroyed: the thread that makes the store is left at work if the process ends first.
DefaultStoreMaking& defaultStoreMaking() {
    static DefaultStoreMaking& making = *new DefaultStoreMaking();
    return making;
}
}  // namespace

void makeDefaultSecretStoreInBackground(std::function<void()> made) {
    DefaultStoreMaking& making = defaultStoreMaking();
    {
        std::lock_guard<std::mutex> lock(making.mutex);
        if (!making.done) {
            if (made) making.waiting.push_back(std::move(made));
            if (making.started) return;
            making.started = true;
            // Detached: bounded by the store's own time limit, and the process may end before.
            std::thread([&making] {
                defaultSecretStore();
                std::vector<std::function<void()>> waiting;
                {
                    std::lock_guard<std::mutex> doneLock(making.mutex);
                    making.done = true;
                    waiting.swap(making.waiting);
                }
                for (const auto& tell : waiting) tell();
            }).detach();
            return;
        }
    }
    if (made) made();
}

bool defaultSecretStoreBeingMade() {
    DefaultStoreMaking& making = defaultStoreMaking();
    std::lock_guard<std::mutex> lock(making.mutex);
    return making.started && !making.done;
}

bool finishDefaultSecretStoreWork(std::chrono::milliseconds bound) {
    std::shared_ptr<SecretStore>* store = theDefaultStore.load();
    return store == nullptr || (*store)->finish(bound);
}

}  // namespace platform
