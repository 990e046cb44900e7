/*
 * Builds pcapng blocks by appending little-endian bytes to a caller's vector. Each Append function
 * calls Open, which writes the block type and a zero length slot, then writes the block's body and
 * options. Close then writes the end-of-options marker, patches the length into the leading slot
 * and repeats it at the end. Packet blocks are built with interface and time left zero, so that
 * the capture writer can fill them in under its lock with SetPacketInterface and SetPacketTime.
 */
#include "pcapng.h"

#include "ipc2/bytestream.h"

namespace zel::proglibs::ipc2::capture::pcapng {

namespace {

constexpr std::uint16_t kEndOfOptions = 0;
constexpr std::uint16_t kComment = 1;
constexpr std::uint16_t kApplication = 4;  // shb_userappl
// Option codes are read per block type, so kFlags and kInterfaceName can share 2: one goes only
// into packet blocks, the other only into interface blocks.
constexpr std::uint16_t kInterfaceName = 2;
constexpr std::uint16_t kInterfaceText = 3;  // if_description
constexpr std::uint16_t kTimeResolution = 9;
constexpr std::uint16_t kFlags = 2;  // epb_flags
// An option's value is at most this long.
constexpr std::size_t kMaxOption = 0xFFFF;

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
std::size_t Padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

void Put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<unsigned char>(v));
    out.push_back(static_cast<unsigned char>(v >> 8));
}

void Put32(Bytes& out, std::uint32_t v) {
    unsigned char b[4];
    StoreLe32(b, v);
    out.insert(out.end(), b, b + 4);
}

void PutPadded(Bytes& out, const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    out.insert(out.end(), p, p + size);
    // Zero-fills up to the 32-bit boundary, so a 5-byte name is followed by 3 zero bytes.
    out.resize(out.size() + Padded(size) - size, 0);
}

void PutOption(Bytes& out, std::uint16_t code, const void* value, std::size_t size) {
    // The length field is 16 bits, so a longer value is cut to 65535 bytes; the length written and
    // the bytes written then agree.
    if (size > kMaxOption) size = kMaxOption;
    Put16(out, code);
    Put16(out, static_cast<std::uint16_t>(size));
    PutPadded(out, value, size);
}

void PutText(Bytes& out, std::uint16_t code, const std::string& text) {
    // An empty text writes no option at all.
    if (!text.empty()) PutOption(out, code, text.data(), text.size());
}

// Opens a block of `type` at the end of `out`: returns where it starts, for Close.
std::size_t Open(Bytes& out, std::uint32_t type) {
    const std::size_t at = out.size();
    Put32(out, type);
    Put32(out, 0);  // its length, once known
    return at;
}

void Close(Bytes& out, std::size_t at) {
    Put16(out, kEndOfOptions);
    Put16(out, 0);
    // The +4 counts the trailing length field that is not written yet. For example, a section
    // header with an empty application text is 8 + 4 + 4 + 8 + 4 = 28 bytes so far, so its length
    // is 32.
    const auto length = static_cast<std::uint32_t>(out.size() + 4 - at);
    StoreLe32(out.data() + at + 4, length);
    Put32(out, length);
}

}  // namespace

void AppendSectionHeader(Bytes& out, const std::string& application) {
    const std::size_t at = Open(out, kSectionHeader);
    Put32(out, kByteOrderMagic);
    Put16(out, 1);  // version 1.0
    Put16(out, 0);
    Put32(out, 0xFFFFFFFF);  // section length: not given
    Put32(out, 0xFFFFFFFF);
    PutText(out, kApplication, application);
    Close(out, at);
}

void AppendInterface(Bytes& out, const std::string& name, const std::string& description) {
    const std::size_t at = Open(out, kInterfaceDescription);
    Put16(out, kLinkType);
    Put16(out, 0);
    Put32(out, 0);  // snapshot length: none
    PutText(out, kInterfaceName, name);
    PutText(out, kInterfaceText, description);
    const unsigned char nanoseconds = 9;
    PutOption(out, kTimeResolution, &nanoseconds, 1);
    Close(out, at);
}

void AppendPacket(Bytes& out, const Packet& packet) {
    const std::size_t at = Open(out, kEnhancedPacket);
    // These zeros sit at bytes 8 and 12 of the block, the offsets the setters write to. This only
    // holds when the block starts at the pointer later passed to them.
    Put32(out, 0);  // interface
    Put32(out, 0);  // time, high and low
    Put32(out, 0);
    // The captured length is the size cut to 32 bits; originalLength may be larger when bytes were
    // withheld.
    Put32(out, static_cast<std::uint32_t>(packet.size));
    Put32(out, packet.originalLength);
    PutPadded(out, packet.data, packet.size);
    const std::uint32_t flags = packet.inbound ? kInbound : kOutbound;
    unsigned char b[4];
    StoreLe32(b, flags);
    PutOption(out, kFlags, b, 4);
    PutText(out, kComment, packet.comment);
    Close(out, at);
}

void SetPacketInterface(unsigned char* block, std::uint32_t interface) {
    StoreLe32(block + kPacketInterfaceOffset, interface);
}

void SetPacketTime(unsigned char* block, std::uint64_t nanoseconds) {
    // The high word goes first. For example, 2^32 + 5 ns is stored as 1, then 5.
    StoreLe32(block + kPacketTimeOffset, static_cast<std::uint32_t>(nanoseconds >> 32));
    StoreLe32(block + kPacketTimeOffset + 4, static_cast<std::uint32_t>(nanoseconds));
}

}  // namespace zel::proglibs::ipc2::capture::pcapng
