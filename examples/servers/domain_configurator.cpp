/*
 * Answers each IDomainConfigurator request at once, through the reply handler it came with, and
 * keeps no domain: lookups give empty lists and a not-found or disabled result, edits are refused
 * and deletes report done. A null handler makes any call a no-op. The only state is notifier_,
 * which holds the sinks between registerNotifications and unregisterNotifications; no method here
 * posts anything to it.
 */
#include "domain_configurator.h"

namespace example {

// The domain name argument is ignored: every sink goes into the one notifier, whatever domain it
// named.
void DomainConfigurator::registerNotifications(const std::string&, std::shared_ptr<IDomainNotifications> notifications) {
    notifier_.Add(std::move(notifications));
}

void DomainConfigurator::unregisterNotifications(std::shared_ptr<IDomainNotifications> notifications) {
    notifier_.Remove(notifications);
}

void DomainConfigurator::getDomainControllers(const std::string&,
                                              std::shared_ptr<IGetDomainControllersReplyHandler> handler) {
    if (handler) handler->onDomainControllers({});
}

void DomainConfigurator::addDomain(const Domain&, std::shared_ptr<IEditDomainReplyHandler> handler) {
    if (handler) handler->onEditDomainResult(EDITDOMAINRESULT_FAILED_DOMAIN_NO_LONGER_EXISTS);
}

void DomainConfigurator::editDomain(int, const Domain&, std::shared_ptr<IEditDomainReplyHandler> handler) {
    if (handler) handler->onEditDomainResult(EDITDOMAINRESULT_FAILED_DOMAIN_NO_LONGER_EXISTS);
}

void DomainConfigurator::deleteDomains(const IntegerList&, std::shared_ptr<IReplyHandler> handler) {
    if (handler) handler->onDone();
}

void DomainConfigurator::testDomain(const std::string&, const std::string&, const std::string&, const Domain& domain,
                                    std::shared_ptr<ITestDomainReplyHandler> handler) {
    if (!handler) return;
    // Host, port and search base come from the requested domain through its getOrDefault
    // accessors, with "", 0 and "" as the defaults; the group step answers an empty DomainGroup.
    handler->onTestDomainResult(DOMAINOPERATIONRESULT_OPERATION_DISABLED, domain.getOrDefaultHostName(""),
                                domain.getOrDefaultPort(0), domain.getOrDefaultSearchBase(""),
                                DOMAINOPERATIONRESULT_OPERATION_DISABLED, 0, DomainGroup(),
                                DOMAINOPERATIONRESULT_OPERATION_DISABLED, {});
}

void DomainConfigurator::authenticateDomainUser(const std::string& domainName, const std::string& userName,
                                                const std::string&,
                                                std::shared_ptr<IAuthenticateUserReplyHandler> handler) {
    if (handler) handler->onAuthenticateUserResult(domainName, userName, DOMAINOPERATIONRESULT_DOMAIN_NOT_FOUND);
}

void DomainConfigurator::getEmailAddresses(const std::string&, std::shared_ptr<IGetEmailAddressesReplyHandler> handler) {
    // A null handler gets neither call; any other handler gets both, the empty list before the
    // result.
    if (!handler) return;
    handler->onEmailAddresses({});
    handler->onGetEmailAddressesResult(DOMAINOPERATIONRESULT_DOMAIN_NOT_FOUND);
}

void DomainConfigurator::getEmailAddressesWithLogin(const std::string& searchText, const std::string&,
                                                    const std::string&,
                                                    std::shared_ptr<IGetEmailAddressesReplyHandler> handler) {
    // The login is dropped: with no directory to log in to, the answer is the same as without one.
    getEmailAddresses(searchText, std::move(handler));
}

void DomainConfigurator::getDomainGroups(const std::string&, const std::string&, const std::string&,
                                         std::shared_ptr<IGetDomainGroupsReplyHandler> handler) {
    if (handler) handler->onDomainGroups(GetDomainGroupsResult(DOMAINOPERATIONRESULT_DOMAIN_NOT_FOUND, "", DomainGroupList()));
}

}  // namespace example
