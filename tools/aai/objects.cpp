/*
 * Implements 'aai objects': finds the service's socket, asks it for its live connections, and
 * prints them as text blocks or as one JSON array. Objects fetches the table with
 * QueryLiveConnections. WriteBlock and JsonOf each render one LiveConnection, using small
 * formatters for user and group names, times and object counts. An IpcError while locating or
 * asking the service goes to `err` with status 1.
 */
#include "objects.h"

#include <pwd.h>
#include <grp.h>

#include <chrono>
#include <ctime>
#include <ostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "aai/catalog.h"
#include "ipc2/errors.h"
#include "ipc2/liveconnections.h"

namespace aai_cli {
namespace {

namespace ipc2 = zel::proglibs::ipc2;
using ipc2::LiveConnection;
using ipc2::LiveObjects;

// getpwuid_r writes the entry's strings into the local buffer. An error, an unknown uid or an
// entry too large for 1024 bytes yields "", so Named prints the bare id.
std::string UserName(uid_t uid) {
    passwd pw{};
    passwd* found = nullptr;
    char buffer[1024];
    return ::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr ? found->pw_name : "";
}

// As with UserName, any failed lookup yields an empty name.
std::string GroupName(gid_t gid) {
    group gr{};
    group* found = nullptr;
    char buffer[1024];
    return ::getgrgid_r(gid, &gr, buffer, sizeof buffer, &found) == 0 && found != nullptr ? found->gr_name : "";
}

// "1000 (ann)", or "1000" without a name.
std::string Named(unsigned id, const std::string& name) {
    return name.empty() ? std::to_string(id) : std::to_string(id) + " (" + name + ")";
}

// UTC, to the second: "2026-12-12T13:02:05Z".
std::string TimeText(std::chrono::system_clock::time_point t) {
    // gmtime_r converts to UTC without shared static state. The 32-byte buffer holds the 20
    // characters of the format.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// "3h 2m 5s", "42s".
std::string AgeText(std::chrono::system_clock::time_point since) {
    // A start later than now counts as 0s. For 93784 s: 93784/86400=1 day, 93784/3600%24=2 h,
    // 93784/60%60=3 m and 4 s give "1d 2h 3m 4s". Larger units, once present, show their lower
    // ones even at zero: 3600 s gives "1h 0m 0s".
    long long s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - since).count();
    if (s < 0) s = 0;
    std::string text;
    if (s >= 86400) text += std::to_string(s / 86400) + "d ";
    if (s >= 3600) text += std::to_string(s / 3600 % 24) + "h ";
    if (s >= 60) text += std::to_string(s / 60 % 60) + "m ";
    return text + std::to_string(s % 60) + "s";
}

std::string ObjectsText(const std::vector<LiveObjects>& objects) {
    if (objects.empty()) return "none";
    std::string text;
    // E.g. "IFoo 2, IBar 1", in the order the service listed them.
    for (const LiveObjects& o : objects) text += (text.empty() ? "" : ", ") + o.type + " " + std::to_string(o.count);
    return text;
}

std::string TransportText(const LiveConnection& c) {
    // Only a socket connection has a path to show.
    return c.transport == LiveConnection::Transport::Socket ? "socket " + c.socketPath : "in-process";
}

void WriteBlock(std::ostream& out, std::size_t number, const LiveConnection& c) {
    out << "connection " << number << ": " << TransportText(c) << ", "
        << (c.isServer ? "serving '" + c.serverName + "' to the peer" : "client of '" + c.serverName + "'") << "\n"
        << "  peer     pid " << c.peer.pid << ", uid " << Named(c.peer.uid, UserName(c.peer.uid)) << ", gid "
        << Named(c.peer.gid, GroupName(c.peer.gid)) << "\n"
        << "  since    " << TimeText(c.since) << " (" << AgeText(c.since) << ")\n"
        << "  calls    " << c.callsOut << " out, " << c.callsIn << " in\n"
        << "  bytes    " << c.bytesSent << " sent, " << c.bytesReceived << " received\n"
        << "  stubs    " << ObjectsText(c.stubs) << "\n"
        << "  proxies  " << ObjectsText(c.proxies) << "\n";
}

nlohmann::ordered_json CountsJson(const std::vector<LiveObjects>& objects) {
    nlohmann::ordered_json counts = nlohmann::ordered_json::object();
    // A type listed twice keeps only its last count.
    for (const LiveObjects& o : objects) counts[o.type] = o.count;
    return counts;
}

nlohmann::ordered_json JsonOf(const LiveConnection& c) {
    nlohmann::ordered_json j;
    // Unlike the text block, the JSON gives bare uid and gid without names and gives "since"
    // without an age. "socket" is present only for socket transport.
    j["transport"] = ipc2::TransportName(c.transport);
    if (c.transport == LiveConnection::Transport::Socket) j["socket"] = c.socketPath;
    j["role"] = c.isServer ? "server" : "client";
    j["serverName"] = c.serverName;
    j["peer"] = {{"pid", c.peer.pid}, {"uid", c.peer.uid}, {"gid", c.peer.gid}};
    j["since"] = TimeText(c.since);
    j["callsInFlight"] = {{"out", c.callsOut}, {"in", c.callsIn}};
    j["bytes"] = {{"sent", c.bytesSent}, {"received", c.bytesReceived}};
    j["stubs"] = CountsJson(c.stubs);
    j["proxies"] = CountsJson(c.proxies);
    return j;
}

}  // namespace

int Objects(const ObjectsRequest& request, std::ostream& out, std::ostream& err) {
    std::vector<LiveConnection> table;
    std::string path = request.socket;
    try {
        // With no --socket, the path is derived from the catalog's server name. This lookup sits
        // inside the try, so its IpcError is reported like a failed query.
        if (path.empty()) path = ipc2::SocketPathOf(zel::iface::aai::catalog::Description().serverName);
        table = ipc2::QueryLiveConnections(path);
    } catch (const ipc2::IpcError& e) {
        err << "aai: " << e.what() << "\n";
        return 1;
    }
    if (request.json) {
        nlohmann::ordered_json all = nlohmann::ordered_json::array();
        for (const LiveConnection& c : table) all.push_back(JsonOf(c));
        // The whole table is pretty-printed with two-space indentation, not one line per
        // connection.
        out << all.dump(2) << "\n";
        return 0;
    }
    // The header says "1 connection" or "N connections". Blocks are numbered from 1, each preceded
    // by a blank line.
    out << table.size() << (table.size() == 1 ? " connection" : " connections") << " of the service on " << path
        << "\n";
    for (std::size_t i = 0; i < table.size(); ++i) {
        out << "\n";
        WriteBlock(out, i + 1, table[i]);
    }
    return 0;
}

}  // namespace aai_cli
