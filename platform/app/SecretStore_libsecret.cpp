#include <libsecret/secret.h>

#include <QtGlobal>
#include <mutex>

#include "platform/app/EnvironmentSetting.h"
#include "platform/app/NullSecretStore.h"
#include "platform/app/SecretStore.h"

namespace platform {
namespace {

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
    g_error_free(error);
    return message;
}

class LibsecretSecretStore final : public SecretStore {
public:
    explicit LibsecretSecretStore(std::string service) : service_(std::move(service)) {}

    Lookup lookup(const std::string& account) override {
        GError* error = nullptr;
        gchar* secret =
            secret_password_lookup_sync(credentialSchema(), nullptr, &error, "service",
                                        service_.c_str(), "account", account.c_str(), nullptr);
        if (error) return {Status::Failed, {}, takeError(error)};
        if (!secret) return {Status::Missing, {}, {}};
        Lookup found{Status::Found, secret, {}};
        secret_password_free(secret);
        return found;
    }

    bool store(const std::string& account, const std::string& secret,
               std::string* errorText) override {
        GError* error = nullptr;
        const std::string label = "Orvane credential (" + account + ")";
        const gboolean ok = secret_password_store_sync(
            credentialSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
            &error, "service", service_.c_str(), "account", account.c_str(), nullptr);
        if (ok && !error) return true;
        const std::string message = takeError(error);
        if (errorText) *errorText = message;
        return false;
    }

    bool remove(const std::string& account, std::string* errorText) override {
        GError* error = nullptr;
        secret_password_clear_sync(credentialSchema(), nullptr, &error, "service", service_.c_str(),
                                   "account", account.c_str(), nullptr);
        if (!error) return true;  // removed, or there was nothing to remove
        const std::string message = takeError(error);
        if (errorText) *errorText = message;
        return false;
    }

private:
    std::string service_;
};

}  // namespace

std::shared_ptr<SecretStore> makeSecretStore(const std::string& service) {
    GError* error = nullptr;
    SecretService* secretService = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!secretService) return std::make_shared<NullSecretStore>(takeError(error));
    g_object_unref(secretService);
    return std::make_shared<LibsecretSecretStore>(service);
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
