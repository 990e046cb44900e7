// A client and a service in one process, over each transport: everything a client does, from
// connecting to letting go, and what the service sees of it. Over the socket the client comes as a
// client of another process would, through the service's socket; what reaches the service after
// a call has returned (a release) is waited for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <thread>

#include "aai/detail/connector.h"
#include "aai/detail/service.h"
#include "fixture.h"
#include "ipc2/connector.h"
#include "ipc2/errors.h"
#include "ipc2/registry.h"
#include "service.h"
#include "trace/trace.h"
#include "transports.h"
#include "wait.h"

namespace e2e {
namespace {

// The fixture's SetUp has already started the service, connected root by the transport under test
// and registered "client-1", so each test begins with one client, one session and the service's
// Session behind it in served.
TEST_P(EndToEnd, AClientReachesEveryServerObjectThroughItsSession) {
    // Only SetUp has called into the service so far, and registerClient appends each name it is
    // given, so the list holds that one name.
    EXPECT_EQ(service->clients, std::vector<std::string>{"client-1"});
    // Both objects the client holds are proxies, not the service's own objects; dynamic_cast to
    // IProxy gives null for anything that is not one.
    EXPECT_NE(dynamic_cast<ipc2::IProxy*>(root.get()), nullptr);
    EXPECT_NE(dynamic_cast<ipc2::IProxy*>(session.get()), nullptr);

    auto passwords = session->getPasswordHandler();
    auto users = session->getUsersAndGroupsServer();
    auto cluster = session->getClusterSecurityServer();
    auto email = session->getEmailAddressServer();
    auto domains = session->getDomainConfigurator();
    auto hotfolders = session->getHotfolderServer();
    // Each of the six getters hands back a proxy of one of the Session's server objects; a null
    // here would mean the client got something other than a proxy.
    for (ipc2::IProxy* proxy : {dynamic_cast<ipc2::IProxy*>(passwords.get()), dynamic_cast<ipc2::IProxy*>(users.get()),
                                dynamic_cast<ipc2::IProxy*>(cluster.get()), dynamic_cast<ipc2::IProxy*>(email.get()),
                                dynamic_cast<ipc2::IProxy*>(domains.get()), dynamic_cast<ipc2::IProxy*>(hotfolders.get())})
        EXPECT_NE(proxy, nullptr);
    // The same server object asked for twice is one proxy.
    EXPECT_EQ(session->getUsersAndGroupsServer(), users);
    // The call runs on the service's ClusterSecurity, whose getName returns the fixed "cluster-a",
    // and the string comes back through the proxy.
    EXPECT_EQ(cluster->getName(), "cluster-a");

    // closeSession only sets this flag on the service's Session, so checking it before and right
    // after shows the call had reached the service by the time it returned.
    EXPECT_FALSE(served->closed);
    session->closeSession();
    EXPECT_TRUE(served->closed);
}

TEST_P(EndToEnd, ArgumentsReachTheServiceAndResultsComeBack) {
    auto passwords = session->getPasswordHandler();
    // PasswordHandler::encrypt builds the expected string from the password and the type's number
    // as it reached the service.
    EXPECT_EQ(passwords->encrypt("s3cret", aai::ENCRYPTIONTYPE_TWO_WAY), "enc:s3cret:1");
    // seen is recorded on the service side, so this checks what arrived rather than what was sent.
    EXPECT_EQ(served->passwords->seen, (std::vector<std::string>{"s3cret", "1"}));
    EXPECT_TRUE(passwords->validatePassword("a", "a"));
    EXPECT_FALSE(passwords->validatePassword("a", "b"));

    auto cluster = session->getClusterSecurityServer();
    // The data holds a NUL in the middle and is built with an explicit length of 5, so it checks
    // the bytes cross whole; the reply joins data, "|" and key into 5 + 1 + 3 = 9 bytes.
    EXPECT_EQ(cluster->decryptData(std::string("da\0ta", 5), "key"),
              aai::DecryptResult(aai::CLUSTERRESULT_INVALID_PARAMETERS, std::string("da\0ta|key", 9)));
    EXPECT_EQ(served->cluster->seen, (std::vector<std::string>{std::string("da\0ta", 5), "key"}));

    auto email = session->getEmailAddressServer();
    // The service answers a read error whatever the path, so a non-success result comes back like
    // any other value.
    EXPECT_EQ(email->importEmailAddresses("/srv/book.csv"), aai::RESULT_READ_ERROR);
    EXPECT_EQ(served->email->importedFrom, "/srv/book.csv");
    // One recipient has no id and one has "u2", so both states of the optional cross.
    const aai::EmailRecipientList recipients = {aai::EmailRecipient(std::nullopt, "a@corp", "A"),
                                                aai::EmailRecipient(std::string("u2"), "b@corp", "B")};
    // A void call: its argument is checked on the service right after it returns, so it has been
    // handled by then.
    email->addEmailAddresses(recipients);
    EXPECT_EQ(served->email->added, recipients);

    auto users = session->getUsersAndGroupsServer();
    const userlogin::UserLoginId login("alice", 42);
    const userlogin::PrivilegeList privileges{3, 1, 4};
    // Set on the service first because authenticateUserNotAtMachineSync returns whatever is stored
    // here; comparing it whole checks every nested field after the round trip.
    served->users->result = aai::AuthenticateUserNotAtMachineResult(
        true, std::nullopt, 7,
        userlogin::LoggedInUser(login, userlogin::USERNAME_OPERATOR, "Alice", privileges),
        aai::UserMessageList{aai::USERMESSAGE_OLD_PASSWORD});
    EXPECT_EQ(users->authenticateUserNotAtMachineSync(login, "pw", "123456", privileges), served->users->result);
    EXPECT_EQ(served->users->syncLogin, login);
    EXPECT_EQ(served->users->syncPassword, "pw");
    EXPECT_EQ(served->users->syncOtp, "123456");
    EXPECT_EQ(served->users->syncPrivileges, privileges);
    EXPECT_EQ(users->checkPasswordComplexity("x"),
              (aai::PasswordComplexityErrors{aai::PASSWORDCOMPLEXITYERROR_TOO_SHORT,
                                             aai::PASSWORDCOMPLEXITYERROR_MISSING_MIXED_CASE}));
    EXPECT_EQ(users->validateNetworkUsername("root"), aai::VALIDATENETWORKUSERNAMERESULT_FAILED_RESERVED_ACCOUNT);
    // The LoggedInUser inside the earlier result is sent back; the service compares its display
    // name "Alice" with the job owner "Alice", so the answer is true.
    EXPECT_TRUE(users->isUserAllowedToAccessJob(served->users->result.getInfo(), "Alice"));

    // The settings object comes from root, not the session; getSettingsServer also appends
    // "settings-client" to the service's clients.
    auto settings = root->getSettingsServer("settings-client");
    ASSERT_NE(settings, nullptr);
    // Settings answers each key in order with "value of " and the key, so {"a", "b"} gives two
    // items.
    EXPECT_EQ(settings->getSetting(aai::SettingKeys{"a", "b"}),
              (aai::SettingItems{aai::SettingItem("a", "value of a"), aai::SettingItem("b", "value of b")}));
    // An empty list still reaches setSetting, which replaces the stored items with it.
    settings->setSetting({});
    EXPECT_TRUE(service->settings->stored.empty());
    settings->setSetting({aai::SettingItem("k", "v")});
    EXPECT_EQ(service->settings->stored, aai::SettingItems{aai::SettingItem("k", "v")});
}

TEST_P(EndToEnd, ReplyHandlersAreCalledBackDuringTheCallAndAfterIt) {
    auto users = session->getUsersAndGroupsServer();
    auto reply = std::make_shared<EditUserReply>();
    aai::LocalUser user;
    user.setName(userlogin::USERNAME_CUSTOM);
    user.setCustomName("bob");
    user.setFullName("Bob");

    // UsersAndGroups::addUser calls the handler with SUCCESS while the call is still running, so
    // the result is there when addUser returns; the service also keeps the handler in pending.
    users->addUser(user, reply);
    ASSERT_EQ(served->users->added.size(), 1u);
    EXPECT_EQ(served->users->added[0], user);
    EXPECT_EQ(reply->results, std::vector<aai::EditUserResult>{aai::EDITUSERRESULT_SUCCESS});

    // The client's reply is called again, now from the service and after addUser returned;
    // FinishPending then clears pending, dropping the service's proxy of it.
    served->users->FinishPending(aai::EDITUSERRESULT_USER_ALREADY_EXISTS);
    EXPECT_EQ(reply->results,
              (std::vector<aai::EditUserResult>{aai::EDITUSERRESULT_SUCCESS, aai::EDITUSERRESULT_USER_ALREADY_EXISTS}));

    // The service has let its proxy go: the client's object is held by the client alone.
    std::weak_ptr<EditUserReply> watch = reply;
    reply.reset();
    // WaitUntil polls, since over the socket the service's release reaches this side after the
    // calls have returned.
    EXPECT_TRUE(WaitUntil([&] { return watch.expired(); }));

    auto domains = session->getDomainConfigurator();
    auto controllers = std::make_shared<ControllersReply>();
    // The service calls onDomainControllers during the call with two controllers named from
    // "corp": dc1.corp on 389 and dc2.corp on 636.
    domains->getDomainControllers("corp", controllers);
    EXPECT_EQ(controllers->controllers, (aai::DomainControllerList{aai::DomainController("dc1.corp", 389),
                                                                   aai::DomainController("dc2.corp", 636)}));

    auto email = session->getEmailAddressServer();
    auto found = std::make_shared<EmailReply>();
    // The handler gets two calls in order, the recipients built from the search text as
    // "carol@corp" and then the result; the service ignores the true argument.
    email->getEmailAddresses("carol", true, found);
    EXPECT_EQ(found->recipients, aai::EmailRecipientList{aai::EmailRecipient(std::nullopt, "carol@corp", "Someone")});
    EXPECT_EQ(found->results, std::vector<aai::DomainOperationResult>{aai::DOMAINOPERATIONRESULT_SUCCESS});
}

TEST_P(EndToEnd, ANotificationSinkIsOneRemoteObjectFromRegistrationToUnregistration) {
    auto users = session->getUsersAndGroupsServer();
    auto sink = std::make_shared<UsersSink>();
    // The service keeps what it receives, a proxy of this client object, in its sinks list.
    users->registerNotifications(sink);
    ASSERT_EQ(served->users->sinks.size(), 1u);

    // Each setFlag1 runs the service's loop over its sinks, which calls back into the client's
    // sink during the call; the two values arrive in order.
    users->setFlag1(true);
    users->setFlag1(false);
    EXPECT_EQ(sink->flag1, (std::vector<bool>{true, false}));

    // The service removes the sink by pointer equality, so unregisteredKnownSink is true only if
    // the sink arrived as the very proxy that was registered.
    users->unregisterNotifications(sink);
    EXPECT_TRUE(served->users->unregisteredKnownSink);
    EXPECT_TRUE(served->users->sinks.empty());
    // With no sinks left the service's loop calls nothing, so the client's count stays at two.
    users->setFlag1(true);
    EXPECT_EQ(sink->flag1.size(), 2u);

    // Registered and unregistered, its references are balanced: only the client holds it now.
    std::weak_ptr<UsersSink> watch = sink;
    sink.reset();
    EXPECT_TRUE(WaitUntil([&] { return watch.expired(); }));

    auto hotfolders = session->getHotfolderServer();
    auto folders = std::make_shared<HotfolderSink>();
    auto reply = std::make_shared<HotfolderReply>();
    hotfolders->registerNotifications(folders);
    // addHotfolder answers the reply first, then tells each registered sink; restricted is false,
    // so the group id 5 is dropped.
    hotfolders->addHotfolder("scans", "ocr", false, 5, reply);
    EXPECT_EQ(reply->results, std::vector<aai::HotfolderResult>{aai::HOTFOLDERRESULT_OK});
    ASSERT_EQ(folders->added.size(), 1u);
    // The id sent is the number of folders after this one was added: 1 for the first.
    EXPECT_EQ(folders->added[0].first, 1);
    EXPECT_EQ(folders->added[0].second, served->hotfolders->folders.at(0));
    // With restricted false the service builds the folder with no group id, and the optional
    // arrives empty.
    EXPECT_FALSE(folders->added[0].second.hasRestrictToGroupId());
    hotfolders->unregisterNotifications(folders);
    EXPECT_TRUE(served->hotfolders->sinks.empty());
}

TEST_P(EndToEnd, AProxySentBackToItsHomeArrivesAsTheOriginalObject) {
    auto users = session->getUsersAndGroupsServer();
    auto sink = std::make_shared<UsersSink>();
    users->registerNotifications(sink);
    ASSERT_EQ(served->users->sinks.size(), 1u);
    // The service's proxy of the client's sink, the only one registered.
    const auto& held = served->users->sinks[0];
    // The connection handler behind the service's proxy is the service's end of this client's
    // connection.
    auto serverEnd = dynamic_cast<aai::UsersAndGroupsNotificationsProxy&>(*held).GetConnectionHandler();
    // The client's end of the same connection, taken from the session proxy.
    auto clientEnd = ConnectionOf(session);
    const auto brokers = aai::MakeInterfaceBrokers();

    // The service's proxy of the client's sink, sent to the client: the client's own sink.
    auto toClient = std::make_shared<ipc2::ByteStream>();
    aai::UsersAndGroupsNotificationsMarshaller::Encode(toClient, held, serverEnd, brokers);
    // Decoding at the client's end yields the very shared_ptr the client registered, not a new
    // proxy of it.
    EXPECT_EQ(aai::UsersAndGroupsNotificationsMarshaller::Decode(toClient, clientEnd, brokers), sink);

    // The client's proxy of a server object, sent to the service: the service's own object.
    auto toService = std::make_shared<ipc2::ByteStream>();
    aai::UsersAndGroupsServerMarshaller::Encode(toService, users, clientEnd, brokers);
    // Decoding at the service's end yields the UsersAndGroups the service's Session holds,
    // compared by pointer.
    EXPECT_EQ(aai::UsersAndGroupsServerMarshaller::Decode(toService, serverEnd, brokers), served->users);
    aai::ServerSessionMarshaller::Encode(toService, session, clientEnd, brokers);
    EXPECT_EQ(aai::ServerSessionMarshaller::Decode(toService, serverEnd, brokers), served);

    // Balances the registration made above, which otherwise leaves the service holding a proxy of
    // the sink.
    users->unregisterNotifications(sink);
}

TEST_P(EndToEnd, ObjectsAreReleasedWhenTheClientLetsGo) {
    // ServerSideBroker counts each root stub it makes: one for SetUp's single connection.
    EXPECT_EQ(serverBroker->rootStubs, 1);
    const std::size_t rootOnly = 1;
    // Stubs reads the stub count of the service's end of the connection; besides the root, the
    // session registered in SetUp has one.
    const std::size_t withSession = serverBroker->Stubs();
    EXPECT_EQ(withSession, rootOnly + 1);

    {
        auto users = session->getUsersAndGroupsServer();
        auto again = session->getUsersAndGroupsServer();
        auto cluster = session->getClusterSecurityServer();
        // Asking twice for the users server adds one stub shared by both proxies, and the cluster
        // server adds another: two in all.
        EXPECT_EQ(serverBroker->Stubs(), withSession + 2);
        auto reply = std::make_shared<EditUserReply>();
        users->addUser(aai::LocalUser(), reply);
        // Clears pending, so when the block ends the service holds no proxy of the reply and every
        // stub made inside can go.
        served->users->FinishPending(aai::EDITUSERRESULT_USER_NOT_FOUND);
    }
    // Two references to one object and one to another, each released with its whole count.
    EXPECT_TRUE(WaitUntil([&] { return serverBroker->Stubs() == withSession; }));

    std::weak_ptr<Session> servedSession = served;
    std::weak_ptr<UsersAndGroups> servedUsers = served->users;
    // The service keeps sessions weakly, so once the test lets its own reference go the Session
    // lives only through the stub the client's proxy keeps.
    served.reset();
    EXPECT_FALSE(servedSession.expired());  // the client still holds its proxy
    // Dropping the client's session proxy releases the session's stub, so the count falls back to
    // the root stub alone.
    session.reset();
    EXPECT_TRUE(WaitUntil([&] { return serverBroker->Stubs() == rootOnly; }));
    // A dropped stub lets go of its implementation just after it leaves the registry.
    EXPECT_TRUE(WaitUntil([&] { return servedSession.expired() && servedUsers.expired(); }));

    // The last proxy gone, the connection closes and the service keeps nothing for the client.
    root.reset();
    // ServerSideBroker holds the service's end only weakly, so its expiry shows nothing in the
    // service still holds the connection.
    EXPECT_TRUE(WaitUntil([&] { return serverBroker->connection.expired(); }));
    // Stubs answers 0 once the connection handler is gone.
    EXPECT_EQ(serverBroker->Stubs(), 0u);
}

// A result the library cannot know is never made up: on a lost connection a call with a result
// throws the report; a void call, with or without a reply handler, returns.
TEST_P(EndToEnd, ResultsOfALostConnectionAreThrownNeverMadeUp) {
    // Both proxies come from the session, so they share its connection, which is closed next.
    auto users = session->getUsersAndGroupsServer();
    auto cluster = session->getClusterSecurityServer();
    ConnectionOf(session)->Close();
    trace::Capture capture;
    // Each of these three calls waits for a value the service can no longer send, so each throws
    // FatalError.
    EXPECT_THROW(users->checkPasswordComplexity("short"), trace::FatalError);
    EXPECT_THROW(users->validateNetworkUsername("admin"), trace::FatalError);
    EXPECT_THROW(cluster->getName(), trace::FatalError);
    // setFlag1 and addUser return void, so on the closed connection each returns without throwing.
    EXPECT_NO_THROW(users->setFlag1(true));
    EXPECT_NO_THROW(users->addUser(aai::LocalUser(), std::make_shared<EditUserReply>()));
    // The count matches the three throwing calls.
    EXPECT_EQ(capture.FatalReports().size(), 3u);
}

// An argument that cannot be decoded fails its request before any implementation is called with
// it, and the caller hears why; the connection goes on.
TEST_P(EndToEnd, AnArgumentThatCannotBeDecodedFailsItsRequest) {
    auto users = session->getUsersAndGroupsServer();
    // The raw connection under the session, used to send a request built by hand.
    auto connection = ConnectionOf(session);
    constexpr int kAddUser = 44;  // IUsersAndGroupsServer.addUser's method id
    auto request = std::make_shared<ipc2::ByteStream>();
    // The header names the users server by its proxy's object id, the "aai" module by the id this
    // connection gives it, and the method.
    ipc2::RequestHeader{dynamic_cast<ipc2::IProxy&>(*users).GetId(), connection->GetModuleId("aai"), kAddUser}
        .WriteTo(*request);
    // The LocalUser is encoded as the library would, so only the handler argument that follows
    // fails to decode.
    aai::LocalUserMarshaller::Encode(request, aai::LocalUser(), connection, aai::MakeInterfaceBrokers());
    ipc2::WriteLe32(*request, -1);  // a reply handler that names no object
    try {
        // A RemoteError carrying the service's message is expected; reaching the next line means
        // the service answered instead.
        connection->Send(request, true);
        ADD_FAILURE() << "the request was answered";
    } catch (const ipc2::RemoteError& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to decode EditUserReplyHandler"), std::string::npos) << e.what();
    }
    // The implementation never ran, since addUser would have recorded the user.
    EXPECT_TRUE(served->users->added.empty());
    // A normal call over the same connection still gets its answer, so the failure stayed with
    // that one request.
    EXPECT_EQ(users->validateNetworkUsername("root"), aai::VALIDATENETWORKUSERNAMERESULT_FAILED_RESERVED_ACCOUNT);
}

// A proxy's calls share nothing that changes: several threads may call through one at once.
TEST_P(EndToEnd, OneProxyServesCallsFromSeveralThreads) {
    auto cluster = session->getClusterSecurityServer();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Four threads make 200 iterations each, two calls per iteration: 1600 calls through one
    // proxy.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Each data string is unique to its thread and iteration, e.g. "2:17", so an
                // answer delivered to the wrong caller would not match "signed:2:17".
                const std::string data = std::to_string(t) + ":" + std::to_string(i);
                if (cluster->signData(data) != "signed:" + data) ++wrong;
                if (!cluster->isSignatureValid(data, "signed:" + data)) ++wrong;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_P(EndToEnd, EachConnectionHasItsOwnRootStub) {
    // A second connection from the same client, which gets its own root stub on the service's
    // side.
    auto second = client->Connect(GetParam());
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, root);
    // ServerSideBroker counted one root stub for SetUp's connection and one for this.
    EXPECT_EQ(serverBroker->rootStubs, 2);
    auto other = second->registerClient("client-2");
    EXPECT_EQ(service->clients, (std::vector<std::string>{"client-1", "client-2"}));
    // LastSession now locks the session made for "client-2", kept alive by other, which is not
    // SetUp's.
    EXPECT_NE(service->LastSession(), served);
}

// An application's broker on the client side makes the proxies of its connection.
class SettingsWatcher : public aai::InterfaceBroker {
public:
    // Counts each settings proxy made through this broker and leaves the making to the base class.
    std::shared_ptr<ipc2::IProxy> makeSettingsProxy(int id, std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                    std::shared_ptr<aai::InterfaceBrokers> brokers) override {
        ++made;
        return InterfaceBroker::makeSettingsProxy(id, std::move(handler), std::move(brokers));
    }
    int made = 0;
};

TEST_P(EndToEnd, AClientsBrokerMakesTheProxiesOfItsConnection) {
    auto brokers = aai::MakeInterfaceBrokers();
    auto watcher = std::make_unique<SettingsWatcher>();
    // The bundle takes ownership of the watcher, so the raw pointer is kept to read its count.
    auto* watching = watcher.get();
    brokers->aaiBroker = std::move(watcher);
    auto watched = client->Connect(GetParam(), brokers);
    ASSERT_NE(watched, nullptr);
    auto settings = watched->getSettingsServer("watched");
    // The one getSettingsServer call on this connection made exactly one settings proxy through
    // the watcher.
    EXPECT_EQ(watching->made, 1);
    // The proxy the watcher made works like any other: the service answers "value of x".
    EXPECT_EQ(settings->getSetting(aai::SettingKeys{"x"}), aai::SettingItems{aai::SettingItem("x", "value of x")});
    // The default connection is untouched by it.
    root->getSettingsServer("plain");
    // root's connection was made with the fixture's default bundle, so the watcher's count stays
    // at one.
    EXPECT_EQ(watching->made, 1);
}

TEST(EndToEndEntryPoints, TheEntryPointsWriteTheirTraceLines) {
    auto service = std::make_shared<Service>();
    service->Start();
    trace::Capture capture;
    {
        // At level 1 the entry points write nothing, which the empty capture checks.
        trace::ScopedLevel quiet(1);
        aai::IAAService::Connect();
    }
    EXPECT_TRUE(capture.Records().empty());
    {
        // At level 2 each entry point writes one line; Stop goes through UnregisterServer, which
        // writes the third.
        trace::ScopedLevel level(2);
        aai::IAAService::Connect();
        aai::IAAService::ConnectUsingBrokers(aai::MakeInterfaceBrokers());
        Service::Stop();
    }
    std::vector<std::string> functions;
    for (const auto& record : capture.Records()) {
        // Only records of the AAI component are checked; any others in the capture are skipped.
        if (record.component != "AAI") continue;
        EXPECT_FALSE(record.fatal);
        EXPECT_EQ(record.file, "aaiconnector.cpp");
        EXPECT_EQ(record.text, "");
        functions.push_back(record.function);
    }
    EXPECT_EQ(functions, (std::vector<std::string>{"zel::iface::aai::IAAService::Connect",
                                                   "zel::iface::aai::IAAService::ConnectUsingBrokers",
                                                   "zel::iface::aai::IAAService::UnregisterServer"}));
}

// Tests that set up a service of their own, on each transport.
class EndToEndAlone : public ::testing::TestWithParam<Transport> {
protected:
    // Each test gets a fresh Client and starts and stops its service itself.
    std::shared_ptr<Client> client = Client::Create();
};

TEST_P(EndToEndAlone, ConnectionsMadeAfterSettingLimitsAreHeldToThem) {
    // Kept so the limits can be restored: the setting outlasts this connection, as the read-back
    // below shows.
    const ipc2::Limits defaults = aai::GetConnectionLimits();
    ipc2::Limits small = defaults;
    small.maxFrameSize = 64;
    // Set before the service starts and the client connects, so this connection is held to the
    // small limit.
    aai::SetConnectionLimits(small);
    auto service = std::make_shared<Service>();
    service->Start();
    auto root = client->Connect(GetParam());
    ASSERT_NE(root, nullptr);
    auto session = root->registerClient("limited");
    ASSERT_NE(session, nullptr);
    auto users = session->getUsersAndGroupsServer();
    ASSERT_NE(users, nullptr);
    // A description of 100 bytes makes the request larger than 64: it is refused before it is sent.
    aai::LocalUser user;
    // The description alone is 100 bytes, already over the 64-byte frame limit.
    user.setDescription(std::string(100, 'd'));
    EXPECT_THROW(users->addUser(user, std::make_shared<EditUserReply>()), ipc2::LimitError);
    EXPECT_EQ(aai::GetConnectionLimits().maxFrameSize, 64u);
    // Restored before the proxies are released and the service stops, so later tests see the
    // defaults.
    aai::SetConnectionLimits(defaults);
    users.reset();
    session.reset();
    root.reset();
    Service::Stop();
}

// Where the tests' environment puts the service's socket.
std::string ServiceSocketPath() {
    const char* dir = std::getenv("ZEL_IPC_DIR");
    // Empty when ZEL_IPC_DIR is unset, which the socket test takes as the sign to skip.
    return dir == nullptr ? std::string() : std::string(dir) + "/AAI.sock";
}

TEST(EndToEndSocket, OwnerOnlyUnlessTheServiceOpensItsSocketToAGroup) {
    const std::string path = ServiceSocketPath();
    if (path.empty()) GTEST_SKIP() << "ZEL_IPC_DIR is not set";
    struct Case {
        bool open;
        mode_t mode;
    };
    // The last case repeats the first to check the socket is owner-only again after the open case.
    for (const Case c : {Case{false, 0600}, Case{true, 0660}, Case{false, 0600}}) {
        // Only the open case asks for group access, with the process's own group.
        if (c.open) aai::SetServiceSocketAccess(0660, ::getgid());
        auto service = std::make_shared<Service>();
        service->Start();
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        // Masking with 0777 keeps only the permission bits, dropping the file-type bits stat also
        // reports.
        EXPECT_EQ(st.st_mode & 0777, c.mode);
        EXPECT_EQ(st.st_gid, ::getgid());
        Service::Stop();
        // Back to owner-only after each case, so the next case starts from the default.
        aai::SetServiceSocketAccess(0600);
    }
}

// Remembers who called registerClient, as a service deciding on access would ask.
class CallerWatchingService : public aai::IAAService, public std::enable_shared_from_this<CallerWatchingService> {
public:
    // CurrentConnection is non-null only while a request is being served; the caller's pid, uid
    // and gid are recorded from it.
    std::shared_ptr<aai::IServerSession> registerClient(const std::string&) override {
        if (auto connection = ipc2::CurrentConnection()) caller = connection->GetPeerCredentials();
        return std::make_shared<Session>();
    }
    std::shared_ptr<aai::ISettings> getSettingsServer(const std::string&) override { return nullptr; }
    // shared_from_this needs the service to be owned by a shared_ptr before Start.
    void Start() { RegisterServer(shared_from_this()); }
    static void Stop() { UnregisterServer(); }
    ipc2::PeerCredentials caller;
};

TEST_P(EndToEndAlone, TheImplementationCanAskWhoCalls) {
    EXPECT_EQ(ipc2::CurrentConnection(), nullptr);  // outside any request
    auto service = std::make_shared<CallerWatchingService>();
    service->Start();
    auto root = client->Connect(GetParam());
    ASSERT_NE(root, nullptr);
    // registerClient runs on the service during this call, the only time it can ask who called.
    root->registerClient("who");
    // The client runs in this same process, so its credentials are the test process's own on
    // either transport.
    EXPECT_EQ(service->caller.pid, ::getpid());
    EXPECT_EQ(service->caller.uid, ::getuid());
    EXPECT_EQ(service->caller.gid, ::getgid());
    root.reset();
    CallerWatchingService::Stop();
}

TEST(EndToEndWithoutService, ConnectingToNoServiceFailsWithTheRuntimesError) {
    Service::Stop();  // also fine when nothing is registered
    // With nothing registered there is no service to reach, and Connect throws ConnectError.
    EXPECT_THROW(aai::IAAService::Connect(), ipc2::ConnectError);
}

TEST(EndToEndWithoutService, ABundleWithoutBrokerIsRefused) {
    auto service = std::make_shared<Service>();
    auto withoutBroker = aai::MakeInterfaceBrokers();
    // Resetting aaiBroker leaves a bundle with no broker of this library.
    withoutBroker->aaiBroker.reset();
    trace::Capture capture;
    // A bundle without the broker and no bundle at all are both refused with a fatal report, and
    // neither registers anything.
    EXPECT_THROW(service->StartUsing(withoutBroker), trace::FatalError);
    EXPECT_THROW(service->StartUsing(nullptr), trace::FatalError);
    EXPECT_THROW(aai::IAAService::Connect(), ipc2::ConnectError);  // nothing was registered

    // Start registers with a default bundle, so connecting is possible again.
    service->Start();
    EXPECT_THROW(aai::IAAService::ConnectUsingBrokers(withoutBroker), trace::FatalError);
    {
        // Under the Return policy the fatal report does not throw, and ConnectUsingBrokers returns
        // null instead.
        const trace::ScopedFatalPolicy returning(trace::FatalPolicy::Return);
        EXPECT_EQ(aai::IAAService::ConnectUsingBrokers(nullptr), nullptr);
    }
    // Neither refused connection reached registerClient.
    EXPECT_TRUE(service->clients.empty());
    Service::Stop();

    const auto reports = capture.FatalReports();
    // Two reports from StartUsing and two from ConnectUsingBrokers, in call order.
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0].function, "zel::iface::aai::IAAService::RegisterServerUsingBrokers");
    EXPECT_EQ(reports[3].function, "zel::iface::aai::IAAService::ConnectUsingBrokers");
    EXPECT_EQ(reports[3].text, "The broker bundle has no broker of this library");
}

// Registers no implementation at all, as a service's own mistake would.
struct EmptyRegistration : aai::IAAService {
    static void Register() { RegisterServer(nullptr); }
};

TEST_P(EndToEndAlone, NoImplementationRefusesClientsRatherThanFailingTheirCalls) {
    EmptyRegistration::Register();
    try {
        // Connecting must fail with ConnectError; reaching the next line means a connection was
        // let in.
        client->Connect(GetParam());
        ADD_FAILURE() << "a client was let in to no implementation";
    } catch (const ipc2::ConnectError& e) {
        EXPECT_NE(std::string(e.what()).find("made no stub"), std::string::npos) << e.what();
    }
    // Clears the null registration so later tests start with none.
    Service::Stop();
}

TEST_P(EndToEndAlone, TheServiceServesTheImplementationRegisteredLast) {
    auto first = std::make_shared<Service>();
    auto second = std::make_shared<Service>();
    first->Start();
    // The second registration replaces the first, so only the second service sees the client.
    second->Start();
    auto root = client->Connect(GetParam());
    root->registerClient("who");
    EXPECT_TRUE(first->clients.empty());
    EXPECT_EQ(second->clients, std::vector<std::string>{"who"});
    root.reset();
    Service::Stop();
    // Unregistered, the service lets its root implementation go (over a socket, once the
    // connection's end has reached it).
    std::weak_ptr<Service> watch = second;
    second.reset();
    // WaitUntil polls because over the socket the release follows the connection's close.
    EXPECT_TRUE(WaitUntil([&] { return watch.expired(); }));
}

// Each suite runs once per transport in kBothTransports, named by TransportName.
INSTANTIATE_TEST_SUITE_P(Transports, EndToEnd, kBothTransports, TransportName);
INSTANTIATE_TEST_SUITE_P(Transports, EndToEndAlone, kBothTransports, TransportName);

}  // namespace
}  // namespace e2e
