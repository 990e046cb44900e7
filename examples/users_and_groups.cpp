/*
 * Serves the users-and-groups interface on top of a shared Store. Each changing request writes to
 * the store first; only on success does it write an audit line. It then answers the caller's reply
 * handler and, last, posts a notification for the sinks. Logins run CheckPassword (throttle,
 * lookup, hash check), then LogIn (enabled flag, privileges, login messages); the not-at-machine
 * path adds a one-time nonce, kept in a map under noncesMutex_. Password changes and resets both
 * end in ChangePasswordTo.
 */
#include "users_and_groups.h"

#include <algorithm>
#include <cctype>

#include "audit.h"

namespace example {

namespace {

using Clock = std::chrono::steady_clock;

// Checked as `now >= expires` in CheckOneTimeCode, so a nonce presented exactly 120 s after issue
// is already expired.
constexpr std::chrono::seconds kNonceLifetime{120};
// Login names kept with an unspent nonce at most; a client asking for nonces of endless made-up
// names makes the oldest go.
constexpr std::size_t kMaxNonces = 4096;

// What the sinks hear of a user: everything but the password, which only the service keeps.
LocalUser WithoutPassword(LocalUser user) {
    // Blanking the field on the copy, rather than the caller's object, keeps the password
    // available to addUser's hash call.
    user.setPassword("");
    return user;
}

// Yields the quoted login name, plus " (id 5)" only when the user carries an id; an add whose
// store call failed is never described.
std::string Described(const LocalUser& user) {
    return "user " + Quoted(LoginNameOf(user)) + (user.hasId() ? " (id " + std::to_string(user.getId()) + ")" : "");
}

// Falls back to the group's name enum as text when no custom name is set.
std::string Described(const Group& group) {
    return "group " + Quoted(group.getOrDefaultCustomName(ToString(group.getName()))) +
           (group.hasId() ? " (id " + std::to_string(group.getId()) + ")" : "");
}

// Comma-joins the ids in given order, e.g. {3, 7} gives "[3, 7]" and an empty list gives "[]".
std::string Ids(const IdList& ids) {
    std::string text;
    for (int id : ids) text += (text.empty() ? "" : ", ") + std::to_string(id);
    return "[" + text + "]";
}

// `held` must be sorted ascending for binary_search to find entries; an empty `required` list is
// always held, since all_of over nothing is true.
bool Holds(const std::vector<int>& held, const userlogin::PrivilegeList& required) {
    return std::all_of(required.begin(), required.end(),
                       [&](int p) { return std::binary_search(held.begin(), held.end(), p); });
}

}  // namespace

// decoyHash_ hashes a fresh random secret with the same cost as real passwords, so verifying
// against it takes as long as a real check; construction therefore pays for one hash.
UsersAndGroups::UsersAndGroups(std::shared_ptr<Store> store, UsersAndGroupsOptions options)
    : store_(std::move(store)),
      options_(options),
      decoyHash_(HashPassword(RandomHex(16), options.hashCost)),
      throttle_(options.throttle),
      notifier_(options.notifications) {}

void UsersAndGroups::registerNotifications(std::shared_ptr<IUsersAndGroupsNotifications> notifications) {
    notifier_.Add(std::move(notifications));
}

void UsersAndGroups::unregisterNotifications(std::shared_ptr<IUsersAndGroupsNotifications> notifications) {
    // The same sink arrives as the same proxy object, so pointer equality finds the registration.
    notifier_.Remove(notifications);
}

// The store returns no id when the name is taken, which becomes USER_ALREADY_EXISTS; the hash is
// computed even then.
void UsersAndGroups::addUser(const LocalUser& user, std::shared_ptr<IEditUserReplyHandler> handler) {
    // Hashed before the store's lock is taken: a hash takes tens of milliseconds.
    const std::optional<int> id = store_->AddUser(user, HashPassword(user.getPassword(), options_.hashCost));
    // The notified copy carries the new id but a blank password, so sinks never see it.
    LocalUser added = WithoutPassword(user);
    if (id) {
        added.setId(*id);
        Audit("added " + Described(added));
    }
    // Reply before Notify, so the requester learns the outcome before any sink hears of it.
    if (handler) handler->onEditUserResult(id ? EDITUSERRESULT_SUCCESS : EDITUSERRESULT_USER_ALREADY_EXISTS);
    if (id) Notify([added](auto& s) { s.userChanged(added); });
}

void UsersAndGroups::editUser(const LocalUser& user, std::shared_ptr<IEditUserReplyHandler> handler) {
    std::optional<std::string> hash;
    // An empty password leaves `hash` empty, which tells the store to keep the stored hash; only a
    // non-empty one costs a hash.
    if (!user.getPassword().empty()) hash = HashPassword(user.getPassword(), options_.hashCost);
    const Store::EditOutcome outcome = store_->EditUser(user, hash);
    if (outcome == Store::EditOutcome::Done) {
        Audit("changed " + Described(user) + (hash ? ", its password too" : ""));
    }
    // Any outcome other than Done or NameTaken is reported as USER_NOT_FOUND.
    const EditUserResult result = outcome == Store::EditOutcome::Done       ? EDITUSERRESULT_SUCCESS
                                  : outcome == Store::EditOutcome::NameTaken ? EDITUSERRESULT_USER_ALREADY_EXISTS
                                                                             : EDITUSERRESULT_USER_NOT_FOUND;
    if (handler) handler->onEditUserResult(result);
    // The lambda captures a password-blanked copy by value because it runs later on the notifier's
    // thread.
    if (result == EDITUSERRESULT_SUCCESS) Notify([user = WithoutPassword(user)](auto& s) { s.userChanged(user); });
}

// No outcome is checked: the audit line and the usersDeleted notice go out for every id listed,
// existing or not, and an empty list still yields "deleted users []".
void UsersAndGroups::deleteUsers(const IdList& userIds, std::shared_ptr<IReplyHandler> handler) {
    store_->DeleteUsers(userIds);
    Audit("deleted users " + Ids(userIds));
    if (handler) handler->onDone();
    Notify([userIds](auto& s) { s.usersDeleted(userIds); });
}

void UsersAndGroups::addGroupMembership(int groupId, const IdList& userIds,
                                        std::shared_ptr<IEditGroupMembershipReplyHandler> handler) {
    ChangeMembership(groupId, userIds, true, handler);
}

void UsersAndGroups::removeGroupMembership(int groupId, const IdList& userIds,
                                           std::shared_ptr<IEditGroupMembershipReplyHandler> handler) {
    ChangeMembership(groupId, userIds, false, handler);
}

// Shared by add and remove; only `add` picks the store operation and the audit wording, e.g.
// "added users [3, 7] to group 2".
void UsersAndGroups::ChangeMembership(int groupId, const IdList& userIds, bool add,
                                      const std::shared_ptr<IEditGroupMembershipReplyHandler>& handler) {
    // Any result other than SUCCESS is passed to the handler unchanged, with no audit line and no
    // notice.
    const EditGroupMembershipResult result = store_->ChangeMembership(groupId, userIds, add);
    const bool changed = result == EDITGROUPMEMBERSHIPRESULT_SUCCESS;
    if (changed) {
        Audit((add ? "added users " : "removed users ") + Ids(userIds) + (add ? " to group " : " from group ") +
              std::to_string(groupId));
    }
    if (handler) handler->onEditGroupMembershipResult(result);
    if (changed) Notify([groupId, userIds](auto& s) { s.groupMembershipChanged(groupId, userIds); });
}

// Mirrors addUser, but groups carry no secret, so the copy is sent whole; no id from the store
// means GROUP_ALREADY_EXISTS.
void UsersAndGroups::addGroup(const Group& group, std::shared_ptr<IEditGroupReplyHandler> handler) {
    const std::optional<int> id = store_->AddGroup(group);
    Group added = group;
    if (id) {
        added.setId(*id);
        Audit("added " + Described(added));
    }
    if (handler) handler->onEditGroupResult(id ? EDITGROUPRESULT_SUCCESS : EDITGROUPRESULT_GROUP_ALREADY_EXISTS);
    if (id) Notify([added](auto& s) { s.groupChanged(added); });
}

// A false return from the store is taken as GROUP_NOT_FOUND.
void UsersAndGroups::editGroup(const Group& group, std::shared_ptr<IEditGroupReplyHandler> handler) {
    const bool changed = store_->EditGroup(group);
    if (changed) Audit("changed " + Described(group));
    if (handler) handler->onEditGroupResult(changed ? EDITGROUPRESULT_SUCCESS : EDITGROUPRESULT_GROUP_NOT_FOUND);
    if (changed) Notify([group](auto& s) { s.groupChanged(group); });
}

// Like deleteUsers, audits and notifies the listed ids without checking which existed.
void UsersAndGroups::deleteGroups(const IdList& groupIds, std::shared_ptr<IReplyHandler> handler) {
    store_->DeleteGroups(groupIds);
    Audit("deleted groups " + Ids(groupIds));
    if (handler) handler->onDone();
    Notify([groupIds](auto& s) { s.groupsDeleted(groupIds); });
}

UsersAndGroups::Login UsersAndGroups::CheckPassword(const std::string& login, const std::string& password) {
    Login attempt;
    // Neither TooSoon nor Locked reaches the store or the hash check.
    switch (throttle_.Check(login)) {
        case LoginThrottle::Verdict::Allowed:
            break;
        case LoginThrottle::Verdict::TooSoon:
            return attempt;
        case LoginThrottle::Verdict::Locked:
            attempt.failure = AUTHENTICATIONFAILUREREASON_OPERATION_DISABLED;
            return attempt;
    }
    std::optional<StoredUser> user = store_->FindUser(login);
    // Both branches verify one hash, so that an unknown name takes as long as a wrong password.
    const bool matches = VerifyPassword(user ? user->passwordHash : decoyHash_, password);
    // An unknown name and a wrong password both count as a failure for the throttle, so probing
    // made-up names is slowed like guessing passwords.
    if (!user || !matches) {
        throttle_.Failed(login);
        attempt.failure = user ? AUTHENTICATIONFAILUREREASON_INVALID_CREDENTIALS
                               : AUTHENTICATIONFAILUREREASON_USER_DOES_NOT_EXIST;
        return attempt;
    }
    // A success is reported to the throttle, so any count of earlier failures for this name is
    // left to it to clear.
    throttle_.Succeeded(login);
    attempt.user = std::move(user);
    return attempt;
}

// Builds on CheckPassword; a disabled account is reported ahead of missing privileges, and either
// clears `user` so callers see a failure.
UsersAndGroups::Login UsersAndGroups::LogIn(const userlogin::UserLoginId& loginId, const std::string& password,
                                            const userlogin::PrivilegeList& requiredPrivileges) {
    Login attempt = CheckPassword(loginId.LoginName(), password);
    if (!attempt.user) return attempt;
    const LocalUser& user = attempt.user->user;
    // Privileges are loaded even for a disabled account, since the choice of failure reason below
    // needs both facts.
    const std::vector<int> held = store_->PrivilegesOf(user.getId());
    if (!user.getEnabled() || !Holds(held, requiredPrivileges)) {
        attempt.failure = user.getEnabled() ? AUTHENTICATIONFAILUREREASON_INSUFFICIENT_PRIVILEGES
                                            : AUTHENTICATIONFAILUREREASON_USER_DISABLED;
        attempt.user.reset();
        return attempt;
    }
    // loggedIn carries every privilege the user holds, not just the required ones.
    attempt.loggedIn = userlogin::LoggedInUser(loginId, user.getName(), user.getFullName(),
                                               userlogin::PrivilegeList(held.begin(), held.end()));
    if (attempt.user->passwordIsDefault) attempt.messages.push_back(USERMESSAGE_DEFAULT_PASSWORD);
    if (!checkPasswordComplexity(password).empty()) attempt.messages.push_back(USERMESSAGE_PASSWORD_COMPLEXITY);
    // The difference is read as seconds; with the default 90 days, 2160 hours, a password changed
    // 91 days ago (7,862,400 s) exceeds 7,776,000 s and adds OLD_PASSWORD.
    const auto age = std::chrono::seconds(Now() - attempt.user->passwordChanged);
    if (age > options_.maxPasswordAge) attempt.messages.push_back(USERMESSAGE_OLD_PASSWORD);
    return attempt;
}

void UsersAndGroups::authenticateUser(const userlogin::UserLoginId& loginId, const std::string& password,
                                      const userlogin::PrivilegeList& requiredPrivileges,
                                      std::shared_ptr<IAuthenticationReplyHandler> handler) {
    const Login attempt = LogIn(loginId, password, requiredPrivileges);
    // LogIn runs before the null check, so a call without a handler still counts for the throttle.
    if (!handler) return;
    if (attempt.user) handler->onAuthenticated(attempt.loggedIn, attempt.messages);
    else handler->onAuthenticationFailed(attempt.failure);
}

// The nonce is drawn before the lock so the random call is not serialized; a second call for the
// same name overwrites the first nonce, leaving only the newest usable.
std::string UsersAndGroups::createNonce(const userlogin::UserLoginId& loginId) {
    Nonce nonce{RandomHex(16), Clock::now() + kNonceLifetime};
    std::lock_guard<std::mutex> lock(noncesMutex_);
    // A name already in the map only overwrites its entry; a new name at capacity evicts the entry
    // expiring soonest, so the map never exceeds kMaxNonces.
    if (nonces_.size() >= kMaxNonces && nonces_.count(loginId.LoginName()) == 0) {
        nonces_.erase(std::min_element(nonces_.begin(), nonces_.end(), [](const auto& a, const auto& b) {
            return a.second.expires < b.second.expires;
        }));
    }
    nonces_[loginId.LoginName()] = nonce;
    return nonce.value;
}

// Returns nothing on success. An unknown name or a wrong code fails as OTP_PHONY and leaves the
// nonce in place; only a matching code is erased, and then judged expired or not.
std::optional<AuthenticationFailureReason> UsersAndGroups::CheckOneTimeCode(const std::string& login,
                                                                             const std::string& otp) {
    std::lock_guard<std::mutex> lock(noncesMutex_);
    const auto it = nonces_.find(login);
    if (it == nonces_.end() || !EqualInConstantTime(it->second.value, otp)) return AUTHENTICATIONFAILUREREASON_OTP_PHONY;
    const bool expired = Clock::now() >= it->second.expires;
    nonces_.erase(it);  // spent, whatever the outcome
    if (expired) return AUTHENTICATIONFAILUREREASON_OTP_EXPIRED;
    return std::nullopt;
}

// The nonce is checked only after LogIn succeeds, so a wrong password never spends it; for users
// without useOtp, `otp` is ignored.
AuthenticateUserNotAtMachineResult UsersAndGroups::authenticateUserNotAtMachineSync(
    const userlogin::UserLoginId& loginId, const std::string& password, const std::string& otp,
    const userlogin::PrivilegeList& requiredPrivileges) {
    Login attempt = LogIn(loginId, password, requiredPrivileges);
    if (attempt.user && attempt.user->user.getUseOtp()) {
        if (auto failure = CheckOneTimeCode(loginId.LoginName(), otp)) {
            attempt.user.reset();
            attempt.failure = *failure;
        }
    }
    AuthenticateUserNotAtMachineResult result;
    // On failure only the reason is set; session id, info and messages are filled only for a
    // success.
    result.setSucceeded(attempt.user.has_value());
    if (!attempt.user) {
        result.setFailReason(attempt.failure);
        return result;
    }
    result.setSessionId(loginId.SessionId());
    result.setInfo(attempt.loggedIn);
    result.setMessages(attempt.messages);
    return result;
}

// Wraps the synchronous variant and turns its result into one of the two handler callbacks.
void UsersAndGroups::authenticateUserNotAtMachine(const userlogin::UserLoginId& loginId, const std::string& password,
                                                  const std::string& otp,
                                                  const userlogin::PrivilegeList& requiredPrivileges,
                                                  std::shared_ptr<IAuthenticationReplyHandler> handler) {
    const AuthenticateUserNotAtMachineResult result =
        authenticateUserNotAtMachineSync(loginId, password, otp, requiredPrivileges);
    if (!handler) return;
    if (result.getSucceeded()) handler->onAuthenticated(result.getInfo(), result.getMessages());
    else handler->onAuthenticationFailed(result.getFailReason());
}

// Echoes the given user back unchanged, with no store lookup.
void UsersAndGroups::requestExternalUser(const userlogin::LoggedInUser& user,
                                         std::shared_ptr<IExternalUserReplyHandler> handler) {
    if (handler) handler->onExternalUser(user);
}

// The request id is ignored; the handler is answered at once.
void UsersAndGroups::requestById(int, std::shared_ptr<IReplyHandler> handler) {
    if (handler) handler->onDone();
}

void UsersAndGroups::signalById(int) {}

// Always true, so callers do not short-circuit access checks before asking per user.
bool UsersAndGroups::isAnyUserAllowedToAccessJob() { return true; }

// Access is exact, case-sensitive equality of the caller's login name and the job's owner string.
bool UsersAndGroups::isUserAllowedToAccessJob(const userlogin::LoggedInUser& user, const std::string& jobOwner) {
    return user.Id().LoginName() == jobOwner;
}

// Hashes, stores with the default flag, audits; sinks are not notified of password changes. A
// password breaking the rules is still set, only flagged by a message.
void UsersAndGroups::ChangePasswordTo(const StoredUser& user, const std::string& password, bool isDefault,
                                      const std::shared_ptr<IChangePasswordReplyHandler>& handler) {
    store_->SetPassword(user.user.getId(), HashPassword(password, options_.hashCost), isDefault);
    Audit((isDefault ? "reset the password of " : "changed the password of ") + Described(user.user));
    UserMessageList messages;
    if (isDefault) messages.push_back(USERMESSAGE_DEFAULT_PASSWORD);
    if (!checkPasswordComplexity(password).empty()) messages.push_back(USERMESSAGE_PASSWORD_COMPLEXITY);
    if (handler) handler->onPasswordChanged(messages);
}

void UsersAndGroups::changePassword(const userlogin::UserLoginId& loginId, const std::string& oldPassword,
                                    const std::string& newPassword,
                                    std::shared_ptr<IChangePasswordReplyHandler> handler) {
    const Login attempt = CheckPassword(loginId.LoginName(), oldPassword);
    // Defaulting to INVALID_ORIGINAL_PASSWORD covers a wrong password and also the throttle's
    // TooSoon and Locked verdicts.
    ChangePasswordFailureReason failure = CHANGEPASSWORDFAILUREREASON_INVALID_ORIGINAL_PASSWORD;
    if (attempt.failure == AUTHENTICATIONFAILUREREASON_USER_DOES_NOT_EXIST) failure = CHANGEPASSWORDFAILUREREASON_USER_NOT_FOUND;
    // A correct old password on a disabled account is refused, though CheckPassword has already
    // told the throttle of a success; no privilege check applies here.
    if (attempt.user && !attempt.user->user.getEnabled()) failure = CHANGEPASSWORDFAILUREREASON_USER_DISABLED;
    else if (attempt.user) return ChangePasswordTo(*attempt.user, newPassword, false, handler);
    if (handler) handler->onChangePasswordFailed(failure);
}

// An unknown name yields an empty string and writes nothing, so callers must treat an empty token
// as no token.
std::string UsersAndGroups::getPasswordResetToken(const userlogin::UserLoginId& loginId) {
    const std::optional<StoredUser> user = store_->FindUser(loginId.LoginName());
    if (!user) return {};
    const std::string token = RandomHex(32);
    // Only the token's digest is stored, with an expiry of now plus the lifetime in seconds (900
    // by default).
    store_->PutResetToken(user->user.getId(), DigestOf(token), Now() + options_.resetTokenLifetime.count());
    Audit("issued a password reset token for " + Described(user->user));
    return token;
}

// Uses the same digest comparison as resetPassword, but passes false for the store's last flag
// where resetPassword passes true.
bool UsersAndGroups::isPasswordResetTokenValid(const userlogin::UserLoginId& loginId, const std::string& token) {
    const std::optional<StoredUser> user = store_->FindUser(loginId.LoginName());
    return user && store_->CheckResetToken(user->user.getId(), DigestOf(token), false) == Store::TokenCheck::Valid;
}

// Checks run in order: unknown user, then token, then enabled flag; each failure goes to the
// handler and stops.
void UsersAndGroups::resetPassword(const userlogin::UserLoginId& loginId, const std::string& token,
                                   std::shared_ptr<IChangePasswordReplyHandler> handler) {
    const std::optional<StoredUser> user = store_->FindUser(loginId.LoginName());
    if (!user) {
        if (handler) handler->onChangePasswordFailed(CHANGEPASSWORDFAILUREREASON_USER_NOT_FOUND);
        return;
    }
    if (store_->CheckResetToken(user->user.getId(), DigestOf(token), true) != Store::TokenCheck::Valid) {
        if (handler) handler->onChangePasswordFailed(CHANGEPASSWORDFAILUREREASON_INVALID_ORIGINAL_PASSWORD);
        return;
    }
    if (!user->user.getEnabled()) {
        if (handler) handler->onChangePasswordFailed(CHANGEPASSWORDFAILUREREASON_USER_DISABLED);
        return;
    }
    // The new password is the login name, marked default, so the handler gets DEFAULT_PASSWORD
    // and, if the name breaks the rules, PASSWORD_COMPLEXITY.
    ChangePasswordTo(*user, LoginNameOf(user->user), true, handler);
}

// Reports every rule broken, not the first: "abc" gives TOO_SHORT, MISSING_MIXED_CASE,
// INSUFFICIENT_NUMERICS and INSUFFICIENT_SPECIAL_CHARACTERS, while "Passw0rd!" gives none.
PasswordComplexityErrors UsersAndGroups::checkPasswordComplexity(const std::string& password) {
    PasswordComplexityErrors errors;
    if (password.size() < 8) errors.push_back(PASSWORDCOMPLEXITYERROR_TOO_SHORT);
    bool lower = false, upper = false, digit = false, special = false, typable = true;
    // Iterating as unsigned char keeps bytes above 0x7f valid for the <cctype> calls; any such
    // byte, or a tab, clears `typable`.
    for (unsigned char c : password) {
        lower |= std::islower(c) != 0;
        upper |= std::isupper(c) != 0;
        digit |= std::isdigit(c) != 0;
        special |= std::ispunct(c) != 0;
        // The controller's panel types printable ASCII only.
        typable &= c >= 0x20 && c < 0x7f;
    }
    // An empty password gets every error except NOT_TYPABLE, since the loop never runs.
    if (!lower || !upper) errors.push_back(PASSWORDCOMPLEXITYERROR_MISSING_MIXED_CASE);
    if (!digit) errors.push_back(PASSWORDCOMPLEXITYERROR_INSUFFICIENT_NUMERICS);
    if (!special) errors.push_back(PASSWORDCOMPLEXITYERROR_INSUFFICIENT_SPECIAL_CHARACTERS);
    if (!typable) errors.push_back(PASSWORDCOMPLEXITYERROR_NOT_TYPABLE_IN_LOCAL_USER_INTERFACE);
    return errors;
}

// Uses the custom name when set, else the full name, e.g. custom name "ops" gives
// "ops@controller".
std::string UsersAndGroups::getUserPrincipalName(const LocalUser& user) {
    return user.getOrDefaultCustomName(user.getFullName()) + "@controller";
}

// The reserved names match exactly and case-sensitively, so "Admin" passes; an empty name is OK.
ValidateNetworkUsernameResult UsersAndGroups::validateNetworkUsername(const std::string& userName) {
    if (userName == "root" || userName == "admin") return VALIDATENETWORKUSERNAMERESULT_FAILED_RESERVED_ACCOUNT;
    // Rejected characters are space, slash, backslash and colon.
    return userName.find_first_of(" /\\:") == std::string::npos ? VALIDATENETWORKUSERNAMERESULT_OK
                                                                 : VALIDATENETWORKUSERNAMERESULT_FAILED_INVALID_CHARACTERS;
}

// Stored as text under "authentication.mode"; there is no reply handler, and the audit and notice
// follow the store call unconditionally.
void UsersAndGroups::setAuthenticationMode(AuthenticationMode mode) {
    store_->SetSettings({{"authentication.mode", ToString(mode)}});
    Audit("set the authentication mode to " + ToString(mode));
    Notify([=](auto& s) { s.authenticationModeChanged(mode); });
}

// This controller has no card reader: a card test finds no certificate and no domain.
void UsersAndGroups::testSmartCard(const std::string&, const std::string&, const std::string&, bool, bool, int,
                                   const std::string&, std::shared_ptr<ITestSmartCardReplyHandler> handler) {
    TestSmartCardResult result;
    result.setPinValid(false);
    result.setPinFailReason(AUTHENTICATIONFAILUREREASON_CERTIFICATE_NOT_FOUND_ON_SMART_CARD);
    if (handler) handler->onTestSmartCardResult(result);
}

// Always answers with an empty result list.
void UsersAndGroups::testNfcCard(const std::string&, std::shared_ptr<ITestNfcCardReplyHandler> handler) {
    if (handler) handler->onTestNfcCardResults({});
}

// Always answers NO_SERVERS_DETECTED, whatever login or PIN is given.
void UsersAndGroups::testNfcCardPinCode(const userlogin::UserLoginId&, const std::string&,
                                        std::shared_ptr<ITestNfcCardPinCodeReplyHandler> handler) {
    if (handler) handler->onTestNfcCardPinCodeResult(DOMAINOPERATIONRESULT_NO_SERVERS_DETECTED);
}

}  // namespace example
