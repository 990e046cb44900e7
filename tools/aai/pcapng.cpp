/*
 * Reads a pcapng capture into a Capture of interfaces and packets. ReadCapture loads the whole
 * file into memory, and ParseCapture hands the bytes to a Parser that walks the blocks in order. A
 * section header resets the base for interface numbering. An interface description must carry the
 * runtime's frame link type and may set a time resolution. An enhanced packet block becomes a
 * Packet with a nanosecond timestamp, direction and comment. Any malformed or unsupported block
 * throws CaptureError naming its byte offset, and only little-endian sections are accepted.
 */
#include "pcapng.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace aai_cli::pcapng {

namespace {

constexpr std::uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr std::uint32_t kInterfaceDescription = 1;
constexpr std::uint32_t kObsoletePacket = 2;
constexpr std::uint32_t kSimplePacket = 3;
constexpr std::uint32_t kEnhancedPacket = 6;
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
// The byte-order magic read with its bytes reversed, which is how a big-endian section appears to
// this little-endian reader.
constexpr std::uint32_t kByteOrderSwapped = 0x4D3C2B1A;

// Option codes are scoped by block type, so 2 means the interface name in an interface description
// and the flags in a packet block.
constexpr std::uint16_t kOptionEnd = 0;
constexpr std::uint16_t kOptionComment = 1;
constexpr std::uint16_t kInterfaceName = 2;
constexpr std::uint16_t kInterfaceTimeResolution = 9;
constexpr std::uint16_t kPacketFlags = 2;

[[noreturn]] void Fail(std::size_t at, const std::string& why) {
    throw CaptureError("at byte " + std::to_string(at) + ": " + why);
}

std::uint32_t U32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    // The byte at `at` ends up least significant: bytes 01 00 00 00 read as 1. Callers must have
    // checked that four bytes remain.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

std::uint16_t U16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8, 0 stays 0.
std::size_t Padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Calls f(code, value) for each option in s[at, end).
template <class F>
void Options(const std::string& s, std::size_t at, std::size_t end, F f) {
    // Each option is a 2-byte code, a 2-byte length and the value padded to 4 bytes. The
    // end-of-options code stops the walk and ignores any bytes after it.
    while (at + 4 <= end) {
        const std::uint16_t code = U16(s, at);
        const std::uint16_t length = U16(s, at + 2);
        if (code == kOptionEnd) return;
        if (at + 4 + Padded(length) > end) Fail(at, "an option past the end of its block");
        f(code, s.substr(at + 4, length));
        at += 4 + Padded(length);
    }
    // Without an end marker the options must fill the block exactly; 1 to 3 leftover bytes fail.
    if (at != end) Fail(at, "a block's options cut short");
}

std::uint64_t TicksPerSecond(std::size_t at, const std::string& value) {
    // One byte: a set high bit means powers of two, which is refused. Otherwise it is a power of
    // ten, so 6 gives 1,000,000 ticks per second and 9 gives nanoseconds.
    if (value.size() != 1) Fail(at, "a timestamp resolution of " + std::to_string(value.size()) + " bytes");
    const auto resolution = static_cast<unsigned char>(value[0]);
    if (resolution & 0x80) Fail(at, "a timestamp resolution in powers of two, which this reader does not read");
    if (resolution > 9) Fail(at, "a timestamp resolution finer than nanoseconds");
    std::uint64_t ticks = 1;
    for (int i = 0; i < resolution; ++i) ticks *= 10;
    return ticks;
}

class Parser {
public:
    explicit Parser(const std::string& s) : s_(s) {}

    Capture Run() {
        // Each Block call returns the block's length, which is checked to be at least 12, so the
        // loop always advances.
        if (s_.size() < 12 || U32(s_, 0) != kSectionHeader) Fail(0, "not a pcapng file (no section header)");
        for (std::size_t at = 0; at < s_.size();) at += Block(at);
        return std::move(capture_);
    }

private:
    std::size_t Block(std::size_t at) {
        if (s_.size() - at < 12) Fail(at, "a block cut short");
        const std::uint32_t type = U32(s_, at);
        if (type == kSectionHeader) CheckByteOrder(at);
        const std::uint32_t length = U32(s_, at + 4);
        // The length must be a multiple of 4, at least 12, and fit in the remaining bytes before
        // its trailing copy is read; the short-circuit order keeps that read in bounds.
        if (length % 4 != 0 || length < 12 || length > s_.size() - at || U32(s_, at + length - 4) != length)
            Fail(at, "a block of bad length (the capture was cut short, or is not one)");
        const std::size_t body = at + 8;
        const std::size_t end = at + length - 4;
        switch (type) {
        case kSectionHeader:
            // A new section numbers its interfaces from 0 again.
            sectionStart_ = capture_.interfaces.size();
            break;
        case kInterfaceDescription:
            ReadInterface(at, body, end);
            break;
        case kEnhancedPacket:
            ReadPacket(at, body, end);
            break;
        case kObsoletePacket:
        case kSimplePacket:
            // Fail never returns, so this case cannot fall into default.
            Fail(at, "a packet block of a kind this reader does not read (type " + std::to_string(type) + ")");
        default:
            break;  // no frames in it
        }
        return length;
    }

    void CheckByteOrder(std::size_t at) {
        if (s_.size() - at < 16) Fail(at, "a section header cut short");
        const std::uint32_t magic = U32(s_, at + 8);
        if (magic == kByteOrderSwapped) Fail(at, "a big-endian section, which this reader does not read");
        if (magic != kByteOrderMagic) Fail(at, "not a pcapng section header (bad byte-order magic)");
    }

    void ReadInterface(std::size_t at, std::size_t body, std::size_t end) {
        // The body starts with 8 fixed bytes: the link type, 2 reserved bytes and the snapshot
        // length. Options follow.
        if (end - body < 8) Fail(at, "an interface description cut short");
        const std::uint16_t linkType = U16(s_, body);
        if (linkType != kFrameLinkType)
            Fail(at, "an interface of link type " + std::to_string(linkType) + ", not the runtime's frames (" +
                         std::to_string(kFrameLinkType) + ")");
        pcapng::Interface i;
        // A later option of the same code overrides an earlier one. A bad resolution is reported
        // at the block's offset.
        Options(s_, body + 8, end, [&](std::uint16_t code, const std::string& value) {
            if (code == kInterfaceName) i.name = value;
            if (code == kInterfaceTimeResolution) i.ticksPerSecond = TicksPerSecond(at, value);
        });
        capture_.interfaces.push_back(i);
    }

    void ReadPacket(std::size_t at, std::size_t body, std::size_t end) {
        // The 20 fixed bytes are the interface number, the timestamp's high and low words, the
        // captured length and the original length.
        if (end - body < 20) Fail(at, "a packet block cut short");
        pcapng::Packet p;
        const std::uint32_t interface = U32(s_, body);
        // sectionStart_ never exceeds the number of interfaces, so this difference is the current
        // section's interface count.
        if (interface >= capture_.interfaces.size() - sectionStart_)
            Fail(at, "a packet of interface " + std::to_string(interface) + ", which no description went before");
        p.interface = sectionStart_ + interface;
        const std::uint64_t ticks = static_cast<std::uint64_t>(U32(s_, body + 4)) << 32 | U32(s_, body + 8);
        const std::uint64_t perSecond = capture_.interfaces[p.interface].ticksPerSecond;
        // Whole seconds and the remainder are scaled separately so that ticks are not multiplied
        // by 1e9 directly. With microseconds, 1,500,000 ticks give 1×1e9 + 500,000×1000 = 1.5e9
        // ns.
        p.nanoseconds = ticks / perSecond * 1000000000 + ticks % perSecond * (1000000000 / perSecond);
        const std::uint32_t captured = U32(s_, body + 12);
        p.originalLength = U32(s_, body + 16);
        // originalLength is kept as given and may exceed captured when the capture withheld part
        // of the packet.
        if (captured > end - body - 20) Fail(at, "packet data past the end of its block");
        p.data = s_.substr(body + 20, captured);
        Options(s_, body + 20 + Padded(captured), end, [&](std::uint16_t code, const std::string& value) {
            if (code == kPacketFlags && value.size() == 4) {
                // The low two bits of the flags give the direction: 1 is inbound, 2 is outbound,
                // and 0 or 3 leaves both false.
                p.inbound = (U32(value, 0) & 3) == 1;
                p.outbound = (U32(value, 0) & 3) == 2;
            }
            if (code == kOptionComment) p.comment = value;
        });
        capture_.packets.push_back(std::move(p));
    }

    // A reference to the caller's bytes, which must outlive the Parser; ParseCapture's temporary
    // Parser finishes within the call.
    const std::string& s_;
    Capture capture_;
    std::size_t sectionStart_ = 0;
};

}  // namespace

Capture ParseCapture(const std::string& bytes) { return Parser(bytes).Run(); }

Capture ReadCapture(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The reason is taken from errno as the failed open left it.
    if (!in) throw CaptureError(std::string("cannot be opened: ") + std::strerror(errno));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // bad() reports a read error while the file was copied into memory.
    if (in.bad()) throw CaptureError(std::string("cannot be read: ") + std::strerror(errno));
    return ParseCapture(bytes.str());
}

}  // namespace aai_cli::pcapng
