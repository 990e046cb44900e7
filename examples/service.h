// The reference service: its root object, the session a client gets, and the settings server.
// Data lives in a state directory (storage/store.h): users, groups, settings and e-mail addresses
// in one SQLite database, keys beside it; a restarted service serves what the last one committed.
//
// Which server answers what:
//   IAAService (Service)         registerClient gives a Session; getSettingsServer the settings
//   IServerSession (Session)     the servers below, the same objects for every client
//   IUsersAndGroupsServer        users_and_groups.h
//   IEmailAddressServer          email_addresses.h
//   IPasswordHandler             servers/password_handler.h
//   IClusterSecurityServer       servers/cluster_security.h
//   IHotfolderServer             servers/hotfolders.h
//   IDomainConfigurator          servers/domain_configurator.h (no directory server: says so)
//   ISettings (Settings)         key and value strings, kept in the store
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "aai/aai.h"
#include "cluster_security.h"
#include "domain_configurator.h"
#include "email_addresses.h"
#include "hotfolders.h"
#include "password_handler.h"
#include "store.h"
#include "users_and_groups.h"

namespace example {

struct ServiceOptions {
    // Where the service keeps its data; created 0700 when missing.
    std::filesystem::path stateDir;
    UsersAndGroupsOptions users;
    HotfolderOptions hotfolders;
};

class Settings : public ISettings {
public:
    explicit Settings(std::shared_ptr<Store> store) : store_(std::move(store)) {}
    // The settings that have a value; keys without one are left out.
    SettingItems getSetting(const SettingKeys& keys) override;
    void setSetting(const SettingItems& items) override;
    // No setting here has a fixed set of values: empty.
    PossibleValues getPossibleValues(const std::string& key) override;

private:
    const std::shared_ptr<Store> store_;
};

// The servers every session hands out.
struct Servers {
    std::shared_ptr<UsersAndGroups> usersAndGroups;
    std::shared_ptr<EmailAddresses> emailAddresses;
    std::shared_ptr<PasswordHandler> passwordHandler;
    std::shared_ptr<ClusterSecurity> clusterSecurity;
    std::shared_ptr<Hotfolders> hotfolders;
    std::shared_ptr<DomainConfigurator> domainConfigurator;

    // Made for `store`, with their files in `options.stateDir`; `usersAndGroups` when given.
    static Servers Make(const std::shared_ptr<Store>& store, std::shared_ptr<UsersAndGroups> usersAndGroups,
                        const ServiceOptions& options);
    // Lets every sink go and waits for the threads delivering to them.
    void StopNotifications() const;
};

class Session : public IServerSession {
public:
    explicit Session(Servers servers) : servers_(std::move(servers)) {}
    void closeSession() override {}
    std::shared_ptr<IPasswordHandler> getPasswordHandler() override { return servers_.passwordHandler; }
    std::shared_ptr<IUsersAndGroupsServer> getUsersAndGroupsServer() override { return servers_.usersAndGroups; }
    std::shared_ptr<IClusterSecurityServer> getClusterSecurityServer() override { return servers_.clusterSecurity; }
    std::shared_ptr<IEmailAddressServer> getEmailAddressServer() override { return servers_.emailAddresses; }
    std::shared_ptr<IDomainConfigurator> getDomainConfigurator() override { return servers_.domainConfigurator; }
    std::shared_ptr<IHotfolderServer> getHotfolderServer() override { return servers_.hotfolders; }

private:
    const Servers servers_;
};

// The root object.
class Service : public IAAService, public std::enable_shared_from_this<Service> {
public:
    // Opens (or creates) the state directory and its database. Throws std::runtime_error naming
    // what is wrong with it.
    explicit Service(const ServiceOptions& options);
    // Serves `store` through a users-and-groups server made elsewhere (one that also watches what
    // it is asked, say); the other servers keep their files in `stateDir`.
    Service(std::shared_ptr<Store> store, std::shared_ptr<UsersAndGroups> usersAndGroups,
            const std::filesystem::path& stateDir);

    std::shared_ptr<IServerSession> registerClient(const std::string& clientName) override;
    std::shared_ptr<ISettings> getSettingsServer(const std::string& clientName) override;

    void Start() { RegisterServer(shared_from_this()); }
    // Stops accepting clients, and ends notifying: returns once no thread of the service's own
    // runs. Connections open still reach the stores; their changes are no longer announced.
    void Stop() {
        UnregisterServer();
        servers_.StopNotifications();
    }

    // Closes the database (after Stop, once the calls under way have finished): clients still
    // connected get a failure from any call that needs it.
    void Close() { store_->Close(); }

    const Servers& Served() const { return servers_; }

private:
    const std::shared_ptr<Store> store_;
    Servers servers_;
    std::shared_ptr<Settings> settings_;
};

}  // namespace example
