// A capture of what crosses the process's socket connections: every frame sent and received, with
// its bytes as they are on the socket, written to a pcapng file for a packet analyser.
//
// Each connection is an interface of its own (link type 147, the first of those set aside for
// private use: a reader is told to decode it as this runtime's frames), named after the socket file
// and the peer's process and user; each frame is a packet stamped to the nanosecond, its direction
// in the packet's flags. Hellos, hello-acks and cancels are captured too. Connections within the
// process have no frames (their calls are function calls) and are not captured.
//
// Secrets stay out of the file unless the application says otherwise. A request keeps its frame
// header and its request header (object, module, method); its arguments are written as their
// module masked them (CallText::MaskRequest), or withheld: the packet is then shorter than the
// frame, with the comment "payload withheld". A reply is written as its module masked it
// (CallText::MaskReply), or withheld the same way. Error texts, which callers see as exception
// messages anyway, are kept.
//
// The capture never fails a call: a write that fails ends it, with one line on standard error.
// While none is under way, a frame costs one relaxed atomic load.
//
// ZEL_IPC_CAPTURE=FILE in the environment starts a capture to FILE, secrets withheld, when the
// process first connects to a socket or first serves one; it is read that once, and left alone
// when the application has started a capture of its own by then.
#pragma once

#include <cstdint>
#include <string>

namespace zel::proglibs::ipc2 {

struct CaptureOptions {
    // False: every payload is written whole, secrets included.
    bool maskSecrets = true;
    // The capture ends, with a line on standard error, before the file would grow past this.
    std::uint64_t maxBytes = std::uint64_t{1} << 30;
};

// Starts capturing to `path`, created or emptied, readable by its owner only; a capture under way
// ends first. A file must be this user's and named itself (a symbolic link may lead to a pipe or a
// device, such as a FIFO a packet analyser reads). Throws IpcError naming the path and the reason
// when it cannot be used.
void StartCapture(const std::string& path, const CaptureOptions& options = {});
// Ends the capture under way, if any: the file is left whole, readable as it is.
void StopCapture();
// Whether a capture is under way (one that failed has ended).
bool IsCapturing() noexcept;

}  // namespace zel::proglibs::ipc2
