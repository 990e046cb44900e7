// Questions a server answers about itself, asked on a connection of their own in place of a hello
// (frame.h: the query frame): what it holds for its peers (ipc2/liveconnections.h). Only a peer of
// the server's own user, or root, is answered; anyone else is told why not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ipc2/liveconnections.h"

namespace zel::proglibs::ipc2::socket {

class Channel;

// What the query frame asks for the table of live connections.
constexpr const char* kConnectionsQuery = "connections";

// The server's half, on the connection's first thread: answers the query `what` (a reply, or an
// error frame with the reason) and ends the connection.
void AnswerQuery(Channel& channel, std::uint32_t callId, const std::string& what);

// The client's half: the server's table of live connections. Throws ConnectError (see
// QueryLiveConnections).
std::vector<LiveConnection> AskForConnections(const std::string& path);

}  // namespace zel::proglibs::ipc2::socket
