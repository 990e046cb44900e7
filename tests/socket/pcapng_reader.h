// A reader of the pcapng files a capture writes, written from the file format rather than with the
// runtime's own code: every block's two lengths must agree and fit the file, so that a block
// written in part shows as a failure rather than as fewer packets.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace capturetest {

struct Interface {
    std::uint16_t linkType = 0;
    std::string name;
    int timeResolution = -1;  // if_tsresol, -1 when absent
};

struct Packet {
    std::uint32_t interface = 0;
    std::uint64_t time = 0;
    std::uint32_t originalLength = 0;
    std::string data;
    std::uint32_t flags = 0;  // epb_flags: 1 inbound, 2 outbound
    std::string comment;

    bool Inbound() const { return (flags & 3) == 1; }
    bool Outbound() const { return (flags & 3) == 2; }
    // The frame's kind byte (1 request, 2 reply, 3 error, 4 hello, 5 hello-ack, 6 cancel).
    int Kind() const { return data.size() > 4 ? static_cast<unsigned char>(data[4]) : -1; }
};

struct Capture {
    std::vector<std::uint32_t> blockTypes;  // in file order
    std::vector<Interface> interfaces;      // by id
    std::vector<Packet> packets;
    std::string error;  // why the file could not be read whole; empty when it was

    // The packets of one interface, in file order.
    std::vector<Packet> Of(std::uint32_t interface) const {
        std::vector<Packet> out;
        for (const auto& p : packets)
            if (p.interface == interface) out.push_back(p);
        return out;
    }
};

inline std::uint32_t U32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

inline std::uint16_t U16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

// Calls f(code, value) for each option in s[at, end).
template <class F>
bool Options(const std::string& s, std::size_t at, std::size_t end, F f) {
    while (at + 4 <= end) {
        const std::uint16_t code = U16(s, at);
        const std::uint16_t length = U16(s, at + 2);
        if (code == 0) return true;
        if (at + 4 + length > end) return false;
        f(code, s.substr(at + 4, length));
        at += 4 + ((length + 3u) & ~3u);
    }
    return at == end;
}

inline Capture ReadCapture(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Capture c;
    std::size_t at = 0;
    while (at < s.size()) {
        if (s.size() - at < 12) return c.error = "a block cut short at " + std::to_string(at), c;
        const std::uint32_t type = U32(s, at);
        const std::uint32_t length = U32(s, at + 4);
        if (length % 4 != 0 || length < 12 || length > s.size() - at || U32(s, at + length - 4) != length)
            return c.error = "a block of bad length at " + std::to_string(at), c;
        c.blockTypes.push_back(type);
        const std::size_t body = at + 8;
        const std::size_t end = at + length - 4;
        if (type == 0x0A0D0D0A) {
            if (U32(s, body) != 0x1A2B3C4D) return c.error = "not little-endian", c;
        } else if (type == 1) {
            Interface i;
            i.linkType = U16(s, body);
            if (!Options(s, body + 8, end, [&](std::uint16_t code, const std::string& v) {
                    if (code == 2) i.name = v;
                    if (code == 9 && v.size() == 1) i.timeResolution = static_cast<unsigned char>(v[0]);
                }))
                return c.error = "bad interface options", c;
            c.interfaces.push_back(i);
        } else if (type == 6) {
            Packet p;
            p.interface = U32(s, body);
            p.time = static_cast<std::uint64_t>(U32(s, body + 4)) << 32 | U32(s, body + 8);
            const std::uint32_t captured = U32(s, body + 12);
            p.originalLength = U32(s, body + 16);
            if (body + 20 + captured > end) return c.error = "packet data past its block", c;
            p.data = s.substr(body + 20, captured);
            if (!Options(s, body + 20 + ((captured + 3u) & ~3u), end, [&](std::uint16_t code, const std::string& v) {
                    if (code == 2 && v.size() == 4) p.flags = U32(v, 0);
                    if (code == 1) p.comment = v;
                }))
                return c.error = "bad packet options", c;
            c.packets.push_back(p);
        }
        at += length;
    }
    return c;
}

}  // namespace capturetest
