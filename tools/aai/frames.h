// The runtime's socket frames as a capture holds them (their layout: runtime/ipc2/src/socket/frame.h
// and ipc2/requestheader.h), read from a packet's bytes for 'aai decode'. A packet may hold less
// than its frame (a payload the capture withheld): what is missing is left unread, never guessed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace aai_cli::frames {

enum class Kind : std::uint8_t { Request = 1, Reply = 2, Error = 3, Hello = 4, HelloAck = 5, Cancel = 6, Query = 7 };

struct Header {
    std::uint32_t length = 0;  // of the payload
    Kind kind = Kind::Request;
    std::uint8_t flags = 0;
    std::uint16_t depth = 0;
    std::uint32_t callId = 0;
    std::uint64_t chain = 0;
    std::optional<std::uint32_t> budgetMs;
    std::size_t size = 0;  // the header's bytes

    bool OneWay() const { return kind == Kind::Request && (flags & 0x01) != 0; }
};

// The frame header at the start of `packet`; nullopt when the packet is too short for one.
std::optional<Header> ReadHeader(const std::string& packet);
// "request", "reply", ...; "kind N" for a kind of no name.
std::string KindName(Kind kind);

struct RequestHeader {
    std::int32_t objectId = 0;
    unsigned module = 0;
    std::int32_t methodId = 0;
    static constexpr std::size_t kSize = 9;
};
// The request header at the start of a request's payload; nullopt when it is cut short.
std::optional<RequestHeader> ReadRequestHeader(const std::string& payload);

// The module list of a hello or a hello-ack payload, and the hello-ack's checksum; nullopt when the
// payload is not one.
struct Hello {
    std::uint32_t version = 0;
    std::string checksum;
    std::vector<std::string> modules;
};
std::optional<Hello> ReadHello(const std::string& payload, bool ack);

}  // namespace aai_cli::frames
