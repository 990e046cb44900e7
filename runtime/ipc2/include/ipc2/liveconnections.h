// What a process holds for its peers, connection by connection: who the peer is, since when, the
// calls under way each way, the bytes that crossed, and the objects alive on it.
//
// An open connection costs nothing for this beyond four relaxed counters and its place in a table
// of open connections (entered and left under a lock as the connection opens and goes); the table
// is read only when asked, each connection's objects counted then under its registry's lock.
//
// A server answers the same table over its socket to a peer of its own user, or root, that asks
// before saying hello (socket/frame.h: the query frame); anyone else is refused with the reason.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ipc2/connectionhandler.h"

namespace zel::proglibs::ipc2 {

// How many objects of one type are alive on a connection.
struct LiveObjects {
    std::string type;
    std::size_t count = 0;

    bool operator==(const LiveObjects& o) const { return type == o.type && count == o.count; }
};

struct LiveConnection {
    enum class Transport { InProcess, Socket };

    Transport transport = Transport::InProcess;
    std::string socketPath;  // the socket file it was made through; empty in-process
    bool isServer = false;   // our end serves the connection (the peer connected to us)
    std::string serverName;  // the name the connection reaches (the service's, on a server)
    PeerCredentials peer;
    std::chrono::system_clock::time_point since;
    // Calls under way now: ours waiting for the peer's answer, and the peer's being run here.
    int callsOut = 0;
    int callsIn = 0;
    // The requests' and replies' bytes (the socket's frame headers not counted), both ways.
    std::uint64_t bytesSent = 0;
    std::uint64_t bytesReceived = 0;
    // Our objects the peer holds (by the type name they were registered under), and the peer's
    // objects we hold (by the proxy's class), each sorted by type.
    std::vector<LiveObjects> stubs;
    std::vector<LiveObjects> proxies;
};

// "in-process" or "socket".
const char* TransportName(LiveConnection::Transport transport) noexcept;

// The open connections of this process, both ends of a connection within the process each listed,
// oldest first.
std::vector<LiveConnection> LiveConnections();

// The open connections of the server on `socketPath`, as it sees them (the query's own connection
// not among them). Throws ConnectError when the server cannot be reached, is not of this user or
// root, refuses the query (with its reason), or is too old to answer it.
std::vector<LiveConnection> QueryLiveConnections(const std::string& socketPath);

// The socket file through which a client of this process would reach the service `serverName`
// (ZEL_IPC_DIR, else the default directory). Throws ConnectError for a name no socket can have.
std::string SocketPathOf(const std::string& serverName);

}  // namespace zel::proglibs::ipc2
