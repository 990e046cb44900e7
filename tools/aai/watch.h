// 'aai watch Interface': registers a sink of notifications with the service (the sink's interface,
// or the service's interface that takes it: IUsersAndGroupsNotifications or IUsersAndGroupsServer),
// prints each notification as it comes, and on SIGINT or SIGTERM unregisters it and ends.
#pragma once

#include <iosfwd>
#include <string>

namespace aai_cli {

struct WatchRequest {
    std::string target;             // the sink's interface or the interface that registers it
    int timeoutMs = 30000;          // for the calls that register and unregister the sink
    bool showSecrets = false;
    bool json = false;
    std::string clientName = "aai";
};

// The exit status: 0 when a signal ended the watch and the sink was unregistered; 1 when the
// connection or a call failed (the reason on `err`). Throws UnknownName or InvokeError (usage
// errors) before connecting. Says on `err` when the sink is registered.
int Watch(const WatchRequest& request, std::ostream& out, std::ostream& err);

}  // namespace aai_cli
