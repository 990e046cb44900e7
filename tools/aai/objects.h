// 'aai objects': what the running service holds for its peers, one block per connection: the
// transport, our side, the peer's process and user, since when, the calls under way each way, the
// bytes that crossed, and the objects alive on it by type. The service is asked over its own socket,
// which answers only its own user or root.
#pragma once

#include <iosfwd>
#include <string>

namespace aai_cli {

struct ObjectsRequest {
    std::string socket;  // the service's socket; empty: where a client finds it
    bool json = false;
};

// The exit status: 0 when the table was printed; 1 when the service could not be asked or refused
// (the reason on `err`).
int Objects(const ObjectsRequest& request, std::ostream& out, std::ostream& err);

}  // namespace aai_cli
