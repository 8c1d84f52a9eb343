#pragma once
// The local service's records in one SQLite file: accounts (passwords only as salted
// PBKDF2-SHA256 hashes), bearer tokens (only their SHA-256 digests, each with an expiry), the
// dated dBr history and support messages. Every statement is prepared with bound values;
// nothing from a request becomes SQL text. Deleted rows are overwritten in the file.
//
// Thread: any; the database is used by one thread at a time, while password hashing, the
// slow part, runs outside that lock so sign-ins on several threads hash at once.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace service {

struct Account {
    std::string email;
    std::string firstName;
    std::string lastName;
    std::string signInType;  // "MIRETH", "FACEBOOK" or "GOOGLE"
    std::string locationCode;
};

using Levels = std::array<int, 18>;  // left1..left9, right1..right9

struct StoreOptions {
    std::int64_t tokenLifetimeSeconds = 30 * 24 * 3600;
    std::function<std::int64_t()> now;  // seconds since 1970; empty: the system clock
};

// The key a password is kept as: PBKDF2-SHA256 over the salt, the work every password sign-in
// does once.
std::vector<unsigned char> derivePasswordKey(const std::string& password,
                                             const std::vector<unsigned char>& salt);

class ServiceStore {
public:
    // Opens (creating when needed) the database file; throws std::runtime_error on failure.
    // A database holding the clear tokens of an older service has them replaced by digests.
    explicit ServiceStore(const std::string& path, StoreOptions options = {});
    ~ServiceStore();
    ServiceStore(const ServiceStore&) = delete;
    ServiceStore& operator=(const ServiceStore&) = delete;

    // False when the e-mail is taken. An empty password stores no hash (social accounts).
    bool createAccount(const Account& account, const std::string& password);
    std::optional<Account> account(const std::string& email);
    // Derives the key even when the e-mail is unknown or its account has no password, so the
    // time of the answer does not tell which accounts exist.
    bool checkPassword(const std::string& email, const std::string& password);
    // Replaces the password and revokes every token of the account but keptToken, the one the
    // change was asked with: its holder goes on signed in, everyone else signs in again.
    bool setPassword(const std::string& email, const std::string& password,
                     const std::string& keptToken);

    // A fresh random token; only its digest is kept, until the token lifetime has passed.
    std::string issueToken(const std::string& email);
    // Nothing for an unknown or expired token.
    std::optional<std::string> emailForToken(const std::string& token);

    // date in the service format; a second record of the same second replaces the first.
    bool appendLevels(const std::string& email, const std::string& date, const Levels& levels);
    std::map<std::string, Levels> levels(const std::string& email);

    bool addSupportMessage(const std::string& name, const std::string& email,
                           const std::string& message, const std::string& type);

    // Password key derivations so far, those against the stand-in salt included.
    std::uint64_t keyDerivations() const { return keyDerivations_.load(); }

private:
    void exec(const char* sql);
    void replaceClearTokens();
    std::vector<unsigned char> derive(const std::string& password,
                                      const std::vector<unsigned char>& salt);
    std::int64_t now() const;

    StoreOptions options_;
    std::vector<unsigned char> standInSalt_;  // for e-mails without a stored hash
    std::atomic<std::uint64_t> keyDerivations_{0};
    std::mutex mutex_;  // guards db_
    sqlite3* db_ = nullptr;
};

}  // namespace service
