// Bounds that protect a process from its peers, checked before anything is allocated.
#pragma once

#include <cstddef>

namespace zel::proglibs::ipc2 {

struct Limits {
    // Largest message (request or reply) accepted or sent, in bytes.
    std::size_t maxFrameSize = 16u << 20;
    // What decoding one message (a request, or the reply to a call of ours) may allocate for its
    // lists' elements: their count times an element's size in memory. A message of minimal
    // elements costs many times its size (an empty string: 4 bytes on the wire, 32 in memory), so
    // it is this, not maxFrameSize, that bounds what a peer's message can make a decode hold; the
    // strings' own bytes are paid for by the message. Four times the largest message leaves room for
    // any list of real records.
    std::size_t maxDecodedBytes = 64u << 20;
    // What a peer makes this process hold: its requests from the moment their header is read (so
    // a frame still arriving counts whole) until they have run, what decoding them allocates, and
    // 1 KiB for each stub of an object it was given. Per connection; per user, over all the
    // connections of the peer's user (half the process's, so that one user alone cannot take it
    // all and lock everyone else out); and per process. A request past any of them is refused with
    // LimitError, its bytes read past without being kept; a stub past them is not made. The
    // connection's must exceed maxFrameSize for a frame of that size to be taken.
    std::size_t maxBufferedBytesPerConnection = 32u << 20;
    std::size_t maxBufferedBytesPerUser = 64u << 20;
    std::size_t maxBufferedBytesPerProcess = 128u << 20;
    // Deepest chain of nested calls (a call made while serving a call, and so on); the call past it
    // fails with LimitError instead of exhausting the stack.
    int maxCallDepth = 32;
    // Calls open on one end of a connection at once: calls of ours waiting for their replies and
    // requests of the peer accepted and not yet answered, together (so a chain of nested calls
    // counts every level on both ends). One-way requests (releases), which cannot be refused
    // without leaking what they release, may be four times as many.
    int maxOutstandingCalls = 1024;
    // Stubs alive on one connection at once.
    int maxStubsPerConnection = 65536;
    // How long a peer may pause in the middle of a message before its connection is dropped, so
    // that a peer sending half a message cannot hold a connection's reader forever; and how long a
    // write may wait without a byte taken, so that a peer that stopped reading cannot hold a writer
    // (a reply, a notification) forever either.
    int frameTimeoutMs = 10000;
    // How long a call may wait for its answer, unless the call is given less (ipc2/deadline.h):
    // long beyond what any call of a well service takes, short enough that a frozen or vanished
    // peer frees its callers while someone still waits for them.
    int callTimeoutMs = 30000;
    // Connections a service keeps open at once for the processes of one user, handshakes
    // included; the next one of that user is refused with the reason. Each costs the service three
    // descriptors, so that one user's clients alone cannot take all of a common 1,024.
    int maxConnectionsPerUser = 128;
};

// One-way requests may be this many times Limits::maxOutstandingCalls, and are not held to
// Limits::maxCallDepth: a release refused would leak what it releases.
constexpr int kOneWayAllowance = 4;

}  // namespace zel::proglibs::ipc2
