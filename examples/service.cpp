#include "service.h"

#include <iostream>

#include "audit.h"
#include "trace/trace.h"

namespace example {

SettingItems Settings::getSetting(const SettingKeys& keys) {
    SettingItems items;
    for (const auto& key : keys) {
        if (auto value = store_->Setting(key)) items.emplace_back(key, *value);
    }
    return items;
}

void Settings::setSetting(const SettingItems& items) {
    std::vector<std::pair<std::string, std::string>> values;
    std::string keys;
    for (const auto& item : items) {
        values.emplace_back(item.getKey(), item.getValue());
        keys += (keys.empty() ? "" : ", ") + Quoted(item.getKey());
    }
    store_->SetSettings(values);
    Audit("set settings " + keys);
}

PossibleValues Settings::getPossibleValues(const std::string&) { return {}; }

Service::Service(const ServiceOptions& options)
    : Service(std::make_shared<Store>(options.stateDir), nullptr, options) {}

Service::Service(std::shared_ptr<Store> store, std::shared_ptr<UsersAndGroups> usersAndGroups)
    : Service(std::move(store), std::move(usersAndGroups), ServiceOptions{}) {}

Service::Service(std::shared_ptr<Store> store, std::shared_ptr<UsersAndGroups> usersAndGroups,
                 const ServiceOptions& options)
    : store_(std::move(store)),
      servers_{usersAndGroups ? std::move(usersAndGroups) : std::make_shared<UsersAndGroups>(store_, options.users),
               std::make_shared<EmailAddresses>(store_)},
      settings_(std::make_shared<Settings>(store_)) {}

std::shared_ptr<IServerSession> Service::registerClient(const std::string& clientName) {
    // The name is the client's to choose: printed so that it cannot forge a line or move the cursor.
    std::cout << "service: client '" << trace::Printable(clientName) << "' registered" << std::endl;
    return std::make_shared<Session>(servers_);
}

std::shared_ptr<ISettings> Service::getSettingsServer(const std::string&) { return settings_; }

}  // namespace example
