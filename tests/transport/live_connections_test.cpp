// The table of live connections (ipc2/liveconnections.h), on both transports: both ends of a
// connection listed with the transport, the peer, the objects alive on each end by type, the bytes
// each message adds, the calls under way each way; a connection that ended leaves it. Over the
// server's own socket the same table comes back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "doubles.h"
#include "ipc2/liveconnections.h"
#include "transports.h"
#include "wait.h"

using namespace transport_test;

namespace {

using ipc2::LiveConnection;
using ipc2::LiveObjects;

std::string UniqueName() {
    static std::atomic<int> next{0};
    return "live-test-" + std::to_string(getpid()) + "-" + std::to_string(next++);
}

// The end of the connection to `name` that serves it, or that connected to it.
std::optional<LiveConnection> EndOf(const std::vector<LiveConnection>& table, const std::string& name, bool server) {
    for (const LiveConnection& c : table) {
        if (c.serverName == name && c.isServer == server) return c;
    }
    return std::nullopt;
}

std::size_t EndsOf(const std::vector<LiveConnection>& table, const std::string& name) {
    std::size_t n = 0;
    for (const LiveConnection& c : table) n += c.serverName == name ? 1 : 0;
    return n;
}

class LiveTable : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        name = UniqueName();
        server->Serve(name, &serverService);
    }
    void TearDown() override {
        root.reset();
        clientHandler.reset();
        server->Forget();
        EXPECT_TRUE(WaitUntil([] { return ServiceStub::alive.load() == 0; })) << "a stub outlived its connection";
    }

    void Open() {
        clientHandler = client->Connect(name, {kModule}, AddressFor(GetParam(), name));
        root = ProxyFor(clientHandler, 0);
        ASSERT_TRUE(WaitUntil([&] { return !server->ConnectedHandlers().empty(); }));
        serverHandler = server->ConnectedHandlers().back();
    }
    // Both ends, as the table has them now.
    void Look(LiveConnection& clientEnd, LiveConnection& serverEnd) {
        const auto table = ipc2::LiveConnections();
        const auto c = EndOf(table, name, false);
        const auto s = EndOf(table, name, true);
        ASSERT_TRUE(c.has_value()) << "the client's end is not listed";
        ASSERT_TRUE(s.has_value()) << "the server's end is not listed";
        clientEnd = *c;
        serverEnd = *s;
    }

    std::string name;
    Service serverService;
    Service clientService;
    std::shared_ptr<TestConnector> server = TestConnector::Create();
    std::shared_ptr<TestConnector> client = TestConnector::Create();
    std::shared_ptr<ConnectionHandler> clientHandler;
    std::shared_ptr<ConnectionHandler> serverHandler;
    std::shared_ptr<ServiceProxy> root;
};

TEST_P(LiveTable, ListsBothEndsWithTheirTransportPeerAndObjectsByType) {
    const auto before = std::chrono::system_clock::now();
    Open();
    const auto after = std::chrono::system_clock::now();
    // The server holds three objects of ours: the root and two of another type; we hold one of the
    // client's, and it a proxy of that one.
    Service other1, other2, callback;
    auto s1 = serverHandler->GetOrCreateStub(&other1, "Other", MakeServiceStub);
    auto s2 = serverHandler->GetOrCreateStub(&other2, "Other", MakeServiceStub);
    auto c1 = clientHandler->GetOrCreateStub(&callback, "Callback", MakeServiceStub);
    auto serverProxy = ProxyFor(serverHandler, c1->GetId());

    LiveConnection c, s;
    ASSERT_NO_FATAL_FAILURE(Look(c, s));
    const bool socket = GetParam() == Transport::Socket;
    for (const LiveConnection* end : {&c, &s}) {
        SCOPED_TRACE(end->isServer ? "server's end" : "client's end");
        EXPECT_EQ(end->transport, socket ? LiveConnection::Transport::Socket : LiveConnection::Transport::InProcess);
        EXPECT_EQ(end->socketPath, AddressFor(GetParam(), name));
        EXPECT_EQ(end->peer.pid, getpid());
        EXPECT_EQ(end->peer.uid, getuid());
        EXPECT_EQ(end->peer.gid, getgid());
        EXPECT_GE(end->since, before);
        EXPECT_LE(end->since, after);
    }
    const std::string proxyClass = "transport_test::ServiceProxy";
    EXPECT_EQ(s.stubs, (std::vector<LiveObjects>{{"Other", 2}, {kType, 1}}));
    EXPECT_EQ(s.proxies, (std::vector<LiveObjects>{{proxyClass, 1}}));
    EXPECT_EQ(c.stubs, (std::vector<LiveObjects>{{"Callback", 1}}));
    EXPECT_EQ(c.proxies, (std::vector<LiveObjects>{{proxyClass, 1}}));

    // Objects let go leave the counts.
    serverHandler->DecreaseStubReferenceCount(s1, 1, "Other");
    serverProxy.reset();
    ASSERT_NO_FATAL_FAILURE(Look(c, s));
    EXPECT_EQ(s.stubs, (std::vector<LiveObjects>{{"Other", 1}, {kType, 1}}));
    EXPECT_TRUE(s.proxies.empty());
    EXPECT_TRUE(WaitUntil([&] { return clientHandler->GetStub(c1->GetId()) == nullptr; }))
        << "the server's proxy gave its reference back";
    ASSERT_NO_FATAL_FAILURE(Look(c, s));
    EXPECT_TRUE(c.stubs.empty());
}

TEST_P(LiveTable, EachMessageAddsItsBytesOnBothEnds) {
    Open();
    LiveConnection c0, s0, c1, s1;
    ASSERT_NO_FATAL_FAILURE(Look(c0, s0));
    const std::string text(1000, 'x');
    ASSERT_EQ(root->Echo(text), text);
    ASSERT_NO_FATAL_FAILURE(Look(c1, s1));
    // The request: its header (object id, module, method) and the string; the reply: the string.
    const std::uint64_t request = 9 + ipc2::wire::SizeOfString(text);
    const std::uint64_t reply = ipc2::wire::SizeOfString(text);
    EXPECT_EQ(c1.bytesSent - c0.bytesSent, request);
    EXPECT_EQ(c1.bytesReceived - c0.bytesReceived, reply);
    EXPECT_EQ(s1.bytesReceived - s0.bytesReceived, request);
    EXPECT_EQ(s1.bytesSent - s0.bytesSent, reply);
}

// While a call is blocked in the server's implementation, it is under way out of the client and
// into the server, and nowhere once answered.
TEST_P(LiveTable, ABlockedCallIsInFlightOutOfTheClientAndIntoTheServer) {
    Open();
    std::thread caller([&] { EXPECT_EQ(root->CallInt(kSleep, 400), 400); });
    ASSERT_TRUE(WaitUntil([&] { return serverService.sleeping.load() == 1; }));
    LiveConnection c, s;
    ASSERT_NO_FATAL_FAILURE(Look(c, s));
    EXPECT_EQ(c.callsOut, 1);
    EXPECT_EQ(c.callsIn, 0);
    EXPECT_EQ(s.callsIn, 1);
    EXPECT_EQ(s.callsOut, 0);
    caller.join();
    ASSERT_NO_FATAL_FAILURE(Look(c, s));
    EXPECT_EQ(c.callsOut + c.callsIn + s.callsOut + s.callsIn, 0);
}

TEST_P(LiveTable, AClosedConnectionLeavesTheTable) {
    Open();
    EXPECT_EQ(EndsOf(ipc2::LiveConnections(), name), 2u);
    clientHandler->Close();
    EXPECT_TRUE(WaitUntil([&] { return EndsOf(ipc2::LiveConnections(), name) == 0; }))
        << EndsOf(ipc2::LiveConnections(), name) << " ends still listed";
}

INSTANTIATE_TEST_SUITE_P(Transports, LiveTable, kBothTransports, TransportName);

// The server's socket answers the table this process has (the asking connection not among it).
TEST(LiveTableOverTheSocket, TheServerAnswersItsOwnTable) {
    const std::string name = UniqueName();
    Service service;
    auto server = TestConnector::Create();
    auto client = TestConnector::Create();
    server->Serve(name, &service);
    const std::string path = AddressFor(Transport::Socket, name);
    auto handler = client->Connect(name, {kModule}, path);
    auto root = ProxyFor(handler, 0);
    ASSERT_EQ(root->Echo("x"), "x");
    ASSERT_TRUE(WaitUntil([&] { return !server->ConnectedHandlers().empty(); }));

    const auto asked = ipc2::QueryLiveConnections(path);
    const auto here = ipc2::LiveConnections();
    ASSERT_EQ(EndsOf(asked, name), 2u);
    for (const bool serverEnd : {false, true}) {
        const auto a = EndOf(asked, name, serverEnd);
        const auto h = EndOf(here, name, serverEnd);
        ASSERT_TRUE(a && h);
        EXPECT_EQ(a->transport, LiveConnection::Transport::Socket);
        EXPECT_EQ(a->socketPath, path);
        EXPECT_EQ(a->since, h->since);
        EXPECT_EQ(a->peer.pid, h->peer.pid);
        EXPECT_EQ(a->peer.uid, h->peer.uid);
        EXPECT_EQ(a->peer.gid, h->peer.gid);
        EXPECT_EQ(a->bytesSent, h->bytesSent);
        EXPECT_EQ(a->bytesReceived, h->bytesReceived);
        EXPECT_EQ(a->stubs, h->stubs);
        EXPECT_EQ(a->proxies, h->proxies);
    }
    root.reset();
    handler->Close();
    server->Forget();
}

TEST(LiveTableOverTheSocket, NoServerThereIsAConnectErrorNamingThePath) {
    const std::string path = AddressFor(Transport::Socket, UniqueName());
    try {
        ipc2::QueryLiveConnections(path);
        FAIL() << "asked nobody";
    } catch (const ipc2::ConnectError& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
}

}  // namespace
