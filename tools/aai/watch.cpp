/*
 * Runs the watch command. It finds a service interface whose register and unregister methods take
 * a client-implemented sink, and builds a reporting sink that prints each callback. Within a
 * deadline it reaches the service and registers that sink, then waits, with no time limit, for
 * SIGINT, SIGTERM or a disconnect, and on a signal unregisters the sink. The stop signals are
 * blocked before any connection exists, so only the wait below receives them. Failures are turned
 * into exit status 1 through Failed, which names whichever step was running.
 */
#include "watch.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <memory>
#include <ostream>
#include <string_view>
#include <vector>

#include "aai/connections.h"
#include "aai/invoke.h"
#include "ipc2/deadline.h"
#include "names.h"
#include "printer.h"
#include "reach.h"

namespace aai_cli {
namespace {

namespace aai = zel::iface::aai;

constexpr std::string_view kRegister = "registerNotifications";
constexpr std::string_view kUnregister = "unregisterNotifications";

// Where a sink of one interface is registered: the service's interface, the methods that register
// and unregister it, and the sink's interface.
struct Registration {
    const catalog::Interface* server = nullptr;
    const catalog::Method* add = nullptr;
    const catalog::Method* remove = nullptr;
    const catalog::Interface* sink = nullptr;
};

const catalog::Interface* SinkOf(const catalog::Method& method) {
    for (const catalog::Argument& argument : method.arguments) {
        if (argument.type.kind != catalog::TypeKind::kInterface) continue;
        const catalog::Interface* sink = catalog::FindInterface(argument.type.name);
        // Returns the first interface-typed argument whose interface the client implements, or
        // null when there is none.
        if (sink && !sink->implementedByService) return sink;
    }
    return nullptr;
}

Registration RegistrationOf(const catalog::Interface& named) {
    for (const catalog::Interface& server : catalog::Description().interfaces) {
        // The sink stays null until it is found below; both methods must exist, and the interface
        // must be one the service implements.
        Registration found{&server, catalog::FindMethod(server, kRegister), catalog::FindMethod(server, kUnregister)};
        if (!server.implementedByService || !found.add || !found.remove) continue;
        found.sink = SinkOf(*found.add);
        // The name may be either the service's interface or its sink interface.
        if (found.sink && (&named == &server || &named == found.sink)) return found;
    }
    throw aai::InvokeError(std::string(named.name) + " has no notifications to watch ('aai list' shows the "
                           "interfaces; their " + std::string(kRegister) + " takes a sink)");
}

// The registering method's arguments: the sink, and the client's name for any string.
std::vector<aai::Value> ArgumentsOf(const catalog::Method& method, const std::shared_ptr<void>& sink,
                                    const std::string& clientName) {
    std::vector<aai::Value> arguments;
    for (const catalog::Argument& argument : method.arguments) {
        // Every argument starts as the client's name; an interface argument also carries the sink
        // object.
        aai::Value value = aai::Value::Text(clientName);
        if (argument.type.kind == catalog::TypeKind::kInterface) value.object = sink;
        arguments.push_back(value);
    }
    return arguments;
}

// Blocks SIGINT and SIGTERM in this thread and every thread it starts from now on, so that they
// are taken only by the wait below.
sigset_t BlockStopSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Threads started afterward inherit this mask, so the connection's threads never take these
    // signals.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    return stop;
}

// True when a stop signal came, false when the connection ended first.
bool WaitForStop(const sigset_t& stop, const std::atomic<bool>& ended) {
    // 100 ms, so when no signal comes, the wait notices a disconnect within about a tenth of a
    // second.
    const timespec poll{0, 100 * 1000 * 1000};
    while (!ended) {
        // sigtimedwait returns the signal number when a signal came, and -1 on a timeout or an
        // interruption, so each round re-checks ended.
        if (sigtimedwait(&stop, nullptr, &poll) > 0) return true;
    }
    return false;
}

}  // namespace

int Watch(const WatchRequest& request, std::ostream& out, std::ostream& err) {
    const Named named = Resolve(request.target);
    // Naming a method, or something that is not an interface, is a usage error.
    if (!named.interface || named.method) {
        throw aai::InvokeError("watch names an interface, not '" + request.target + "'");
    }
    const Registration registration = RegistrationOf(*named.interface);
    // Called before Reach, so the connection's threads inherit the block.
    const sigset_t stop = BlockStopSignals();
    const bool masked = !request.showSecrets;
    // Shared, so the sink's callback keeps the printer alive for as long as the callback is held.
    auto printer = std::make_shared<Printer>(out, request.json);
    const std::shared_ptr<void> sink = aai::MakeReporting(
        registration.sink->name, [printer](const aai::Callback& callback) { printer->Callback(callback); }, masked);
    const std::vector<aai::Value> arguments = ArgumentsOf(*registration.add, sink, request.clientName);
    const std::string server = registration.server->name;
    // Captured by value in the disconnect handler, so the flag stays valid however long the
    // connection keeps the handler.
    auto ended = std::make_shared<std::atomic<bool>>(false);

    std::string step = NameOf(*registration.server, *registration.add);
    try {
        Reached reached;
        {
            // The deadline covers the connect, the getters and the register call, and its scope
            // ends before the wait, which has no time limit.
            const zel::proglibs::ipc2::CallDeadline deadline{std::chrono::milliseconds(request.timeoutMs)};
            reached = Reach(*registration.server, request.clientName);
            // The handler is installed before registering, so a disconnect at any later point sets
            // ended.
            aai::ConnectionOf(reached.root)->OnDisconnect([ended] { *ended = true; });
            aai::Invoke(registration.add->id, reached.object, arguments, masked);
        }
        err << "aai: watching " << registration.sink->name << " until interrupted" << std::endl;
        if (!WaitForStop(stop, *ended)) {
            err << "aai: the connection to " << catalog::Description().serverName << " ended" << std::endl;
            return 1;
        }
        // A failure to unregister is reported under the unregister method's name.
        step = NameOf(*registration.server, *registration.remove);
        const zel::proglibs::ipc2::CallDeadline deadline{std::chrono::milliseconds(request.timeoutMs)};
        // The arguments are rebuilt with the same sink, so the service is handed back the object
        // that was registered.
        aai::Invoke(registration.remove->id, reached.object, ArgumentsOf(*registration.remove, sink, request.clientName),
                    masked);
        return 0;
    } catch (...) {
        return Failed(err, step);
    }
}

}  // namespace aai_cli
