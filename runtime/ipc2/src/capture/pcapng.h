// The pcapng blocks a capture is made of: the section header that opens the file, an interface
// description per connection, and an enhanced packet per frame. Written little-endian, as the
// section header's byte-order magic says; every block is padded to 32 bits and ends with its
// length, so that a reader can walk the file either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zel::proglibs::ipc2::capture::pcapng {

using Bytes = std::vector<unsigned char>;

constexpr std::uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr std::uint32_t kInterfaceDescription = 1;
constexpr std::uint32_t kEnhancedPacket = 6;
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
// LINKTYPE_USER0: a type set aside for private use, so that a reader decodes it as it is told to,
// never by a guess.
constexpr std::uint16_t kLinkType = 147;
// epb_flags, bits 0-1: the packet's direction.
constexpr std::uint32_t kInbound = 1;
constexpr std::uint32_t kOutbound = 2;
// Where the packet's interface id and timestamp sit in an enhanced packet block.
constexpr std::size_t kPacketInterfaceOffset = 8;
constexpr std::size_t kPacketTimeOffset = 12;

void AppendSectionHeader(Bytes& out, const std::string& application);
// An interface whose packets are stamped in nanoseconds (if_tsresol 9).
void AppendInterface(Bytes& out, const std::string& name, const std::string& description);

struct Packet {
    bool inbound = false;
    const unsigned char* data = nullptr;  // what was captured
    std::size_t size = 0;
    std::uint32_t originalLength = 0;  // on the socket: more than `size` when some was withheld
    std::string comment;               // none when empty
};
// The packet's block, its interface and time to be set (SetPacketInterface, SetPacketTime) when it
// takes its place in the file.
void AppendPacket(Bytes& out, const Packet& packet);
void SetPacketInterface(unsigned char* block, std::uint32_t interface);
void SetPacketTime(unsigned char* block, std::uint64_t nanoseconds);

}  // namespace zel::proglibs::ipc2::capture::pcapng
