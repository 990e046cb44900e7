// The endpoints of this process, entered as each is made and left as it goes, so that the table of
// live connections can be built when asked without anything per connection running meanwhile.
#pragma once

#include <memory>
#include <vector>

namespace zel::proglibs::ipc2 {
class Endpoint;
}

namespace zel::proglibs::ipc2::live {

// From the endpoint's constructor and destructor. Leave waits for a table being built, which may be
// holding the endpoint for a moment.
void Enter(Endpoint* endpoint);
void Leave(Endpoint* endpoint) noexcept;

// The endpoints still owned, oldest first; one whose last owner is letting go is left out.
std::vector<std::shared_ptr<Endpoint>> OpenEndpoints();

}  // namespace zel::proglibs::ipc2::live
