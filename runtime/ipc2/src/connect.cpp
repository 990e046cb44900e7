/*
 * Opens client connections. With an address it dials that socket; without one it first looks for a
 * server in this process, then dials the server's default socket path. After a dial, Open checks
 * the checksum and modules the server acknowledged, then builds a Channel and an Endpoint that
 * refer to each other. It binds the client's connector and starts the channel's thread. Failures
 * surface as ConnectError.
 */
#include "connect.h"

#include "agreement.h"
#include "inprocess.h"
#include "ipc2/errors.h"
#include "socket/channel.h"
#include "socket/dial.h"
#include "socket/socket_file.h"

namespace zel::proglibs::ipc2::detail {

namespace {

// A dialled socket made a connection. A server that speaks another protocol, or does not serve
// our modules, is left before the first call (it sees a connection come and go).
std::shared_ptr<Endpoint> Open(const std::string& path, socket::Dialed dialed, const ClientSide& client,
                               Announced* announced) {
    // A checksum mismatch propagates as AgreeChecksums throws it. Only the module disagreement
    // below is rewrapped with the path.
    AgreeChecksums(client.serverName, dialed.ack.checksum, client.checksum);
    std::vector<std::string> modules;
    try {
        modules = AgreeModules(dialed.ack.modules, client.modules);
    } catch (const ConnectError& e) {
        throw ConnectError("cannot connect to " + path + ": " + e.what());
    }
    // Filled only after both agreements have passed.
    if (announced != nullptr) *announced = Announced{dialed.ack.version, dialed.ack.checksum, dialed.ack.modules};
    auto channel = std::make_shared<socket::Channel>(std::move(dialed.fd), false, std::move(dialed.tap), path);
    auto end = std::make_shared<Endpoint>(Endpoint::Options{std::move(modules), false, client.limits, client.serverName},
                                          channel);
    // Attach and Bind come before Start, so the connection's thread starts with its endpoint and
    // connector already in place.
    channel->Attach(end);
    // False here means TellConnector will not call Disconnected when this client endpoint ends.
    end->Bind(client.connector, false);
    if (!channel->Start()) throw ConnectError("cannot connect to " + path + ": cannot start the connection's thread");
    return end;
}

}  // namespace

std::shared_ptr<Endpoint> ConnectSocket(const std::string& path, const ClientSide& client, Announced* announced) {
    return Open(path, socket::Dial(path, client.modules, client.serverUser), client, announced);
}

std::shared_ptr<Endpoint> Connect(const ClientSide& client, const std::string& address) {
    // An explicit address skips the in-process lookup entirely.
    if (!address.empty()) return ConnectSocket(address, client);
    if (auto end = inprocess::Connect(client)) return end;
    std::string path;
    socket::Dialed dialed;
    try {
        path = socket::DefaultSocketPath(client.serverName, false);
        dialed = socket::Dial(path, client.modules, client.serverUser);
    } catch (const ConnectError& e) {
        // Only errors from finding or dialling the path are rewrapped, and the message notes that
        // the in-process lookup already found nothing.
        throw ConnectError("no server '" + client.serverName + "' in this process, and " + e.what());
    }
    return Open(path, std::move(dialed), client, nullptr);
}

}  // namespace zel::proglibs::ipc2::detail
