// Domains through the binding, of a service that has none: every question answers through the
// interface's own values that nothing is configured, every list is empty, and nothing a client
// sends (a password least of all) comes back.
#include <gtest/gtest.h>

#include <string>

#include "support.h"
#include "wait.h"

namespace {

using namespace servers_test;

// Implements every reply-handler interface the configurator's calls take, so one fresh object can
// be handed to any of them. Each callback adds exactly one line to `told`, so the lines come out
// in the order the callbacks arrived, and tests compare them whole against expected strings.
struct Replies : aai::IGetDomainControllersReplyHandler,
                 aai::IEditDomainReplyHandler,
                 aai::IReplyHandler,
                 aai::ITestDomainReplyHandler,
                 aai::IAuthenticateUserReplyHandler,
                 aai::IGetEmailAddressesReplyHandler,
                 aai::IGetDomainGroupsReplyHandler {
    void onDomainControllers(const aai::DomainControllerList& controllers) override {
        told.Add("controllers " + std::to_string(controllers.size()));
    }
    void onEditDomainResult(aai::EditDomainResult result) override { told.Add("edit " + aai::ToString(result)); }
    void onDone() override { told.Add("done"); }
    // Flattens the whole result into one line. The search base and the first group's name are
    // quoted, so an empty value shows as '' rather than vanishing between spaces.
    void onTestDomainResult(aai::DomainOperationResult connect, const std::string& host, int port,
                            const std::string& searchBase, aai::DomainOperationResult groups, int groupCount,
                            const aai::DomainGroup& firstGroup, aai::DomainOperationResult email,
                            const aai::EmailRecipientList& recipients) override {
        told.Add("test " + aai::ToString(connect) + " " + host + ":" + std::to_string(port) + " '" + searchBase +
                 "' " + aai::ToString(groups) + " " + std::to_string(groupCount) + " '" + firstGroup.getName() +
                 "' " + aai::ToString(email) + " " + std::to_string(recipients.size()));
    }
    // The arguments after the UPN are unnamed and not recorded, so this callback shows only as
    // "authenticated" followed by the UPN.
    void onUserAuthenticated(const std::string& upn, const std::string&, const std::string&, const std::string&,
                             const aai::StringList&, const std::string&) override {
        told.Add("authenticated " + upn);
    }
    void onAuthenticateUserResult(const std::string& domain, const std::string& user,
                                  aai::DomainOperationResult result) override {
        told.Add("authentication " + domain + " " + user + " " + aai::ToString(result));
    }
    void onGetEmailAddressesResult(aai::DomainOperationResult result) override {
        told.Add("addresses " + aai::ToString(result));
    }
    void onEmailAddresses(const aai::EmailRecipientList& recipients) override {
        told.Add("recipients " + std::to_string(recipients.size()));
    }
    // The groups are read only when hasGroups() is true; otherwise the count is written as 0. An
    // absent list and an empty one therefore give the same line.
    void onDomainGroups(const aai::GetDomainGroupsResult& result) override {
        told.Add("groups " + aai::ToString(result.getResultCode()) + " " +
                 std::to_string(result.hasGroups() ? result.getGroups().size() : 0));
    }
    // Written by callbacks that may run on another thread, and read by Answers through Await.
    Told<std::string> told;
};

// Served::SetUp must run first, to start the service. Start then adds the controller "main", and
// only after that can Connect's registerClient find a controller under that name.
class Domains : public Served {
protected:
    void SetUp() override {
        Served::SetUp();
        controller = Start();
        domains = Connect()->getDomainConfigurator();
        ASSERT_NE(domains, nullptr);
    }
    // What answered `call`, made with a fresh reply handler.
    template <class Call>
    std::vector<std::string> Answers(Call call, std::size_t expected = 1) {
        auto replies = std::make_shared<Replies>();
        call(replies);
        return replies->told.Await(expected);
    }
    // Kept so that tests can read the served object's state directly, such as its count of
    // notification sinks.
    std::shared_ptr<Controller> controller;
    std::shared_ptr<aai::IDomainConfigurator> domains;
};

// Every field is set, the login password included. Any field a reply echoed back would therefore
// show in the recorded line.
aai::Domain SomeDomain() {
    aai::Domain domain;
    domain.setDomainName("CORP");
    domain.setFullyQualifiedDomainName("corp.example");
    domain.setHostName("dc1.corp.example");
    domain.setPort(636);
    domain.setSearchBase("dc=corp,dc=example");
    domain.setLoginPassword("Domain-Admin-Secret");
    return domain;
}

using Expected = std::vector<std::string>;

TEST_P(Domains, EveryQuestionAnswersThatNothingIsConfigured) {
    // The same secret goes into every call that takes a password. Whole recorded lines are
    // compared, so a reply that carried the secret back would fail the comparison.
    const std::string secret = "Domain-User-Secret";
    EXPECT_EQ(Answers([&](auto r) { domains->getDomainControllers("corp.example", r); }),
              Expected{"controllers 0"});
    // Adding and editing give the same answer. Editing id 1 does too, though nothing was ever
    // added.
    EXPECT_EQ(Answers([&](auto r) { domains->addDomain(SomeDomain(), r); }),
              Expected{"edit EDITDOMAINRESULT_FAILED_DOMAIN_NO_LONGER_EXISTS"});
    EXPECT_EQ(Answers([&](auto r) { domains->editDomain(1, SomeDomain(), r); }),
              Expected{"edit EDITDOMAINRESULT_FAILED_DOMAIN_NO_LONGER_EXISTS"});
    // Ids that were never added are deleted with a bare onDone and no error.
    EXPECT_EQ(Answers([&](auto r) { domains->deleteDomains({1, 2}, r); }), Expected{"done"});
    // Host, port 636 and search base are echoed from the domain sent. Every step is
    // OPERATION_DISABLED, with 0 groups, an empty first-group name and 0 recipients.
    EXPECT_EQ(Answers([&](auto r) { domains->testDomain("admin", secret, "tester", SomeDomain(), r); }),
              Expected{"test DOMAINOPERATIONRESULT_OPERATION_DISABLED dc1.corp.example:636 'dc=corp,dc=example' "
                       "DOMAINOPERATIONRESULT_OPERATION_DISABLED 0 '' DOMAINOPERATIONRESULT_OPERATION_DISABLED 0"});
    EXPECT_EQ(Answers([&](auto r) { domains->authenticateDomainUser("corp.example", "ann", secret, r); }),
              Expected{"authentication corp.example ann DOMAINOPERATIONRESULT_DOMAIN_NOT_FOUND"});
    // Two callbacks are awaited: the empty recipient list first, then the result. The order in
    // Expected is the order they must arrive in.
    EXPECT_EQ(Answers([&](auto r) { domains->getEmailAddresses("ann", r); }, 2),
              (Expected{"recipients 0", "addresses DOMAINOPERATIONRESULT_DOMAIN_NOT_FOUND"}));
    EXPECT_EQ(Answers([&](auto r) { domains->getEmailAddressesWithLogin("ann", "admin", secret, r); }, 2),
              (Expected{"recipients 0", "addresses DOMAINOPERATIONRESULT_DOMAIN_NOT_FOUND"}));
    EXPECT_EQ(Answers([&](auto r) { domains->getDomainGroups("*", "admin", secret, r); }),
              Expected{"groups DOMAINOPERATIONRESULT_DOMAIN_NOT_FOUND 0"});
}

// Registration is checked on the controller itself, and waited for, since it may arrive there
// after registerNotifications returns.
TEST_P(Domains, SinksAreKeptUntilUnregisteredOrTheirClientGoes) {
    auto sink = std::make_shared<aai::NullDomainNotifications>();
    domains->registerNotifications("client", sink);
    ASSERT_TRUE(WaitUntil([&] { return controller->domains->NotificationSinks() == 1; }));
    domains->unregisterNotifications(sink);
    EXPECT_TRUE(WaitUntil([&] { return controller->domains->NotificationSinks() == 0; }));
}

// Each test runs once per transport in kBothTransports, with its name suffixed by TransportName.
INSTANTIATE_TEST_SUITE_P(Transports, Domains, kBothTransports, TransportName);

}  // namespace
