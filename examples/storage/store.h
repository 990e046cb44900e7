// The reference service's data in one SQLite database: local users (with the hashes of their
// passwords, never the passwords), groups, memberships, settings, e-mail addresses and password
// reset tokens. Every change is one transaction, durable when the call returns (database.h), so a
// caller that replies after a change has returned acknowledges only what a crash cannot undo.
//
// The state directory holds the database ("aai.db" and SQLite's "-wal" and "-shm" beside it). It
// is created 0700; an existing one must belong to this user and be closed to everyone else, since
// whoever can write into it can replace the database.
//
// Safe to call from any thread: one connection, one lock; a call holds it for its statements only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aai/aai.h"
#include "database.h"

namespace example {

using zel::iface::aai::EditGroupMembershipResult;
using zel::iface::aai::EmailRecipient;
using zel::iface::aai::EmailRecipientList;
using zel::iface::aai::Group;
using zel::iface::aai::GroupList;
using zel::iface::aai::IdList;
using zel::iface::aai::LocalUser;
using zel::iface::aai::LocalUserList;

// Seconds since the epoch: what the database stores for times.
using UnixTime = std::int64_t;
UnixTime Now();

// A local user as stored: the record (its password always empty) and what stands for the password.
struct StoredUser {
    LocalUser user;
    std::string passwordHash;
    UnixTime passwordChanged = 0;
    // Set by a reset: the user must choose a password of their own.
    bool passwordIsDefault = false;
};

// The name a user logs in with: the custom name when there is one, else the full name.
std::string LoginNameOf(const LocalUser& user);

class Store {
public:
    // Opens the database in `stateDir`, creating the directory (0700) and the schema as needed,
    // and migrating an older schema. Throws std::runtime_error naming what is wrong.
    explicit Store(const std::filesystem::path& stateDir);

    // The schema versions this build knows; the database is at the last after opening.
    static int SchemaVersion();

    // Users. AddUser gives the new id, or nothing when the login name is taken. EditUser keeps
    // the stored hash when `newPasswordHash` is empty; false when there is no such user or the new
    // login name is another user's.
    std::optional<int> AddUser(const LocalUser& user, const std::string& passwordHash);
    enum class EditOutcome { Done, NotFound, NameTaken };
    EditOutcome EditUser(const LocalUser& user, const std::optional<std::string>& newPasswordHash);
    void DeleteUsers(const IdList& ids);
    std::optional<StoredUser> FindUser(const std::string& loginName);
    LocalUserList Users();
    void SetPassword(int userId, const std::string& passwordHash, bool isDefault);

    // Groups and memberships. A user's privileges are those of every group they belong to.
    std::optional<int> AddGroup(const Group& group);
    bool EditGroup(const Group& group);
    void DeleteGroups(const IdList& ids);
    GroupList Groups();
    EditGroupMembershipResult ChangeMembership(int groupId, const IdList& userIds, bool add);
    std::vector<int> PrivilegesOf(int userId);

    // Password reset tokens: one per user, stored as a hash, taken (and so spent) by TakeResetToken.
    void PutResetToken(int userId, const std::string& tokenHash, UnixTime expires);
    enum class TokenCheck { Valid, Unknown, Expired };
    TokenCheck CheckResetToken(int userId, const std::string& tokenHash, bool take);

    // Settings: key to value.
    std::optional<std::string> Setting(const std::string& key);
    void SetSettings(const std::vector<std::pair<std::string, std::string>>& items);

    // E-mail addresses, unique by address.
    void AddEmailAddresses(const EmailRecipientList& recipients);
    void RemoveEmailAddresses(const EmailRecipientList& recipients);
    EmailRecipientList EmailAddresses(const std::string& containing);

    // Closes the database; every later call throws std::runtime_error. For a service that stops
    // while clients may still hold its objects.
    void Close();

private:
    // The open database (its lock held); throws once closed.
    Database& Db();

    std::mutex mutex_;
    std::optional<Database> db_;
};

// Makes `dir` (and its parents) if missing, 0700; refuses one that is not a directory of this
// user's that only this user may enter.
void PreparePrivateDirectory(const std::filesystem::path& dir);

}  // namespace example
