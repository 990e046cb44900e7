// The domains (directory servers) of a service that has none: this service keeps no domain and
// speaks to no directory server, and says so through the interface's own values rather than
// pretending to succeed.
//
//   - a domain named, or searched in (authenticateDomainUser, getDomainControllers, getDomainGroups,
//     getEmailAddresses...): DOMAIN_NOT_FOUND, and empty lists;
//   - addDomain: FAILED_DOMAIN_NO_LONGER_EXISTS, the one refusal EditDomainResult has: the domain
//     is not kept, so it does not exist once the call returns; editDomain: the same, for no domain
//     has the id;
//   - testDomain: OPERATION_DISABLED for every step, since no server is reached; the host, port
//     and search base answered are the domain's own;
//   - deleteDomains: done, there being nothing to delete.
// No reply carries a password. Notification sinks are kept (and let go when their connection ends)
// through a notifier, like the other servers'; nothing is ever sent to them, since nothing changes.
#pragma once

#include "aai/aai.h"
#include "notifier.h"

namespace example {

using namespace zel::iface::aai;

class DomainConfigurator : public IDomainConfigurator {
public:
    explicit DomainConfigurator(NotifierOptions notifications = {}) : notifier_(notifications) {}

    void registerNotifications(const std::string& string, std::shared_ptr<IDomainNotifications> notifications) override;
    void unregisterNotifications(std::shared_ptr<IDomainNotifications> notifications) override;
    void getDomainControllers(const std::string& domainName,
                              std::shared_ptr<IGetDomainControllersReplyHandler> handler) override;
    void addDomain(const Domain& domain, std::shared_ptr<IEditDomainReplyHandler> handler) override;
    void editDomain(int domainId, const Domain& domain, std::shared_ptr<IEditDomainReplyHandler> handler) override;
    void deleteDomains(const IntegerList& domainIds, std::shared_ptr<IReplyHandler> handler) override;
    void testDomain(const std::string& userName, const std::string& password, const std::string& testUserName,
                    const Domain& domain, std::shared_ptr<ITestDomainReplyHandler> handler) override;
    void authenticateDomainUser(const std::string& domainName, const std::string& userName,
                                const std::string& password,
                                std::shared_ptr<IAuthenticateUserReplyHandler> handler) override;
    void getEmailAddresses(const std::string& searchText,
                           std::shared_ptr<IGetEmailAddressesReplyHandler> handler) override;
    void getEmailAddressesWithLogin(const std::string& searchText, const std::string& userName,
                                    const std::string& password,
                                    std::shared_ptr<IGetEmailAddressesReplyHandler> handler) override;
    void getDomainGroups(const std::string& searchText, const std::string& userName, const std::string& password,
                         std::shared_ptr<IGetDomainGroupsReplyHandler> handler) override;

    std::size_t NotificationSinks() const { return notifier_.SinkCount(); }
    void StopNotifications() { notifier_.Stop(); }

private:
    BasicNotifier<IDomainNotifications> notifier_;
};

}  // namespace example
