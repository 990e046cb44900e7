// The table of live connections as bytes, for a server answering it over its socket.
//
//   count (u32), then each connection:
//     transport (u8: 0 in-process, 1 socket), socket path (text), is server (u8), server name (text),
//     peer pid, uid, gid (u32 each), since (i64, nanoseconds since the epoch), calls out, calls in
//     (u32 each), bytes sent, bytes received (u64 each), stubs, proxies (each: count (u32), then
//     type (text) and count (u64) each)
//   text: u32 length, then the bytes. All numbers little-endian.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ipc2/liveconnections.h"

namespace zel::proglibs::ipc2::live {

std::vector<unsigned char> EncodeTable(const std::vector<LiveConnection>& table);
// False with the reason in `why` when the bytes are not a well-formed table; every count and length
// is checked against what remains before anything is allocated for it.
bool DecodeTable(const unsigned char* p, std::size_t n, std::vector<LiveConnection>& out, std::string& why);

}  // namespace zel::proglibs::ipc2::live
