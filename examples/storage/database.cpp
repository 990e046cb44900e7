#include "database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace example {

namespace {

[[noreturn]] void Fail(sqlite3* db, std::string_view what) {
    // A null handle means SQLite could not even allocate a connection, so there is no message to
    // ask it for.
    throw DatabaseError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

void Check(sqlite3* db, int rc, std::string_view what) {
    if (rc != SQLITE_OK) Fail(db, what);
}

// SQLite creates the file with the process's umask; the file holds password hashes and key-free
// but private data, so it is made 0600 before SQLite ever opens it.
void CreatePrivately(const std::filesystem::path& path) {
    // O_CREAT without O_EXCL opens an existing file as it is; the 0600 mode applies only when the
    // file is created here.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw DatabaseError("cannot open " + path.string() + ": " + std::strerror(errno));
    }
    ::close(fd);
}

}  // namespace

Database::Database(const std::filesystem::path& path, int busyTimeoutMs) {
    CreatePrivately(path);
    // No SQLITE_OPEN_CREATE is needed since the file now exists; NOFOLLOW refuses a link and
    // FULLMUTEX serialises use of the connection across threads.
    const int rc = sqlite3_open_v2(path.c_str(), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        // sqlite3_open_v2 can hand back a handle even when it fails, and that handle must still be
        // closed.
        sqlite3_close(db_);
        throw DatabaseError("cannot open " + path.string() + ": " + message);
    }
    // Waits up to busyTimeoutMs for a lock held by another connection before a call fails as busy.
    sqlite3_busy_timeout(db_, busyTimeoutMs);
    sqlite3_extended_result_codes(db_, 1);
    Execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;");
}

Database::~Database() { sqlite3_close(db_); }

void Database::Execute(std::string_view sql) {
    // sqlite3_exec needs a terminated string, which a string_view does not promise.
    const std::string text(sql);
    char* message = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string reason = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        throw DatabaseError(reason + " (in: " + text.substr(0, 80) + ")");
    }
}

Statement Database::Prepare(std::string_view sql) { return Statement(*this, sql); }

std::int64_t Database::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

int Database::Changes() const { return sqlite3_changes(db_); }

int Database::SchemaVersion() {
    Statement version(*this, "PRAGMA user_version");
    version.Step();
    return static_cast<int>(version.Int(0));
}

void Database::Migrate(const std::vector<std::string_view>& migrations) {
    const int known = static_cast<int>(migrations.size());
    const int current = SchemaVersion();
    // A schema newer than the migrations given is refused rather than used by code that does not
    // know it.
    if (current > known) {
        throw DatabaseError("the database has schema version " + std::to_string(current) +
                            ", newer than this service knows (" + std::to_string(known) + ")");
    }
    // With three migrations and user_version 1, migrations[1] and migrations[2] run, leaving
    // version 3.
    for (int v = current; v < known; ++v) {
        Transaction transaction(*this);
        Execute(migrations[v]);
        // The version is bumped inside the same transaction, so a failure leaves neither the
        // migration nor the new version behind.
        Execute("PRAGMA user_version = " + std::to_string(v + 1));
        transaction.Commit();
    }
}

Statement::Statement(Database& db, std::string_view sql) : db_(&db) {
    // The explicit length lets SQLite parse the view without a terminator.
    const int rc = sqlite3_prepare_v2(db.Handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) Fail(db.Handle(), "cannot prepare '" + std::string(sql.substr(0, 80)) + "'");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// The moved-from statement keeps a null handle, and sqlite3_finalize on null does nothing.
Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }

Statement& Statement::Bind(int index, std::int64_t value) {
    Check(db_->Handle(), sqlite3_bind_int64(stmt_, index, value), "cannot bind");
    return *this;
}

Statement& Statement::Bind(int index, std::string_view text) {
    Check(db_->Handle(),
          sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT),
          "cannot bind");
    return *this;
}

Statement& Statement::BindBlob(int index, const void* data, std::size_t size) {
    Check(db_->Handle(), sqlite3_bind_blob(stmt_, index, data, static_cast<int>(size), SQLITE_TRANSIENT),
          "cannot bind");
    return *this;
}

Statement& Statement::Bind(int index, std::nullopt_t) {
    Check(db_->Handle(), sqlite3_bind_null(stmt_, index), "cannot bind");
    return *this;
}

bool Statement::Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Fail never returns, so no value is needed after it.
    Fail(db_->Handle(), std::string("cannot run '") + sqlite3_sql(stmt_) + "'");
}

void Statement::Run() {
    // Steps through every row and discards them, for statements run only for their effect.
    while (Step()) {
    }
}

void Statement::Reset() {
    // Reset alone keeps the old bindings; clearing them makes a reused statement start with every
    // parameter NULL.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool Statement::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::Text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // A NULL column gives an empty string; the length from sqlite3_column_bytes keeps any embedded
    // zero bytes.
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}

std::optional<std::string> Statement::OptionalText(int column) const {
    if (IsNull(column)) return std::nullopt;
    return Text(column);
}

std::optional<std::int64_t> Statement::OptionalInt(int column) const {
    if (IsNull(column)) return std::nullopt;
    return Int(column);
}

// IMMEDIATE takes the write lock at BEGIN, so waiting for a busy database happens here rather than
// midway through the transaction's writes.
Transaction::Transaction(Database& db) : db_(db) { db_.Execute("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
    // The rollback's result is ignored, so the destructor never throws.
    if (!done_) sqlite3_exec(db_.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::Commit() {
    // done_ is set only after COMMIT succeeds; when COMMIT throws, the destructor still rolls
    // back.
    db_.Execute("COMMIT");
    done_ = true;
}

}  // namespace example
