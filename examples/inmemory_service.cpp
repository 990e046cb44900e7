/*
 * Keeps users, groups, group memberships and settings in maps in memory and answers the service's
 * requests from them. Each edit locks mutex_ only around the maps, then answers the reply handler
 * and, on success, passes the change to Notify after the lock is released, so Notify never runs
 * with the lock held. Users and groups take ids from counters that only grow. Authentication,
 * password changes and card tests answer with a failure or an empty result whatever they are
 * given. Service gives each registered client a new Session over the shared usersAndGroups_, and
 * every caller the same settings_.
 */
#include "inmemory_service.h"

#include <iostream>

#include "trace/trace.h"

namespace example {

namespace {

// What the sinks hear of a user: everything but the password, which only the service keeps.
LocalUser WithoutPassword(LocalUser user) {
    // The user arrives by value, so only this copy loses its password; the one stored in users_
    // keeps it.
    user.setPassword("");
    return user;
}

}  // namespace

void UsersAndGroups::registerNotifications(std::shared_ptr<IUsersAndGroupsNotifications> notifications) {
    notifier_.Add(std::move(notifications));
}

void UsersAndGroups::unregisterNotifications(std::shared_ptr<IUsersAndGroupsNotifications> notifications) {
    // The same sink arrives as the same proxy object, so pointer equality finds the registration.
    notifier_.Remove(notifications);
}

void UsersAndGroups::addUser(const LocalUser& user, std::shared_ptr<IEditUserReplyHandler> handler) {
    LocalUser added = user;
    EditUserResult result = EDITUSERRESULT_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Full names are compared exactly as given. The loop does not stop at a match, but any
        // match leaves the result at USER_ALREADY_EXISTS. Any id the caller set is ignored, since
        // setId below replaces it.
        for (const auto& [id, existing] : users_) {
            if (existing.getFullName() == user.getFullName()) result = EDITUSERRESULT_USER_ALREADY_EXISTS;
        }
        if (result == EDITUSERRESULT_SUCCESS) {
            // With nextUserId_ at 5, the new user gets id 5 and the counter moves to 6.
            added.setId(nextUserId_++);
            users_[added.getId()] = added;
        }
    }
    // The handler hears the result before any sink hears of the change, and both happen outside
    // the lock.
    if (handler) handler->onEditUserResult(result);
    // The notification carries the stored copy with its new id, not the caller's user. The lambda
    // owns that copy, so the copy outlives this call.
    if (result == EDITUSERRESULT_SUCCESS) Notify([user = WithoutPassword(added)](auto& s) { s.userChanged(user); });
}

void UsersAndGroups::editUser(const LocalUser& user, std::shared_ptr<IEditUserReplyHandler> handler) {
    EditUserResult result = EDITUSERRESULT_USER_NOT_FOUND;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only a known id can be edited. The stored user is replaced whole, password included, by
        // what the caller sent.
        if (user.hasId() && users_.count(user.getId())) {
            users_[user.getId()] = user;
            result = EDITUSERRESULT_SUCCESS;
        }
    }
    if (handler) handler->onEditUserResult(result);
    if (result == EDITUSERRESULT_SUCCESS) Notify([user = WithoutPassword(user)](auto& s) { s.userChanged(user); });
}

void UsersAndGroups::deleteUsers(const IdList& userIds, std::shared_ptr<IReplyHandler> handler) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Ids that are not present are skipped without error. Each deleted user also leaves every
        // group's member set.
        for (int id : userIds) {
            users_.erase(id);
            for (auto& [group, members] : members_) members.erase(id);
        }
    }
    if (handler) handler->onDone();
    // Always sent, with every id asked for, including ids that were not stored.
    Notify([userIds](auto& s) { s.usersDeleted(userIds); });
}

// Checks the group and every user before changing anything, so a request changes all members or
// none. For example, with users 1 and 2 stored, ids {1, 9} give USER_NOT_FOUND and user 1 is not
// added.
EditGroupMembershipResult UsersAndGroups::ChangeMembership(int groupId, const IdList& userIds, bool add) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!groups_.count(groupId)) return EDITGROUPMEMBERSHIPRESULT_GROUP_NOT_FOUND;
    for (int id : userIds) {
        if (!users_.count(id)) return EDITGROUPMEMBERSHIPRESULT_USER_NOT_FOUND;
    }
    for (int id : userIds) {
        // Adding an id that is already a member, or removing one that is absent, changes nothing
        // but still counts as success.
        if (add) members_[groupId].insert(id);
        else members_[groupId].erase(id);
    }
    return EDITGROUPMEMBERSHIPRESULT_SUCCESS;
}

void UsersAndGroups::addGroupMembership(int groupId, const IdList& userIds,
                                        std::shared_ptr<IEditGroupMembershipReplyHandler> handler) {
    const EditGroupMembershipResult result = ChangeMembership(groupId, userIds, true);
    if (handler) handler->onEditGroupMembershipResult(result);
    // Sinks hear the ids as requested, including any that were members already.
    if (result == EDITGROUPMEMBERSHIPRESULT_SUCCESS) Notify([groupId, userIds](auto& s) { s.groupMembershipChanged(groupId, userIds); });
}

void UsersAndGroups::removeGroupMembership(int groupId, const IdList& userIds,
                                           std::shared_ptr<IEditGroupMembershipReplyHandler> handler) {
    const EditGroupMembershipResult result = ChangeMembership(groupId, userIds, false);
    if (handler) handler->onEditGroupMembershipResult(result);
    if (result == EDITGROUPMEMBERSHIPRESULT_SUCCESS) Notify([groupId, userIds](auto& s) { s.groupMembershipChanged(groupId, userIds); });
}

void UsersAndGroups::addGroup(const Group& group, std::shared_ptr<IEditGroupReplyHandler> handler) {
    Group added = group;
    EditGroupResult result = EDITGROUPRESULT_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [id, existing] : groups_) {
            // A group is a duplicate only when both its name and its custom name match. A missing
            // custom name compares as empty, so it matches a custom name set to "".
            if (existing.getName() == group.getName() &&
                existing.getOrDefaultCustomName("") == group.getOrDefaultCustomName("")) {
                result = EDITGROUPRESULT_GROUP_ALREADY_EXISTS;
            }
        }
        if (result == EDITGROUPRESULT_SUCCESS) {
            // As with users, the counter decides the id, whatever the caller set.
            added.setId(nextGroupId_++);
            groups_[added.getId()] = added;
        }
    }
    if (handler) handler->onEditGroupResult(result);
    if (result == EDITGROUPRESULT_SUCCESS) Notify([added](auto& s) { s.groupChanged(added); });
}

void UsersAndGroups::editGroup(const Group& group, std::shared_ptr<IEditGroupReplyHandler> handler) {
    EditGroupResult result = EDITGROUPRESULT_GROUP_NOT_FOUND;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (group.hasId() && groups_.count(group.getId())) {
            groups_[group.getId()] = group;
            result = EDITGROUPRESULT_SUCCESS;
        }
    }
    if (handler) handler->onEditGroupResult(result);
    if (result == EDITGROUPRESULT_SUCCESS) Notify([group](auto& s) { s.groupChanged(group); });
}

void UsersAndGroups::deleteGroups(const IdList& groupIds, std::shared_ptr<IReplyHandler> handler) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int id : groupIds) {
            groups_.erase(id);
            // Removing a group removes its member set too; the users themselves stay.
            members_.erase(id);
        }
    }
    if (handler) handler->onDone();
    // Sent with every id asked for, whether or not the group existed.
    Notify([groupIds](auto& s) { s.groupsDeleted(groupIds); });
}

// Authentication is outside what this example stores; it answers that the user does not exist.
void UsersAndGroups::authenticateUser(const userlogin::UserLoginId&, const std::string&, const userlogin::PrivilegeList&,
                                      std::shared_ptr<IAuthenticationReplyHandler> handler) {
    if (handler) handler->onAuthenticationFailed(AUTHENTICATIONFAILUREREASON_USER_DOES_NOT_EXIST);
}

void UsersAndGroups::requestExternalUser(const userlogin::LoggedInUser& user,
                                         std::shared_ptr<IExternalUserReplyHandler> handler) {
    if (handler) handler->onExternalUser(user);
}

void UsersAndGroups::requestById(int, std::shared_ptr<IReplyHandler> handler) {
    if (handler) handler->onDone();
}

void UsersAndGroups::signalById(int) {}

std::string UsersAndGroups::createNonce(const userlogin::UserLoginId& loginId) {
    // Depends only on the login name, so every call for one name returns the same string. For
    // example, login name "guest" gives "nonce-guest".
    return "nonce-" + loginId.LoginName();
}

void UsersAndGroups::authenticateUserNotAtMachine(const userlogin::UserLoginId&, const std::string&,
                                                  const std::string&, const userlogin::PrivilegeList&,
                                                  std::shared_ptr<IAuthenticationReplyHandler> handler) {
    if (handler) handler->onAuthenticationFailed(AUTHENTICATIONFAILUREREASON_USER_DOES_NOT_EXIST);
}

AuthenticateUserNotAtMachineResult UsersAndGroups::authenticateUserNotAtMachineSync(
    const userlogin::UserLoginId&, const std::string&, const std::string&, const userlogin::PrivilegeList&) {
    AuthenticateUserNotAtMachineResult result;
    result.setSucceeded(false);
    result.setFailReason(AUTHENTICATIONFAILUREREASON_USER_DOES_NOT_EXIST);
    return result;
}

bool UsersAndGroups::isAnyUserAllowedToAccessJob() { return true; }

// Compares the login name with the job owner as exact strings, so letter case must match.
bool UsersAndGroups::isUserAllowedToAccessJob(const userlogin::LoggedInUser& user, const std::string& jobOwner) {
    return user.Id().LoginName() == jobOwner;
}

void UsersAndGroups::changePassword(const userlogin::UserLoginId&, const std::string&, const std::string&,
                                    std::shared_ptr<IChangePasswordReplyHandler> handler) {
    if (handler) handler->onChangePasswordFailed(CHANGEPASSWORDFAILUREREASON_USER_NOT_FOUND);
}

std::string UsersAndGroups::getPasswordResetToken(const userlogin::UserLoginId&) { return {}; }

bool UsersAndGroups::isPasswordResetTokenValid(const userlogin::UserLoginId&, const std::string&) { return false; }

void UsersAndGroups::resetPassword(const userlogin::UserLoginId&, const std::string&,
                                   std::shared_ptr<IChangePasswordReplyHandler> handler) {
    if (handler) handler->onChangePasswordFailed(CHANGEPASSWORDFAILUREREASON_USER_NOT_FOUND);
}

PasswordComplexityErrors UsersAndGroups::checkPasswordComplexity(const std::string& password) {
    PasswordComplexityErrors errors;
    // size() counts bytes, so a UTF-8 password of eight bytes passes this check even with fewer
    // characters.
    if (password.size() < 8) errors.push_back(PASSWORDCOMPLEXITYERROR_TOO_SHORT);
    bool lower = false, upper = false, digit = false;
    // Each byte reaches the <cctype> tests as unsigned char, since passing them a negative char is
    // undefined. Bytes outside the locale's letters and digits count as none of the three.
    for (unsigned char c : password) {
        lower |= std::islower(c) != 0;
        upper |= std::isupper(c) != 0;
        digit |= std::isdigit(c) != 0;
    }
    // All errors are gathered, not just the first. An empty password gets TOO_SHORT,
    // MISSING_MIXED_CASE and INSUFFICIENT_NUMERICS, while "Abcdefg1" gets none.
    if (!lower || !upper) errors.push_back(PASSWORDCOMPLEXITYERROR_MISSING_MIXED_CASE);
    if (!digit) errors.push_back(PASSWORDCOMPLEXITYERROR_INSUFFICIENT_NUMERICS);
    return errors;
}

std::string UsersAndGroups::getUserPrincipalName(const LocalUser& user) {
    // Uses the custom name when set, else the full name. A user with full name "Lab" and no custom
    // name gives "Lab@controller".
    return user.getOrDefaultCustomName(user.getFullName()) + "@controller";
}

ValidateNetworkUsernameResult UsersAndGroups::validateNetworkUsername(const std::string& userName) {
    // Reserved names must match exactly, so "Admin" passes this check. Other names are refused
    // only for a space, slash, backslash or colon, and an empty name has none of these and so is
    // OK.
    if (userName == "root" || userName == "admin") return VALIDATENETWORKUSERNAMERESULT_FAILED_RESERVED_ACCOUNT;
    return userName.find_first_of(" /\\:") == std::string::npos ? VALIDATENETWORKUSERNAMERESULT_OK
                                                                 : VALIDATENETWORKUSERNAMERESULT_FAILED_INVALID_CHARACTERS;
}

void UsersAndGroups::setAuthenticationMode(AuthenticationMode mode) {
    // Nothing is stored: the mode only reaches the sinks.
    Notify([=](auto& s) { s.authenticationModeChanged(mode); });
}

void UsersAndGroups::testSmartCard(const std::string&, const std::string&, const std::string&, bool, bool, int,
                                   const std::string&, std::shared_ptr<ITestSmartCardReplyHandler> handler) {
    TestSmartCardResult result;
    result.setPinValid(false);
    result.setPinFailReason(AUTHENTICATIONFAILUREREASON_CERTIFICATE_NOT_FOUND_ON_SMART_CARD);
    if (handler) handler->onTestSmartCardResult(result);
}

void UsersAndGroups::testNfcCard(const std::string&, std::shared_ptr<ITestNfcCardReplyHandler> handler) {
    if (handler) handler->onTestNfcCardResults({});
}

void UsersAndGroups::testNfcCardPinCode(const userlogin::UserLoginId&, const std::string&,
                                        std::shared_ptr<ITestNfcCardPinCodeReplyHandler> handler) {
    if (handler) handler->onTestNfcCardPinCodeResult(DOMAINOPERATIONRESULT_NO_SERVERS_DETECTED);
}

SettingItems Settings::getSetting(const SettingKeys& keys) {
    std::lock_guard<std::mutex> lock(mutex_);
    SettingItems items;
    // Keys that are not set are skipped, so the answer may be shorter than the request and does
    // not say which keys were missing. Found keys come in the order asked, repeats included.
    for (const auto& key : keys) {
        auto it = values_.find(key);
        if (it != values_.end()) items.emplace_back(it->first, it->second);
    }
    return items;
}

void Settings::setSetting(const SettingItems& items) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A key given twice keeps its last value.
    for (const auto& item : items) values_[item.getKey()] = item.getValue();
}

PossibleValues Settings::getPossibleValues(const std::string&) { return {}; }

std::shared_ptr<IServerSession> Service::registerClient(const std::string& clientName) {
    // The name is the client's to choose: printed so that it cannot forge a line or move the cursor.
    std::cout << "service: client '" << trace::Printable(clientName) << "' registered" << std::endl;
    // A new session per registration, each over the same users-and-groups object.
    return std::make_shared<Session>(usersAndGroups_);
}

// The name is ignored: every caller shares the one settings_.
std::shared_ptr<ISettings> Service::getSettingsServer(const std::string&) { return settings_; }

}  // namespace example
