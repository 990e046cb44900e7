/*
 * Turns frame headers and handshake payloads into bytes and back. A header is written field by
 * field, little-endian, at fixed offsets. Decode reads only the fixed 20 bytes, and the caller
 * reads the budget afterwards once HasBudget says it is there. Hello and hello-ack payloads are
 * built by appending to a vector. They are parsed by a Cursor that checks every read against the
 * bytes left and leaves the first reason for failing in `why`. CheckHeader is what a reader
 * applies before it trusts a decoded header's kind, flags or length.
 */
#include "frame.h"

#include <cstdio>
#include <cstring>

#include "ipc2/bytestream.h"

namespace zel::proglibs::ipc2::socket {

namespace {

// The four bytes that open every hello and hello-ack; Cursor::Magic refuses a payload that does
// not start with them.
constexpr unsigned char kMagic[4] = {'z', 'i', 'p', 'c'};

void PutU32(std::vector<unsigned char>& out, std::uint32_t v) {
    unsigned char b[4];
    StoreLe32(b, v);
    out.insert(out.end(), b, b + 4);
}

// A name goes out as a u32 byte count, then the raw bytes with no terminator; Cursor::Name reads
// it back that way.
void PutName(std::vector<unsigned char>& out, const std::string& s) {
    PutU32(out, static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

// A bounds-checked cursor: every read is checked against what remains before anything is
// allocated, so a hostile count or length fails instead of allocating.
struct Cursor {
    // `p` advances and `n` shrinks with each read that succeeds; `why` is the caller's string and
    // receives the reason of the first failure.
    const unsigned char* p;
    std::size_t n;
    std::string& why;

    bool U32(std::uint32_t& v, const char* what) {
        if (n < 4) return Fail(what);
        v = LoadLe32(p);
        p += 4;
        n -= 4;
        return true;
    }
    bool Name(std::string& s, const char* what) {
        std::uint32_t len = 0;
        if (!U32(len, what)) return false;
        // The length is checked against the cap and against the bytes left before assign copies
        // anything; a length of 2000 fails the 1024 cap even with 5000 bytes left.
        if (len > kMaxNameSize || len > n) {
            char b[160];
            std::snprintf(b, sizeof b, "%s of %u bytes, %zu bytes left", what, len, n);
            why = b;
            return false;
        }
        s.assign(reinterpret_cast<const char*>(p), len);
        p += len;
        n -= len;
        return true;
    }
    bool Fail(const char* what) {
        why = std::string("truncated at the ") + what;
        return false;
    }
    bool Magic() {
        if (n < 4 || std::memcmp(p, kMagic, 4) != 0) {
            why = "not a hello of this runtime";
            return false;
        }
        p += 4;
        n -= 4;
        return true;
    }
    bool Modules(std::vector<std::string>& out) {
        std::uint32_t count = 0;
        if (!U32(count, "module count")) return false;
        // Each module takes at least its 4-byte length.
        if (count > kMaxModules || count > n / 4) {
            char b[120];
            std::snprintf(b, sizeof b, "module count %u (at most %zu, %zu bytes left)", count, kMaxModules, n);
            why = b;
            return false;
        }
        // Clearing first makes a reused vector hold only this payload's modules; the reserve is
        // bounded by the two checks above.
        out.clear();
        out.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            std::string m;
            if (!Name(m, "module name")) return false;
            out.push_back(std::move(m));
        }
        return true;
    }
    // Trailing bytes make the payload malformed rather than being ignored.
    bool End() {
        if (n == 0) return true;
        char b[80];
        std::snprintf(b, sizeof b, "%zu unexpected bytes at the end", n);
        why = b;
        return false;
    }
};

}  // namespace

// `out` must hold Size() bytes: the fixed 20, and 4 more when HasBudget. Depth goes low byte then
// high byte; the chain goes as its low 32 bits at 12, then its high 32 bits at 16.
void FrameHeader::Encode(unsigned char* out) const noexcept {
    StoreLe32(out, length);
    out[4] = static_cast<unsigned char>(kind);
    out[5] = flags;
    out[6] = static_cast<unsigned char>(depth);
    out[7] = static_cast<unsigned char>(depth >> 8);
    StoreLe32(out + 8, callId);
    StoreLe32(out + 12, static_cast<std::uint32_t>(chain));
    StoreLe32(out + 16, static_cast<std::uint32_t>(chain >> 32));
    if (HasBudget()) StoreLe32(out + kSize, budgetMs);
}

void FrameHeader::DecodeBudget(const unsigned char* in) noexcept { budgetMs = LoadLe32(in); }

// The kind byte is cast without a range check; CheckHeader is what refuses an unknown kind.
FrameHeader FrameHeader::Decode(const unsigned char* in) noexcept {
    FrameHeader h;
    h.length = LoadLe32(in);
    h.kind = static_cast<FrameKind>(in[4]);
    h.flags = in[5];
    h.depth = static_cast<std::uint16_t>(in[6] | in[7] << 8);
    h.callId = LoadLe32(in + 8);
    h.chain = LoadLe32(in + 12) | static_cast<std::uint64_t>(LoadLe32(in + 16)) << 32;
    return h;
}

const char* KindName(FrameKind kind) noexcept {
    switch (kind) {
    case FrameKind::Request: return "request";
    case FrameKind::Reply: return "reply";
    case FrameKind::Error: return "error";
    case FrameKind::Hello: return "hello";
    case FrameKind::HelloAck: return "hello-ack";
    case FrameKind::Cancel: return "cancel";
    case FrameKind::Query: return "query";
    }
    return "unknown";
}

// Checks run in this order: kind range, flags allowed for that kind, an empty cancel payload, then
// the payload cap. The text of the first failure is returned.
std::string CheckHeader(const FrameHeader& h, std::size_t maxPayload) {
    char b[160];
    const auto kind = static_cast<unsigned>(h.kind);
    if (kind < static_cast<unsigned>(FrameKind::Request) || kind > static_cast<unsigned>(FrameKind::Query)) {
        std::snprintf(b, sizeof b, "unknown frame kind %u", kind);
        return b;
    }
    // A request may carry only the no-reply and budget bits, an error only the over-limit bit, and
    // every other kind none. For example, flags 0x04 on a reply give 0x04 & ~0 != 0 and are
    // refused.
    const std::uint8_t allowed = h.kind == FrameKind::Request ? kFlagNoReply | kFlagBudget
                                 : h.kind == FrameKind::Error ? kFlagOverLimit
                                                              : 0;
    if ((h.flags & ~allowed) != 0) {
        std::snprintf(b, sizeof b, "frame flags 0x%02x on a%s %s frame", static_cast<unsigned>(h.flags),
                      h.kind == FrameKind::Error ? "n" : "", KindName(h.kind));
        return b;
    }
    if (h.kind == FrameKind::Cancel && h.length != 0) {
        std::snprintf(b, sizeof b, "cancel frame with %u bytes of payload", h.length);
        return b;
    }
    if (h.length > maxPayload) {
        std::snprintf(b, sizeof b, "frame of %u bytes exceeds the limit of %zu bytes", h.length, maxPayload);
        return b;
    }
    return {};
}

// The layout matches DecodeHello. A list longer than kMaxModules, or a name longer than
// kMaxNameSize, still encodes, but the decoder refuses it.
std::vector<unsigned char> EncodeHello(const Hello& hello) {
    std::vector<unsigned char> out(kMagic, kMagic + 4);
    PutU32(out, hello.version);
    PutU32(out, static_cast<std::uint32_t>(hello.modules.size()));
    for (const auto& m : hello.modules) PutName(out, m);
    return out;
}

// The hello-ack puts the checksum between the version and the module count, matching
// DecodeHelloAck.
std::vector<unsigned char> EncodeHelloAck(const HelloAck& ack) {
    std::vector<unsigned char> out(kMagic, kMagic + 4);
    PutU32(out, ack.version);
    PutName(out, ack.checksum);
    PutU32(out, static_cast<std::uint32_t>(ack.modules.size()));
    for (const auto& m : ack.modules) PutName(out, m);
    return out;
}

bool DecodeHello(const unsigned char* p, std::size_t n, Hello& out, std::string& why) {
    Cursor c{p, n, why};
    // The && chain stops at the first step that fails, with its reason in `why`; fields read
    // before that step are already stored in `out`.
    return c.Magic() && c.U32(out.version, "version") && c.Modules(out.modules) && c.End();
}

bool DecodeHelloAck(const unsigned char* p, std::size_t n, HelloAck& out, std::string& why) {
    Cursor c{p, n, why};
    return c.Magic() && c.U32(out.version, "version") && c.Name(out.checksum, "checksum") &&
           c.Modules(out.modules) && c.End();
}

}  // namespace zel::proglibs::ipc2::socket
