// How the call log shows the requests of one module: by the method's name and its arguments in
// their text forms, with secrets masked; and how a capture (ipc2/capture.h) blanks the secrets in
// their bytes. The runtime knows no module's methods; the library that defines a module registers
// its CallText, and requests of a module without one are shown by number, with their payload in
// hex only when their Send flag allows it (and left out of a capture).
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

    // For a capture of the process's frames (ipc2/capture.h): overwrites every byte of every secret
    // among a request's arguments, args[0, size) (a copy of their bytes, as Describe gets them),
    // leaving the encoding around them as it is, so that a reader of the capture decodes the same
    // arguments with their secrets blanked. False when it cannot: the capture then withholds them.
    // Runs only while a capture is under way, on the thread that sends or receives the request,
    // holding the connection's writer when sending: it must not call through the runtime, nor
    // throw. By default: false.
    virtual bool MaskRequest(std::int32_t /*methodId*/, unsigned char* /*args*/, std::size_t /*size*/) const {
        return false;
    }
    // The same for the reply to a request of `methodId`: its bytes, reply[0, size).
    virtual bool MaskReply(std::int32_t /*methodId*/, unsigned char* /*reply*/, std::size_t /*size*/) const {
        return false;
    }
};

// Shows the requests of the module named `module` with `text` on every connection of the process
// from now on; null goes back to numbers. Thread-safe.
void SetCallText(const std::string& module, std::shared_ptr<const CallText> text);

}  // namespace zel::proglibs::ipc2
