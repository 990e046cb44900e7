/*
 * Records a connection's frames into a capture, both frames read and frames written; CaptureSent
 * splits a write back into frames. Each frame goes through Track, which pairs a request with its
 * reply or error by call id under mu_, so the call's module and method are still known when the
 * answer comes. CaptureFrame then encodes the header and appends the payload. When the capture
 * masks secrets, it masks or withholds the argument and result bytes. Module names come from the
 * list given to SetModules, indexed by the module number in a request's header.
 */
#include "frame_tap.h"

#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "../calllog.h"
#include "ipc2/requestheader.h"

namespace zel::proglibs::ipc2::socket {

namespace {

// The peer's pid and uid come from SO_PEERCRED once, at construction; if that fails, the name says
// the peer is unknown. Each tap gets a new connection id.
capture::Connection Describe(bool isServer, const std::string& path, int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    std::string peer = "peer unknown";
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred)
        peer = "peer pid " + std::to_string(cred.pid) + " uid " + std::to_string(cred.uid);
    capture::Connection c;
    c.id = capture::NewConnectionId();
    c.name = (isServer ? "server on " : "client of ") + path + ", " + peer;
    c.description = "zel ipc2 socket connection, frames of protocol version " + std::to_string(kProtocolVersion);
    return c;
}

// Request and reply payloads hold arguments and results; the others hold none.
bool MayHoldSecrets(FrameKind kind) { return kind == FrameKind::Request || kind == FrameKind::Reply; }

}  // namespace

FrameTap::FrameTap(bool isServer, const std::string& path, int fd) : connection_(Describe(isServer, path, fd)) {}

FrameTap::~FrameTap() {
    if (capture::On()) capture::Forget(connection_.id);
}

void FrameTap::SetModules(std::vector<std::string> modules) {
    MutexLock lock(mu_);
    modules_ = std::move(modules);
}

// The walk stops at the first frame that does not fit whole in these bytes, including one whose
// budget is cut off.
void FrameTap::CaptureSent(const iovec* iov, std::size_t count) {
    // Frames may lie across the pieces of a write: walked in a copy of it.
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < count; ++i) {
        const auto* p = static_cast<const unsigned char*>(iov[i].iov_base);
        bytes.insert(bytes.end(), p, p + iov[i].iov_len);
    }
    const unsigned char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left >= FrameHeader::kSize) {
        FrameHeader h = FrameHeader::Decode(p);
        if (h.HasBudget()) {
            if (left < FrameHeader::kMaxSize) break;
            h.DecodeBudget(p + FrameHeader::kSize);
        }
        const std::size_t whole = h.Size() + h.length;
        if (whole > left) break;
        CaptureFrame(false, h, p + h.Size());
        p += whole;
        left -= whole;
    }
}

void FrameTap::CaptureFrame(bool inbound, const FrameHeader& h, const unsigned char* payload) {
    const Call call = Track(inbound, h, payload);
    capture::Captured packet;
    packet.inbound = inbound;
    // originalLength keeps the frame's full size even when the stored bytes are cut back to the
    // header.
    packet.originalLength = static_cast<std::uint32_t>(h.Size() + h.length);
    packet.bytes.resize(h.Size());
    h.Encode(packet.bytes.data());
    if (h.length == 0) {
        capture::Append(connection_, packet);
        return;
    }
    // A null payload comes from a request that was read past; only its header is kept.
    if (payload == nullptr) {
        packet.comment = "payload not read";
        capture::Append(connection_, packet);
        return;
    }
    packet.bytes.insert(packet.bytes.end(), payload, payload + h.length);
    if (MayHoldSecrets(h.kind) && capture::MasksSecrets()) {
        // What the runtime itself reads stays: the frame header, and a request's header.
        const std::size_t requestHeader =
            h.kind == FrameKind::Request ? std::min<std::size_t>(h.length, RequestHeader::kSize) : 0;
        const std::size_t open = h.Size() + requestHeader;
        unsigned char* rest = packet.bytes.data() + open;
        const std::size_t size = packet.bytes.size() - open;
        // When Mask succeeds, the bytes were changed in place; otherwise the packet is cut back to
        // the open part.
        if (size != 0 && Mask(h.kind, call, rest, size)) {
            packet.comment = "secrets masked";
        } else if (size != 0) {
            packet.bytes.resize(open);
            packet.comment = "payload withheld";
        }
    }
    capture::Append(connection_, packet);
}

FrameTap::Call FrameTap::Track(bool inbound, const FrameHeader& h, const unsigned char* payload) {
    const bool request = h.kind == FrameKind::Request;
    // Only requests, replies and errors are tracked. Our outbound request and its inbound reply
    // use ours_; a request we receive and the reply we send use theirs_.
    if (!request && h.kind != FrameKind::Reply && h.kind != FrameKind::Error) return {};
    MutexLock lock(mu_);
    // A request received, or a reply sent, is the peer's call.
    Calls& calls = request == inbound ? theirs_ : ours_;
    // An answer removes its call from the table, so a second answer with the same id finds nothing
    // and is treated as unknown.
    if (!request) {
        const auto found = calls.find(h.callId);
        if (found == calls.end()) return {};
        Call call = std::move(found->second);
        calls.erase(found);
        return call;
    }
    // A request without a payload is peeked as empty, is not complete, and so stays unknown.
    const PeekedHeader peeked = PeekedHeader::Of(payload, payload != nullptr ? h.length : 0);
    Call call;
    if (peeked.complete) {
        // A module number beyond the list given to SetModules leaves the call unknown.
        call.known = static_cast<std::size_t>(peeked.module) < modules_.size();
        if (call.known) call.module = modules_[static_cast<std::size_t>(peeked.module)];
        call.methodId = static_cast<std::int32_t>(peeked.methodId);
    }
    // One-way requests get no answer, so they are not stored. An unknown call is not stored
    // either, since its answer would be withheld anyway.
    if (call.known && !h.IsOneWay()) {
        // Calls given up on may never be answered: the table starts again rather than grow.
        if (calls.size() >= kMaxCallsInFlight) calls.clear();
        calls[h.callId] = call;
    }
    return call;
}

// Returns false when the call or its module's text is unknown, or when the module's masking
// throws; CaptureFrame then withholds the payload.
bool FrameTap::Mask(FrameKind kind, const Call& call, unsigned char* bytes, std::size_t size) {
    if (!call.known) return false;
    const std::shared_ptr<const CallText> text = detail::FindCallText(call.module);
    if (!text) return false;
    try {
        return kind == FrameKind::Request ? text->MaskRequest(call.methodId, bytes, size)
                                          : text->MaskReply(call.methodId, bytes, size);
    } catch (...) {
        return false;  // a module that broke its word: the bytes stay out
    }
}

}  // namespace zel::proglibs::ipc2::socket
