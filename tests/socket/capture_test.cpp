// Captures of the frames on socket connections (ipc2/capture.h), read back from the file: what
// each end sent and received, byte for byte; secrets kept out unless the application says
// otherwise; many connections at once; a file that fails; the environment's capture.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <fstream>
#include <iterator>
#include <future>
#include <map>
#include <set>

#include "ipc2/capture.h"
#include "pcapng_reader.h"
#include "child_server.h"
#include "server.h"

extern char** environ;

namespace sockettest {
namespace {

using capturetest::Capture;
using capturetest::Packet;
using capturetest::ReadCapture;

// Every frame starts with this many header bytes. A call's request frame, whose byte 5 has bit
// 0x04 set, carries four more; HeaderSize works out which.
constexpr std::size_t kFrameHeader = 20;
// Inside a request's payload, this many bytes of request header come before the arguments;
// ArgumentsOf skips them.
constexpr std::size_t kRequestHeader = 9;

// Turns off secret masking so that every payload is captured whole. The tests that compare bytes
// or arguments use this; the CaptureSecrets tests keep the default options, which withhold or
// mask.
ipc2::CaptureOptions Everything() {
    ipc2::CaptureOptions o;
    o.maskSecrets = false;
    return o;
}

// A capture for the length of a test, in a file of its own.
class CaptureFile {
public:
    // Starts capturing into a file in this object's own temporary directory as soon as it is
    // built, and stops when it goes out of scope.
    explicit CaptureFile(const ipc2::CaptureOptions& options = {}) { ipc2::StartCapture(path_, options); }
    ~CaptureFile() { ipc2::StopCapture(); }
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // Ends the capture and reads it.
    Capture Stop() {
        // The capture is stopped before the file is read, so the reader sees the file as the
        // capture left it at its end.
        ipc2::StopCapture();
        return ReadCapture(path_);
    }
    // Reads the raw file, so a test can search for a secret anywhere in it and not only in the
    // packets it parses.
    std::string Bytes() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    const std::string& Path() const { return path_; }

private:
    TempDir dir_;
    // Members are built in the order they are declared, so dir_ already exists when File is called
    // here.
    std::string path_ = dir_.File("c.pcapng");
};

// The request exactly as the runtime encoded it, to compare with the payload of the captured
// frame.
std::string Bytes(const ByteStream& s) { return std::string(reinterpret_cast<const char*>(s.Data()), s.Size()); }

// The call id sits at byte offset 8 of the frame header; a reply or cancel carries the id of the
// request it belongs to.
std::uint32_t CallId(const Packet& p) { return capturetest::U32(p.data, 8); }
// The length field counts only the bytes after the header. ExpectWellFormed checks that
// originalLength equals the header size plus this value.
std::uint32_t FrameLength(const Packet& p) { return capturetest::U32(p.data, 0); }
// Example: a call sent with Send(..., true) gets 24 header bytes (see the check near the end of
// the first test), while a one-way Post gets 20.
std::size_t HeaderSize(const Packet& p) { return p.Kind() == 1 && (p.data[5] & 0x04) != 0 ? 24 : kFrameHeader; }
// substr at exactly size() gives an empty string. So a withheld reply, whose captured data is only
// its 20-byte header, has an empty payload.
std::string PayloadOf(const Packet& p) { return p.data.substr(HeaderSize(p)); }
// A request's arguments, past its frame and request headers.
std::string ArgumentsOf(const Packet& p) {
    // The min clamps the start so that a withheld request, cut off right after its request header,
    // yields "" instead of substr throwing std::out_of_range.
    return p.data.substr(std::min(p.data.size(), HeaderSize(p) + kRequestHeader));
}

// Keeps the order of the capture, so lists from two ends can be compared element by element.
std::vector<Packet> Going(const std::vector<Packet>& packets, bool outbound) {
    std::vector<Packet> out;
    for (const auto& p : packets)
        if (p.Outbound() == outbound) out.push_back(p);
    return out;
}

std::vector<std::string> DataOf(const std::vector<Packet>& packets) {
    std::vector<std::string> out;
    for (const auto& p : packets) out.push_back(p.data);
    return out;
}

// In these tests, 4 and 5 are the two handshake frames, 1 a request, 2 a reply, 3 an error and 6 a
// cancel.
std::vector<int> KindsOf(const std::vector<Packet>& packets) {
    std::vector<int> out;
    for (const auto& p : packets) out.push_back(p.Kind());
    return out;
}

// The interfaces whose name begins with `side` ("client of " or "server on ").
std::vector<std::uint32_t> Sides(const Capture& c, const std::string& side) {
    // rfind with start position 0 can only match at the beginning, so this is a prefix test.
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < c.interfaces.size(); ++i)
        if (c.interfaces[i].name.rfind(side, 0) == 0) out.push_back(i);
    return out;
}

// What holds for any capture: a section header first, each packet after its interface's
// description, every interface of the user link type in nanoseconds, times rising.
void ExpectWellFormed(const Capture& c) {
    // An ASSERT inside a helper returns only from the helper, and the calling test goes on with
    // the failure recorded.
    ASSERT_EQ(c.error, "");
    ASSERT_FALSE(c.blockTypes.empty());
    // 0x0A0D0D0A is the pcapng section header block type; type 1 is an interface description and
    // type 6 an enhanced packet.
    EXPECT_EQ(c.blockTypes.front(), 0x0A0D0D0Au);
    // described counts the interface descriptions seen so far. A packet's interface index must be
    // below that count, so its description came earlier in the file.
    std::size_t described = 0;
    std::size_t packet = 0;
    for (const std::uint32_t type : c.blockTypes) {
        if (type == 1) ++described;
        if (type != 6) continue;
        EXPECT_LT(c.packets[packet].interface, described) << "packet " << packet << " before its interface";
        ++packet;
    }
    for (const auto& i : c.interfaces) {
        // 147 is the pcapng user link type; a time resolution of 9 means timestamps in units of
        // 10^-9 seconds.
        EXPECT_EQ(i.linkType, 147);
        EXPECT_EQ(i.timeResolution, 9);
    }
    // Strictly greater: no two packets may share a timestamp, even when many connections write at
    // once.
    for (std::size_t i = 1; i < c.packets.size(); ++i) EXPECT_GT(c.packets[i].time, c.packets[i - 1].time) << i;
    for (const auto& p : c.packets) {
        EXPECT_TRUE(p.Inbound() || p.Outbound());
        EXPECT_GE(p.data.size(), kFrameHeader);
        // The original length records the full frame even when the captured data is cut short for
        // secrets.
        EXPECT_EQ(p.originalLength, HeaderSize(p) + FrameLength(p));
    }
}

TEST(Capture, BothEndsOfAConnectionAreCapturedAsTheyWentOverTheSocket) {
    CaptureFile capture(Everything());
    TestServer server;
    auto client = server.Connect();
    auto echo = Request(0, kEcho, "plain text");
    const std::string echoBytes = Bytes(*echo);
    EXPECT_EQ(Text(client->Send(echo, true)), "plain text");
    EXPECT_THROW(client->Send(Request(0, kThrow, "this"), true), ipc2::RemoteError);
    client->Post(Request(0, kCount), true);
    EXPECT_EQ(Text(client->Send(Request(0, kEcho, "after"), true)), "after");
    client->Close();
    const Capture c = capture.Stop();
    ExpectWellFormed(c);
    ASSERT_EQ(c.interfaces.size(), 2u);
    // Both ends run in this process, so each interface's name carries this process's pid and uid.
    const std::string peer = "peer pid " + std::to_string(::getpid()) + " uid " + std::to_string(::getuid());
    for (const auto& i : c.interfaces) {
        EXPECT_TRUE(Contains(i.name, server.Path()));
        EXPECT_TRUE(Contains(i.name, peer));
    }
    ASSERT_EQ(Sides(c, "client of ").size(), 1u);
    ASSERT_EQ(Sides(c, "server on ").size(), 1u);
    const auto client_ = c.Of(Sides(c, "client of ")[0]);
    const auto server_ = c.Of(Sides(c, "server on ")[0]);

    // Hello, two echo calls, the throwing call and the posted count go out. Only four frames come
    // back, because the posted request gets no reply.
    EXPECT_EQ(KindsOf(Going(client_, true)), (std::vector<int>{4, 1, 1, 1, 1}));
    EXPECT_EQ(KindsOf(Going(client_, false)), (std::vector<int>{5, 2, 3, 2}));
    // What one end sent is what the other received, in the same order.
    EXPECT_EQ(DataOf(Going(client_, true)), DataOf(Going(server_, false)));
    EXPECT_EQ(DataOf(Going(server_, true)), DataOf(Going(client_, false)));
    for (const auto& p : c.packets) {
        // With masking off, no frame is cut short and none carries a comment.
        EXPECT_EQ(p.data.size(), p.originalLength);
        EXPECT_EQ(p.comment, "");
    }
    const Packet request = Going(client_, true)[1];
    EXPECT_EQ(FrameLength(request), echoBytes.size());
    EXPECT_EQ(PayloadOf(request), echoBytes);
    const Packet reply = Going(client_, false)[1];
    EXPECT_EQ(CallId(reply), CallId(request));
    EXPECT_EQ(PayloadOf(reply), "plain text");
    EXPECT_TRUE(Contains(PayloadOf(Going(client_, false)[2]), "refused: this"));
    // A call's frame header carries its budget (the call timeout); a one-way request's has none.
    EXPECT_EQ(HeaderSize(request), 24u);
    EXPECT_EQ(HeaderSize(Going(client_, true)[3]), kFrameHeader);
    EXPECT_EQ(ArgumentsOf(Going(client_, true)[4]), "after");
}

// Bytes the test writes itself, not the runtime's encoder: the capture holds them unchanged.
TEST(Capture, APeersFramesAreCapturedByteForByte) {
    // The peer is not the runtime's, so only the server end is captured, as the single interface
    // 0, and it sends its hello by hand.
    CaptureFile capture(Everything());
    TestServer server;
    auto peer = RawPeer::Dial(server.Path());
    ASSERT_NE(peer, nullptr);
    const std::string hello = RawHello(kWireVersion, {});
    const std::string request = RawRequest(7, 2, 1, 0, kEcho, "raw bytes");
    ASSERT_TRUE(peer->Send(hello));
    RawHeader h;
    std::string ack;
    ASSERT_TRUE(peer->ReadFrame(h, ack));
    ASSERT_TRUE(peer->Send(request));
    std::string reply;
    ASSERT_TRUE(peer->ReadFrame(h, reply));
    EXPECT_EQ(reply, "raw bytes");
    const Capture c = capture.Stop();
    ExpectWellFormed(c);
    ASSERT_EQ(c.interfaces.size(), 1u);
    const auto packets = c.Of(0);
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_TRUE(packets[0].Inbound());
    EXPECT_EQ(packets[0].data, hello);
    EXPECT_TRUE(packets[1].Outbound());
    EXPECT_EQ(PayloadOf(packets[1]), ack);
    EXPECT_TRUE(packets[2].Inbound());
    EXPECT_EQ(packets[2].data, request);
    EXPECT_TRUE(packets[3].Outbound());
    EXPECT_EQ(CallId(packets[3]), 7u);
    EXPECT_EQ(PayloadOf(packets[3]), reply);
}

TEST(Capture, ACallerGivingUpIsCapturedAsACancelOnBothEnds) {
    CaptureFile capture(Everything());
    TestServer server;
    auto client = server.Connect();
    {
        // The request waits on the gate until the test opens it: the caller gives up first.
        ipc2::CallDeadline deadline(std::chrono::milliseconds(100));
        EXPECT_THROW(client->Send(Request(0, kBlock), true), ipc2::DeadlineError);
    }
    // Returns an empty list while the side has no interface in the file yet, because WaitUntil
    // rereads a file that is still being written.
    auto kinds = [&](const Capture& c, const std::string& side, bool outbound) {
        const auto sides = Sides(c, side);
        return sides.empty() ? std::vector<int>{} : KindsOf(Going(c.Of(sides[0]), outbound));
    };
    // Waiting until the server has received hello, request and cancel means that the cancel is in
    // the file before the late reply.
    EXPECT_TRUE(WaitUntil([&] { return kinds(ReadCapture(capture.Path()), "server on ", false).size() == 3; }));
    server.root->gate.Open();
    // The late reply, which the client drops.
    EXPECT_TRUE(WaitUntil([&] { return kinds(ReadCapture(capture.Path()), "client of ", false).size() == 2; }));
    const Capture c = capture.Stop();
    ExpectWellFormed(c);
    EXPECT_EQ(kinds(c, "client of ", true), (std::vector<int>{4, 1, 6}));
    EXPECT_EQ(kinds(c, "server on ", false), (std::vector<int>{4, 1, 6}));
    EXPECT_EQ(kinds(c, "server on ", true), (std::vector<int>{5, 2}));
    const auto sent = Going(c.Of(Sides(c, "client of ")[0]), true);
    // The cancel repeats the id of the request it gives up on, and has no body.
    EXPECT_EQ(CallId(sent[2]), CallId(sent[1]));
    EXPECT_EQ(FrameLength(sent[2]), 0u);
}

// ---- secrets

// A connection whose module 0 is `module`.
std::shared_ptr<ConnectionHandler> ConnectAs(const TestServer& server, const std::string& module) {
    // The module name chooses which CallText, if any, masks this connection's frames in the
    // capture.
    return sockettest::Connect(server.Path(), {module}, nullptr, {});
}

TEST(CaptureSecrets, WhatNoModuleMasksIsWithheldPastTheHeaders) {
    // Default options: secrets are withheld unless a module masks them.
    CaptureFile capture;
    TestServer server;
    auto client = ConnectAs(server, "capture.unmasked");
    auto echo = Request(0, kEcho, "user:hunter2");
    const std::string echoBytes = Bytes(*echo);
    EXPECT_EQ(Text(client->Send(echo, true)), "user:hunter2");
    EXPECT_THROW(client->Send(Request(0, kThrow, "why"), true), ipc2::RemoteError);
    client->Close();
    const Capture c = capture.Stop();
    ExpectWellFormed(c);
    // The secret must be missing from the whole file, not just from the parsed payloads.
    EXPECT_EQ(capture.Bytes().find("hunter2"), std::string::npos);
    ASSERT_EQ(Sides(c, "client of ").size(), 1u);
    const auto client_ = c.Of(Sides(c, "client of ")[0]);
    const auto sent = Going(client_, true);
    const auto received = Going(client_, false);
    ASSERT_EQ(KindsOf(sent), (std::vector<int>{4, 1, 1}));
    ASSERT_EQ(KindsOf(received), (std::vector<int>{5, 2, 3}));
    // The handshake holds no arguments: whole.
    EXPECT_EQ(sent[0].data.size(), sent[0].originalLength);
    EXPECT_EQ(received[0].data.size(), received[0].originalLength);
    // The request: its frame header and request header, then nothing.
    EXPECT_EQ(PayloadOf(sent[1]), echoBytes.substr(0, kRequestHeader));
    EXPECT_EQ(sent[1].originalLength, HeaderSize(sent[1]) + echoBytes.size());
    EXPECT_EQ(sent[1].comment, "payload withheld");
    // The reply: its frame header.
    EXPECT_EQ(received[1].data.size(), kFrameHeader);
    // 12 is the length of the reply "user:hunter2", which the original length still records.
    EXPECT_EQ(received[1].originalLength, kFrameHeader + 12);
    EXPECT_EQ(received[1].comment, "payload withheld");
    // The error's text, which the caller sees anyway: whole.
    EXPECT_TRUE(Contains(PayloadOf(received[2]), "refused: "));
    // The error reply is kept whole, with no comment.
    EXPECT_EQ(received[2].comment, "");
}

// Blanks what follows ':' in the arguments of kEcho and in any reply; cannot mask other requests.
class ColonMasker : public ipc2::CallText {
public:
    void Describe(std::int32_t, const unsigned char*, std::size_t, bool, std::string& line) const override {
        line += "masked";
    }
    // Any method other than kEcho returns false, and the capture then withholds that request's
    // arguments, as the test below shows for kRepeat.
    bool MaskRequest(std::int32_t methodId, unsigned char* args, std::size_t size) const override {
        return methodId == kEcho && Blank(args, size);
    }
    bool MaskReply(std::int32_t, unsigned char* reply, std::size_t size) const override { return Blank(reply, size); }

private:
    // The flag is set after the byte has been checked, so the ':' itself stays and every byte
    // after the first colon becomes '*'. Example: "user:hunter2" becomes "user:*******". With no
    // colon, as in "rrr", nothing changes, yet the result is still true.
    static bool Blank(unsigned char* p, std::size_t n) {
        bool after = false;
        for (std::size_t i = 0; i < n; ++i) {
            if (after) p[i] = '*';
            after = after || p[i] == ':';
        }
        return true;
    }
};

class MaskedModule : public ::testing::Test {
protected:
    static constexpr const char* kModule = "capture.masked";
    // The masker is registered under the module name before each test and cleared again with
    // nullptr afterwards.
    void SetUp() override { ipc2::SetCallText(kModule, std::make_shared<ColonMasker>()); }
    void TearDown() override { ipc2::SetCallText(kModule, nullptr); }
};

TEST_F(MaskedModule, ItsMaskedCopyIsCapturedAndTheCallsGetTheRealBytes) {
    CaptureFile capture;
    TestServer server;
    auto client = ConnectAs(server, kModule);
    EXPECT_EQ(Text(client->Send(Request(0, kEcho, "user:hunter2"), true)), "user:hunter2");
    EXPECT_EQ(Text(client->Send(Request(0, kRepeat, Ints({3})), true)), "rrr");
    client->Close();
    const Capture c = capture.Stop();
    ExpectWellFormed(c);
    EXPECT_EQ(capture.Bytes().find("hunter2"), std::string::npos);
    // Both ends show the same masked frames.
    for (const char* side : {"client of ", "server on "}) {
        SCOPED_TRACE(side);
        ASSERT_EQ(Sides(c, side).size(), 1u);
        const auto packets = c.Of(Sides(c, side)[0]);
        // Requests go out from the client end and come in at the server end, so the direction
        // flips per side.
        const bool client_ = std::string(side) == "client of ";
        const auto requests = Going(packets, client_);
        const auto replies = Going(packets, !client_);
        ASSERT_EQ(KindsOf(requests), (std::vector<int>{4, 1, 1}));
        ASSERT_EQ(KindsOf(replies), (std::vector<int>{5, 2, 2}));
        // Masked: as long as the frame, the secret blanked where it was.
        EXPECT_EQ(ArgumentsOf(requests[1]), "user:*******");
        EXPECT_EQ(requests[1].data.size(), requests[1].originalLength);
        EXPECT_EQ(requests[1].comment, "secrets masked");
        EXPECT_EQ(PayloadOf(replies[1]), "user:*******");
        EXPECT_EQ(replies[1].comment, "secrets masked");
        // A request the module cannot mask is withheld; its reply it masks (nothing to blank).
        EXPECT_EQ(ArgumentsOf(requests[2]), "");
        EXPECT_EQ(requests[2].comment, "payload withheld");
        EXPECT_EQ(PayloadOf(replies[2]), "rrr");
    }
}

// A reply names no method: one whose request went before the capture began is withheld, though
// the module would mask it.
TEST_F(MaskedModule, AReplyToACallMadeBeforeTheCaptureIsWithheld) {
    TestServer server;
    auto client = ConnectAs(server, kModule);
    // The call starts before the capture does, so its request frame is never captured and its
    // reply cannot be matched to a method.
    auto pending = std::async(std::launch::async, [&] { return Text(client->Send(Request(0, kBlock), true)); });
    ASSERT_TRUE(server.root->gate.WaitEntered(1));
    // The capture begins only once the server is inside the blocked request.
    CaptureFile capture;
    server.root->gate.Open();
    EXPECT_EQ(pending.get(), "released");
    // This second call is captured from its request on, so its reply is masked; "released" has no
    // colon and shows unchanged.
    EXPECT_EQ(Text(client->Send(Request(0, kBlock), true)), "released");
    client->Close();
    const Capture c = capture.Stop();
    ExpectWellFormed(c);
    const auto received = Going(c.Of(Sides(c, "client of ")[0]), false);
    ASSERT_EQ(KindsOf(received), (std::vector<int>{2, 2}));
    EXPECT_EQ(received[0].comment, "payload withheld");
    EXPECT_EQ(PayloadOf(received[0]), "");
    EXPECT_EQ(PayloadOf(received[1]), "released");
}

// ---- many connections

TEST(Capture, ConcurrentConnectionsEachHaveAnInterfaceAndEveryFrameWhole) {
    constexpr int kConnections = 4;
    constexpr int kThreadsEach = 2;
    constexpr int kCalls = 30;
    CaptureFile capture(Everything());
    TestServer server;
    std::vector<std::shared_ptr<ConnectionHandler>> clients;
    for (int i = 0; i < kConnections; ++i) clients.push_back(server.Connect());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kConnections * kThreadsEach; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                // Sizes on both sides of the reader's buffer.
                std::string args = std::to_string(t) + "/" + std::to_string(i) + "/";
                // Example: call i = 4 adds 9000 'x' bytes, since 4 % 3 = 1. The extra sizes cycle
                // through 0, 9000 and 18000.
                args.resize(args.size() + static_cast<std::size_t>(i % 3) * 9000, 'x');
                // Threads t and t + kConnections share connection t % kConnections.
                auto& client = clients[static_cast<std::size_t>(t % kConnections)];
                if (Text(client->Send(Request(0, kEcho, args), true)) != args) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    for (auto& client : clients) client->Close();
    const Capture c = capture.Stop();
    ExpectWellFormed(c);
    const auto clientSides = Sides(c, "client of ");
    const auto serverSides = Sides(c, "server on ");
    ASSERT_EQ(clientSides.size(), static_cast<std::size_t>(kConnections));
    ASSERT_EQ(serverSides.size(), static_cast<std::size_t>(kConnections));
    std::set<std::string> all;
    for (const std::uint32_t i : clientSides) {
        const auto sent = Going(c.Of(i), true);
        // 1 + 2 * 30 = 61 frames: the hello plus each of the connection's two threads' thirty
        // calls.
        ASSERT_EQ(sent.size(), static_cast<std::size_t>(1 + kThreadsEach * kCalls));
        // A connection's requests come from its own threads, each thread's in its order.
        std::set<int> connections;
        std::map<int, int> next;
        for (std::size_t k = 1; k < sent.size(); ++k) {
            const std::string args = ArgumentsOf(sent[k]);
            // stoi stops at the first '/', which leaves the thread number.
            const int thread = std::stoi(args);
            connections.insert(thread % kConnections);
            // A missing entry in the map starts at 0, so each thread's calls must appear as 0, 1,
            // 2 and so on, in order.
            EXPECT_EQ(std::stoi(args.substr(args.find('/') + 1)), next[thread]++);
            all.insert(args);
        }
        // Threads that share a connection have the same t % kConnections, so only one value may
        // appear.
        EXPECT_EQ(connections.size(), 1u);
        // Its server end received exactly what it sent.
        bool matched = false;
        // The interface lists do not pair client ends with server ends, so each client end's
        // frames are matched against any server end.
        for (const std::uint32_t s : serverSides) matched = matched || DataOf(Going(c.Of(s), false)) == DataOf(sent);
        EXPECT_TRUE(matched) << c.interfaces[i].name;
    }
    // 4 * 2 * 30 = 240 distinct argument strings: across all connections, no request was lost or
    // doubled.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kConnections * kThreadsEach * kCalls));
}

// ---- failures

// Standard error into a file for a scope.
class StderrToFile {
public:
    // The original stderr is saved with dup and flushed before dup2, so output buffered earlier
    // still goes to the old destination.
    explicit StderrToFile(const std::string& path) : path_(path), saved_(::dup(2)) {
        std::fflush(stderr);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrToFile() { Restore(); }
    std::vector<std::string> Lines() {
        // Restoring first flushes stderr into the file before it is read. Setting saved_ to -1
        // makes the destructor's later Restore do nothing.
        Restore();
        std::ifstream in(path_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    void Restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_;
};

struct FailingFile {
    const char* name;
    std::string path;  // empty: a file of the test's
    std::uint64_t maxBytes;
    const char* said;
};

class CaptureFailure : public ::testing::TestWithParam<FailingFile> {};

TEST_P(CaptureFailure, EndsTheCaptureWithOneLineAndNoCallFails) {
    TempDir dir;
    // With an empty path, each run uses a fresh file in its own temporary directory.
    const std::string path = GetParam().path.empty() ? dir.File("c.pcapng") : GetParam().path;
    ipc2::CaptureOptions options = Everything();
    options.maxBytes = GetParam().maxBytes;
    std::vector<std::string> lines;
    {
        StderrToFile err(dir.File("stderr"));
        ipc2::StartCapture(path, options);
        TestServer server;
        auto client = server.Connect();
        for (int i = 0; i < 20; ++i) {
            const std::string args = "call " + std::to_string(i);
            EXPECT_EQ(Text(client->Send(Request(0, kEcho, args), true)), args);
        }
        // All 20 calls above succeed even though the capture has already stopped itself.
        EXPECT_FALSE(ipc2::IsCapturing());
        client->Close();
        // Stopping here comes after the capture has already ended on its own.
        ipc2::StopCapture();
        lines = err.Lines();
    }
    // The failure is reported exactly once, as a single line on stderr.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Contains(lines[0], "capture to " + path + " stopped"));
    EXPECT_TRUE(Contains(lines[0], GetParam().said));
    // Only the test's own file can be read back. It must parse without error, stay within maxBytes
    // and hold at least one packet.
    if (GetParam().path.empty()) {
        // Whole blocks only, within the bound.
        const Capture c = ReadCapture(path);
        EXPECT_EQ(c.error, "");
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        EXPECT_LE(static_cast<std::uint64_t>(in.tellg()), GetParam().maxBytes);
        EXPECT_FALSE(c.packets.empty());
    }
}

// Each case is named by its name field, so the runs appear as DeviceFull and Bounded.
INSTANTIATE_TEST_SUITE_P(
    Files, CaptureFailure,
    ::testing::Values(FailingFile{"DeviceFull", "/dev/full", std::uint64_t{1} << 30, "writing failed"},
                      FailingFile{"Bounded", "", 600, "reached its bound of 600 bytes"}),
    [](const ::testing::TestParamInfo<FailingFile>& info) { return std::string(info.param.name); });

TEST(Capture, AFileThatCannotBeOpenedIsRefusedByName) {
    // The directory does not exist, so opening must fail, and the error must name the path.
    const std::string path = "/nonexistent-dir/c.pcapng";
    EXPECT_TRUE(Contains(ThrownMessage<ipc2::IpcError>([&] { ipc2::StartCapture(path); }), path));
    EXPECT_FALSE(ipc2::IsCapturing());
}

// A link planted where a capture is expected must not make the process empty or fill another file.
TEST(Capture, ALinkToAFileIsRefusedAndAFileOfOursIsMadePrivate) {
    TempDir dir;
    const std::string target = dir.File("precious");
    { std::ofstream(target) << "keep me"; }
    const std::string link = dir.File("link.pcapng");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // StartCapture refuses the symbolic link, leaves capturing off, and the target keeps its
    // contents.
    EXPECT_TRUE(Contains(ThrownMessage<ipc2::IpcError>([&] { ipc2::StartCapture(link); }), "symbolic link"));
    EXPECT_FALSE(ipc2::IsCapturing());
    std::ifstream kept(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");

    // A file of ours that others could read is emptied and made our own alone.
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    // The target is now a plain file readable by others. The capture is expected to leave it with
    // mode 0600 and no packets.
    ipc2::StartCapture(target);
    ipc2::StopCapture();
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadCapture(target).packets.size(), 0u);
}

// ---- the environment

TEST(CaptureEnvironment, AServerProcessCapturesWithSecretsWithheld) {
    TempDir dir;
    const std::string socket = dir.File("s.sock");
    const std::string file = dir.File("env.pcapng");
    // The child server is started with ZEL_IPC_CAPTURE naming the file, and no options are passed,
    // so secrets are withheld by default.
    ChildServer child(socket, {{}, {"ZEL_IPC_CAPTURE=" + file}});
    ASSERT_TRUE(child.Said("ready"));
    {
        auto client = sockettest::Connect(socket, {"capture.env"}, nullptr, {});
        EXPECT_EQ(Text(client->Send(Request(0, kEcho, "user:hunter2"), true)), "user:hunter2");
        client->Close();
    }
    // The test waits until the server end has written both outbound frames, the handshake answer
    // and the reply, before ending the child.
    EXPECT_TRUE(WaitUntil([&] { return Going(ReadCapture(file).packets, true).size() == 2; }));
    child.End();
    const Capture c = ReadCapture(file);
    ExpectWellFormed(c);
    ASSERT_EQ(c.interfaces.size(), 1u);
    EXPECT_TRUE(Contains(c.interfaces[0].name, "server on " + socket));
    // The client end is this test process, so the peer pid is this process's own.
    EXPECT_TRUE(Contains(c.interfaces[0].name, "peer pid " + std::to_string(::getpid())));
    // Only the child's server end captures, so its four frames appear in file order with both
    // directions mixed.
    EXPECT_EQ(KindsOf(c.packets), (std::vector<int>{4, 5, 1, 2}));
    EXPECT_EQ(c.packets[2].comment, "payload withheld");
    EXPECT_EQ(c.packets[3].comment, "payload withheld");
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace sockettest
