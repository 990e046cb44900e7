// What decoding may cost: a count or length of 0x7FFFFFFF with four bytes behind it fails having
// allocated less than 1 MiB, wherever it stands in any value or request; a hostile count in front
// of a large body costs no more than twice the body plus 64 KiB, for every value type.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fuzz_tables.h"
#include "sweep.h"
#include "trace/trace.h"

namespace robustness {
namespace {

namespace ipc2 = zel::proglibs::ipc2;

constexpr std::uint32_t kHuge = 0x7FFFFFFF;
constexpr std::size_t kMiB = 1u << 20;

struct Outcome {
    bool failed = false;
    Allocations allocations;
};

Outcome Decode(const aai_fuzz::ValueEntry& entry, const Bytes& bytes, const aai_fuzz::Brokers& brokers) {
    auto stream = std::make_shared<ipc2::ByteStream>(bytes.data(), bytes.size());
    Outcome outcome;
    Measurement measurement;
    try {
        entry.decode(stream, brokers);
    } catch (const ipc2::StreamError&) {
        outcome.failed = true;
    }
    outcome.allocations = measurement.Stop();
    return outcome;
}

// Every four-byte window of every value type's sample, read as a count or length of 0x7FFFFFFF
// with only four bytes behind it (the sample's next four, or four zero bytes).
TEST(HugeCount, AnywhereInAnyValueFailsWithoutAllocatingAMebibyte) {
    const auto brokers = zel::iface::aai::MakeInterfaceBrokers();
    for (const auto& entry : aai_fuzz::kValueTypes) {
        SCOPED_TRACE(entry.name);
        const Bytes sample = entry.encodeSample(brokers);
        std::size_t failures = 0;
        for (std::size_t at = 0; at + 4 <= sample.size(); ++at) {
            for (bool zeros : {false, true}) {
                Bytes bytes(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(at));
                bytes = bytes + Le32(kHuge);
                const std::size_t behind = std::min<std::size_t>(4, sample.size() - at - 4);
                if (zeros || behind < 4)
                    bytes = bytes + Bytes(4, 0);
                else
                    bytes.insert(bytes.end(), sample.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                 sample.begin() + static_cast<std::ptrdiff_t>(at + 8));
                const Outcome outcome = Decode(entry, bytes, brokers);
                EXPECT_LT(outcome.allocations.total, kMiB) << "window at " << at;
                failures += outcome.failed;
            }
        }
        // A list's own count is its first window; it cannot be paid for by four bytes.
        if (entry.kind == aai_fuzz::ValueKind::kList) {
            EXPECT_TRUE(Decode(entry, Le32(kHuge) + Bytes(4, 0), brokers).failed);
            EXPECT_TRUE(Decode(entry, Le32(kHuge) + Bytes(4, 0xFF), brokers).failed);
        }
        if (entry.kind != aai_fuzz::ValueKind::kEnum) {
            EXPECT_GT(failures, 0u);
        }
    }
}

// The same through the stubs: a string argument's length, and a list argument's count.
TEST(HugeCount, InARequestFailsWithoutAllocatingAMebibyte) {
    const auto brokers = zel::iface::aai::MakeInterfaceBrokers();
    trace::Capture capture;
    struct Case {
        const char* interface;
        const char* method;
    };
    for (const Case& c : {Case{"ClusterSecurityServer", "signData"}, Case{"Settings", "getSetting"},
                          Case{"UsersAndGroupsServer", "deleteUsers"}, Case{"EmailAddressServer", "addEmailAddresses"},
                          Case{"TestNfcCardReplyHandler", "onTestNfcCardResults"}}) {
        SCOPED_TRACE(std::string(c.interface) + "." + c.method);
        const auto* entry = aai_fuzz::FindInterface(aai_fuzz::kInterfaces, aai_fuzz::kInterfaceCount, c.interface);
        ASSERT_NE(entry, nullptr);
        const auto* method = aai_fuzz::FindMethod(*entry, c.method);
        ASSERT_NE(method, nullptr);
        // Module byte, method id, then the first argument's count or length.
        const Bytes request = Bytes{0} + Le32(static_cast<std::uint32_t>(method->id)) + Le32(kHuge) + Bytes(4, 0);
        auto handler = std::make_shared<aai_fuzz::FuzzHandler>(entry->homeIsService);
        bool replied;
        Allocations allocations;
        {
            auto stub = aai_fuzz::ServeNullObject(*entry, handler, brokers);
            Measurement measurement;
            replied = aai_fuzz::ReceiveRequest(*stub, handler, request.data(), request.size());
            allocations = measurement.Stop();
        }
        handler->Close();
        EXPECT_FALSE(replied);
        EXPECT_LT(allocations.total, kMiB);
    }
}

// A message that is nothing but minimal elements, every one backed by its bytes: 16 MiB of empty
// keys would be four million strings of 32 bytes each. Charged before it is reserved, the list
// passes what one message may allocate and the request fails having allocated next to nothing
// beyond its own bytes, instead of growing to many times its size.
TEST(MinimalElements, PastWhatAMessageMayAllocateFailBeforeAllocating) {
    const auto brokers = zel::iface::aai::MakeInterfaceBrokers();
    const auto* entry = aai_fuzz::FindInterface(aai_fuzz::kInterfaces, aai_fuzz::kInterfaceCount, "Settings");
    ASSERT_NE(entry, nullptr);
    const auto* method = aai_fuzz::FindMethod(*entry, "getSetting");
    ASSERT_NE(method, nullptr);
    constexpr std::uint32_t kKeys = 4u << 20;
    const Bytes request =
        Bytes{0} + Le32(static_cast<std::uint32_t>(method->id)) + Le32(kKeys) + Bytes(4 * std::size_t{kKeys}, 0);
    auto handler = std::make_shared<aai_fuzz::FuzzHandler>(entry->homeIsService);
    std::string why;
    Allocations allocations;
    {
        auto stub = aai_fuzz::ServeNullObject(*entry, handler, brokers);
        auto stream = std::make_shared<ipc2::ByteStream>(request.data(), request.size());
        Measurement measurement;
        try {
            stub->Receive(std::move(stream), handler);
        } catch (const ipc2::StreamError& e) {
            why = e.what();
        }
        allocations = measurement.Stop();
    }
    handler->Close();
    EXPECT_TRUE(why.find("would allocate 0 + 4194304 x 32 bytes for one message, more than the 67108864 allowed") !=
                std::string::npos)
        << why;
    EXPECT_LT(allocations.total, kMiB);
}

// A record keeps its fields in an allocation of its own, several times the size of its slot in the
// list. A list of records of empty fields whose slots fit what the message may allocate but whose
// fields do not fails once the fields pass it, having allocated no more than that and its bytes.
TEST(MinimalRecords, TheirFieldsCountAgainstWhatAMessageMayAllocate) {
    constexpr std::size_t kAllowance = 4 * kMiB;
    constexpr std::uint32_t kRecords = 200000;  // 16-byte slots: 3.2 MB, under the allowance
    const auto brokers = zel::iface::aai::MakeInterfaceBrokers();
    for (const char* name : {"LocalUserList", "GroupList", "CardUserList", "DomainGroupList", "SettingItems"}) {
        SCOPED_TRACE(name);
        const aai_fuzz::ValueEntry* entry = nullptr;
        for (const auto& e : aai_fuzz::kValueTypes)
            if (std::string(e.name) == name) entry = &e;
        ASSERT_NE(entry, nullptr);
        const Bytes bytes = Le32(kRecords) + Bytes(64 * std::size_t{kRecords}, 0);
        auto stream = std::make_shared<ipc2::ByteStream>(bytes.data(), bytes.size());
        stream->SetDecodeAllowance(kAllowance);
        std::string why;
        Measurement measurement;
        try {
            entry->decode(stream, brokers);
        } catch (const ipc2::StreamError& e) {
            why = e.what();
        }
        const Allocations allocations = measurement.Stop();
        EXPECT_NE(why.find("more than the 4194304 allowed"), std::string::npos) << why;
        EXPECT_LE(allocations.peak, kAllowance + kRecords * 16 + kSlack);
    }
}

// A hostile count in front of a large body: the list must not reserve for more elements than the
// body could hold. The body repeats 0x7FFFFFFF, so that every nested count and length read from it
// is hostile too and every element made from it is as small on the wire as it gets.
TEST(HugeCount, InFrontOfALargeBodyCostsAtMostTwiceTheBody) {
    const auto brokers = zel::iface::aai::MakeInterfaceBrokers();
    const Bytes body = Repeat(Le32(kHuge), kMiB / 4);
    for (const auto& entry : aai_fuzz::kValueTypes) {
        SCOPED_TRACE(entry.name);
        const Bytes bytes = Le32(kHuge) + body;
        const Outcome outcome = Decode(entry, bytes, brokers);
        EXPECT_LE(outcome.allocations.total, Budget(bytes.size()));
        RecordProperty(entry.name, static_cast<int>(outcome.allocations.total));
    }
}

// An honest message of minimal elements: a count of 0x7FFFFFFF in front of 1 MiB of zero bytes
// decodes element after element (empty strings, empty lists, records of empty fields) until the
// bytes run out. That costs what the values cost in memory, which for small elements is many
// times their size on the wire (a record of empty fields: its own allocation and a slot in the
// list for a few bytes of presence flags and zero lengths). The worst is about 24 times the
// message (docs/robustness.md has the figures); 32 times is the ceiling held here.
TEST(HugeCount, InFrontOfMinimalElementsCostsAtMostThirtyTwoTimesTheMessage) {
    const auto brokers = zel::iface::aai::MakeInterfaceBrokers();
    const Bytes bytes = Le32(kHuge) + Bytes(kMiB, 0);
    for (const auto& entry : aai_fuzz::kValueTypes) {
        SCOPED_TRACE(entry.name);
        const Outcome outcome = Decode(entry, bytes, brokers);
        if (entry.kind == aai_fuzz::ValueKind::kList) {
            EXPECT_TRUE(outcome.failed);
        }
        EXPECT_LE(outcome.allocations.total, 32 * bytes.size() + kSlack);
        RecordProperty(std::string(entry.name) + "_total", static_cast<int>(outcome.allocations.total));
        RecordProperty(std::string(entry.name) + "_peak", static_cast<int>(outcome.allocations.peak));
    }
}

}  // namespace
}  // namespace robustness
