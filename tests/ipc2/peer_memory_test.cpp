// What decoding a message may allocate, and what a peer's messages hold together.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ipc2/bytestream.h"
#include "peer_memory.h"

namespace ipc2 = zel::proglibs::ipc2;
using ipc2::ByteStream;
using ipc2::PeerMemory;

namespace {

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The text of the StreamError that `charge` throws, or "" when it does not.
template <class F>
std::string Refusal(F charge) {
    try {
        charge();
    } catch (const ipc2::StreamError& e) {
        return e.what();
    }
    return "";
}

TEST(DecodeCharge, ACountMustBeBackedByTheMessageAndFitTheAllowance) {
    struct Case {
        const char* name;
        std::size_t bytes;      // message size, read from its start
        std::size_t allowance;  // what one message may allocate
        std::size_t count, size;
        const char* refusal;    // "" when charged
    };
    const Case cases[] = {
        {"within both", 100, 1000, 100, 10, ""},
        {"exactly the allowance", 100, 1000, 50, 20, ""},
        {"one value more than bytes", 100, 1u << 30, 101, 1, "a list of 101 values at position 0 cannot fit in the 100 bytes"},
        {"past the allowance", 100, 1000, 51, 20, "would allocate 0 + 51 x 20 bytes for one message, more than the 1000 allowed"},
        {"a size that overflows with the count", 100, 1000, 100, SIZE_MAX / 50, "more than the 1000 allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteStream s(std::string(c.bytes, '\0').data(), c.bytes);
        s.SetDecodeAllowance(c.allowance);
        const std::string why = Refusal([&] { s.ChargeDecode(c.count, c.size); });
        if (*c.refusal == '\0') {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_TRUE(Contains(why, c.refusal)) << why;
        }
    }
    // Charges add up over the lists of one message.
    ByteStream s(std::string(100, '\0').data(), 100);
    s.SetDecodeAllowance(1000);
    s.ChargeDecode(10, 60);
    EXPECT_TRUE(Contains(Refusal([&] { s.ChargeDecode(10, 41); }), "would allocate 600 + 10 x 41 bytes")) << "second list";
}

// A request's payload counts against its connection from its making; its decode takes more as it
// goes; all of it comes back with the stream, and a refusal names the bound it met.
TEST(PeerMemoryBudget, APayloadAndItsDecodeCountUntilTheStreamGoes) {
    ipc2::Limits limits;
    limits.maxBufferedBytesPerConnection = 1u << 20;
    auto memory = std::make_shared<PeerMemory>(limits);
    const std::size_t processBefore = PeerMemory::HeldInProcess();
    {
        std::shared_ptr<ByteStream> payload = memory->StreamFor(1000);
        ASSERT_NE(payload, nullptr);
        payload->Extend(1000);
        EXPECT_EQ(memory->Held(), 1000 + PeerMemory::kOverhead);
        EXPECT_EQ(PeerMemory::HeldInProcess(), processBefore + 1000 + PeerMemory::kOverhead);
        // A small list takes a grant; further lists come out of it.
        payload->ChargeDecode(10, 32);
        const std::size_t afterFirst = memory->Held();
        EXPECT_GT(afterFirst, 1000 + PeerMemory::kOverhead);
        payload->ChargeDecode(10, 32);
        EXPECT_EQ(memory->Held(), afterFirst);

        // Another request that would pass the connection's bound is not made.
        EXPECT_EQ(memory->StreamFor(1u << 20), nullptr);
        EXPECT_EQ(memory->Held(), afterFirst);
        // Nor can a decode take the connection past it.
        payload->SetDecodeAllowance(64u << 20);
        const std::string why = Refusal([&] { payload->ChargeDecode(1000, 2048); });
        EXPECT_TRUE(Contains(why, "the connection's requests not yet run hold")) << why;
        EXPECT_TRUE(Contains(why, "its limit of 1048576")) << why;
    }
    EXPECT_EQ(memory->Held(), 0u);
    EXPECT_EQ(PeerMemory::HeldInProcess(), processBefore);
}

}  // namespace
