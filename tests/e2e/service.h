// A service for the end-to-end tests: every server object of the interface, each keeping what
// it was called with, and client objects (reply handlers, notification sinks) that keep what
// they were told. Calls back to the client happen during the call that carries the handler, and
// again later when the test asks for it. Methods no test cares about are left to the do-nothing
// bases (aai/doubles.h).
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "aai/aai.h"
#include "aai/doubles.h"

namespace e2e {

namespace aai = zel::iface::aai;
namespace userlogin = zel::iface::userlogin;

// ---------------------------------------------------------------------------------------------
// Server side

struct PasswordHandler : aai::IPasswordHandler {
    // Records the password and the type's number in seen, then returns "enc:", the password, ":"
    // and that number; the end-to-end test expects "enc:s3cret:1" for "s3cret" with the two-way
    // type.
    std::string encrypt(const std::string& password, aai::EncryptionType type) override {
        seen = {password, std::to_string(type)};
        return "enc:" + password + ":" + std::to_string(type);
    }
    // Returns its input unchanged.
    std::string decrypt(const std::string& encrypted) override { return encrypted; }
    // A password is valid only when it equals the stored string exactly.
    bool validatePassword(const std::string& password, const std::string& stored) override { return password == stored; }
    aai::EncryptionType getEncryptionType(const std::string&) override { return aai::ENCRYPTIONTYPE_TWO_WAY; }
    // Overwritten by each encrypt, so it holds only the last call's arguments.
    std::vector<std::string> seen;
};

// Answers fixed values, except for the signing pair and decryptData, which depend on their input.
struct ClusterSecurity : aai::IClusterSecurityServer {
    std::string getName() override { return "cluster-a"; }
    aai::KeyMaterial getKeyMaterial() override { return aai::KeyMaterial("public", "nonce"); }
    aai::ClusterInfoResult exportClusterInfoForKeyExchange(const aai::KeyMaterial&) override { return {}; }
    aai::ClusterResult importClusterInfoFromKeyExchange(const aai::ClusterInfo&, const std::string&) override {
        return aai::CLUSTERRESULT_SUCCESS;
    }
    aai::ClusterInfo generateNewClusterInfo() override { return {}; }
    aai::ClusterResult importClusterInfo(const aai::ClusterInfo&) override { return aai::CLUSTERRESULT_SUCCESS; }
    // signData and isSignatureValid agree: a signature is valid only when it is "signed:" followed
    // by the data, so every signData result passes, e.g. "1:5" gives "signed:1:5".
    std::string signData(const std::string& data) override { return "signed:" + data; }
    bool isSignatureValid(const std::string& data, const std::string& signature) override {
        return signature == "signed:" + data;
    }
    std::string encryptData(const std::string& data, const std::string&, bool) override { return data; }
    // Records both arguments and returns INVALID_PARAMETERS with data, "|" and key joined;
    // std::string concatenation keeps embedded NULs, so 5-byte data and "key" give 9 bytes.
    aai::DecryptResult decryptData(const std::string& data, const std::string& key) override {
        seen = {data, key};
        return aai::DecryptResult(aai::CLUSTERRESULT_INVALID_PARAMETERS, data + "|" + key);
    }
    std::vector<std::string> seen;
};

struct EmailAddresses : aai::IEmailAddressServer {
    // Replaces added with the latest list rather than appending to it.
    void addEmailAddresses(const aai::EmailRecipientList& recipients) override { added = recipients; }
    void removeEmailAddresses(const aai::EmailRecipientList&) override {}
    // Remembers the path and fails with a read error whatever it is given.
    aai::Result importEmailAddresses(const std::string& path) override {
        importedFrom = path;
        return aai::RESULT_READ_ERROR;
    }
    aai::Result exportEmailAddresses(const std::string&) override { return aai::RESULT_NO_ERROR; }
    // Calls the handler twice during the call, the addresses first and then the result; the
    // recipient is built from the search text, so "carol" gives "carol@corp", and the bool is
    // ignored.
    void getEmailAddresses(const std::string& searchText, bool,
                           std::shared_ptr<aai::IGetEmailAddressesReplyHandler> handler) override {
        handler->onEmailAddresses({aai::EmailRecipient(std::nullopt, searchText + "@corp", "Someone")});
        handler->onGetEmailAddressesResult(aai::DOMAINOPERATIONRESULT_SUCCESS);
    }
    aai::EmailRecipientList added;
    std::string importedFrom;
};

// Methods not overridden here fall back to the do-nothing NullUsersAndGroupsServer.
struct UsersAndGroups : aai::NullUsersAndGroupsServer {
    // Holds the sink strongly until it is unregistered; registering the same sink twice keeps two
    // entries.
    void registerNotifications(std::shared_ptr<aai::IUsersAndGroupsNotifications> sink) override {
        sinks.push_back(sink);
    }
    // The sink arrives as the proxy registered before, so it is found by identity.
    void unregisterNotifications(std::shared_ptr<aai::IUsersAndGroupsNotifications> sink) override {
        const auto before = sinks.size();
        // remove-erase drops every entry equal to the sink, duplicates included; the flag is set
        // only when at least one entry went.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
        unregisteredKnownSink = sinks.size() < before;
    }
    // Answers SUCCESS while the call is running, then keeps the handler in pending so a second
    // answer can come later through FinishPending.
    void addUser(const aai::LocalUser& user, std::shared_ptr<aai::IEditUserReplyHandler> handler) override {
        added.push_back(user);
        handler->onEditUserResult(aai::EDITUSERRESULT_SUCCESS);
        pending.push_back(handler);
    }
    // Calls onDone at once, before returning.
    void deleteUsers(const aai::IdList&, std::shared_ptr<aai::IReplyHandler> handler) override { handler->onDone(); }
    // The nonce is "nonce-" followed by the login name, e.g. "nonce-alice".
    std::string createNonce(const userlogin::UserLoginId& loginId) override { return "nonce-" + loginId.LoginName(); }
    // Stores all four arguments and returns result, which stays default-constructed until a test
    // sets it.
    aai::AuthenticateUserNotAtMachineResult authenticateUserNotAtMachineSync(
        const userlogin::UserLoginId& loginId, const std::string& password, const std::string& otp,
        const userlogin::PrivilegeList& privileges) override {
        syncLogin = loginId;
        syncPassword = password;
        syncOtp = otp;
        syncPrivileges = privileges;
        return result;
    }
    bool isAnyUserAllowedToAccessJob() override { return true; }
    bool isUserAllowedToAccessJob(const userlogin::LoggedInUser& user, const std::string& jobOwner) override {
        // Allowed only when the user's display name equals the job owner.
        return user.DisplayName() == jobOwner;
    }
    // Every login gets the same token, and only that token is valid.
    std::string getPasswordResetToken(const userlogin::UserLoginId&) override { return "token"; }
    bool isPasswordResetTokenValid(const userlogin::UserLoginId&, const std::string& token) override {
        return token == "token";
    }
    // Returns the same two errors for every password.
    aai::PasswordComplexityErrors checkPasswordComplexity(const std::string&) override {
        return {aai::PASSWORDCOMPLEXITYERROR_TOO_SHORT, aai::PASSWORDCOMPLEXITYERROR_MISSING_MIXED_CASE};
    }
    // The principal name is the full name and "@corp", e.g. "Bob@corp".
    std::string getUserPrincipalName(const aai::LocalUser& user) override { return user.getFullName() + "@corp"; }
    aai::ValidateNetworkUsernameResult validateNetworkUsername(const std::string&) override {
        return aai::VALIDATENETWORKUSERNAMERESULT_FAILED_RESERVED_ACCOUNT;
    }
    void setFlag1(bool enabled) override {
        // Tells every registered sink in registration order; with none registered nothing happens.
        for (auto& sink : sinks) sink->flag1Changed(enabled);
    }

    // The outcome of the operations still pending, told now; then the handlers are let go.
    void FinishPending(aai::EditUserResult outcome) {
        // Each pending handler hears the outcome; clearing afterwards drops the service's
        // references, so a handler hears at most twice: once during addUser and once here.
        for (auto& handler : pending) handler->onEditUserResult(outcome);
        pending.clear();
    }

    // Proxies of the client's sinks, in registration order.
    std::vector<std::shared_ptr<aai::IUsersAndGroupsNotifications>> sinks;
    bool unregisteredKnownSink = false;
    std::vector<aai::LocalUser> added;
    // Handlers of addUser calls not yet finished.
    std::vector<std::shared_ptr<aai::IEditUserReplyHandler>> pending;
    userlogin::UserLoginId syncLogin;
    std::string syncPassword, syncOtp;
    userlogin::PrivilegeList syncPrivileges;
    // What authenticateUserNotAtMachineSync returns; a test sets it before calling.
    aai::AuthenticateUserNotAtMachineResult result;
};

// Answers the controllers of a domain and never reports a separate result.
struct DomainConfigurator : aai::NullDomainConfigurator {
    void getDomainControllers(const std::string& domainName,
                              std::shared_ptr<aai::IGetDomainControllersReplyHandler> handler) override {
        // Two controllers derived from the domain name: "corp" gives dc1.corp on 389 and dc2.corp
        // on 636.
        handler->onDomainControllers({aai::DomainController("dc1." + domainName, 389),
                                      aai::DomainController("dc2." + domainName, 636)});
    }
};

struct Hotfolders : aai::NullHotfolderServer {
    void registerNotifications(std::shared_ptr<aai::IHotfolderNotifications> sink) override { sinks.push_back(sink); }
    // Removes by identity like UsersAndGroups, but records nothing about whether the sink was
    // known.
    void unregisterNotifications(std::shared_ptr<aai::IHotfolderNotifications> sink) override {
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    }
    void addHotfolder(const std::string& name, const std::string& workflowName, bool restricted, int groupId,
                      std::shared_ptr<aai::IHotfolderReplyHandler> handler) override {
        const aai::Hotfolder folder(name, workflowName, restricted ? std::optional<int>(groupId) : std::nullopt,
                                    "smb://" + name, "dav://" + name, "/data/" + name);
        folders.push_back(folder);
        // The reply is told before any notification is sent.
        handler->onHotfolderResult(aai::HOTFOLDERRESULT_OK);
        // The id is the folder count after the push, so the first folder added gets 1, the second
        // 2.
        for (auto& sink : sinks) sink->hotfolderAdded(static_cast<int>(folders.size()), folder);
    }

    std::vector<std::shared_ptr<aai::IHotfolderNotifications>> sinks;
    std::vector<aai::Hotfolder> folders;
};

struct Settings : aai::ISettings {
    aai::SettingItems getSetting(const aai::SettingKeys& keys) override {
        aai::SettingItems items;
        // One item per key in the keys' order, valued "value of " and the key; an empty key list
        // gives an empty result.
        for (const auto& key : keys) items.emplace_back(key, "value of " + key);
        return items;
    }
    // Replaces the stored items wholesale; an empty list clears them.
    void setSetting(const aai::SettingItems& items) override { stored = items; }
    // Offers one value for the key: the key and "-1", e.g. "mode" gives "mode-1".
    aai::PossibleValues getPossibleValues(const std::string& key) override {
        aai::SettingValues values;
        values.push_back(key + "-1");
        return aai::PossibleValues(aai::SettingKeys{key}, aai::SettingValuesList{values});
    }
    aai::SettingItems stored;
};

// One session per registered client, with its own server objects.
struct Session : aai::IServerSession {
    // Only sets the flag; the server objects stay alive and reachable.
    void closeSession() override { closed = true; }
    // Each getter returns the same shared_ptr on every call, so asking twice names one object.
    std::shared_ptr<aai::IPasswordHandler> getPasswordHandler() override { return passwords; }
    std::shared_ptr<aai::IUsersAndGroupsServer> getUsersAndGroupsServer() override { return users; }
    std::shared_ptr<aai::IClusterSecurityServer> getClusterSecurityServer() override { return cluster; }
    std::shared_ptr<aai::IEmailAddressServer> getEmailAddressServer() override { return email; }
    std::shared_ptr<aai::IDomainConfigurator> getDomainConfigurator() override { return domains; }
    std::shared_ptr<aai::IHotfolderServer> getHotfolderServer() override { return hotfolders; }

    bool closed = false;
    // Each session creates its own server objects, shared with no other session.
    std::shared_ptr<PasswordHandler> passwords = std::make_shared<PasswordHandler>();
    std::shared_ptr<UsersAndGroups> users = std::make_shared<UsersAndGroups>();
    std::shared_ptr<ClusterSecurity> cluster = std::make_shared<ClusterSecurity>();
    std::shared_ptr<EmailAddresses> email = std::make_shared<EmailAddresses>();
    std::shared_ptr<DomainConfigurator> domains = std::make_shared<DomainConfigurator>();
    std::shared_ptr<Hotfolders> hotfolders = std::make_shared<Hotfolders>();
};

// The root object. It keeps its sessions only weakly: they live as long as a client holds them.
class Service : public aai::IAAService, public std::enable_shared_from_this<Service> {
public:
    // shared_from_this requires the Service to be owned by a shared_ptr before Start or StartUsing
    // is called.
    void Start() { RegisterServer(shared_from_this()); }
    void StartUsing(std::shared_ptr<aai::InterfaceBrokers> brokers) {
        RegisterServerUsingBrokers(shared_from_this(), std::move(brokers));
    }
    // Static, since unregistering takes no instance.
    static void Stop() { UnregisterServer(); }

    // Records the name, keeps the new session only weakly and returns the only strong reference to
    // it.
    std::shared_ptr<aai::IServerSession> registerClient(const std::string& clientName) override {
        clients.push_back(clientName);
        auto session = std::make_shared<Session>();
        sessions.push_back(session);
        return session;
    }
    // Records the name too; every caller gets the same Settings object.
    std::shared_ptr<aai::ISettings> getSettingsServer(const std::string& clientName) override {
        clients.push_back(clientName);
        return settings;
    }

    // Null when no session was made or when the last one has already been released.
    std::shared_ptr<Session> LastSession() const { return sessions.empty() ? nullptr : sessions.back().lock(); }

    std::vector<std::string> clients;
    // Weak, so a session lives only while whoever called registerClient still holds it.
    std::vector<std::weak_ptr<Session>> sessions;
    std::shared_ptr<Settings> settings = std::make_shared<Settings>();
};

// ---------------------------------------------------------------------------------------------
// Client side

struct EditUserReply : aai::IEditUserReplyHandler {
    // Appends, so every answer is kept in order.
    void onEditUserResult(aai::EditUserResult result) override { results.push_back(result); }
    std::vector<aai::EditUserResult> results;
};

struct ControllersReply : aai::IGetDomainControllersReplyHandler {
    // Overwritten by each call.
    void onDomainControllers(const aai::DomainControllerList& list) override { controllers = list; }
    aai::DomainControllerList controllers;
};

struct EmailReply : aai::IGetEmailAddressesReplyHandler {
    void onGetEmailAddressesResult(aai::DomainOperationResult result) override { results.push_back(result); }
    void onEmailAddresses(const aai::EmailRecipientList& list) override { recipients = list; }
    std::vector<aai::DomainOperationResult> results;
    aai::EmailRecipientList recipients;
};

struct HotfolderReply : aai::IHotfolderReplyHandler {
    void onHotfolderResult(aai::HotfolderResult result) override { results.push_back(result); }
    std::vector<aai::HotfolderResult> results;
};

struct HotfolderSink : aai::NullHotfolderNotifications {
    // Each notification is kept as its id paired with the folder.
    void hotfolderAdded(int id, const aai::Hotfolder& folder) override { added.emplace_back(id, folder); }
    std::vector<std::pair<int, aai::Hotfolder>> added;
};

struct UsersSink : aai::NullUsersAndGroupsNotifications {
    // Values in the order they arrived.
    void flag1Changed(bool enabled) override { flag1.push_back(enabled); }
    std::vector<bool> flag1;
};

}  // namespace e2e
