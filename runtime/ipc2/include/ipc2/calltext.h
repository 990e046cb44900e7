// How the call log shows the requests of one module: by the method's name and its arguments in
// their text forms, with secrets masked. The runtime knows no module's methods; the library that
// defines a module registers its CallText, and requests of a module without one are shown by
// number, with their payload in hex only when their Send flag allows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zel::proglibs::ipc2 {

class CallText {
public:
    virtual ~CallText() = default;

    // Appends the request's method, "IUsersAndGroupsServer.addUser", and then its arguments,
    // "(user=...; handler=...)", read from args[0, size): every argument when `withArguments` (the
    // message's Send flag), "(withheld)" otherwise. Runs on the thread that sends or receives the
    // request, before it is sent or run, on a copy of its bytes. Must not throw: a request it
    // cannot read is described as such, never by its bytes, since they may hold a secret.
    virtual void Describe(std::int32_t methodId, const unsigned char* args, std::size_t size, bool withArguments,
                          std::string& line) const = 0;
};

// Shows the requests of the module named `module` with `text` on every connection of the process
// from now on; null goes back to numbers. Thread-safe.
void SetCallText(const std::string& module, std::shared_ptr<const CallText> text);

}  // namespace zel::proglibs::ipc2
