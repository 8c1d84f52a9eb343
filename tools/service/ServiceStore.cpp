#include "ServiceStore.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace service {

namespace {

// PBKDF2-HMAC-SHA256 rounds. Stored hashes do not record this count, so changing it makes every
// existing password fail to match.
constexpr int kHashIterations = 60000;
constexpr size_t kSaltSize = 16;
// Both the PBKDF2 output length and the SHA-256 digest length. checkPassword treats a stored hash
// of any other length as no password.
constexpr size_t kHashSize = 32;

// Throws rather than returning unfilled bytes when the generator fails. Salts and tokens both come
// from here.
std::vector<unsigned char> randomBytes(size_t n) {
    std::vector<unsigned char> bytes(n);
    if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
        throw std::runtime_error("no random bytes available");
    }
    return bytes;
}

// The file keeps only this digest of a token, never the token. The same token always gives the
// same digest, so a lookup is a primary-key match on token_digests.digest.
std::vector<unsigned char> tokenDigest(const std::string& token) {
    std::vector<unsigned char> digest(kHashSize);
    unsigned int size = 0;
    if (EVP_Digest(token.data(), token.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != kHashSize) {
        throw std::runtime_error("token digest failed");
    }
    return digest;
}

// SQLite allocates the error text, so it is copied and freed before the throw.
void execute(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error != nullptr ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error("database: " + message);
    }
}

// One transaction, rolled back unless committed: its changes are written together or not at all.
class Transaction {
public:
    // IMMEDIATE takes the write lock at the start, so a competing writer waits under the busy
    // timeout here rather than partway through the changes.
    explicit Transaction(sqlite3* db) : db_(db) { execute(db_, "BEGIN IMMEDIATE"); }
    ~Transaction() {
        // The result of ROLLBACK is ignored: throwing from a destructor while an exception unwinds
        // would terminate the program.
        if (!committed_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit() {
        execute(db_, "COMMIT");
        committed_ = true;
    }

private:
    sqlite3* db_;
    bool committed_ = false;
};

// A prepared statement that finalises itself.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("bad statement: ") + sqlite3_errmsg(db));
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the argument may be a temporary, as with
    // old.text(1) in replaceClearTokens.
    Statement& bind(int index, const std::string& text) {
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int index, int value) {
        sqlite3_bind_int(stmt_, index, value);
        return *this;
    }
    Statement& bind(int index, std::int64_t value) {
        sqlite3_bind_int64(stmt_, index, value);
        return *this;
    }
    Statement& bindBlob(int index, const std::vector<unsigned char>& blob) {
        sqlite3_bind_blob(stmt_, index, blob.data(), static_cast<int>(blob.size()),
                          SQLITE_TRANSIENT);
        return *this;
    }
    // step() is true only when a row is ready and run() only when the statement finished. A busy
    // database or a broken constraint makes both false.
    bool step() { return sqlite3_step(stmt_) == SQLITE_ROW; }
    bool run() { return sqlite3_step(stmt_) == SQLITE_DONE; }
    // A NULL column reads as an empty string.
    std::string text(int column) {
        const auto* p = sqlite3_column_text(stmt_, column);
        return p != nullptr ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    }
    int integer(int column) { return sqlite3_column_int(stmt_, column); }
    // A NULL column, such as the salt of an account without a password, gives a null pointer and
    // zero bytes, so the result is an empty vector.
    std::vector<unsigned char> blob(int column) {
        const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, column));
        return std::vector<unsigned char>(p, p + sqlite3_column_bytes(stmt_, column));
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Lower-case hex, two digits per byte. For example, 0xA7 becomes "a7", and 32 bytes become 64
// characters.
std::string hex(const std::vector<unsigned char>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

}  // namespace

// standInSalt_ is drawn anew for each run; checkPassword derives with it when an e-mail has no
// stored hash.
ServiceStore::ServiceStore(const std::string& path, StoreOptions options)
    : options_(std::move(options)), standInSalt_(randomBytes(kSaltSize)) {
    // The file holds password hashes and bearer tokens: create it for the owner alone (SQLite
    // gives its journal the database file's mode), and close up one an older run left open.
    if (path == ":memory:") {
        // nothing on disk
    } else if (const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
        // open() applies mode 0600 only when it creates the file, so fchmod also narrows a file
        // that already existed.
        const bool closed = ::fchmod(fd, 0600) == 0;
        ::close(fd);
        if (!closed) throw std::runtime_error("cannot make " + path + " private");
    } else {
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    }
    // With ":memory:" the file step was skipped, and SQLite keeps the whole database in memory.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        // A failed open can still leave a handle, which must be closed; the handle is null only
        // when SQLite could not allocate one.
        const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("cannot open " + path + ": " + message);
    }
    // Another connection to the same file makes a statement wait up to 2000 ms before it fails as
    // busy. Inside this process mutex_ already serialises access.
    sqlite3_busy_timeout(db_, 2000);
    // A write-ahead log synced at checkpoints, not at every commit: a sign-in's token costs no
    // disk flush of its own. A crash of the machine may lose the last commits (a token issued
    // just before: its holder signs in again), never the file's consistency.
    exec("PRAGMA journal_mode = WAL");
    exec("PRAGMA synchronous = NORMAL");
    // Digests and dbr rows must name an existing account. For an unknown e-mail, issueToken throws
    // and appendLevels returns false.
    exec("PRAGMA foreign_keys = ON");
    // Expired tokens' digests and replaced passwords' hashes are zeroed in the file, not left
    // on free pages.
    exec("PRAGMA secure_delete = ON");
    // salt and hash may be NULL. createAccount with an empty password leaves them so, and
    // checkPassword then always answers false.
    exec(
        "CREATE TABLE IF NOT EXISTS accounts (email TEXT PRIMARY KEY, first_name TEXT NOT NULL,"
        " last_name TEXT NOT NULL, sign_in_type TEXT NOT NULL, location_code TEXT NOT NULL,"
        " salt BLOB, hash BLOB)");
    exec(
        "CREATE TABLE IF NOT EXISTS token_digests (digest BLOB PRIMARY KEY, email TEXT NOT NULL"
        " REFERENCES accounts(email), expires INTEGER NOT NULL)");
    exec("CREATE INDEX IF NOT EXISTS token_digests_expiry ON token_digests (expires)");
    // One record per e-mail and date; a second save under the same date replaces the first.
    exec(
        "CREATE TABLE IF NOT EXISTS dbr (email TEXT NOT NULL REFERENCES accounts(email),"
        " date TEXT NOT NULL, l1 INT, l2 INT, l3 INT, l4 INT, l5 INT, l6 INT, l7 INT, l8 INT,"
        " l9 INT, r1 INT, r2 INT, r3 INT, r4 INT, r5 INT, r6 INT, r7 INT, r8 INT, r9 INT,"
        " PRIMARY KEY (email, date))");
    exec(
        "CREATE TABLE IF NOT EXISTS support (name TEXT, email TEXT, message TEXT, type TEXT,"
        " created TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)");
    // Runs after the tables exist, because it writes into token_digests.
    replaceClearTokens();
}

void ServiceStore::replaceClearTokens() {
    // An older service kept the tokens themselves in "tokens"; their holders stay signed in, for
    // one lifetime from now, and the clear tokens leave the file.
    {
        Statement exists(db_,
                         "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'tokens'");
        // A database without a "tokens" table has nothing to move.
        if (!exists.step()) return;
    }
    Transaction transaction(db_);
    {
        // The block finalises this reader before the table is dropped below.
        Statement old(db_, "SELECT token, email FROM tokens");
        while (old.step()) {
            // OR IGNORE: two rows holding the same token collide on the digest key, and only the
            // first is kept.
            Statement insert(db_,
                             "INSERT OR IGNORE INTO token_digests (digest, email, expires)"
                             " VALUES (?, ?, ?)");
            insert.bindBlob(1, tokenDigest(old.text(0)))
                .bind(2, old.text(1))
                .bind(3, now() + options_.tokenLifetimeSeconds);
            // A throw here drops the Transaction, which rolls back; "tokens" stays, and the next
            // start tries again.
            if (!insert.run()) throw std::runtime_error("cannot keep a token's digest");
        }
    }
    exec("DROP TABLE tokens");
    transaction.commit();
}

std::int64_t ServiceStore::now() const {
    // A caller-supplied clock replaces the system time; both give seconds since the epoch.
    if (options_.now) return options_.now();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<unsigned char> derivePasswordKey(const std::string& password,
                                             const std::vector<unsigned char>& salt) {
    std::vector<unsigned char> hash(kHashSize);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), kHashIterations, EVP_sha256(),
                          static_cast<int>(hash.size()), hash.data()) != 1) {
        throw std::runtime_error("password hashing failed");
    }
    return hash;
}

std::vector<unsigned char> ServiceStore::derive(const std::string& password,
                                                const std::vector<unsigned char>& salt) {
    ++keyDerivations_;
    return derivePasswordKey(password, salt);
}

ServiceStore::~ServiceStore() {
    sqlite3_close(db_);
}

void ServiceStore::exec(const char* sql) {
    execute(db_, sql);
}

bool ServiceStore::createAccount(const Account& account, const std::string& password) {
    std::vector<unsigned char> salt;
    std::vector<unsigned char> hash;
    // Without a password, columns 6 and 7 are never bound and are stored as NULL.
    if (!password.empty()) {
        salt = randomBytes(kSaltSize);
        hash = derive(password, salt);
    }
    const std::lock_guard lock(mutex_);
    Statement insert(db_,
                     "INSERT OR IGNORE INTO accounts (email, first_name, last_name, sign_in_type,"
                     " location_code, salt, hash) VALUES (?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, account.email)
        .bind(2, account.firstName)
        .bind(3, account.lastName)
        .bind(4, account.signInType)
        .bind(5, account.locationCode);
    if (!password.empty()) insert.bindBlob(6, salt).bindBlob(7, hash);
    // OR IGNORE on an e-mail already present changes no row, so the count is 0 and the call
    // returns false without touching the existing account.
    return insert.run() && sqlite3_changes(db_) == 1;
}

std::optional<Account> ServiceStore::account(const std::string& email) {
    const std::lock_guard lock(mutex_);
    Statement query(db_,
                    "SELECT email, first_name, last_name, sign_in_type, location_code FROM accounts"
                    " WHERE email = ?");
    query.bind(1, email);
    if (!query.step()) return std::nullopt;
    return Account{query.text(0), query.text(1), query.text(2), query.text(3), query.text(4)};
}

bool ServiceStore::checkPassword(const std::string& email, const std::string& password) {
    std::vector<unsigned char> salt;
    std::vector<unsigned char> stored;
    {
        const std::lock_guard lock(mutex_);
        Statement query(db_, "SELECT salt, hash FROM accounts WHERE email = ?");
        query.bind(1, email);
        if (query.step()) {
            salt = query.blob(0);
            stored = query.blob(1);
        }
    }
    // Unknown e-mails and accounts without a password still run one derivation, with standInSalt_.
    // The answer time is then about the same whether or not the e-mail exists.
    const bool known = !salt.empty() && stored.size() == kHashSize;
    const auto computed = derive(password, known ? salt : standInSalt_);
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return known && CRYPTO_memcmp(computed.data(), stored.data(), kHashSize) == 0;
}

bool ServiceStore::setPassword(const std::string& email, const std::string& password,
                               const std::string& keptToken) {
    const auto salt = randomBytes(kSaltSize);
    const auto hash = derive(password, salt);
    // Only the caller's token survives; every other token of the account is deleted in the same
    // transaction.
    const auto kept = tokenDigest(keptToken);
    const std::lock_guard lock(mutex_);
    Transaction transaction(db_);
    Statement update(db_, "UPDATE accounts SET salt = ?, hash = ? WHERE email = ?");
    update.bindBlob(1, salt).bindBlob(2, hash).bind(3, email);
    // An unknown e-mail updates no row, and returning here lets the Transaction roll back. An
    // account without a password gets one through this path.
    if (!update.run() || sqlite3_changes(db_) != 1) return false;
    Statement revoke(db_, "DELETE FROM token_digests WHERE email = ? AND digest != ?");
    revoke.bind(1, email).bindBlob(2, kept);
    if (!revoke.run()) return false;
    transaction.commit();
    return true;
}

std::string ServiceStore::issueToken(const std::string& email) {
    // The token is returned once and never stored; only its digest reaches the file.
    const std::string token = hex(randomBytes(32));
    const std::int64_t moment = now();
    const auto digest = tokenDigest(token);
    const std::lock_guard lock(mutex_);
    // The expired tokens go in the transaction that adds the new one: one commit a sign-in, and
    // the table holds only live tokens.
    Transaction transaction(db_);
    // This purge uses expires <= moment and emailForToken uses expires > moment, so a token
    // expiring exactly now is dead in both.
    Statement purge(db_, "DELETE FROM token_digests WHERE expires <= ?");
    purge.bind(1, moment);
    if (!purge.run()) throw std::runtime_error("cannot remove expired tokens");
    Statement insert(db_, "INSERT INTO token_digests (digest, email, expires) VALUES (?, ?, ?)");
    // For example, a lifetime of 86400 issued at moment 1000 stores 87400. The token is valid
    // through 87399.
    insert.bindBlob(1, digest).bind(2, email).bind(3, moment + options_.tokenLifetimeSeconds);
    if (!insert.run()) throw std::runtime_error("cannot store token");
    transaction.commit();
    return token;
}

std::optional<std::string> ServiceStore::emailForToken(const std::string& token) {
    const auto digest = tokenDigest(token);
    const std::int64_t moment = now();
    const std::lock_guard lock(mutex_);
    // Rows already expired but not yet purged are filtered out here.
    Statement query(db_, "SELECT email FROM token_digests WHERE digest = ? AND expires > ?");
    query.bindBlob(1, digest).bind(2, moment);
    if (!query.step()) return std::nullopt;
    return query.text(0);
}

bool ServiceStore::appendLevels(const std::string& email, const std::string& date,
                                const Levels& levels) {
    const std::lock_guard lock(mutex_);
    // The 20 positional placeholders follow dbr's column order: email, date, l1 to l9, then r1 to
    // r9.
    Statement insert(db_,
                     "INSERT OR REPLACE INTO dbr VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
                     " ?, ?, ?, ?, ?, ?)");
    insert.bind(1, email).bind(2, date);
    // Index i binds placeholder i+3, after email and date.
    for (size_t i = 0; i < levels.size(); ++i) insert.bind(static_cast<int>(i) + 3, levels[i]);
    return insert.run();
}

std::map<std::string, Levels> ServiceStore::levels(const std::string& email) {
    std::map<std::string, Levels> result;
    const std::lock_guard lock(mutex_);
    Statement query(db_,
                    "SELECT date, l1, l2, l3, l4, l5, l6, l7, l8, l9, r1, r2, r3, r4, r5, r6, r7,"
                    " r8, r9 FROM dbr WHERE email = ? ORDER BY date");
    query.bind(1, email);
    // Rows arrive ordered by date, and each date's text becomes the map key.
    while (query.step()) {
        Levels levels{};
        for (size_t i = 0; i < levels.size(); ++i)
            levels[i] = query.integer(static_cast<int>(i) + 1);
        result[query.text(0)] = levels;
    }
    return result;
}

bool ServiceStore::addSupportMessage(const std::string& name, const std::string& email,
                                     const std::string& message, const std::string& type) {
    const std::lock_guard lock(mutex_);
    // created is filled by its default, CURRENT_TIMESTAMP, which SQLite gives in UTC.
    Statement insert(db_, "INSERT INTO support (name, email, message, type) VALUES (?, ?, ?, ?)");
    insert.bind(1, name).bind(2, email).bind(3, message).bind(4, type);
    return insert.run();
}

}  // namespace service
