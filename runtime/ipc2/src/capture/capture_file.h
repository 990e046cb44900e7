// The process's capture (ipc2/capture.h): the file, whether one is under way, and the one lock
// around appending to it. Connections hand it their frames as packets (socket/frame_tap.h); the
// first packet of a connection in a capture brings the connection's interface description, and the
// first block of all the section header, so that a capture nobody's frames reached costs no write
// until it ends.
//
// Blocks are written whole, each with one write under the lock, stamped there: a packet's time is
// when it took its place in the file, later than the packet before by at least a nanosecond, so that
// the file's order and the times' agree. A write that fails, or would take the file past its bound,
// ends the capture with one line on standard error; nothing is thrown to the frame's writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace zel::proglibs::ipc2::capture {

extern std::atomic<bool> gCapturing;

// Whether a capture is under way: the one load a frame pays when none is.
inline bool On() noexcept { return gCapturing.load(std::memory_order_relaxed); }
// Whether the capture under way keeps secrets out (CaptureOptions::maskSecrets).
bool MasksSecrets() noexcept;

// A connection as the capture shows it.
struct Connection {
    std::uint64_t id = 0;  // unique in the process (NewConnectionId)
    std::string name;
    std::string description;
};
std::uint64_t NewConnectionId() noexcept;

// A frame as it goes into the file.
struct Captured {
    bool inbound = false;
    std::vector<unsigned char> bytes;  // the frame, or as much of it as is shown
    std::uint32_t originalLength = 0;  // the frame's on the socket
    std::string comment;
};
// Appends `packet` as a packet of `connection`; does nothing when no capture is under way.
void Append(const Connection& connection, const Captured& packet) noexcept;
// The connection has ended: its interface number is let go.
void Forget(std::uint64_t connection) noexcept;

// Starts the capture ZEL_IPC_CAPTURE names, the first time it is called in the process; a failure
// is one line on standard error.
void FromEnvironmentOnce() noexcept;

}  // namespace zel::proglibs::ipc2::capture
