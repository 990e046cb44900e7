/*
 * Serves and asks the connections query. The server half turns the query into one frame on the
 * caller's call id: the encoded table of live connections, or an error frame carrying the reason
 * as text. It then ends the connection. The client half reaches the socket within one deadline,
 * sends the query in place of a hello and decodes the reply into a table. Both halves use
 * kMaxAnswer, the server as its cap and the client as its read limit. The answer is refused unless
 * the peer runs as this process's effective uid or as root.
 */
#include "query.h"

#include <unistd.h>

#include <chrono>

#include "../live/table_codec.h"
#include "channel.h"
#include "dial.h"
#include "handshake.h"
#include "ipc2/errors.h"
#include "socket_file.h"

namespace zel::proglibs::ipc2::socket {

namespace {

// The table may be long (a busy server, many types): far more than a hello may be.
constexpr std::size_t kMaxAnswer = 16 * 1024 * 1024;
// The timeout message in AskForConnections spells out 5 s, so it has to follow this value.
constexpr auto kQueryTimeout = std::chrono::seconds(5);

// Empty when `peer` may see what this process holds: its own user, or root.
std::string Refusal(const PeerCredentials& peer) {
    const uid_t own = ::geteuid();
    // An empty string means allowed: a peer with uid 0, or with the same effective uid, gets the
    // table.
    if (peer.uid == own || peer.uid == 0) return {};
    return "the connections of this server are shown only to " + UserText(own) + " or root, not to " +
           UserText(peer.uid);
}

// The answer to `what`, in `kind`: the reply's bytes, or the reason it is refused.
std::vector<unsigned char> Answer(const Channel& channel, const std::string& what, FrameKind& kind) {
    // Any other query is refused without looking at the peer. For the connections query, `why`
    // stays empty only when Refusal allows it.
    std::string why = what == kConnectionsQuery ? Refusal(channel.Peer()) : "unknown query '" + what + "'";
    if (why.empty()) {
        try {
            std::vector<unsigned char> table = live::EncodeTable(LiveConnections());
            // A table of, say, 17 MiB goes out as an error frame rather than a reply, so the peer
            // never has to read more than this cap.
            if (table.size() <= kMaxAnswer) {
                kind = FrameKind::Reply;
                return table;
            }
            why = "the table of connections is larger than a query's answer may be";
        } catch (const std::exception& e) {
            why = std::string("the table of connections could not be made: ") + e.what();
        }
    }
    kind = FrameKind::Error;
    return std::vector<unsigned char>(why.begin(), why.end());
}

}  // namespace

void AnswerQuery(Channel& channel, std::uint32_t callId, const std::string& what) {
    // The initial value is only a default: Answer sets `kind` on every path.
    FrameKind kind = FrameKind::Error;
    const std::vector<unsigned char> answer = Answer(channel, what, kind);
    FrameHeader h;
    h.kind = kind;
    h.callId = callId;
    // A reply is at most kMaxAnswer (16 MiB), which fits easily in the 32-bit length.
    h.length = static_cast<std::uint32_t>(answer.size());
    channel.WriteFrame(h, answer.data());
    // The connection ends after this single frame, whether the query was answered or refused.
    channel.Fail(kind == FrameKind::Reply ? "answered a query" : "refused a query", false);
}

std::vector<LiveConnection> AskForConnections(const std::string& path) {
    auto fail = [&](const std::string& what) {
        return ConnectError("cannot ask " + path + " for its connections: " + what);
    };
    // One deadline covers reaching the socket and the whole exchange, not each step on its own.
    const Deadline deadline = std::chrono::steady_clock::now() + kQueryTimeout;
    const UniqueFd fd = Reach(path, ::geteuid(), deadline);
    FrameHeader answer;
    std::vector<unsigned char> payload;
    std::string why;
    switch (AskInsteadOfHello(fd.get(), kConnectionsQuery, deadline, kMaxAnswer, answer, payload, why)) {
    case HandshakeStatus::Ok: break;
    case HandshakeStatus::Timeout: throw fail("the server did not answer within 5 s");
    case HandshakeStatus::Failed: throw fail(why);
    }
    // An error frame carries the server's reason as plain text, which is passed on in the thrown
    // error.
    if (answer.kind == FrameKind::Error) throw fail("refused: " + std::string(payload.begin(), payload.end()));
    if (answer.kind != FrameKind::Reply)
        throw fail(std::string("the server answered with a ") + KindName(answer.kind) + " frame");
    std::vector<LiveConnection> table;
    if (!live::DecodeTable(payload.data(), payload.size(), table, why)) throw fail("a malformed answer: " + why);
    return table;
}

}  // namespace zel::proglibs::ipc2::socket

namespace zel::proglibs::ipc2 {

std::vector<LiveConnection> QueryLiveConnections(const std::string& socketPath) {
    return socket::AskForConnections(socketPath);
}

// With `false`, only the path is composed: no directory is created or checked.
std::string SocketPathOf(const std::string& serverName) { return socket::DefaultSocketPath(serverName, false); }

}  // namespace zel::proglibs::ipc2
