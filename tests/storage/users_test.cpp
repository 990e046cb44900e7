// The users-and-groups server over its store, reached through the binding as a client reaches it:
// passwords kept only as hashes, authentication's answers, guessing slowed and locked, reset tokens
// and one-time codes good once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>

#include "aai/doubles.h"
#include "service.h"
#include "tempdir.h"

namespace {

namespace aai = zel::iface::aai;
namespace userlogin = zel::iface::userlogin;

// What one authentication answered.
struct Authentication : aai::IAuthenticationReplyHandler {
    // Records whichever callback ran: succeeded stays false and reason stays empty until one of
    // them does, which lets LogIn tell that no answer came.
    void onAuthenticated(const userlogin::LoggedInUser& u, const aai::UserMessageList& m) override {
        user = u;
        messages = m;
        succeeded = true;
    }
    void onAuthenticationFailed(aai::AuthenticationFailureReason r) override { reason = r; }
    bool succeeded = false;
    userlogin::LoggedInUser user;
    aai::UserMessageList messages;
    std::optional<aai::AuthenticationFailureReason> reason;
};

// On success messages is filled and on failure reason is, so a test tells the outcome by which
// optional holds a value.
struct PasswordChange : aai::IChangePasswordReplyHandler {
    void onPasswordChanged(const aai::UserMessageList& m) override { messages = m; }
    void onChangePasswordFailed(aai::ChangePasswordFailureReason r) override { reason = r; }
    std::optional<aai::UserMessageList> messages;
    std::optional<aai::ChangePasswordFailureReason> reason;
};

struct Edit : aai::IEditUserReplyHandler {
    void onEditUserResult(aai::EditUserResult r) override { result = r; }
    std::optional<aai::EditUserResult> result;
};

struct GroupEdit : aai::IEditGroupReplyHandler {
    void onEditGroupResult(aai::EditGroupResult r) override { result = r; }
    std::optional<aai::EditGroupResult> result;
};

// Unlike a user built for the store directly, this one carries a plain password, which the service
// receives through the binding.
aai::LocalUser User(const std::string& login, const std::string& password, bool enabled = true) {
    aai::LocalUser user;
    user.setName(userlogin::USERNAME_CUSTOM);
    user.setCustomName(login);
    user.setFullName(login + " Full");
    user.setPassword(password);
    user.setEnabled(enabled);
    return user;
}

// The service in this process on a state directory of the test's own, and a client of it.
class UsersServer : public ::testing::Test {
protected:
    // The variable is set with overwrite before Start, which is where both the service and the
    // client are created.
    void SetUp() override {
        ::setenv("ZEL_IPC_DIR", dir_.Path().c_str(), 1);
        Start({});
    }
    void TearDown() override { Stop(); }

    // Minimal hash cost keeps hashing quick. The order is store, then a service sharing it, then
    // Start, and only then does a client connect; Stop releases them in reverse, client handles
    // first and the store last.
    void Start(example::ThrottleOptions throttle) {
        example::UsersAndGroupsOptions options;
        options.hashCost = example::HashCost::Minimal();
        options.throttle = throttle;
        store_ = std::make_shared<example::Store>(State());
        service_ = std::make_shared<example::Service>(store_, std::make_shared<example::UsersAndGroups>(store_, options),
                                                       State());
        service_->Start();
        root_ = aai::IAAService::Connect();
        users = root_->registerClient("users-test")->getUsersAndGroupsServer();
    }
    void Stop() {
        users.reset();
        root_.reset();
        if (service_) service_->Stop();
        service_.reset();
        store_.reset();
    }
    std::string State() const { return dir_.Path() + "/state"; }

    // Adds through the binding and checks the reply as soon as the call returns. It then reads the
    // id straight from the store by login name; with privileges it adds a group named "for
    // <login>", takes the store's last group as the new one, and makes the user its only added
    // member.
    int Add(const aai::LocalUser& user, std::vector<std::int32_t> privileges = {}) {
        auto edit = std::make_shared<Edit>();
        users->addUser(user, edit);
        EXPECT_EQ(edit->result, aai::EDITUSERRESULT_SUCCESS);
        const int id = store_->FindUser(user.getCustomName())->user.getId();
        if (!privileges.empty()) {
            aai::Group group;
            group.setName(aai::GROUPNAME_CUSTOM);
            group.setCustomName("for " + user.getCustomName());
            group.setPrivileges(userlogin::PrivilegeList(privileges.begin(), privileges.end()));
            users->addGroup(group, std::make_shared<GroupEdit>());
            const int groupId = store_->Groups().back().getId();
            users->addGroupMembership(groupId, {id}, std::make_shared<aai::NullEditGroupMembershipReplyHandler>());
        }
        return id;
    }
    // Session id 7 is passed through unchanged; the expectation only asks that some reply arrived,
    // not which one.
    std::shared_ptr<Authentication> LogIn(const std::string& login, const std::string& password,
                                          userlogin::PrivilegeList required = {}) {
        auto answer = std::make_shared<Authentication>();
        users->authenticateUser(userlogin::UserLoginId(login, 7), password, required, answer);
        EXPECT_TRUE(answer->succeeded || answer->reason) << "no answer";
        return answer;
    }

    testsupport::TempDir dir_;
    std::shared_ptr<example::Store> store_;
    std::shared_ptr<example::Service> service_;
    std::shared_ptr<aai::IAAService> root_;
    std::shared_ptr<aai::IUsersAndGroupsServer> users;
};

// A file that cannot be opened reads as an empty string, because its stream iterator starts at the
// end.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The password is set by the add, replaced by the edit, and then changed through changePassword
// with the second one as the old one. After Stop the raw database and WAL bytes have to contain
// argon2id hashes but none of the three plain strings.
TEST_F(UsersServer, PasswordsAreKeptOnlyAsHashes) {
    const std::vector<std::string> passwords = {"First#Secret1", "Edited#Secret2", "Changed#Secret3"};
    const int ann = Add(User("ann", passwords[0]));
    auto edited = User("ann", passwords[1]);
    edited.setId(ann);
    auto edit = std::make_shared<Edit>();
    users->editUser(edited, edit);
    ASSERT_EQ(edit->result, aai::EDITUSERRESULT_SUCCESS);
    auto change = std::make_shared<PasswordChange>();
    users->changePassword(userlogin::UserLoginId("ann", 1), passwords[1], passwords[2], change);
    ASSERT_TRUE(change->messages);
    EXPECT_TRUE(LogIn("ann", passwords[2])->succeeded);

    auto kept = edited;
    kept.setPassword("");
    edit = std::make_shared<Edit>();
    users->editUser(kept, edit);
    EXPECT_TRUE(LogIn("ann", passwords[2])->succeeded) << "an edit without a password keeps the password";

    // Stops the service first, so the client and the store are released before the files are read.
    Stop();
    const std::string files = ReadAll(State() + "/aai.db") + ReadAll(State() + "/aai.db-wal");
    ASSERT_NE(files.find("$argon2id$"), std::string::npos) << "the hashes are where the scan looks";
    for (const auto& p : passwords) EXPECT_EQ(files.find(p), std::string::npos) << p << " is in the database";
}

// Ann gets privileges 1 and 2 through a group, so a requirement of {2, 1} passes whatever its
// order, while {3} fails. Disabled bob gets USER_DISABLED with the right password but
// INVALID_CREDENTIALS with a wrong one. "weak" is let in but told about password complexity.
TEST_F(UsersServer, AuthenticationAnswersWithTheReasonOrTheUserAndWhatToTellThem) {
    Add(User("ann", "Right#Passw0rd"), {1, 2});
    Add(User("bob", "Right#Passw0rd", false), {1});
    Add(User("weak", "weak"), {});
    const struct {
        const char* login;
        const char* password;
        userlogin::PrivilegeList required;
        std::optional<aai::AuthenticationFailureReason> reason;
        aai::UserMessageList messages;
    } cases[] = {
        {"ann", "Right#Passw0rd", {2, 1}, std::nullopt, {}},
        {"ann", "Wrong#Passw0rd", {}, aai::AUTHENTICATIONFAILUREREASON_INVALID_CREDENTIALS, {}},
        {"ann", "Right#Passw0rd", {3}, aai::AUTHENTICATIONFAILUREREASON_INSUFFICIENT_PRIVILEGES, {}},
        {"nobody", "Right#Passw0rd", {}, aai::AUTHENTICATIONFAILUREREASON_USER_DOES_NOT_EXIST, {}},
        {"bob", "Right#Passw0rd", {}, aai::AUTHENTICATIONFAILUREREASON_USER_DISABLED, {}},
        {"bob", "Wrong#Passw0rd", {}, aai::AUTHENTICATIONFAILUREREASON_INVALID_CREDENTIALS, {}},
        {"weak", "weak", {}, std::nullopt, {aai::USERMESSAGE_PASSWORD_COMPLEXITY}},
    };
    for (const auto& c : cases) {
        const auto answer = LogIn(c.login, c.password, c.required);
        EXPECT_EQ(answer->reason, c.reason) << c.login << " / " << c.password;
        EXPECT_EQ(answer->succeeded, !c.reason) << c.login << " / " << c.password;
        if (answer->succeeded) {
            EXPECT_EQ(answer->user.Id().LoginName(), c.login);
            EXPECT_EQ(answer->user.DisplayName(), std::string(c.login) + " Full");
            EXPECT_EQ(answer->messages, c.messages) << c.login;
        }
    }
    // Granted privileges come back sorted, as {1, 2}.
    EXPECT_EQ(LogIn("ann", "Right#Passw0rd")->user.Privileges(), userlogin::PrivilegeList({1, 2}));
}

// Restarts with 2 free failures, a 1 h delay and a lock at 3. One failure and then a success wipes
// the count. The next three guesses reach the lock, and after that even the right password is
// refused.
TEST_F(UsersServer, GuessingIsSlowedAndThenLockedWithoutTheGuessesBeingChecked) {
    Stop();
    example::ThrottleOptions throttle;
    throttle.freeFailures = 2;
    throttle.firstDelay = std::chrono::hours(1);
    throttle.lockAfter = 3;
    Start(throttle);
    Add(User("ann", "Right#Passw0rd"));
    EXPECT_EQ(LogIn("ann", "guess1")->reason, aai::AUTHENTICATIONFAILUREREASON_INVALID_CREDENTIALS);
    EXPECT_TRUE(LogIn("ann", "Right#Passw0rd")->succeeded) << "the right password forgives two failures";
    for (const char* guess : {"guess1", "guess2", "guess3"}) LogIn("ann", guess);
    const auto locked = LogIn("ann", "Right#Passw0rd");
    EXPECT_EQ(locked->reason, aai::AUTHENTICATIONFAILUREREASON_OPERATION_DISABLED) << "the right one is refused too";
    // An unknown login is counted and locked after three failures, just as ann was.
    for (const char* guess : {"x1", "x2", "x3"}) LogIn("nobody", guess);
    EXPECT_EQ(LogIn("nobody", "x4")->reason, aai::AUTHENTICATIONFAILUREREASON_OPERATION_DISABLED)
        << "made-up names are counted like real ones, so that the throttle tells no name apart";
}

// A token is 64 characters, and each request replaces the previous one. A token is tied to its
// login, and an unknown login gets an empty string.
TEST_F(UsersServer, AResetTokenIsRandomAndGoodOnceAndTheResetPasswordMustBeChanged) {
    Add(User("ann", "Right#Passw0rd"));
    const userlogin::UserLoginId ann("ann", 1);
    const std::string first = users->getPasswordResetToken(ann);
    const std::string token = users->getPasswordResetToken(ann);
    EXPECT_EQ(token.size(), 64u);
    EXPECT_NE(first, token);
    EXPECT_FALSE(users->isPasswordResetTokenValid(ann, first)) << "a new token replaces the last";
    EXPECT_TRUE(users->isPasswordResetTokenValid(ann, token));
    EXPECT_FALSE(users->isPasswordResetTokenValid(userlogin::UserLoginId("bob", 1), token));
    EXPECT_EQ(users->getPasswordResetToken(userlogin::UserLoginId("nobody", 1)), "");

    auto reset = std::make_shared<PasswordChange>();
    users->resetPassword(ann, token, reset);
    ASSERT_TRUE(reset->messages);
    // After the reset ann logs in with her login name as password, so the messages flag a default
    // password along with complexity.
    EXPECT_EQ(*reset->messages, aai::UserMessageList({aai::USERMESSAGE_DEFAULT_PASSWORD, aai::USERMESSAGE_PASSWORD_COMPLEXITY}));
    auto again = std::make_shared<PasswordChange>();
    users->resetPassword(ann, token, again);
    // The same token used a second time fails with INVALID_ORIGINAL_PASSWORD.
    EXPECT_EQ(again->reason, aai::CHANGEPASSWORDFAILUREREASON_INVALID_ORIGINAL_PASSWORD) << "a token is spent";

    EXPECT_FALSE(LogIn("ann", "Right#Passw0rd")->succeeded);
    const auto afterReset = LogIn("ann", "ann");
    ASSERT_TRUE(afterReset->succeeded);
    EXPECT_EQ(afterReset->messages.at(0), aai::USERMESSAGE_DEFAULT_PASSWORD);
    auto change = std::make_shared<PasswordChange>();
    users->changePassword(ann, "ann", "Own#Passw0rd", change);
    ASSERT_TRUE(change->messages);
    // Once ann has chosen her own password, logging in brings no messages.
    EXPECT_EQ(LogIn("ann", "Own#Passw0rd")->messages, aai::UserMessageList{});
}

// Each case fails for its own reason, and none of them changes ann's password, as the final login
// shows.
TEST_F(UsersServer, AChangeOfPasswordNeedsTheOldOne) {
    Add(User("ann", "Right#Passw0rd"));
    Add(User("bob", "Right#Passw0rd", false));
    const struct {
        const char* login;
        const char* old;
        aai::ChangePasswordFailureReason reason;
    } cases[] = {
        {"ann", "Wrong#Passw0rd", aai::CHANGEPASSWORDFAILUREREASON_INVALID_ORIGINAL_PASSWORD},
        {"nobody", "Right#Passw0rd", aai::CHANGEPASSWORDFAILUREREASON_USER_NOT_FOUND},
        {"bob", "Right#Passw0rd", aai::CHANGEPASSWORDFAILUREREASON_USER_DISABLED},
    };
    for (const auto& c : cases) {
        auto change = std::make_shared<PasswordChange>();
        users->changePassword(userlogin::UserLoginId(c.login, 1), c.old, "New#Passw0rd", change);
        EXPECT_EQ(change->reason, c.reason) << c.login;
    }
    EXPECT_TRUE(LogIn("ann", "Right#Passw0rd")->succeeded);
}

// A user with one-time codes needs a nonce from createNonce for the same login. A made-up nonce, a
// nonce already used, or one created for another login each fail with OTP_PHONY. On success the
// session id given in the UserLoginId (5) is returned.
TEST_F(UsersServer, AUserWithOneTimeCodesNeedsANonceThatIsGoodOnce) {
    auto user = User("ann", "Right#Passw0rd");
    user.setUseOtp(true);
    Add(user);
    const userlogin::UserLoginId ann("ann", 5);
    auto result = users->authenticateUserNotAtMachineSync(ann, "Right#Passw0rd", "made-up", {});
    EXPECT_FALSE(result.getSucceeded());
    EXPECT_EQ(result.getFailReason(), aai::AUTHENTICATIONFAILUREREASON_OTP_PHONY);

    const std::string nonce = users->createNonce(ann);
    result = users->authenticateUserNotAtMachineSync(ann, "Right#Passw0rd", nonce, {});
    ASSERT_TRUE(result.getSucceeded());
    EXPECT_EQ(result.getSessionId(), 5);
    EXPECT_EQ(result.getInfo().Id().LoginName(), "ann");
    result = users->authenticateUserNotAtMachineSync(ann, "Right#Passw0rd", nonce, {});
    EXPECT_EQ(result.getFailReason(), aai::AUTHENTICATIONFAILUREREASON_OTP_PHONY) << "a nonce is spent";

    const std::string other = users->createNonce(userlogin::UserLoginId("bob", 1));
    result = users->authenticateUserNotAtMachineSync(ann, "Right#Passw0rd", other, {});
    EXPECT_EQ(result.getFailReason(), aai::AUTHENTICATIONFAILUREREASON_OTP_PHONY) << "another login's nonce";
}

// A new service over the same state directory serves ann and her privilege group, and still
// refuses a second "ann".
TEST_F(UsersServer, WhatWasCommittedIsServedByTheNextService) {
    Add(User("ann", "Right#Passw0rd"), {4});
    Stop();
    Start({});
    EXPECT_EQ(LogIn("ann", "Right#Passw0rd", {4})->succeeded, true);
    auto edit = std::make_shared<Edit>();
    users->addUser(User("ann", "x"), edit);
    EXPECT_EQ(edit->result, aai::EDITUSERRESULT_USER_ALREADY_EXISTS);
}

}  // namespace
