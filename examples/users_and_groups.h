// The users-and-groups server of the reference service: local users and groups kept in the
// store (storage/store.h), passwords only as argon2id hashes, authentication that checks the hash
// and the privileges the caller requires.
//
// Two ways back to a client, for two different needs:
//   - The outcome of a request goes back through the caller's reply handler during the call, and
//     only after the change is committed: a reply means the change survives a crash. The caller
//     waits for it anyway, so a client that does not answer holds only itself.
//   - Every change is announced to every registered notification sink, and those are other
//     clients, which may be slow, frozen or gone. So a request never calls them: it posts the
//     change to a Notifier (notifier.h), which delivers each sink's queue on a thread of its own,
//     every call bounded by a deadline. Sinks never hear a password or its hash.
//
// Passwords and logins:
//   - A user logs in with their login name: the custom name when they have one, else the full
//     name (store.h, LoginNameOf). Names are unique.
//   - addUser hashes the password given; editUser keeps the stored hash when the password given is
//     empty and replaces it otherwise.
//   - authenticateUser checks the hash, then that the account is enabled, then the privileges: a
//     user holds the privileges of every group they belong to. A wrong password and an unknown user
//     cost the same (an unknown user is checked against a hash made at start), so the time of an
//     answer tells nothing. Repeated failures are slowed down and then locked (login_throttle.h):
//     an attempt that comes too soon fails with INVALID_CREDENTIALS, one for a locked name with
//     OPERATION_DISABLED, both without checking the password.
//   - The messages of a successful login: DEFAULT_PASSWORD after a reset, PASSWORD_COMPLEXITY when
//     the password breaks the rules of checkPasswordComplexity, OLD_PASSWORD when it is older than
//     UsersAndGroupsOptions::maxPasswordAge.
//   - A reset token is 32 random bytes in hex, stored only as a hash, valid for
//     resetTokenLifetime and once. resetPassword sets the password to the login name and marks it
//     a default one, which the user is told to change at the next login.
//   - authenticateUserNotAtMachine: a user with useOtp also gives, as the one-time code, a nonce
//     from createNonce: issued for that login, valid for two minutes and once.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "aai/aai.h"
#include "login_throttle.h"
#include "notifier.h"
#include "password_hash.h"
#include "store.h"

namespace example {

using namespace zel::iface::aai;
namespace userlogin = zel::iface::userlogin;

struct UsersAndGroupsOptions {
    NotifierOptions notifications;
    HashCost hashCost = HashCost::Interactive();
    ThrottleOptions throttle;
    std::chrono::seconds resetTokenLifetime{15 * 60};
    std::chrono::hours maxPasswordAge{24 * 90};
};

class UsersAndGroups : public IUsersAndGroupsServer {
public:
    UsersAndGroups(std::shared_ptr<Store> store, UsersAndGroupsOptions options = {});

    // Lets every sink go and waits for the threads delivering to them (Notifier::Stop).
    void StopNotifications() { notifier_.Stop(); }
    // Sinks registered and not dropped.
    std::size_t NotificationSinks() const { return notifier_.SinkCount(); }

    void registerNotifications(std::shared_ptr<IUsersAndGroupsNotifications> notifications) override;
    void unregisterNotifications(std::shared_ptr<IUsersAndGroupsNotifications> notifications) override;
    void addUser(const LocalUser& user, std::shared_ptr<IEditUserReplyHandler> handler) override;
    void deleteUsers(const IdList& userIds, std::shared_ptr<IReplyHandler> handler) override;
    void editUser(const LocalUser& user, std::shared_ptr<IEditUserReplyHandler> handler) override;
    void addGroupMembership(int groupId, const IdList& userIds,
                            std::shared_ptr<IEditGroupMembershipReplyHandler> handler) override;
    void removeGroupMembership(int groupId, const IdList& userIds,
                               std::shared_ptr<IEditGroupMembershipReplyHandler> handler) override;
    void addGroup(const Group& group, std::shared_ptr<IEditGroupReplyHandler> handler) override;
    void deleteGroups(const IdList& groupIds, std::shared_ptr<IReplyHandler> handler) override;
    void editGroup(const Group& group, std::shared_ptr<IEditGroupReplyHandler> handler) override;
    void authenticateUser(const userlogin::UserLoginId& loginId, const std::string& password,
                          const userlogin::PrivilegeList& requiredPrivileges,
                          std::shared_ptr<IAuthenticationReplyHandler> handler) override;
    void requestExternalUser(const userlogin::LoggedInUser& user,
                             std::shared_ptr<IExternalUserReplyHandler> handler) override;
    void requestById(int requestId, std::shared_ptr<IReplyHandler> handler) override;
    void signalById(int requestId) override;
    std::string createNonce(const userlogin::UserLoginId& loginId) override;
    void authenticateUserNotAtMachine(const userlogin::UserLoginId& loginId, const std::string& password,
                                      const std::string& otp, const userlogin::PrivilegeList& requiredPrivileges,
                                      std::shared_ptr<IAuthenticationReplyHandler> handler) override;
    AuthenticateUserNotAtMachineResult authenticateUserNotAtMachineSync(
        const userlogin::UserLoginId& loginId, const std::string& password, const std::string& otp,
        const userlogin::PrivilegeList& requiredPrivileges) override;
    bool isAnyUserAllowedToAccessJob() override;
    bool isUserAllowedToAccessJob(const userlogin::LoggedInUser& user, const std::string& jobOwner) override;
    void changePassword(const userlogin::UserLoginId& loginId, const std::string& oldPassword,
                        const std::string& newPassword, std::shared_ptr<IChangePasswordReplyHandler> handler) override;
    std::string getPasswordResetToken(const userlogin::UserLoginId& loginId) override;
    bool isPasswordResetTokenValid(const userlogin::UserLoginId& loginId, const std::string& token) override;
    void resetPassword(const userlogin::UserLoginId& loginId, const std::string& token,
                       std::shared_ptr<IChangePasswordReplyHandler> handler) override;
    PasswordComplexityErrors checkPasswordComplexity(const std::string& password) override;
    std::string getUserPrincipalName(const LocalUser& user) override;
    ValidateNetworkUsernameResult validateNetworkUsername(const std::string& userName) override;
    void setAuthenticationMode(AuthenticationMode mode) override;
    void setFlag1(bool enabled) override { Notify([=](auto& s) { s.flag1Changed(enabled); }); }
    void setValue1(int value) override { Notify([=](auto& s) { s.value1Changed(value); }); }
    void setFlag2(bool enabled) override { Notify([=](auto& s) { s.flag2Changed(enabled); }); }
    void setValue2(int value) override { Notify([=](auto& s) { s.value2Changed(value); }); }
    void setFlag3(bool enabled) override { Notify([=](auto& s) { s.flag3Changed(enabled); }); }
    void setFlag4(bool enabled) override { Notify([=](auto& s) { s.flag4Changed(enabled); }); }
    void setValue3(int value) override { Notify([=](auto& s) { s.value3Changed(value); }); }
    void setFlag5(bool enabled) override { Notify([=](auto& s) { s.flag5Changed(enabled); }); }
    void setValue4(int value) override { Notify([=](auto& s) { s.value4Changed(value); }); }
    void setValue5(int value) override { Notify([=](auto& s) { s.value5Changed(value); }); }
    void setValue6(int value) override { Notify([=](auto& s) { s.value6Changed(value); }); }
    void setFlagAndValue(bool flag, int value) override {
        Notify([=](auto& s) { s.flagAndValueChanged(flag, value); });
    }
    void setFlag6(bool enabled) override { Notify([=](auto& s) { s.flag6Changed(enabled); }); }
    void testSmartCard(const std::string& cardReader, const std::string& pin, const std::string& domainName,
                       bool checkCertificate, bool checkDomain, int localGroupId,
                       const std::string& userPrincipalName, std::shared_ptr<ITestSmartCardReplyHandler> handler) override;
    void setFlag7(bool enabled) override { Notify([=](auto& s) { s.flag7Changed(enabled); }); }
    void testNfcCard(const std::string& cardId, std::shared_ptr<ITestNfcCardReplyHandler> handler) override;
    void testNfcCardPinCode(const userlogin::UserLoginId& loginId, const std::string& pinCode,
                            std::shared_ptr<ITestNfcCardPinCodeReplyHandler> handler) override;

private:
    // What a login attempt came to: the user when it succeeded, else the reason.
    struct Login {
        std::optional<StoredUser> user;
        AuthenticationFailureReason failure = AUTHENTICATIONFAILUREREASON_INVALID_CREDENTIALS;
        userlogin::LoggedInUser loggedIn;
        UserMessageList messages;
    };
    Login LogIn(const userlogin::UserLoginId& loginId, const std::string& password,
                const userlogin::PrivilegeList& requiredPrivileges);
    // The user when `password` is theirs (the throttle consulted and told), else the reason.
    Login CheckPassword(const std::string& login, const std::string& password);
    std::optional<AuthenticationFailureReason> CheckOneTimeCode(const std::string& login, const std::string& otp);
    void ChangePasswordTo(const StoredUser& user, const std::string& password, bool isDefault,
                          const std::shared_ptr<IChangePasswordReplyHandler>& handler);
    void ChangeMembership(int groupId, const IdList& userIds, bool add,
                          const std::shared_ptr<IEditGroupMembershipReplyHandler>& handler);

    // Queues `f` for every registered sink. `f` runs later on another thread, so it captures
    // copies, never references to the request's arguments. Called after the reply handler: the
    // client hears the outcome of its request first.
    template <class F>
    void Notify(F f) {
        notifier_.Post(std::move(f));
    }

    const std::shared_ptr<Store> store_;
    const UsersAndGroupsOptions options_;
    // Checked against when the login name is nobody's, so that a wrong name costs what a wrong
    // password costs.
    const std::string decoyHash_;
    LoginThrottle throttle_;
    struct Nonce {
        std::string value;
        std::chrono::steady_clock::time_point expires;
    };
    std::mutex noncesMutex_;
    std::map<std::string, Nonce> nonces_;  // by login name; the last issued only
    Notifier notifier_;
};

}  // namespace example
