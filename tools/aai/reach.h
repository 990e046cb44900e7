// Reaching an object of the service the way a client does: the root object, then the getters that
// hand out the interface (IAAService.registerClient, IServerSession.getUsersAndGroupsServer), each
// told the client's name where it asks for a string.
#pragma once

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include "aai/aai.h"
#include "names.h"

namespace aai_cli {

// A call on the way that failed or gave no object; what() names it ("IServerSession.
// getPasswordHandler failed: ..."), or the connect.
class CallFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Reached {
    std::shared_ptr<zel::iface::aai::IAAService> root;  // whose connection carries every call
    std::shared_ptr<void> object;                       // of the interface asked for
};

// Throws InvokeError, before connecting, when no getter leads to `target` (an interface the client
// implements); CallFailed when the connect or a getter fails.
Reached Reach(const catalog::Interface& target, const std::string& clientName);

// For a catch (...) around calls on the service: an InvokeError (the command line's fault) and
// anything that is no std::exception are thrown on; any other failure is said on `err`, naming
// `step` unless it is a CallFailed, which names its own, and the exit status 1 returned.
int Failed(std::ostream& err, const std::string& step);

// "Interface.method".
std::string NameOf(const catalog::Interface& interface, const catalog::Method& method);

}  // namespace aai_cli
