// A reader of the pcapng files the runtime's capture writes (ipc2/capture.h): section headers,
// interface descriptions and enhanced packets, little-endian. What it does not understand it
// refuses with CaptureError naming the byte where it stopped, rather than show less than the file
// holds: a big-endian section, a block whose two lengths disagree or pass the end of the file, an
// interface of another link type, a timestamp resolution in powers of two, the packet blocks that
// name no interface. Blocks of other types (name resolution, statistics) carry no frames and are
// passed over.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace aai_cli::pcapng {

class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The link type of the runtime's frames (the first set aside for private use).
constexpr std::uint16_t kFrameLinkType = 147;

struct Interface {
    std::string name;
    std::uint64_t ticksPerSecond = 1000000;  // if_tsresol; microseconds when absent
};

struct Packet {
    std::size_t interface = 0;  // index into Capture::interfaces
    std::uint64_t nanoseconds = 0;  // since the epoch
    std::string data;               // what was captured
    std::uint32_t originalLength = 0;
    bool inbound = false;
    bool outbound = false;
    std::string comment;
};

struct Capture {
    // Every interface of every section, in file order: a packet's index is into this list.
    std::vector<Interface> interfaces;
    std::vector<Packet> packets;
};

// Throws CaptureError when the file cannot be opened or read whole; its text does not name the file.
Capture ReadCapture(const std::string& path);
// The same for the bytes of a file.
Capture ParseCapture(const std::string& bytes);

}  // namespace aai_cli::pcapng
