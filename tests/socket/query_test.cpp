// Asking a server for its live connections over its socket (a query frame in place of the hello):
// who is answered, who is refused and why, and what an asker makes of a server that cannot answer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ipc2/liveconnections.h"
#include "other_user.h"
#include "server.h"

namespace sockettest {
namespace {

std::string QueryError(const std::string& path) {
    try {
        ipc2::QueryLiveConnections(path);
    } catch (const ipc2::ConnectError& e) {
        return e.what();
    }
    return "(answered)";
}

// The server's end of a connection it serves, from its answer.
const ipc2::LiveConnection* ServedEnd(const std::vector<ipc2::LiveConnection>& table, const std::string& path) {
    for (const auto& c : table) {
        if (c.isServer && c.socketPath == path) return &c;
    }
    return nullptr;
}

// Its own user is answered, and the query is no connection of the server's: it is not admitted,
// nor listed, nor told to the connector.
TEST(SocketQuery, ItsOwnUserIsAnsweredWithoutBeingAdmitted) {
    TestServer server;
    auto client = server.Connect();
    EXPECT_EQ(Text(client->Send(Request(0, kEcho, "hi"), true)), "hi");
    const auto table = ipc2::QueryLiveConnections(server.Path());
    const ipc2::LiveConnection* served = ServedEnd(table, server.Path());
    ASSERT_NE(served, nullptr);
    EXPECT_EQ(served->peer.pid, ::getpid());
    EXPECT_GT(served->bytesReceived, 0u);
    std::size_t ends = 0;
    for (const auto& c : table) ends += c.socketPath == server.Path() ? 1 : 0;
    EXPECT_EQ(ends, 2u) << "the server's end and the client's: the query is not among them";
    EXPECT_EQ(server.connects.load(), 1);
    EXPECT_EQ(Text(client->Send(Request(0, kEcho, "still"), true)), "still");
}

// What the asker makes of an answer it cannot use, each worded so that the user knows what to do.
TEST(SocketQuery, AnAnswerThatIsNoTableIsAConnectErrorSayingWhy) {
    struct Case {
        const char* name;
        std::function<void(RawPeer&)> server;
        const char* mentions;
    };
    const Case cases[] = {
        // A server older than the query frame takes it for a broken hello and leaves.
        {"an older server", [](RawPeer&) {}, "does not answer queries"},
        {"a refusal", [](RawPeer& p) { p.Send(RawFrame(3, 1, 0, 0, "not today")); }, "refused: not today"},
        {"a truncated table", [](RawPeer& p) { p.Send(RawFrame(2, 1, 0, 0, std::string("\1\0\0\0", 4))); },
         "malformed answer"},
        {"a hello-ack", [](RawPeer& p) { p.Send(RawHelloAck(kWireVersion, "", {})); }, "hello-ack frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.File("fake.sock");
        std::string what;
        {
            FakeServer fake(path, c.server);
            what = QueryError(path);
        }
        EXPECT_NE(what.find(c.mentions), std::string::npos) << what;
        EXPECT_NE(what.find(path), std::string::npos) << what;
    }
}

TEST(SocketQuery, AnUnknownQueryIsRefusedNamingIt) {
    TestServer server;
    auto peer = RawPeer::Dial(server.Path());
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(peer->Send(RawFrame(7, 1, 0, 0, "secrets")));
    RawHeader h;
    std::string why;
    ASSERT_TRUE(peer->ReadFrame(h, why));
    EXPECT_EQ(h.kind, 3);
    EXPECT_NE(why.find("unknown query 'secrets'"), std::string::npos) << why;
}

// A peer of another user reaches the socket (it is open to all here) but is told it may not see
// the table, and why. Needs root to run a process as another user.
TEST(SocketQuery, APeerOfAnotherUserIsRefusedWithTheReason) {
    if (!CanActAsAnotherUser()) GTEST_SKIP() << "needs root, allowed to switch to uid " << kOtherUser;
    TempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    ServerConfig config;
    config.path = dir.File("s.sock");
    config.mode = 0666;
    TestServer server(config);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(2);
        const std::string what = QueryError(config.path);
        const bool ok = ::write(report[1], what.data(), what.size()) == static_cast<ssize_t>(what.size());
        ::_exit(ok ? 0 : 3);
    }
    ::close(report[1]);
    std::string what;
    char buffer[512];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) what.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed: " << status;
    EXPECT_NE(what.find("refused"), std::string::npos) << what;
    EXPECT_NE(what.find("shown only to"), std::string::npos) << what;
    EXPECT_NE(what.find("not to uid 54321"), std::string::npos) << what;
    EXPECT_EQ(server.connects.load(), 0);
    // Root itself (this process) is still answered.
    EXPECT_NO_THROW(ipc2::QueryLiveConnections(config.path));
}

}  // namespace
}  // namespace sockettest
