#include "platform/app/SecretStoreLeftBehind.h"

#include <cstdlib>
#include <fstream>

#include "platform/app/EnvironmentSetting.h"
#include "platform/os/AtomicFile.h"
#include "platform/os/UserDirectories.h"

namespace platform {

namespace {

// A service name as a file name: anything but letters, digits, '.', '-' and '_' becomes '_'.
std::string leftBehindFileName(const std::string& service) {
    std::string name = service.empty() ? std::string("default") : service;
    for (char& c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!plain) c = '_';
    }
    if (name.front() == '.') name.front() = '_';
    return name + ".keychain-left-behind";
}

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

std::string secretStoreLeftBehindPath(const std::string& service) {
    std::string state;
    if (const char* value = std::getenv("XDG_STATE_HOME"); value != nullptr && value[0] == '/')
        state = value;
    else
        state = userHomeDirectory() + "/.local/state";
    return state + "/orvane/" + leftBehindFileName(service);
}

std::shared_ptr<SecretStoreLeftBehind> defaultSecretStoreLeftBehind() {
    static const std::shared_ptr<SecretStoreLeftBehind> list = [] {
        const QString service = environmentSetting("ORVANE_KEYCHAIN_SERVICE", "com.mireth.orvane");
        return std::make_shared<SecretStoreLeftBehind>(
            secretStoreLeftBehindPath(service.toStdString()));
    }();
    return list;
}

SecretStoreLeftBehind::SecretStoreLeftBehind(std::string path) : path_(std::move(path)) {}

std::set<std::string>& SecretStoreLeftBehind::accountsLocked() {
    if (accounts_) return *accounts_;
    accounts_.emplace();
    std::ifstream file(path_);
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty()) accounts_->insert(line);
    }
    return *accounts_;
}

bool SecretStoreLeftBehind::writeLocked(std::string* error) {
    const std::set<std::string>& accounts = accountsLocked();
    if (accounts.empty()) return removePath(path_, error);
    std::string content;
    for (const std::string& account : accounts) content += account + "\n";
    return createDirectories(parentOf(path_), 0700, error) &&
           writeFileAtomically(path_, content, 0600, error);
}

bool SecretStoreLeftBehind::contains(const std::string& account) {
    std::lock_guard<std::mutex> lock(mutex_);
    return accountsLocked().count(account) != 0;
}

bool SecretStoreLeftBehind::add(const std::vector<std::string>& accounts, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool changed = false;
    for (const std::string& account : accounts) {
        // One name a line: a name with a line break could not be read back as itself.
        if (account.find('\n') != std::string::npos) continue;
        changed = accountsLocked().insert(account).second || changed;
    }
    return !changed || writeLocked(error);
}

bool SecretStoreLeftBehind::remove(const std::string& account, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (accountsLocked().erase(account) == 0) return true;
    return writeLocked(error);
}

}  // namespace platform
