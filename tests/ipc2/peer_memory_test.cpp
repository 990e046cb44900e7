// What decoding a message may allocate, and what a peer's messages hold together.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ipc2/bytestream.h"
#include "ipc2/errors.h"
#include "ipc2/registry.h"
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
    auto memory = std::make_shared<PeerMemory>(limits, static_cast<uid_t>(-1));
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
        EXPECT_TRUE(Contains(why, "the peer's requests not yet run and objects hold")) << why;
        EXPECT_TRUE(Contains(why, "connection's limit of 1048576")) << why;
    }
    EXPECT_EQ(memory->Held(), 0u);
    EXPECT_EQ(PeerMemory::HeldInProcess(), processBefore);
}

// The connections of one user share a bound below the process's: one user's connections together
// cannot take what the process allows, and another user still gets in.
TEST(PeerMemoryBudget, OneUsersConnectionsShareABoundOthersDoNotCountAgainst) {
    ipc2::Limits limits;
    limits.maxBufferedBytesPerConnection = 1000;
    limits.maxBufferedBytesPerUser = 1500;
    limits.maxBufferedBytesPerProcess = 64u << 20;
    auto first = std::make_shared<PeerMemory>(limits, 4242);
    auto second = std::make_shared<PeerMemory>(limits, 4242);
    auto other = std::make_shared<PeerMemory>(limits, 4243);
    EXPECT_TRUE(first->Take(1000));
    EXPECT_FALSE(second->Take(600));
    EXPECT_EQ(second->RefusalText(600),
              "the connections of user 4242 hold 1000 bytes of the limit of 1500 per user, too little for 600 more");
    EXPECT_EQ(second->Held(), 0u);
    EXPECT_TRUE(second->Take(500));
    EXPECT_TRUE(other->Take(1000));
    first->Give(1000);
    EXPECT_TRUE(second->Take(500));
    second->Give(1000);
    other->Give(1000);
}

// A stub made for the peer counts as the peer's memory from its making until it is dropped; one
// that does not fit is refused before its factory runs.
TEST(PeerMemoryBudget, StubsCountAsThePeersMemory) {
    class Stub : public ipc2::IStub {
    public:
        Stub(int id, void* object) : id_(id), object_(object) {}
        int GetId() override { return id_; }
        void* GetObject() override { return object_; }
        std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream>, std::shared_ptr<ipc2::ConnectionHandler>) override {
            return nullptr;
        }
        void IncreaseReferenceCount() override { ++count_; }
        int DecreaseReferenceCount(int count) override { return count_ -= count; }
        bool GetSendFlag(int) override { return true; }

    private:
        int id_;
        void* object_;
        int count_ = 1;
    };
    ipc2::Limits limits;
    limits.maxBufferedBytesPerConnection = 3 * ipc2::ObjectRegistry::kStubCharge;
    auto memory = std::make_shared<PeerMemory>(limits, static_cast<uid_t>(-1));
    int factoryRuns = 0;
    const ipc2::StubFactory factory = [&](void* object, int id, std::shared_ptr<ipc2::ConnectionHandler>) {
        ++factoryRuns;
        return std::make_shared<Stub>(id, object);
    };
    int objects[4] = {};
    {
        ipc2::ObjectRegistry registry;
        registry.ChargeStubsTo(memory);
        std::shared_ptr<ipc2::IStub> first = registry.GetOrCreateStub(&objects[0], "T", factory, nullptr);
        registry.GetOrCreateStub(&objects[1], "T", factory, nullptr);
        registry.GetOrCreateStub(&objects[2], "T", factory, nullptr);
        EXPECT_EQ(memory->Held(), 3 * ipc2::ObjectRegistry::kStubCharge);
        // Found again is no new stub, and costs nothing.
        registry.GetOrCreateStub(&objects[2], "T", factory, nullptr);
        std::string why;
        try {
            registry.GetOrCreateStub(&objects[3], "T", factory, nullptr);
        } catch (const ipc2::LimitError& e) {
            why = e.what();
        }
        EXPECT_TRUE(Contains(why, "no stub for an object of type 'T': the peer's requests not yet run and objects hold 3072"))
            << why;
        EXPECT_EQ(factoryRuns, 3);
        // A dropped stub gives its share back.
        registry.DecreaseStubReferenceCount(first, 1, "T");
        EXPECT_EQ(memory->Held(), 2 * ipc2::ObjectRegistry::kStubCharge);
        registry.GetOrCreateStub(&objects[3], "T", factory, nullptr);
    }
    EXPECT_EQ(memory->Held(), 0u);
}

}  // namespace
