/*
 * Wires the reference service together: Service owns one Store shared by the settings server and
 * by every server that Servers::Make builds, and each registered client gets its own Session
 * holding the same server objects. Service's members are initialised in declaration order, store_
 * before servers_ and settings_, which both use it. Settings turns the interface's item lists into
 * the store's key and value pairs and records an audit line naming only the keys.
 */
#include "service.h"

#include <iostream>

#include "audit.h"
#include "trace/trace.h"

namespace example {

SettingItems Settings::getSetting(const SettingKeys& keys) {
    SettingItems items;
    for (const auto& key : keys) {
        // A key with no stored value is left out rather than returned with an empty value.
        if (auto value = store_->Setting(key)) items.emplace_back(key, *value);
    }
    return items;
}

void Settings::setSetting(const SettingItems& items) {
    std::vector<std::pair<std::string, std::string>> values;
    std::string keys;
    for (const auto& item : items) {
        values.emplace_back(item.getKey(), item.getValue());
        // Only the quoted key names go into the audit text; values never do.
        keys += (keys.empty() ? "" : ", ") + Quoted(item.getKey());
    }
    // All items are written in one call before the audit line, so a failing write is never audited
    // as done.
    store_->SetSettings(values);
    Audit("set settings " + keys);
}

PossibleValues Settings::getPossibleValues(const std::string&) { return {}; }

Servers Servers::Make(const std::shared_ptr<Store>& store, std::shared_ptr<UsersAndGroups> usersAndGroups,
                      const ServiceOptions& options) {
    Servers s;
    // A server handed in is used as is; otherwise one is made over the shared store with the
    // users' options.
    s.usersAndGroups = usersAndGroups ? std::move(usersAndGroups) : std::make_shared<UsersAndGroups>(store, options.users);
    s.emailAddresses = std::make_shared<EmailAddresses>(store);
    s.passwordHandler = std::make_shared<PasswordHandler>(options.stateDir, options.users.hashCost);
    s.clusterSecurity = std::make_shared<ClusterSecurity>(options.stateDir);
    HotfolderOptions hotfolders = options.hotfolders;
    // The hotfolder server gets a copy of its options with the users' notification options, so
    // both notify with the same call timeout.
    hotfolders.notifications = options.users.notifications;
    s.hotfolders = std::make_shared<Hotfolders>(options.stateDir, hotfolders);
    s.domainConfigurator = std::make_shared<DomainConfigurator>(options.users.notifications);
    return s;
}

// Each of the three notifying servers is stopped in turn; the others send no notifications.
void Servers::StopNotifications() const {
    usersAndGroups->StopNotifications();
    hotfolders->StopNotifications();
    domainConfigurator->StopNotifications();
}

Service::Service(const ServiceOptions& options)
    : store_(std::make_shared<Store>(options.stateDir)),
      servers_(Servers::Make(store_, nullptr, options)),
      settings_(std::make_shared<Settings>(store_)) {}

// Built with ServiceOptions{stateDir, {}, {}}, so the servers made here run with default users and
// hotfolder options.
Service::Service(std::shared_ptr<Store> store, std::shared_ptr<UsersAndGroups> usersAndGroups,
                 const std::filesystem::path& stateDir)
    : store_(std::move(store)),
      servers_(Servers::Make(store_, std::move(usersAndGroups), ServiceOptions{stateDir, {}, {}})),
      settings_(std::make_shared<Settings>(store_)) {}

std::shared_ptr<IServerSession> Service::registerClient(const std::string& clientName) {
    // The name is the client's to choose: printed so that it cannot forge a line or move the cursor.
    std::cout << "service: client '" << trace::Printable(clientName) << "' registered" << std::endl;
    // Each call makes a new Session, but all of them hand out the same server objects from
    // servers_.
    return std::make_shared<Session>(servers_);
}

// Every client, whatever its name, gets the one Settings object.
std::shared_ptr<ISettings> Service::getSettingsServer(const std::string&) { return settings_; }

}  // namespace example
