/*
 * Parses the binary frames of the runtime's sockets. ReadHeader reads the fixed 20-byte header
 * and, for a request flagged with a budget, the four budget bytes after it. ReadRequestHeader
 * reads the object id, module index and method id at the start of a request payload. ReadHello
 * reads a hello or hello-ack payload through HelloReader, which bounds every read by the payload's
 * end. Multi-byte integers are little-endian.
 */
#include "frames.h"

namespace aai_cli::frames {

namespace {

constexpr std::size_t kFixedHeader = 20;
constexpr std::uint8_t kFlagBudget = 0x04;

std::uint32_t U32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    // Little-endian: the bytes 01 00 00 00 read as 1.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

// Reads lengths and names off a hello's payload; every read checked against its end.
class HelloReader {
public:
    explicit HelloReader(const std::string& s) : s_(s) {}
    bool U32(std::uint32_t& v) {
        // The subtraction cannot wrap, since at_ never passes the end.
        if (s_.size() - at_ < 4) return false;
        v = frames::U32(s_, at_);
        at_ += 4;
        return true;
    }
    bool Name(std::string& name) {
        std::uint32_t length = 0;
        if (!U32(length) || s_.size() - at_ < length) return false;
        name = s_.substr(at_, length);
        at_ += length;
        return true;
    }
    bool Magic() {
        // Checks the four magic bytes; a shorter payload fails the compare.
        if (s_.compare(0, 4, "zipc") != 0) return false;
        at_ = 4;
        return true;
    }
    bool AtEnd() const { return at_ == s_.size(); }

private:
    const std::string& s_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<Header> ReadHeader(const std::string& packet) {
    if (packet.size() < kFixedHeader) return std::nullopt;
    Header h;
    h.length = U32(packet, 0);
    h.kind = static_cast<Kind>(static_cast<unsigned char>(packet[4]));
    h.flags = static_cast<std::uint8_t>(packet[5]);
    // Depth is two little-endian bytes; the chain is 64 bits whose low word comes first, at offset
    // 12.
    h.depth = static_cast<std::uint16_t>(static_cast<unsigned char>(packet[6]) | static_cast<unsigned char>(packet[7]) << 8);
    h.callId = U32(packet, 8);
    h.chain = static_cast<std::uint64_t>(U32(packet, 16)) << 32 | U32(packet, 12);
    h.size = kFixedHeader;
    // Only a request with the budget flag carries four more bytes, which makes size 24.
    if (h.kind == Kind::Request && (h.flags & kFlagBudget) != 0) {
        if (packet.size() < kFixedHeader + 4) return std::nullopt;
        h.budgetMs = U32(packet, kFixedHeader);
        h.size += 4;
    }
    return h;
}

std::string KindName(Kind kind) {
    switch (kind) {
    case Kind::Request: return "request";
    case Kind::Reply: return "reply";
    case Kind::Error: return "error";
    case Kind::Hello: return "hello";
    case Kind::HelloAck: return "hello-ack";
    case Kind::Cancel: return "cancel";
    case Kind::Query: return "query";
    }
    return "kind " + std::to_string(static_cast<int>(kind));
}

std::optional<RequestHeader> ReadRequestHeader(const std::string& payload) {
    if (payload.size() < RequestHeader::kSize) return std::nullopt;
    RequestHeader h;
    h.objectId = static_cast<std::int32_t>(U32(payload, 0));
    h.module = static_cast<unsigned char>(payload[4]);
    h.methodId = static_cast<std::int32_t>(U32(payload, 5));
    return h;
}

std::optional<Hello> ReadHello(const std::string& payload, bool ack) {
    HelloReader in(payload);
    Hello hello;
    std::uint32_t count = 0;
    // A hello-ack has a checksum name between the version and the module count.
    if (!in.Magic() || !in.U32(hello.version) || (ack && !in.Name(hello.checksum)) || !in.U32(count))
        return std::nullopt;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string name;
        if (!in.Name(name)) return std::nullopt;
        hello.modules.push_back(std::move(name));
    }
    // Trailing bytes make the whole hello invalid.
    if (!in.AtEnd()) return std::nullopt;
    return hello;
}

}  // namespace aai_cli::frames
