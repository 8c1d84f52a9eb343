#include <dlfcn.h>
#include <libsecret/secret.h>

#include <QtGlobal>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/app/EnvironmentSetting.h"
#include "platform/app/FallbackSecretStore.h"
#include "platform/app/MemorySecretStore.h"
#include "platform/app/SecretStore.h"

namespace platform {
namespace {

// libsecret, opened with dlopen when the keychain is first used rather than linked: it brings
// GIO, GObject and their own dependencies, which the dynamic loader would otherwise map and
// relocate before main() on every start, and the keychain is first asked after the window
// painted. Opened at most once; never unloaded.
struct Libsecret {
    decltype(&::secret_password_lookup_sync) password_lookup_sync;
    decltype(&::secret_password_store_sync) password_store_sync;
    decltype(&::secret_password_clear_sync) password_clear_sync;
    decltype(&::secret_password_free) password_free;
    decltype(&::secret_service_get_sync) service_get_sync;
    decltype(&::secret_collection_for_alias_sync) collection_for_alias_sync;
    decltype(&::secret_collection_get_locked) collection_get_locked;
    decltype(&::g_object_unref) object_unref;
    decltype(&::g_error_free) error_free;
    decltype(&::g_cancellable_new) cancellable_new;
    decltype(&::g_cancellable_cancel) cancellable_cancel;
};

template <typename Function>
bool resolve(void* library, const char* name, Function& function, std::string& missing) {
    // The library's handle reaches its dependencies too (GLib, GObject).
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (function == nullptr) missing = name;
    return function != nullptr;
}

// The loaded library, or null with why it is not there.
const Libsecret* libsecret(std::string* why) {
    static std::string failure;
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
              resolve(library, "secret_password_clear_sync", l.password_clear_sync, missing) &&
              resolve(library, "secret_password_free", l.password_free, missing) &&
              resolve(library, "secret_service_get_sync", l.service_get_sync, missing) &&
              resolve(library, "secret_collection_for_alias_sync", l.collection_for_alias_sync,
                      missing) &&
              resolve(library, "secret_collection_get_locked", l.collection_get_locked, missing) &&
              resolve(library, "g_object_unref", l.object_unref, missing) &&
              resolve(library, "g_error_free", l.error_free, missing) &&
              resolve(library, "g_cancellable_new", l.cancellable_new, missing) &&
              resolve(library, "g_cancellable_cancel", l.cancellable_cancel, missing))) {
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

class LibsecretSecretStore final : public SecretStore {
public:
    explicit LibsecretSecretStore(std::string service) : service_(std::move(service)) {}

    Lookup lookup(const std::string& account) override {
        GError* error = nullptr;
        gchar* secret =
            api().password_lookup_sync(credentialSchema(), nullptr, &error, "service",
                                       service_.c_str(), "account", account.c_str(), nullptr);
        if (error) return {Status::Failed, {}, takeError(error)};
        if (!secret) return {Status::Missing, {}, {}};
        Lookup found{Status::Found, secret, {}};
        api().password_free(secret);
        return found;
    }

    bool store(const std::string& account, const std::string& secret,
               std::string* errorText) override {
        GError* error = nullptr;
        const std::string label = "Orvane credential (" + account + ")";
        const gboolean ok = api().password_store_sync(
            credentialSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
            &error, "service", service_.c_str(), "account", account.c_str(), nullptr);
        if (ok && !error) return true;
        const std::string message = takeError(error);
        if (errorText) *errorText = message;
        return false;
    }

    bool remove(const std::string& account, std::string* errorText) override {
        GError* error = nullptr;
        api().password_clear_sync(credentialSchema(), nullptr, &error, "service", service_.c_str(),
                                  "account", account.c_str(), nullptr);
        if (!error) return true;  // removed, or there was nothing to remove
        const std::string message = takeError(error);
        if (errorText) *errorText = message;
        return false;
    }

private:
    std::string service_;
};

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

// Why the Secret Service cannot keep a secret now, asked without prompting the user; empty when
// it can. Getting the service proxy alone costs no round trip, so a bus where nothing provides
// the service would pass: opening a session asks the service itself. Writes go to the default
// collection, which must then exist (a keyring daemon without a login keyring has none) and be
// unlocked (a write would prompt to unlock it, and a lookup too).
std::string whySecretServiceCannotKeep(const Libsecret& secret, GCancellable* cancellable) {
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
    const bool locked = secret.collection_get_locked(collection) != FALSE;
    secret.object_unref(collection);
    if (locked) return "the Secret Service's default collection is locked";
    return {};
}

}  // namespace

std::shared_ptr<SecretStore> makeSecretStore(const std::string& service) {
    std::string why;
    const Libsecret* secret = libsecret(&why);
    if (secret == nullptr) return std::make_shared<MemorySecretStore>(why);
    // A Secret Service whose activation never answers would hold the caller for D-Bus's own
    // 25 seconds (the introduction sheet, at start-up). The whole check is bounded; the item
    // calls later are not, since an unlock prompt may rightly keep them waiting on the user.
    const int boundMs = environmentIntSetting("ORVANE_KEYCHAIN_TIMEOUT_MS", 2000);
    GCancellable* cancellable = secret->cancellable_new();
    bool expired = false;
    {
        CallDeadline deadline(cancellable, std::chrono::milliseconds(boundMs));
        why = whySecretServiceCannotKeep(*secret, cancellable);
        expired = deadline.expired();
    }
    secret->object_unref(cancellable);
    if (expired) {
        return std::make_shared<MemorySecretStore>("the Secret Service did not answer within " +
                                                   std::to_string(boundMs) +
                                                   " ms (ORVANE_KEYCHAIN_TIMEOUT_MS)");
    }
    if (!why.empty()) return std::make_shared<MemorySecretStore>(why);
    // It may still refuse a write later (the collection locked or removed meanwhile).
    return std::make_shared<FallbackSecretStore>(std::make_shared<LibsecretSecretStore>(service));
}

std::shared_ptr<SecretStore> defaultSecretStore() {
    static std::once_flag once;
    static std::shared_ptr<SecretStore> store;
    std::call_once(once, [] {
        const QString service = environmentSetting("ORVANE_KEYCHAIN_SERVICE", "com.mireth.orvane");
        store = makeSecretStore(service.toStdString());
    });
    return store;
}

}  // namespace platform
