// A thin layer over SQLite: a connection opened the one way this service wants it, prepared
// statements that bind and read by position, transactions that roll back unless committed, and a
// schema brought up to date by numbered migrations.
//
// Durability: the database runs in WAL mode with synchronous=FULL, so a transaction is on disk
// (its WAL frames written and fsync'd) when Commit returns. WAL with synchronous=NORMAL would
// survive a killed process too, but could lose the last transactions to a power cut; the service
// acknowledges a change only after Commit, so FULL is what makes an acknowledgement mean kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace example {

// A failure of the database, with SQLite's own message and the statement it was about.
class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Statement;

class Database {
public:
    // Opens (creating it 0600) the database file `path`, in WAL mode with synchronous=FULL and
    // foreign keys enforced. Waits up to `busyTimeoutMs` for a lock another process holds.
    explicit Database(const std::filesystem::path& path, int busyTimeoutMs = 5000);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs `sql` (one or more statements, no parameters).
    void Execute(std::string_view sql);
    Statement Prepare(std::string_view sql);
    std::int64_t LastInsertId() const;
    int Changes() const;

    // PRAGMA user_version: the number of the last migration applied.
    int SchemaVersion();
    // Applies migrations[v], migrations[v+1], ... where v is the schema version, each in a
    // transaction of its own that also sets the version to its index plus one. A database of a
    // later version than the migrations know is refused: an older service must not write to it.
    void Migrate(const std::vector<std::string_view>& migrations);

    sqlite3* Handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// A prepared statement. Bind by position from 1; Step until it returns false; read columns from 0.
class Statement {
public:
    Statement(Database& db, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;

    Statement& Bind(int index, std::int64_t value);
    Statement& Bind(int index, std::string_view text);
    Statement& BindBlob(int index, const void* data, std::size_t size);
    Statement& Bind(int index, std::nullopt_t);
    template <class T>
    Statement& Bind(int index, const std::optional<T>& value) {
        return value ? Bind(index, *value) : Bind(index, std::nullopt);
    }
    // Binds values to positions 1, 2, ... in order.
    template <class... T>
    Statement& BindAll(const T&... values) {
        int index = 0;
        (Bind(++index, values), ...);
        return *this;
    }

    // Runs the statement a step: true when a row is ready to read, false when it is done.
    bool Step();
    // Runs it to its end (for statements that give no rows).
    void Run();
    // Makes it ready to run again, with no values bound.
    void Reset();

    bool IsNull(int column) const;
    std::int64_t Int(int column) const;
    std::string Text(int column) const;
    std::optional<std::string> OptionalText(int column) const;
    std::optional<std::int64_t> OptionalInt(int column) const;

private:
    Database* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE on construction (the write lock taken at once, so that two writers never both
// read and then fail to write), ROLLBACK on destruction unless Commit ran.
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    // Makes the transaction durable (see the file's comment); throws DatabaseError when it cannot.
    void Commit();

private:
    Database& db_;
    bool done_ = false;
};

}  // namespace example
