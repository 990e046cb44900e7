/*
 * Keeps the service's users, groups, memberships, settings, e-mail addresses and reset tokens in
 * one SQLite database, opened by Store's constructor after the state directory is checked and the
 * schema is migrated through kMigrations. Each public method takes mutex_ and reaches the
 * connection through Db(); the writing ones open a Transaction first, so every check they make and
 * every row they change fall under one write lock and commit together, and an early return leaves
 * the Transaction to roll back. Rows are bound and read by position, so kUserColumns, ReadUser and
 * BindUserFields must keep the same column order.
 */
#include "store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace example {

namespace {

using Lock = std::lock_guard<std::mutex>;

// Each entry brings the schema from its index to the next version. Entries are never edited once
// released: a new column or table is a new entry.
const std::vector<std::string_view> kMigrations = {
    // 1: users, groups, their members, settings.
    R"sql(
    CREATE TABLE users(
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        login TEXT NOT NULL UNIQUE,
        name INTEGER NOT NULL,
        custom_name TEXT,
        full_name TEXT NOT NULL,
        description TEXT NOT NULL,
        email TEXT NOT NULL,
        enabled INTEGER NOT NULL,
        use_otp INTEGER NOT NULL,
        network_enabled INTEGER NOT NULL,
        sam_id TEXT,
        password_hash TEXT NOT NULL,
        password_changed INTEGER NOT NULL,
        password_is_default INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE groups(
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        name INTEGER NOT NULL,
        custom_name TEXT,
        description TEXT NOT NULL,
        domain TEXT,
        distinguished_name TEXT);
    CREATE TABLE group_privileges(
        group_id INTEGER NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
        position INTEGER NOT NULL,
        privilege INTEGER NOT NULL,
        PRIMARY KEY(group_id, position));
    CREATE TABLE memberships(
        group_id INTEGER NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
        user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
        PRIMARY KEY(group_id, user_id));
    CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);
    )sql",
    // 2: e-mail addresses and password reset tokens.
    R"sql(
    CREATE TABLE email_addresses(
        address TEXT PRIMARY KEY,
        user_id TEXT,
        display_name TEXT NOT NULL);
    CREATE TABLE reset_tokens(
        user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
        token_hash BLOB NOT NULL,
        expires INTEGER NOT NULL);
    )sql",
};

// The order here fixes the indexes ReadUser reads: id at 0 through password_is_default at 12. The
// login column is left out, since it is derived from the name fields.
constexpr const char* kUserColumns =
    "id, name, custom_name, full_name, description, email, enabled, use_otp, network_enabled, sam_id, "
    "password_hash, password_changed, password_is_default";

// Expects a row selected with kUserColumns; the hash and password times go into StoredUser beside
// the record, not into the LocalUser.
StoredUser ReadUser(const Statement& row) {
    StoredUser stored;
    LocalUser& user = stored.user;
    user.setId(static_cast<int>(row.Int(0)));
    user.setName(static_cast<zel::iface::userlogin::UserName>(row.Int(1)));
    if (auto custom = row.OptionalText(2)) user.setCustomName(*custom);
    user.setFullName(row.Text(3));
    user.setDescription(row.Text(4));
    user.setEmailAddress(row.Text(5));
    user.setEnabled(row.Int(6) != 0);
    user.setUseOtp(row.Int(7) != 0);
    user.setNetworkEnabled(row.Int(8) != 0);
    if (auto sam = row.OptionalText(9)) user.setSamId(*sam);
    stored.passwordHash = row.Text(10);
    stored.passwordChanged = row.Int(11);
    stored.passwordIsDefault = row.Int(12) != 0;
    return stored;
}

// A record's optional string field, as the column holds it (NULL when unset).
template <class Record>
std::optional<std::string> Field(const Record& record, bool (Record::*has)() const,
                                 std::string (Record::*get)() const) {
    // Turns a record's has/get pair into an optional, which Statement::Bind turns into NULL when
    // the field is unset.
    return (record.*has)() ? std::optional<std::string>((record.*get)()) : std::nullopt;
}

// Binds the user's fields to positions 1..10 in the order of kUserColumns after the id.
void BindUserFields(Statement& statement, const LocalUser& user) {
    // The login is bound from LoginNameOf, so editing a user's custom or full name also changes
    // the name they log in with.
    statement.BindAll(LoginNameOf(user), std::int64_t{user.getName()}, Field(user, &LocalUser::hasCustomName, &LocalUser::getCustomName),
                      user.getFullName(),
                      user.getDescription(), user.getEmailAddress(), std::int64_t{user.getEnabled()},
                      std::int64_t{user.getUseOtp()}, std::int64_t{user.getNetworkEnabled()},
                      Field(user, &LocalUser::hasSamId, &LocalUser::getSamId));
}

// AddUser passes -1, an id no row gets, since inserts leave ids to AUTOINCREMENT, which counts up
// from 1.
bool LoginTaken(Database& db, const std::string& login, int exceptId) {
    Statement query = db.Prepare("SELECT 1 FROM users WHERE login = ? AND id <> ?");
    query.BindAll(login, std::int64_t{exceptId});
    return query.Step();
}

// Replaces the whole list, deleting before inserting; position keeps the order Groups reads back.
// Callers run it inside their transaction, so a failed insert also undoes the delete.
void WriteGroupPrivileges(Database& db, std::int64_t groupId, const zel::iface::userlogin::PrivilegeList& privileges) {
    db.Prepare("DELETE FROM group_privileges WHERE group_id = ?").Bind(1, groupId).Run();
    Statement insert = db.Prepare("INSERT INTO group_privileges(group_id, position, privilege) VALUES(?, ?, ?)");
    for (std::size_t i = 0; i < privileges.size(); ++i) {
        insert.BindAll(groupId, static_cast<std::int64_t>(i), std::int64_t{privileges[i]}).Run();
        // Reset rewinds the statement and clears its bindings, so the next pass can bind and run
        // it again.
        insert.Reset();
    }
}

// Binds the group's own columns to positions 1..5: name, custom_name, description, domain,
// distinguished_name.
void BindGroupFields(Statement& statement, const Group& group) {
    statement.BindAll(std::int64_t{group.getName()}, Field(group, &Group::hasCustomName, &Group::getCustomName),
                      group.getDescription(),
                      Field(group, &Group::hasFullyQualifiedDomainName, &Group::getFullyQualifiedDomainName),
                      Field(group, &Group::hasDistinguishedName, &Group::getDistinguishedName));
}

// Runs `sql`, which takes one id, for each of `ids`.
void ForEachId(Database& db, const char* sql, const IdList& ids) {
    // An id with no row deletes nothing and raises no error.
    Statement statement = db.Prepare(sql);
    for (int id : ids) {
        statement.Bind(1, std::int64_t{id}).Run();
        statement.Reset();
    }
}

bool Exists(Database& db, const char* sql, std::int64_t id) {
    Statement query = db.Prepare(sql);
    query.Bind(1, id);
    return query.Step();
}

}  // namespace

UnixTime Now() {
    // Wall-clock seconds, so a clock set back or forward shifts what CheckResetToken sees as
    // expired.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string LoginNameOf(const LocalUser& user) { return user.getOrDefaultCustomName(user.getFullName()); }

// create_directories reports no error for a directory that already exists, so an existing one goes
// on to the same checks as a new one.
void PreparePrivateDirectory(const std::filesystem::path& dir) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) throw std::runtime_error("cannot create " + dir.string() + ": " + error.message());
    struct stat info {};
    // lstat rather than stat, so a symbolic link at `dir` fails the S_ISDIR check instead of being
    // followed.
    if (::lstat(dir.c_str(), &info) != 0) {
        throw std::runtime_error("cannot read " + dir.string() + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(info.st_mode)) throw std::runtime_error(dir.string() + " is not a directory");
    if (info.st_uid != ::geteuid()) {
        throw std::runtime_error(dir.string() + " belongs to uid " + std::to_string(info.st_uid) + ", not to this user");
    }
    // Made by us just now with the umask's bits, or found so: close it to everyone else either way
    // when it is ours, since others' access is never wanted.
    if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        throw std::runtime_error("cannot make " + dir.string() + " private: " + std::strerror(errno));
    }
}

// The directory is checked before the database file is created in it; Migrate then brings the
// schema to kMigrations.size().
Store::Store(const std::filesystem::path& stateDir) {
    PreparePrivateDirectory(stateDir);
    db_.emplace(stateDir / "aai.db");
    db_->Migrate(kMigrations);
}

void Store::Close() {
    // Taking the lock makes Close wait for a call in progress, so no statement outlives the
    // connection it runs on.
    Lock lock(mutex_);
    db_.reset();
}

// Takes no lock itself; every caller already holds mutex_.
Database& Store::Db() {
    if (!db_) throw std::runtime_error("the service's store is closed: the service is stopping");
    return *db_;
}

// Migration i sets the version to i + 1, so after opening the database stands at the count of
// entries.
int Store::SchemaVersion() { return static_cast<int>(kMigrations.size()); }

std::optional<int> Store::AddUser(const LocalUser& user, const std::string& passwordHash) {
    Lock lock(mutex_);
    // Opening the transaction before the name check makes check and insert one unit under the
    // write lock, so no other writer can take the same login in between.
    Transaction transaction(Db());
    if (LoginTaken(Db(), LoginNameOf(user), -1)) return std::nullopt;
    Statement insert = Db().Prepare(
        "INSERT INTO users(login, name, custom_name, full_name, description, email, enabled, use_otp, "
        "network_enabled, sam_id, password_hash, password_changed) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    BindUserFields(insert, user);
    // password_is_default is not bound and takes the column default 0.
    insert.Bind(11, passwordHash).Bind(12, Now()).Run();
    // Read before Commit, while the lock still keeps any other insert on this connection out.
    const int id = static_cast<int>(Db().LastInsertId());
    transaction.Commit();
    return id;
}

Store::EditOutcome Store::EditUser(const LocalUser& user, const std::optional<std::string>& newPasswordHash) {
    // Needs no database, so it returns before taking the lock.
    if (!user.hasId()) return EditOutcome::NotFound;
    Lock lock(mutex_);
    Transaction transaction(Db());
    if (!Exists(Db(), "SELECT 1 FROM users WHERE id = ?", user.getId())) return EditOutcome::NotFound;
    if (LoginTaken(Db(), LoginNameOf(user), user.getId())) return EditOutcome::NameTaken;
    Statement update = Db().Prepare(
        "UPDATE users SET login = ?, name = ?, custom_name = ?, full_name = ?, description = ?, email = ?, "
        "enabled = ?, use_otp = ?, network_enabled = ?, sam_id = ? WHERE id = ?");
    BindUserFields(update, user);
    update.Bind(11, std::int64_t{user.getId()}).Run();
    // An absent hash leaves password_hash, password_changed and password_is_default as they were.
    if (newPasswordHash) {
        Db().Prepare("UPDATE users SET password_hash = ?, password_changed = ?, password_is_default = 0 WHERE id = ?")
            .BindAll(*newPasswordHash, Now(), std::int64_t{user.getId()})
            .Run();
    }
    transaction.Commit();
    return EditOutcome::Done;
}

void Store::DeleteUsers(const IdList& ids) {
    Lock lock(mutex_);
    Transaction transaction(Db());
    // With foreign keys enforced, the ON DELETE CASCADE clauses also remove the user's memberships
    // and reset token; email_addresses rows naming the user stay.
    ForEachId(Db(), "DELETE FROM users WHERE id = ?", ids);
    transaction.Commit();
}

std::optional<StoredUser> Store::FindUser(const std::string& loginName) {
    Lock lock(mutex_);
    Statement query = Db().Prepare(std::string("SELECT ") + kUserColumns + " FROM users WHERE login = ?");
    query.Bind(1, loginName);
    if (!query.Step()) return std::nullopt;
    return ReadUser(query);
}

LocalUserList Store::Users() {
    Lock lock(mutex_);
    Statement query = Db().Prepare(std::string("SELECT ") + kUserColumns + " FROM users ORDER BY id");
    LocalUserList users;
    while (query.Step()) users.push_back(ReadUser(query).user);
    return users;
}

// Deleting the reset token in the same transaction means a token issued earlier cannot be used
// once the password is set. An unknown userId changes no row and raises no error.
void Store::SetPassword(int userId, const std::string& passwordHash, bool isDefault) {
    Lock lock(mutex_);
    Transaction transaction(Db());
    Db().Prepare("UPDATE users SET password_hash = ?, password_changed = ?, password_is_default = ? WHERE id = ?")
        .BindAll(passwordHash, Now(), std::int64_t{isDefault}, std::int64_t{userId})
        .Run();
    Db().Prepare("DELETE FROM reset_tokens WHERE user_id = ?").Bind(1, std::int64_t{userId}).Run();
    transaction.Commit();
}

std::optional<int> Store::AddGroup(const Group& group) {
    Lock lock(mutex_);
    Transaction transaction(Db());
    // IFNULL maps a NULL custom_name to '', which matches getOrDefaultCustomName("") for a group
    // that has no custom name.
    Statement same = Db().Prepare("SELECT 1 FROM groups WHERE name = ? AND IFNULL(custom_name, '') = ?");
    same.BindAll(std::int64_t{group.getName()}, group.getOrDefaultCustomName(""));
    if (same.Step()) return std::nullopt;
    Statement insert = Db().Prepare(
        "INSERT INTO groups(name, custom_name, description, domain, distinguished_name) VALUES(?, ?, ?, ?, ?)");
    BindGroupFields(insert, group);
    insert.Run();
    const std::int64_t id = Db().LastInsertId();
    WriteGroupPrivileges(Db(), id, group.getPrivileges());
    transaction.Commit();
    return static_cast<int>(id);
}

bool Store::EditGroup(const Group& group) {
    if (!group.hasId()) return false;
    Lock lock(mutex_);
    Transaction transaction(Db());
    if (!Exists(Db(), "SELECT 1 FROM groups WHERE id = ?", group.getId())) return false;
    Statement update = Db().Prepare(
        "UPDATE groups SET name = ?, custom_name = ?, description = ?, domain = ?, distinguished_name = ? "
        "WHERE id = ?");
    BindGroupFields(update, group);
    update.Bind(6, std::int64_t{group.getId()}).Run();
    WriteGroupPrivileges(Db(), group.getId(), group.getPrivileges());
    transaction.Commit();
    return true;
}

void Store::DeleteGroups(const IdList& ids) {
    Lock lock(mutex_);
    Transaction transaction(Db());
    ForEachId(Db(), "DELETE FROM groups WHERE id = ?", ids);
    transaction.Commit();
}

GroupList Store::Groups() {
    Lock lock(mutex_);
    Statement query = Db().Prepare(
        "SELECT id, name, custom_name, description, domain, distinguished_name FROM groups ORDER BY id");
    // Prepared once and reused for every group: bound to each id, stepped to its end, then Reset.
    Statement privileges =
        Db().Prepare("SELECT privilege FROM group_privileges WHERE group_id = ? ORDER BY position");
    GroupList groups;
    while (query.Step()) {
        Group group;
        group.setId(static_cast<int>(query.Int(0)));
        group.setName(static_cast<zel::iface::aai::GroupName>(query.Int(1)));
        if (auto custom = query.OptionalText(2)) group.setCustomName(*custom);
        group.setDescription(query.Text(3));
        if (auto domain = query.OptionalText(4)) group.setFullyQualifiedDomainName(*domain);
        if (auto dn = query.OptionalText(5)) group.setDistinguishedName(*dn);
        zel::iface::userlogin::PrivilegeList list;
        privileges.Bind(1, query.Int(0));
        while (privileges.Step()) list.push_back(static_cast<std::int32_t>(privileges.Int(0)));
        privileges.Reset();
        group.setPrivileges(std::move(list));
        groups.push_back(std::move(group));
    }
    return groups;
}

EditGroupMembershipResult Store::ChangeMembership(int groupId, const IdList& userIds, bool add) {
    Lock lock(mutex_);
    Transaction transaction(Db());
    if (!Exists(Db(), "SELECT 1 FROM groups WHERE id = ?", groupId)) {
        return zel::iface::aai::EDITGROUPMEMBERSHIPRESULT_GROUP_NOT_FOUND;
    }
    // Every user is checked before any row changes, so one unknown id leaves all memberships as
    // they were.
    for (int id : userIds) {
        if (!Exists(Db(), "SELECT 1 FROM users WHERE id = ?", id)) {
            return zel::iface::aai::EDITGROUPMEMBERSHIPRESULT_USER_NOT_FOUND;
        }
    }
    // INSERT OR IGNORE makes adding an existing member a no-op; deleting a non-member removes
    // nothing.
    Statement change = Db().Prepare(add ? "INSERT OR IGNORE INTO memberships(group_id, user_id) VALUES(?, ?)"
                                       : "DELETE FROM memberships WHERE group_id = ? AND user_id = ?");
    for (int id : userIds) {
        change.BindAll(std::int64_t{groupId}, std::int64_t{id}).Run();
        change.Reset();
    }
    transaction.Commit();
    return zel::iface::aai::EDITGROUPMEMBERSHIPRESULT_SUCCESS;
}

std::vector<int> Store::PrivilegesOf(int userId) {
    Lock lock(mutex_);
    // DISTINCT lists a privilege once even when two of the user's groups grant it.
    Statement query = Db().Prepare(
        "SELECT DISTINCT p.privilege FROM memberships m JOIN group_privileges p ON p.group_id = m.group_id "
        "WHERE m.user_id = ? ORDER BY p.privilege");
    query.Bind(1, std::int64_t{userId});
    std::vector<int> privileges;
    while (query.Step()) privileges.push_back(static_cast<int>(query.Int(0)));
    return privileges;
}

void Store::PutResetToken(int userId, const std::string& tokenHash, UnixTime expires) {
    Lock lock(mutex_);
    Transaction transaction(Db());
    // OR REPLACE on the user_id key replaces an earlier token, keeping one per user. The digest is
    // bound as a blob, as CheckResetToken binds it, so the equality test compares blob with blob.
    Db().Prepare("INSERT OR REPLACE INTO reset_tokens(user_id, token_hash, expires) VALUES(?, ?, ?)")
        .Bind(1, std::int64_t{userId})
        .BindBlob(2, tokenHash.data(), tokenHash.size())
        .Bind(3, expires)
        .Run();
    transaction.Commit();
}

Store::TokenCheck Store::CheckResetToken(int userId, const std::string& tokenHash, bool take) {
    Lock lock(mutex_);
    Transaction transaction(Db());
    Statement query = Db().Prepare("SELECT expires FROM reset_tokens WHERE user_id = ? AND token_hash = ?");
    query.Bind(1, std::int64_t{userId}).BindBlob(2, tokenHash.data(), tokenHash.size());
    if (!query.Step()) return TokenCheck::Unknown;
    // A token is expired from its `expires` second on: expires 1000 checked at 1000 gives Expired.
    const bool expired = query.Int(0) <= Now();
    // Without a delete the Transaction is destroyed unCommitted and its rollback ends only the
    // read.
    if (take || expired) {
        Db().Prepare("DELETE FROM reset_tokens WHERE user_id = ?").Bind(1, std::int64_t{userId}).Run();
        transaction.Commit();
    }
    return expired ? TokenCheck::Expired : TokenCheck::Valid;
}

std::optional<std::string> Store::Setting(const std::string& key) {
    Lock lock(mutex_);
    Statement query = Db().Prepare("SELECT value FROM settings WHERE key = ?");
    query.Bind(1, key);
    if (!query.Step()) return std::nullopt;
    return query.Text(0);
}

void Store::SetSettings(const std::vector<std::pair<std::string, std::string>>& items) {
    Lock lock(mutex_);
    Transaction transaction(Db());
    // OR REPLACE on the key overwrites an existing value; all items commit together or none do.
    Statement put = Db().Prepare("INSERT OR REPLACE INTO settings(key, value) VALUES(?, ?)");
    for (const auto& [key, value] : items) {
        put.BindAll(key, value).Run();
        put.Reset();
    }
    transaction.Commit();
}

void Store::AddEmailAddresses(const EmailRecipientList& recipients) {
    Lock lock(mutex_);
    Transaction transaction(Db());
    // Keyed by address, so a recipient already stored is replaced; an unset user id becomes NULL.
    Statement put =
        Db().Prepare("INSERT OR REPLACE INTO email_addresses(address, user_id, display_name) VALUES(?, ?, ?)");
    for (const EmailRecipient& r : recipients) {
        put.BindAll(r.getEmailAdddress(), Field(r, &EmailRecipient::hasUserId, &EmailRecipient::getUserId),
                    r.getUserDisplayName())
            .Run();
        put.Reset();
    }
    transaction.Commit();
}

void Store::RemoveEmailAddresses(const EmailRecipientList& recipients) {
    Lock lock(mutex_);
    Transaction transaction(Db());
    // Addresses not stored delete nothing.
    Statement erase = Db().Prepare("DELETE FROM email_addresses WHERE address = ?");
    for (const EmailRecipient& r : recipients) {
        erase.Bind(1, r.getEmailAdddress()).Run();
        erase.Reset();
    }
    transaction.Commit();
}

EmailRecipientList Store::EmailAddresses(const std::string& containing) {
    Lock lock(mutex_);
    // instr, not LIKE: the search text is the client's, and '%' or '_' in it mean themselves.
    Statement query = Db().Prepare(
        "SELECT address, user_id, display_name FROM email_addresses "
        "WHERE instr(lower(address), lower(?1)) > 0 OR instr(lower(display_name), lower(?1)) > 0 ORDER BY address");
    query.Bind(1, containing);
    EmailRecipientList recipients;
    while (query.Step()) {
        EmailRecipient r;
        r.setEmailAdddress(query.Text(0));
        if (auto user = query.OptionalText(1)) r.setUserId(*user);
        r.setUserDisplayName(query.Text(2));
        recipients.push_back(std::move(r));
    }
    return recipients;
}

}  // namespace example
