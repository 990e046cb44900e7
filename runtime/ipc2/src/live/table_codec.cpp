/*
 * Writes and reads the live-connection table in the layout its header gives. Writer appends to a
 * growing byte vector. Reader walks a pointer and a count of bytes left: each read either advances
 * both or returns false with the reason in the caller's string, so decode steps chain with || and
 * the first failure ends them. Counts are checked against the bytes left before any vector is
 * sized.
 */
#include "table_codec.h"

#include <cstdint>

namespace zel::proglibs::ipc2::live {

namespace {

class Writer {
public:
    void U8(unsigned v) { out_.push_back(static_cast<unsigned char>(v)); }
    void U32(std::uint32_t v) {
        // Lowest byte first: 0x12345678 is written as 78 56 34 12.
        for (int i = 0; i < 4; ++i) U8((v >> (8 * i)) & 0xFF);
    }
    void U64(std::uint64_t v) {
        U32(static_cast<std::uint32_t>(v));
        U32(static_cast<std::uint32_t>(v >> 32));
    }
    void Text(const std::string& s) {
        U32(static_cast<std::uint32_t>(s.size()));
        out_.insert(out_.end(), s.begin(), s.end());
    }
    void Objects(const std::vector<LiveObjects>& objects) {
        U32(static_cast<std::uint32_t>(objects.size()));
        for (const LiveObjects& o : objects) {
            Text(o.type);
            U64(o.count);
        }
    }
    std::vector<unsigned char> Take() { return std::move(out_); }

private:
    std::vector<unsigned char> out_;
};

class Reader {
public:
    Reader(const unsigned char* p, std::size_t n, std::string& why) : p_(p), n_(n), why_(why) {}

    bool U8(unsigned& v, const char* what) {
        if (!Has(1, what)) return false;
        v = *p_;
        Skip(1);
        return true;
    }
    bool U32(std::uint32_t& v, const char* what) {
        if (!Has(4, what)) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p_[i]) << (8 * i);
        Skip(4);
        return true;
    }
    bool U64(std::uint64_t& v, const char* what) {
        std::uint32_t low = 0, high = 0;
        if (!U32(low, what) || !U32(high, what)) return false;
        // Example: bytes 01 00 00 00 02 00 00 00 give low 1 and high 2, so 0x0000000200000001.
        v = low | static_cast<std::uint64_t>(high) << 32;
        return true;
    }
    bool Text(std::string& s, const char* what) {
        std::uint32_t length = 0;
        // Both the length's four bytes and then the text's own bytes must be present; a length
        // longer than what remains fails here, before anything is allocated.
        if (!U32(length, what) || !Has(length, what)) return false;
        s.assign(reinterpret_cast<const char*>(p_), length);
        Skip(length);
        return true;
    }
    // A count of entries each taking at least `least` bytes.
    bool Count(std::uint32_t& count, std::size_t least, const char* what) {
        if (!U32(count, what)) return false;
        // Dividing rather than multiplying keeps the check from overflowing; the bytes left are
        // counted after the count itself. With 30 left and 12 per entry, up to 2 pass; 3 fails
        // with "stubs of 3 with 30 bytes left".
        if (count <= n_ / least) return true;
        why_ = std::string(what) + " of " + std::to_string(count) + " with " + std::to_string(n_) + " bytes left";
        return false;
    }
    bool Objects(std::vector<LiveObjects>& out, const char* what) {
        std::uint32_t count = 0;
        // Twelve bytes is one entry with an empty type: a 4-byte text length and an 8-byte count.
        if (!Count(count, 12, what)) return false;
        out.resize(count);
        for (LiveObjects& o : out) {
            std::uint64_t n = 0;
            if (!Text(o.type, what) || !U64(n, what)) return false;
            o.count = static_cast<std::size_t>(n);
        }
        return true;
    }
    bool End() {
        // Trailing bytes fail the decode, so a table must fill the buffer exactly.
        if (n_ == 0) return true;
        why_ = std::to_string(n_) + " unexpected bytes at the end";
        return false;
    }

private:
    bool Has(std::size_t k, const char* what) {
        if (k <= n_) return true;
        // Each read names its field, so the reason reads, for example, "truncated in the server
        // name".
        why_ = std::string("truncated in the ") + what;
        return false;
    }
    void Skip(std::size_t k) {
        p_ += k;
        n_ -= k;
    }

    const unsigned char* p_;
    std::size_t n_;
    std::string& why_;
};

// The least a connection takes: its fixed fields and empty texts and lists.
constexpr std::size_t kLeastConnection = 1 + 4 + 1 + 4 + 3 * 4 + 8 + 2 * 4 + 2 * 8 + 2 * 4;

bool DecodeConnection(Reader& r, LiveConnection& c) {
    unsigned transport = 0, isServer = 0;
    std::uint32_t pid = 0, uid = 0, gid = 0, out = 0, in = 0;
    std::uint64_t since = 0;
    // Fields are read in the order EncodeTable writes them; the labels only name the field in a
    // failure text, and several fields share one.
    if (!r.U8(transport, "transport") || !r.Text(c.socketPath, "socket path") || !r.U8(isServer, "role") ||
        !r.Text(c.serverName, "server name") || !r.U32(pid, "peer") || !r.U32(uid, "peer") || !r.U32(gid, "peer") ||
        !r.U64(since, "start") || !r.U32(out, "calls") || !r.U32(in, "calls") || !r.U64(c.bytesSent, "bytes") ||
        !r.U64(c.bytesReceived, "bytes") || !r.Objects(c.stubs, "stubs") || !r.Objects(c.proxies, "proxies"))
        return false;
    // Any transport byte other than 1 reads as in-process, and any non-zero role byte as a server.
    c.transport = transport == 1 ? LiveConnection::Transport::Socket : LiveConnection::Transport::InProcess;
    c.isServer = isServer != 0;
    c.peer = PeerCredentials{static_cast<pid_t>(pid), static_cast<uid_t>(uid), static_cast<gid_t>(gid)};
    // The u64 is read back as a signed nanosecond count, so a time before the epoch, written as
    // its two's-complement bits, reads back unchanged.
    c.since = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(since))));
    c.callsOut = static_cast<int>(out);
    c.callsIn = static_cast<int>(in);
    return true;
}

}  // namespace

std::vector<unsigned char> EncodeTable(const std::vector<LiveConnection>& table) {
    Writer w;
    w.U32(static_cast<std::uint32_t>(table.size()));
    for (const LiveConnection& c : table) {
        w.U8(c.transport == LiveConnection::Transport::Socket ? 1 : 0);
        w.Text(c.socketPath);
        w.U8(c.isServer ? 1 : 0);
        w.Text(c.serverName);
        w.U32(static_cast<std::uint32_t>(c.peer.pid));
        w.U32(static_cast<std::uint32_t>(c.peer.uid));
        w.U32(static_cast<std::uint32_t>(c.peer.gid));
        w.U64(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(c.since.time_since_epoch()).count()));
        w.U32(static_cast<std::uint32_t>(c.callsOut));
        w.U32(static_cast<std::uint32_t>(c.callsIn));
        w.U64(c.bytesSent);
        w.U64(c.bytesReceived);
        w.Objects(c.stubs);
        w.Objects(c.proxies);
    }
    return w.Take();
}

bool DecodeTable(const unsigned char* p, std::size_t n, std::vector<LiveConnection>& out, std::string& why) {
    Reader r(p, n, why);
    std::uint32_t count = 0;
    // The count is bounded by the bytes left divided by the smallest a connection can take, so
    // assign allocates no more than the input could fill.
    if (!r.Count(count, kLeastConnection, "connection count")) return false;
    out.assign(count, LiveConnection{});
    for (LiveConnection& c : out) {
        if (!DecodeConnection(r, c)) return false;
    }
    return r.End();
}

}  // namespace zel::proglibs::ipc2::live
