/*
 * Turns each packet of a pcapng capture into one FrameLine and writes it as text or as a JSON
 * line. Decode reads the whole capture first, then passes its packets in order to one Decoder. The
 * Decoder keeps a Connection for each capture interface: the module list from its hello and
 * hello-ack, and the calls in flight on each side. A request's module can be named only after a
 * hello has filled that list, and a reply or error names its method only when the request it
 * answers came earlier, so packets must be decoded in capture order. Payloads of the aai module
 * are described through calldescription.h, with secrets masked unless asked.
 */
#include "decode.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <ostream>
#include <utility>

#include <nlohmann/json.hpp>

#include "aai/calldescription.h"
#include "frames.h"
#include "json.h"
#include "pcapng.h"

namespace aai_cli {

namespace {

// The module whose requests this tool can read (the binding's, as its hello names it).
constexpr char kModule[] = "aai";

// A frame as a line shows it.
struct FrameLine {
    // Capture time of the packet in nanoseconds; TimeOfDay keeps only its time of day.
    std::uint64_t nanoseconds = 0;
    std::string connection;
    std::string direction;  // "out", "in"
    std::string kind;
    // Copied from the frame header; these stay zero when the header cannot be read.
    std::uint32_t callId = 0;
    std::uint64_t chain = 0;
    unsigned depth = 0;
    std::string text;
};

// "13:05:09.123456789", UTC.
std::string TimeOfDay(std::uint64_t nanoseconds) {
    // Example: 47109123456789 ns gives 47109 s, which gmtime_r turns into 13:05:09, and the
    // remainder 123456789 fills the nine-digit fraction; the date is dropped.
    const auto seconds = static_cast<std::time_t>(nanoseconds / 1000000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%09llu", utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<unsigned long long>(nanoseconds % 1000000000));
    return text;
}

// Lowercase hex without a prefix or padding, as the chain is shown: 3054 gives "bee".
std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

// Text lines put two spaces between columns and leave off the text when it is empty; JSON lines
// keep every field in this order, empty text included.
void Write(std::ostream& out, const FrameLine& line, bool json) {
    if (json) {
        nlohmann::ordered_json j;
        j["time_ns"] = line.nanoseconds;
        j["connection"] = line.connection;
        j["direction"] = line.direction;
        j["kind"] = line.kind;
        j["call"] = line.callId;
        j["chain"] = line.chain;
        j["depth"] = line.depth;
        j["text"] = line.text;
        out << Line(j) << "\n";
        return;
    }
    out << TimeOfDay(line.nanoseconds) << "  [" << line.connection << "]  " << line.direction << "  " << line.kind
        << "  call " << line.callId << " chain " << Hex(line.chain) << " depth " << line.depth;
    if (!line.text.empty()) out << "  " << line.text;
    out << "\n";
}

// The method a request calls, or a reply answers.
struct Call {
    // Empty when the request named a module index beyond the connection's known list.
    std::string module;
    std::int32_t methodId = 0;
};

// What the decoder knows of one connection: its modules (from its hello and hello-ack), and the
// calls in flight of each side, by call id, as the capturing process's tap tracked them.
struct Connection {
    std::vector<std::string> modules;
    std::map<std::uint32_t, Call> ours;    // the capturing side's calls
    std::map<std::uint32_t, Call> theirs;  // its peer's
};

class Decoder {
public:
    Decoder(const pcapng::Capture& capture, bool showSecrets) : capture_(capture), masked_(!showSecrets) {}

    FrameLine Decode(const pcapng::Packet& packet) {
        FrameLine line;
        line.nanoseconds = packet.nanoseconds;
        // The packet's interface number must index capture_.interfaces; it is used here unchecked.
        line.connection = capture_.interfaces[packet.interface].name;
        // A packet with neither flag set shows "?".
        line.direction = packet.inbound ? "in" : packet.outbound ? "out" : "?";
        const std::optional<frames::Header> header = frames::ReadHeader(packet.data);
        // A packet shorter than the fixed header, or a budget-flagged request missing its budget,
        // shows only the kind "?" and its byte count.
        if (!header) {
            line.kind = "?";
            line.text = "a frame cut short (" + std::to_string(packet.data.size()) + " bytes)";
            return line;
        }
        line.kind = frames::KindName(header->kind);
        line.callId = header->callId;
        line.chain = header->chain;
        line.depth = header->depth;
        // The payload starts after the header, budget included, so a 24-byte header leaves the
        // packet's bytes from 24 on.
        const std::string payload = packet.data.substr(header->size);
        // The capture shows less than the frame when it withheld the payload, or never read it.
        const bool whole = payload.size() == header->length;
        // connections_ adds a Connection the first time an interface number is seen.
        line.text = Text(connections_[packet.interface], *header, packet.inbound, payload, whole, packet.comment);
        return line;
    }

private:
    std::string Text(Connection& c, const frames::Header& h, bool inbound, const std::string& payload, bool whole,
                     const std::string& comment) {
        // Replies and errors both retire the call they answer; an error or a query shows its
        // payload as raw text; a cancel shows nothing.
        switch (h.kind) {
        case frames::Kind::Request: return RequestText(c, h, inbound, payload, whole, comment);
        case frames::Kind::Reply: return ReplyText(Answered(c, h, inbound), payload, whole, comment);
        case frames::Kind::Error:
            Answered(c, h, inbound);
            return whole ? payload : Withheld(comment);
        case frames::Kind::Query: return whole ? payload : Withheld(comment);
        case frames::Kind::Hello:
        case frames::Kind::HelloAck: return HelloText(c, h.kind == frames::Kind::HelloAck, payload);
        case frames::Kind::Cancel: return "";
        }
        // Reached for a kind byte outside the enumeration, which KindName spells as a number.
        return "";
    }

    std::string RequestText(Connection& c, const frames::Header& h, bool inbound, const std::string& payload,
                            bool whole, const std::string& comment) {
        // A payload too short for the object, module and method ids shows only the withheld note.
        const std::optional<frames::RequestHeader> request = frames::ReadRequestHeader(payload);
        if (!request) return Withheld(comment);
        // Example: module index 1 with modules {"x", "aai"} picks "aai"; index 2 gives "" and the
        // line shows "module #2".
        Call call{request->module < c.modules.size() ? c.modules[request->module] : "", request->methodId};
        // A request made by this side is this side's call; one received is the peer's.
        if (!h.OneWay()) (inbound ? c.theirs : c.ours)[h.callId] = call;
        std::string text = "object " + std::to_string(request->objectId) + ": ";
        // Only requests of the aai module are decoded; others show the module and the method
        // number.
        if (call.module != kModule) return text + Unknown(call, request->module) + (whole ? "" : " " + Withheld(comment));
        const std::string args = payload.substr(frames::RequestHeader::kSize);
        if (!whole) {
            // The method's name is in the request header, which the capture always keeps.
            return text + MethodName(request->methodId) + "(" + Withheld(comment) + ")";
        }
        // DescribeRequest gets only the argument bytes after the request header, and masks secrets
        // unless showSecrets was asked.
        return text + zel::iface::aai::DescribeRequest(request->methodId,
                                                       reinterpret_cast<const unsigned char*>(args.data()),
                                                       args.size(), masked_);
    }

    std::string ReplyText(const std::optional<Call>& call, const std::string& payload, bool whole,
                          const std::string& comment) {
        // A reply whose request came before the capture began, was one-way, or was already
        // answered has no call on record.
        if (!call) return "to a call not seen" + (whole ? std::string() : "; " + Withheld(comment));
        // Replies carry no module index, so a module without a name shows as "module #0".
        if (call->module != kModule) return "of " + Unknown(*call, 0) + (whole ? "" : "; " + Withheld(comment));
        const std::string method = MethodName(call->methodId);
        if (!whole) return "of " + method + ": " + Withheld(comment);
        const std::string result = zel::iface::aai::DescribeReply(
            call->methodId, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), masked_);
        // An empty description leaves just "of" and the method's name.
        return "of " + method + (result.empty() ? "" : ": " + result);
    }

    // The call a reply or an error answers, forgotten as the capturing process's tap forgets it.
    static std::optional<Call> Answered(Connection& c, const frames::Header& h, bool inbound) {
        // A reply received answers this side's call; one sent, the peer's.
        auto& calls = inbound ? c.ours : c.theirs;
        const auto found = calls.find(h.callId);
        if (found == calls.end()) return std::nullopt;
        Call call = found->second;
        // Once erased, a second reply with the same id reads as answering a call not seen.
        calls.erase(found);
        return call;
    }

    static std::string HelloText(Connection& c, bool ack, const std::string& payload) {
        const std::optional<frames::Hello> hello = frames::ReadHello(payload, ack);
        // A hello that is cut short, has the wrong magic or has trailing bytes leaves the module
        // list as it was and shows only this note.
        if (!hello) return "not a well-formed hello";
        // The hello-ack's list is the one the connection's requests index.
        if (ack || c.modules.empty()) c.modules = hello->modules;
        std::string text = "version " + std::to_string(hello->version) + ", modules:";
        for (const auto& m : hello->modules) text += " " + m;
        if (ack) text += ", checksum " + hello->checksum;
        return text;
    }

    static std::string MethodName(std::int32_t methodId) {
        const std::string name = zel::iface::aai::MethodName(methodId);
        // An id the aai catalog does not know keeps its number in the line.
        return name.empty() ? "an unknown method (" + std::to_string(methodId) + ")" : name;
    }

    static std::string Unknown(const Call& call, unsigned moduleIndex) {
        const std::string module = call.module.empty() ? "module #" + std::to_string(moduleIndex) : call.module;
        return module + " method " + std::to_string(call.methodId);
    }

    static std::string Withheld(const std::string& comment) {
        // The packet's comment, when the capture wrote one, says why the payload is missing.
        return comment.empty() ? "payload not captured" : comment;
    }

    const pcapng::Capture& capture_;
    const bool masked_;
    // One Connection for each capture interface number, made on first use.
    std::map<std::size_t, Connection> connections_;
};

}  // namespace

// The capture is read whole before any line is written, so a file that fails to read prints
// nothing to out.
int Decode(const DecodeRequest& request, std::ostream& out, std::ostream& err) {
    pcapng::Capture capture;
    try {
        capture = pcapng::ReadCapture(request.file);
    } catch (const pcapng::CaptureError& e) {
        err << "aai: " << request.file << ": " << e.what() << "\n";
        return 1;
    }
    Decoder decoder(capture, request.showSecrets);
    // Packets go through the one decoder in file order, which the call tracking relies on.
    for (const pcapng::Packet& packet : capture.packets) Write(out, decoder.Decode(packet), request.json);
    return 0;
}

}  // namespace aai_cli
