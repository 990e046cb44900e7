/*
 * Builds the table of live connections on request from the endpoints still owned, leaving out any
 * no longer connected. Each counter is a separate relaxed load, so a row is a snapshot whose
 * fields may not agree at one instant.
 */
#include "ipc2/liveconnections.h"

#include "../endpoint.h"
#include "open_endpoints.h"

namespace zel::proglibs::ipc2 {

namespace {

// The map is ordered by type name, so the list is too.
std::vector<LiveObjects> Listed(const std::map<std::string, std::size_t>& counts) {
    std::vector<LiveObjects> listed;
    listed.reserve(counts.size());
    for (const auto& entry : counts) listed.push_back(LiveObjects{entry.first, entry.second});
    return listed;
}

LiveConnection Describe(Endpoint& end) {
    LiveConnection c;
    c.socketPath = end.SocketPath();
    // Only a socket link reports a socket path, so an empty one marks an in-process connection.
    c.transport = c.socketPath.empty() ? LiveConnection::Transport::InProcess : LiveConnection::Transport::Socket;
    c.isServer = end.IsServer();
    c.serverName = end.ServerName();
    c.peer = end.GetPeerCredentials();
    c.since = end.Since();
    const live::Traffic& traffic = end.Traffic();
    c.callsOut = traffic.callsOut.load(std::memory_order_relaxed);
    c.callsIn = traffic.callsIn.load(std::memory_order_relaxed);
    c.bytesSent = traffic.bytesSent.load(std::memory_order_relaxed);
    c.bytesReceived = traffic.bytesReceived.load(std::memory_order_relaxed);
    c.stubs = Listed(end.Registry().StubsByType());
    c.proxies = Listed(end.Registry().ProxiesByType());
    return c;
}

}  // namespace

const char* TransportName(LiveConnection::Transport transport) noexcept {
    return transport == LiveConnection::Transport::Socket ? "socket" : "in-process";
}

std::vector<LiveConnection> LiveConnections() {
    std::vector<LiveConnection> table;
    // The shared pointers keep each endpoint alive while it is described.
    for (const std::shared_ptr<Endpoint>& end : live::OpenEndpoints()) {
        if (end->IsConnected()) table.push_back(Describe(*end));
    }
    return table;
}

}  // namespace zel::proglibs::ipc2
