// What a socket connection's frames look like in a capture (capture/capture_file.h): each frame
// that the connection's reader took whole, or its writer sent, as it is on the socket, unless part
// of it is secret.
//
// Which bytes are secret only the module of a method knows (CallText::MaskRequest, MaskReply).
// While a capture keeps secrets out, a request shows its frame header and its request header, and
// its arguments as their module blanked them, or none; a request whose payload was never read (the
// peer's memory allowance refused it) shows its frame header. A reply names no method: the tap
// remembers the module and method of each call in flight on the connection, by call id, one table
// for each side's calls (each numbers its own), and shows the reply as the module blanked it, or
// without its bytes. A reply whose call it does not know (made before the capture began, or one of
// more calls in flight than it keeps) is withheld: what cannot be masked is never shown. Error
// texts, hellos, hello-acks and cancels carry no arguments and are shown whole.
//
// A frame is captured as it starts out, under the writer's lock (frame_writer.h), so that the file
// has a connection's frames in the order of the socket, and a request before its reply. With no
// capture under way a frame costs one relaxed load (capture::On).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "../capture/capture_file.h"
#include "../sync.h"
#include "frame.h"

namespace zel::proglibs::ipc2::socket {

class FrameTap {
public:
    // The tap of the connected socket `fd`, reached through the socket file `path`.
    FrameTap(bool isServer, const std::string& path, int fd);
    ~FrameTap();
    FrameTap(const FrameTap&) = delete;
    FrameTap& operator=(const FrameTap&) = delete;

    // The connection's module list, which a request's module id indexes.
    void SetModules(std::vector<std::string> modules) ZEL_EXCLUDES(mu_);

    // Whole frames about to be written, header and payload each.
    void Sent(const iovec* iov, std::size_t count) {
        if (capture::On()) CaptureSent(iov, count);
    }
    void Sent(const FrameHeader& header, const unsigned char* payload) {
        if (capture::On()) CaptureFrame(false, header, payload);
    }
    // A frame read whole; `payload` null when it was read past.
    void Received(const FrameHeader& header, const unsigned char* payload) {
        if (capture::On()) CaptureFrame(true, header, payload);
    }

    // The calls of each side remembered at most: past this many in flight the table starts again.
    static constexpr std::size_t kMaxCallsInFlight = 4096;

private:
    // The method a request calls, or a reply answers.
    struct Call {
        bool known = false;
        std::string module;
        std::int32_t methodId = 0;
    };
    using Calls = std::unordered_map<std::uint32_t, Call>;

    void CaptureSent(const iovec* iov, std::size_t count);
    void CaptureFrame(bool inbound, const FrameHeader& header, const unsigned char* payload);
    // Remembers a request, or forgets the call an answer ends; returns the call the frame is part of.
    Call Track(bool inbound, const FrameHeader& header, const unsigned char* payload) ZEL_EXCLUDES(mu_);
    // Blanks the secrets in bytes[0, size), a copy of a request's arguments or a reply's result, as
    // the module of `call` says; false when it cannot (the bytes are then withheld).
    static bool Mask(FrameKind kind, const Call& call, unsigned char* bytes, std::size_t size);

    const capture::Connection connection_;
    Mutex mu_;
    std::vector<std::string> modules_ ZEL_GUARDED_BY(mu_);
    Calls ours_ ZEL_GUARDED_BY(mu_);    // this side's calls
    Calls theirs_ ZEL_GUARDED_BY(mu_);  // the peer's
};

}  // namespace zel::proglibs::ipc2::socket
