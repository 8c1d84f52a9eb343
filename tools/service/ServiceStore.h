#pragma once
// The local service's records in one SQLite file: accounts (passwords only as salted
// PBKDF2-SHA256 hashes), bearer tokens, the dated dBr history and support messages. Every
// statement is prepared with bound values; nothing from a request becomes SQL text.
//
// Thread: one thread (the service's event loop).

#include <array>
#include <map>
#include <optional>
#include <string>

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

class ServiceStore {
public:
    // Opens (creating when needed) the database file; throws std::runtime_error on failure.
    explicit ServiceStore(const std::string& path);
    ~ServiceStore();
    ServiceStore(const ServiceStore&) = delete;
    ServiceStore& operator=(const ServiceStore&) = delete;

    // False when the e-mail is taken. An empty password stores no hash (social accounts).
    bool createAccount(const Account& account, const std::string& password);
    std::optional<Account> account(const std::string& email);
    bool checkPassword(const std::string& email, const std::string& password);
    bool setPassword(const std::string& email, const std::string& password);

    std::string issueToken(const std::string& email);
    std::optional<std::string> emailForToken(const std::string& token);

    // date in the service format; a second record of the same second replaces the first.
    bool appendLevels(const std::string& email, const std::string& date, const Levels& levels);
    std::map<std::string, Levels> levels(const std::string& email);

    bool addSupportMessage(const std::string& name, const std::string& email,
                           const std::string& message, const std::string& type);

private:
    void exec(const char* sql);

    sqlite3* db_ = nullptr;
};

}  // namespace service
