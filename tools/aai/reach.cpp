/*
 * Finds the chain of getters with the fewest calls from the root interface to a target interface,
 * using a breadth-first search over the catalog. It then connects to the service and calls those
 * getters in turn, giving the client's name for every string argument. Reach reports a failure of
 * the connect or of any getter as a CallFailed that names the step; an InvokeError passes through
 * unchanged. Failed must be called from inside a catch block, because it rethrows the active
 * exception in order to sort it.
 */
#include "reach.h"

#include <deque>
#include <map>
#include <string_view>
#include <vector>

#include "aai/invoke.h"

namespace aai_cli {
namespace {

namespace aai = zel::iface::aai;

// A getter on the way to an interface: a method that returns an object and takes nothing but
// strings, each given the client's name (IAAService.registerClient(clientName)).
bool IsGetter(const catalog::Method& method) {
    // Only a method that returns an interface counts. Every argument must be of type string, so a
    // method that takes no arguments also counts.
    if (method.result.kind != catalog::TypeKind::kInterface) return false;
    for (const catalog::Argument& argument : method.arguments) {
        if (std::string_view(argument.type.name) != "string") return false;
    }
    return true;
}

// The getters from the root object to `target`, fewest first; throws InvokeError when none leads
// there (an interface the client implements).
std::vector<const catalog::Method*> WayTo(const catalog::Interface& target) {
    const catalog::Interface* root = catalog::FindInterface(catalog::Description().root);
    // Maps each interface reached to its getter path from the root, whose own path is empty. Being
    // in the map also marks an interface as visited, so each is queued at most once and cycles
    // end.
    std::map<const catalog::Interface*, std::vector<const catalog::Method*>> ways{{root, {}}};
    std::deque<const catalog::Interface*> pending{root};
    while (!pending.empty()) {
        const catalog::Interface* at = pending.front();
        pending.pop_front();
        // The target is checked when it leaves the queue. Because the search is breadth-first, the
        // first path found is one with the fewest getters, and a target that is the root itself
        // gives an empty path.
        if (at == &target) return ways[at];
        for (const catalog::Method& method : at->methods) {
            const catalog::Interface* next = IsGetter(method) ? catalog::FindInterface(method.result.name) : nullptr;
            if (!next || ways.count(next)) continue;
            // The parent's path is copied before it is extended, so paths to sibling interfaces
            // stay separate.
            ways[next] = ways[at];
            ways[next].push_back(&method);
            pending.push_back(next);
        }
    }
    throw aai::InvokeError(std::string("no method of the service hands out ") + target.name +
                           (target.implementedByService ? "" : ": it is the client's to implement"));
}

}  // namespace

std::string NameOf(const catalog::Interface& interface, const catalog::Method& method) {
    return std::string(interface.name) + "." + method.name;
}

Reached Reach(const catalog::Interface& target, const std::string& clientName) {
    // WayTo runs before the connect, so an unreachable target throws InvokeError without touching
    // the service.
    const std::vector<const catalog::Method*> way = WayTo(target);
    std::string step = "connecting to " + std::string(catalog::Description().serverName);
    try {
        Reached reached;
        reached.root = aai::IAAService::Connect();
        reached.object = reached.root;
        for (const catalog::Method* getter : way) {
            // The step is named before the call, so a failure reads like
            // "IAAService.registerClient failed: ...".
            step = NameOf(*catalog::FindMethodById(getter->id).interface, *getter);
            const std::vector<aai::Value> names(getter->arguments.size(), aai::Value::Text(clientName));
            reached.object = aai::Invoke(getter->id, reached.object, names, true).object;
            if (!reached.object) throw CallFailed(step + " gave no object");
        }
        return reached;
    } catch (const aai::InvokeError&) {
        throw;
    } catch (const CallFailed&) {
        throw;
    } catch (const std::exception& e) {
        throw CallFailed(step + " failed: " + e.what());
    }
}

int Failed(std::ostream& err, const std::string& step) {
    try {
        // Rethrows the exception now being handled; with none active, the language calls
        // std::terminate.
        throw;
    } catch (const aai::InvokeError&) {
        // An exception that is not a std::exception matches no handler here and also escapes to
        // the caller.
        throw;
    } catch (const CallFailed& e) {
        err << "aai: " << e.what() << "\n";
    } catch (const std::exception& e) {
        err << "aai: " << step << " failed: " << e.what() << "\n";
    }
    return 1;
}

}  // namespace aai_cli
