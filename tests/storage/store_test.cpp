// The store: what it keeps survives reopening, its schema moves forward and never back, and its
// directory and files are closed to everyone else.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "store.h"
#include "tempdir.h"

namespace {

namespace aai = zel::iface::aai;
using example::Store;

// Builds an enabled user with a custom login name, deriving its full name and description from
// that name, so that a test can rebuild the expected value after a round trip: User("ann") has the
// full name "ann Full".
aai::LocalUser User(const std::string& name) {
    aai::LocalUser user;
    user.setName(zel::iface::userlogin::USERNAME_CUSTOM);
    user.setCustomName(name);
    user.setFullName(name + " Full");
    user.setDescription("about " + name);
    user.setEnabled(true);
    return user;
}

// Every group it builds has the custom name "printers", whatever the privileges, so a second call
// collides by name with the first.
aai::Group GroupWith(std::vector<std::int32_t> privileges) {
    aai::Group group;
    group.setName(aai::GROUPNAME_CUSTOM);
    group.setCustomName("printers");
    group.setPrivileges(zel::iface::userlogin::PrivilegeList(privileges.begin(), privileges.end()));
    return group;
}

// Keeps only the permission, setuid, setgid and sticky bits (mask 07777), so the file-type bits
// drop out of comparisons with 0700 or 0600; a failing stat is recorded as a test failure and then
// yields 0.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The first Store lives in its own scope, so it is destroyed before the second opens the same
// directory, and everything read afterwards has to come from what was written to disk.
TEST(Store, WhatItKeepsIsThereAfterReopening) {
    testsupport::TempDir dir;
    const std::string state = dir.Path() + "/state";
    int ann = 0, group = 0;
    {
        Store store(state);
        // AddUser gives an optional id; dereferencing it counts on the add having succeeded.
        ann = *store.AddUser(User("ann"), "$argon2id$stand-in");
        store.AddUser(User("bob"), "$argon2id$stand-in");
        group = *store.AddGroup(GroupWith({3, 1}));
        EXPECT_EQ(store.ChangeMembership(group, {ann}, true), aai::EDITGROUPMEMBERSHIPRESULT_SUCCESS);
        store.SetSettings({{"k", "v"}});
        aai::EmailRecipient r;
        r.setEmailAdddress("ann@example.org");
        r.setUserDisplayName("Ann");
        store.AddEmailAddresses({r});
    }
    Store store(state);
    ASSERT_EQ(store.Users().size(), 2u);
    // Compares the whole user, carrying the id the first store assigned, so every field has to
    // survive reopening, not only the name.
    EXPECT_EQ(store.Users()[0], [&] { auto u = User("ann"); u.setId(ann); return u; }());
    EXPECT_EQ(store.FindUser("ann")->passwordHash, "$argon2id$stand-in");
    // Ann's privileges come through her group membership and are returned sorted ({1, 3}), while
    // the group itself keeps the order it was given ({3, 1}).
    EXPECT_EQ(store.PrivilegesOf(ann), (std::vector<int>{1, 3}));
    EXPECT_EQ(store.Groups().at(0).getPrivileges(), zel::iface::userlogin::PrivilegeList({3, 1}));
    EXPECT_EQ(store.Setting("k"), "v");
    EXPECT_EQ(store.EmailAddresses("ANN").size(), 1u);
    EXPECT_EQ(store.EmailAddresses("%").size(), 0u) << "a search text means itself, not a pattern";
}

TEST(Store, NamesAreUniqueAndRemovalsCascade) {
    testsupport::TempDir dir;
    Store store(dir.Path() + "/state");
    const int ann = *store.AddUser(User("ann"), "h");
    // A duplicate login name yields an empty optional rather than an exception.
    EXPECT_FALSE(store.AddUser(User("ann"), "h")) << "a login name is one user's";
    const int bob = *store.AddUser(User("bob"), "h");
    auto renamed = User("ann");
    renamed.setId(bob);
    // Taking ann's name for bob is refused as NameTaken; id 9999 is expected to be unused in a
    // fresh store and gives NotFound.
    EXPECT_EQ(store.EditUser(renamed, std::nullopt), Store::EditOutcome::NameTaken);
    renamed.setId(9999);
    EXPECT_EQ(store.EditUser(renamed, std::nullopt), Store::EditOutcome::NotFound);

    const int group = *store.AddGroup(GroupWith({1}));
    EXPECT_FALSE(store.AddGroup(GroupWith({2}))) << "same name, same custom name";
    // One unknown id (4242) fails the whole call, and the next check shows ann was not added
    // either, so a membership change applies to all of the ids or to none.
    EXPECT_EQ(store.ChangeMembership(group, {ann, 4242}, true), aai::EDITGROUPMEMBERSHIPRESULT_USER_NOT_FOUND);
    EXPECT_EQ(store.PrivilegesOf(ann), std::vector<int>{}) << "a failed change changes nothing";
    // group + 1 names no group, because only one group exists so far.
    EXPECT_EQ(store.ChangeMembership(group + 1, {ann}, true), aai::EDITGROUPMEMBERSHIPRESULT_GROUP_NOT_FOUND);
    ASSERT_EQ(store.ChangeMembership(group, {ann}, true), aai::EDITGROUPMEMBERSHIPRESULT_SUCCESS);
    // Deleting the group takes ann's privileges with it; deleting ann afterwards takes her reset
    // token too, so the check on her old id reports Unknown.
    store.DeleteGroups({group});
    EXPECT_EQ(store.PrivilegesOf(ann), std::vector<int>{});
    store.PutResetToken(ann, "digest", example::Now() + 60);
    store.DeleteUsers({ann});
    EXPECT_FALSE(store.FindUser("ann"));
    EXPECT_EQ(store.CheckResetToken(ann, "digest", false), Store::TokenCheck::Unknown);
    // Ids are never reused, so carl gets an id other than ann's even though hers has been freed.
    EXPECT_NE(*store.AddUser(User("carl"), "h"), ann) << "a deleted user's id is never given again";
}

// The last argument of CheckResetToken says whether a match is used up: false only looks, true
// spends it. A wrong digest checked with true leaves the real token valid, and an expired token
// answers Expired once and is then removed.
TEST(Store, AResetTokenIsGoodOnceAndUntilItExpires) {
    testsupport::TempDir dir;
    Store store(dir.Path() + "/state");
    const int ann = *store.AddUser(User("ann"), "h");
    store.PutResetToken(ann, "digest", example::Now() + 60);
    EXPECT_EQ(store.CheckResetToken(ann, "other", true), Store::TokenCheck::Unknown);
    EXPECT_EQ(store.CheckResetToken(ann, "digest", false), Store::TokenCheck::Valid);
    EXPECT_EQ(store.CheckResetToken(ann, "digest", true), Store::TokenCheck::Valid);
    EXPECT_EQ(store.CheckResetToken(ann, "digest", true), Store::TokenCheck::Unknown) << "spent";
    store.PutResetToken(ann, "late", example::Now() - 1);
    EXPECT_EQ(store.CheckResetToken(ann, "late", false), Store::TokenCheck::Expired);
    EXPECT_EQ(store.CheckResetToken(ann, "late", false), Store::TokenCheck::Unknown) << "an expired one is gone";
}

// A database of the first schema (as the first release wrote it) is brought to the last without
// losing a row; one of a schema newer than this build knows is refused untouched.
TEST(Store, TheSchemaMovesForwardAndNeverBack) {
    testsupport::TempDir dir;
    const std::string state = dir.Path() + "/state";
    { Store store(state); store.AddUser(User("ann"), "h"); }
    {
        example::Database db(state + "/aai.db");
        EXPECT_EQ(db.SchemaVersion(), Store::SchemaVersion());
        // Dropping the two tables and stamping user_version 1 makes the file look like a
        // first-schema database, so the next open has to run every upgrade step and recreate those
        // tables.
        db.Execute("DROP TABLE email_addresses; DROP TABLE reset_tokens; PRAGMA user_version = 1;");
    }
    {
        Store store(state);
        EXPECT_EQ(store.FindUser("ann")->user.getFullName(), "ann Full");
        // An empty search succeeds only if the upgrade recreated email_addresses.
        EXPECT_EQ(store.EmailAddresses("").size(), 0u);
    }
    {
        example::Database db(state + "/aai.db");
        EXPECT_EQ(db.SchemaVersion(), Store::SchemaVersion());
        // Stamps a version one past the one this build knows, so the next open has to throw and
        // leave the file as it is.
        db.Execute("PRAGMA user_version = " + std::to_string(Store::SchemaVersion() + 1));
    }
    // FAIL() is reached only if the constructor returns rather than throwing.
    try {
        Store store(state);
        FAIL() << "a newer schema was opened";
    } catch (const example::DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("newer than this service knows"), std::string::npos) << e.what();
    }
}

TEST(Store, ItsDirectoryAndFilesAreClosedToEveryoneElse) {
    testsupport::TempDir dir;
    // Neither "a" nor "state" exists yet, so the store has to create both.
    const std::string state = dir.Path() + "/a/state";
    ::umask(022);
    { Store store(state); store.AddUser(User("ann"), "h"); }
    // Under umask 022 a plain mkdir would give 0755 and a new file 0644, so 0700 and 0600 show
    // that the store sets the modes itself.
    EXPECT_EQ(ModeOf(state), 0700u);
    EXPECT_EQ(ModeOf(state + "/aai.db"), 0600u);

    // Loosens the store's own directory to check that reopening it tightens the directory again.
    ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
    { Store store(state); }
    EXPECT_EQ(ModeOf(state), 0700u) << "an existing directory of ours is closed again";

    std::ofstream(dir.Path() + "/file") << "x";
    // A path that is a regular file is refused with runtime_error.
    EXPECT_THROW(Store(dir.Path() + "/file"), std::runtime_error);
    // Only root can hand a directory to another uid; a directory owned by someone else is refused
    // as well.
    if (::geteuid() == 0) {
        ASSERT_EQ(::mkdir((dir.Path() + "/theirs").c_str(), 0700), 0);
        ASSERT_EQ(::chown((dir.Path() + "/theirs").c_str(), 54321, 54321), 0);
        EXPECT_THROW(Store(dir.Path() + "/theirs"), std::runtime_error);
    }
}

TEST(Store, AClosedStoreFailsEveryCallWithTheReason) {
    testsupport::TempDir dir;
    Store store(dir.Path() + "/state");
    // After Close, a call throws a runtime_error whose message mentions "closed"; Users() is the
    // call tried.
    store.Close();
    try {
        store.Users();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("closed"), std::string::npos);
    }
}

}  // namespace
