#include "call.h"

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "aai/aai.h"
#include "aai/invoke.h"
#include "ipc2/deadline.h"
#include "names.h"
#include "trace/trace.h"

namespace aai_cli {
namespace {

namespace aai = zel::iface::aai;

// A getter on the way to an interface: a method that returns an object and takes nothing but
// strings, each given the client's name (IAAService.registerClient(clientName)).
bool IsGetter(const catalog::Method& method) {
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
    std::map<const catalog::Interface*, std::vector<const catalog::Method*>> ways{{root, {}}};
    std::deque<const catalog::Interface*> pending{root};
    while (!pending.empty()) {
        const catalog::Interface* at = pending.front();
        pending.pop_front();
        if (at == &target) return ways[at];
        for (const catalog::Method& method : at->methods) {
            const catalog::Interface* next = IsGetter(method) ? catalog::FindInterface(method.result.name) : nullptr;
            if (!next || ways.count(next)) continue;
            ways[next] = ways[at];
            ways[next].push_back(&method);
            pending.push_back(next);
        }
    }
    throw aai::InvokeError(std::string("no method of the service hands out ") + target.name +
                           (target.implementedByService ? "" : ": it is the client's to implement"));
}

std::string NameOf(const catalog::Interface& interface, const catalog::Method& method) {
    return std::string(interface.name) + "." + method.name;
}

}  // namespace

int Call(const CallRequest& request, std::ostream& out, std::ostream& err) {
    const Named named = Resolve(request.target);
    if (!named.method) {
        throw aai::InvokeError("call names a method: Interface.method, not '" + request.target + "'");
    }
    const std::string name = NameOf(*named.interface, *named.method);
    aai::CheckInvocable(named.method->id, request.arguments);
    const std::vector<const catalog::Method*> way = WayTo(*named.interface);

    const zel::proglibs::ipc2::CallDeadline deadline{std::chrono::milliseconds(request.timeoutMs)};
    std::string step = "connecting to " + std::string(catalog::Description().serverName);
    try {
        std::shared_ptr<void> object = aai::IAAService::Connect();
        for (const catalog::Method* getter : way) {
            step = NameOf(*catalog::FindMethodById(getter->id).interface, *getter);
            const std::vector<std::string> names(getter->arguments.size(), request.clientName);
            object = aai::Invoke(getter->id, object, names, true).object;
            if (!object) {
                err << "aai: " << step << " gave no object, so " << name << " cannot be called\n";
                return 1;
            }
        }
        step = name;
        const aai::Invoked invoked = aai::Invoke(named.method->id, object, request.arguments, !request.showSecrets);
        if (invoked.returned) {
            const bool hidden = named.method->resultSecret && !request.showSecrets;
            // What the service sent is one printable line: it can neither forge lines nor send the
            // terminal an escape sequence.
            out << (hidden ? std::string(aai::kSecretMask) : trace::Printable(invoked.text)) << "\n";
        }
        return 0;
    } catch (const aai::InvokeError&) {
        throw;
    } catch (const std::exception& e) {
        err << "aai: " << step << " failed: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace aai_cli
