// The call log of this library's requests, over each transport: the client's line going out and
// the service's coming in name the method and show its arguments in their text forms, every
// secret masked, and never the bytes of a request, which could hold one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "aai/doubles.h"
#include "aai/tostring.h"
#include "fixture.h"
#include "ipc2/bytestream.h"
#include "ipc2/errors.h"
#include "ipc2/requestheader.h"
#include "trace/trace.h"

namespace e2e {
namespace {

std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0xF];
    }
    return out;
}

class CallLog : public EndToEnd {
protected:
    // The call log's lines written while `call` ran: the client's and the service's.
    std::vector<std::string> LinesOf(const std::function<void()>& call) {
        trace::ScopedLevel level(3);
        trace::Capture capture;
        call();
        std::vector<std::string> lines;
        for (const trace::Record& r : capture.Records()) {
            if (r.component == "ipc2" && r.text.rfind("call ", 0) == 0) lines.push_back(r.text);
            all.push_back(r.text);
        }
        return lines;
    }

    std::vector<std::string> all;  // every record's text, call log or not
};

struct Case {
    const char* name;
    std::function<void(aai::IServerSession&)> call;
    std::string method;                // "Interface.method(" as the log names it
    std::vector<std::string> shown;    // what the line must show
    std::vector<std::string> secrets;  // what no record may show, as text or as bytes
};

struct IgnoredReply : aai::IEditUserReplyHandler {
    void onEditUserResult(aai::EditUserResult) override {}
};

aai::LocalUser UserWithPassword() {
    return aai::LocalUser(7, zel::iface::userlogin::USERNAME_CUSTOM, "jane", "pw-Secret-1", "Jane Doe", "", "", true,
                          false, false, std::nullopt);
}

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"a record's secret field",
         [](aai::IServerSession& s) { s.getUsersAndGroupsServer()->getUserPrincipalName(UserWithPassword()); },
         "IUsersAndGroupsServer.getUserPrincipalName(",
         {"user=LocalUser; id=7; ", "password=***", "full_name=Jane Doe"},
         {"pw-Secret-1"}},
        {"a secret argument",
         [](aai::IServerSession& s) {
             s.getUsersAndGroupsServer()->isPasswordResetTokenValid({"jane", 3}, "tok-Secret-2");
         },
         "IUsersAndGroupsServer.isPasswordResetTokenValid(",
         {"token=***"},
         {"tok-Secret-2"}},
        {"key material",
         [](aai::IServerSession& s) {
             s.getClusterSecurityServer()->importClusterInfoFromKeyExchange(
                 aai::ClusterInfo("key-Secret-3", "cluster-a", "tag", "nonce"), "private-Secret-4");
         },
         "IClusterSecurityServer.importClusterInfoFromKeyExchange(",
         {"key=***", "cluster_name=cluster-a", "receiverPrivateKey=***"},
         {"key-Secret-3", "private-Secret-4"}},
        {"a plain text and its key",
         [](aai::IServerSession& s) { s.getClusterSecurityServer()->encryptData("plain-Secret-5", "key-Secret-6", true); },
         "IClusterSecurityServer.encryptData(",
         {"data=***, key=***, useClusterKey=1"},
         {"plain-Secret-5", "key-Secret-6"}},
        {"a method whose Send flag is false",
         [](aai::IServerSession& s) {
             s.getUsersAndGroupsServer()->addUser(UserWithPassword(), std::make_shared<IgnoredReply>());
         },
         "IUsersAndGroupsServer.addUser(withheld)",
         {},
         {"pw-Secret-1", "Jane Doe"}},
        {"no secret at all",
         [](aai::IServerSession& s) { s.getClusterSecurityServer()->signData("open words"); },
         "IClusterSecurityServer.signData(",
         {"data=open words"},
         {}},
    };
    return cases;
}

TEST_P(CallLog, ShowsMethodsByNameAndArgumentsWithEverySecretMasked) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        all.clear();
        const std::vector<std::string> lines = LinesOf([&] { c.call(*session); });
        std::vector<std::string> ofMethod;
        for (const std::string& line : lines)
            if (line.find(c.method) != std::string::npos) ofMethod.push_back(line);
        ASSERT_EQ(ofMethod.size(), 2u) << "the client's line and the service's";
        EXPECT_EQ(ofMethod[0].rfind("call out client ", 0), 0u) << ofMethod[0];
        EXPECT_EQ(ofMethod[1].rfind("call in server ", 0), 0u) << ofMethod[1];
        for (const std::string& line : ofMethod) {
            for (const std::string& shown : c.shown) EXPECT_NE(line.find(shown), std::string::npos) << line;
            EXPECT_EQ(line.find("payload"), std::string::npos) << line;
        }
        for (const std::string& text : all) {
            for (const std::string& secret : c.secrets) {
                EXPECT_EQ(text.find(secret), std::string::npos) << text;
                EXPECT_EQ(text.find(Hex(secret)), std::string::npos) << text;
            }
        }
    }
}

// A request of a known method whose arguments cannot be read (a string that claims more bytes than
// the message has) is shown by what was wrong with it; its bytes, which could hold a secret, are not.
TEST_P(CallLog, ARequestThatCannotBeReadIsShownByWhatWasWrong) {
    auto users = session->getUsersAndGroupsServer();
    auto* proxy = dynamic_cast<ipc2::IProxy*>(users.get());
    ASSERT_NE(proxy, nullptr);
    auto connection = ConnectionOf(session);
    const std::string secret = "half-Secret-7";
    const std::vector<std::string> lines = LinesOf([&] {
        auto request = connection->Allocate(0);
        ipc2::RequestHeader{proxy->GetId(), connection->GetModuleId(aai::detail::kModuleName),
                            aai::UsersAndGroupsServerMethods::kIsPasswordResetTokenValid.id}
            .WriteTo(*request);
        ipc2::StoreLe32(request->Extend(4), 1000);  // a login name of 1,000 bytes, and then 13
        std::memcpy(request->Extend(secret.size()), secret.data(), secret.size());
        EXPECT_THROW(connection->Send(request, true), ipc2::RemoteError);
    });
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
        EXPECT_NE(line.find("IUsersAndGroupsServer.isPasswordResetTokenValid( ... unreadable: "), std::string::npos)
            << line;
    }
    for (const std::string& text : all) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
        EXPECT_EQ(text.find(Hex(secret)), std::string::npos) << text;
    }
}

// A large argument does not make a line of its size: the text stops at a bound and says how much
// more there was.
TEST_P(CallLog, ALargeRequestsLineIsBounded) {
    aai::IdList ids(20000, 1234567);
    const std::vector<std::string> lines = LinesOf([&] {
        session->getUsersAndGroupsServer()->deleteUsers(ids, std::make_shared<aai::NullReplyHandler>());
    });
    std::size_t seen = 0;
    for (const std::string& line : lines) {
        if (line.find("IUsersAndGroupsServer.deleteUsers(userIds=[1234567, 1234567") == std::string::npos) continue;
        ++seen;
        EXPECT_LT(line.size(), 2300u);
        EXPECT_NE(line.find(" more characters)"), std::string::npos) << line.substr(0, 200);
    }
    EXPECT_EQ(seen, 2u);
}

INSTANTIATE_TEST_SUITE_P(Transports, CallLog, kBothTransports, TransportName);

}  // namespace
}  // namespace e2e
