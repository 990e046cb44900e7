// The binding's blanking of secrets in a capture's bytes (CallText::MaskRequest, MaskReply): for a
// table of methods, the masked bytes are exactly the encoding of the same values with every secret
// blanked; bytes that cannot be walked are refused; and the texts read from masked bytes.
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "../records/record_samples.h"
#include "aai/calldescription.h"
#include "aai/methods.h"
#include "aai/detail/calltext.h"
#include "aai/detail/secretmask.h"
#include "ipc2/marshallers.h"

namespace aai_test {
namespace {

namespace ipc2 = zel::proglibs::ipc2;
using Bytes = std::vector<unsigned char>;
using zel::iface::aai::detail::CallTextOfAai;

// Values written one after the other, each by its marshaller.
class Payload {
public:
    // Chooses at compile time between a marshaller's Encode that takes two trailing pointers and
    // one that takes one, passing null for each, and returns the payload so that calls chain in
    // the order the bytes are to appear.
    template <class M, class T>
    Payload& Add(const T& value) {
        if constexpr (std::is_invocable_v<decltype(&M::Encode), Stream, const T&, std::nullptr_t, std::nullptr_t>) {
            M::Encode(stream_, value, nullptr, nullptr);
        } else {
            M::Encode(stream_, value, nullptr);
        }
        return *this;
    }
    Payload& Reference(int id) { return Add<ipc2::IntMarshaller>(id); }
    Payload& String(const std::string& s) { return Add<ipc2::StringMarshaller>(s); }
    // Copies the bytes written so far; values added afterwards do not change a copy already taken.
    Bytes bytes() const { return Bytes(stream_->Data(), stream_->Data() + stream_->Size()); }

private:
    using Stream = std::shared_ptr<ByteStream>;
    // Each Payload makes its own stream, so separate Payload() temporaries never share bytes.
    Stream stream_ = std::make_shared<ByteStream>();
};

// Blanking keeps a secret's length, one star per character, so the expected encoding has the
// original's size; "k3y" becomes "***".
std::string Stars(const std::string& secret) { return std::string(secret.size(), '*'); }

// Takes the user by value, so the sample it is given stays unchanged.
LocalUser WithPassword(LocalUser user, const std::string& password) {
    user.setPassword(password);
    return user;
}

// Only the key is blanked in these rows; the other three texts appear in both the original and the
// expected bytes, so masking must leave them as they are.
ClusterInfo Cluster(const std::string& key) { return ClusterInfo(key, "north", "tag-1", "nonce-1"); }

// One row of the table: request selects MaskRequest over MaskReply.
struct Case {
    const char* what;
    int methodId;
    bool request;
    Bytes original;
    Bytes masked;  // the encoding of the same values with every secret blanked
};

// Each row builds its original and expected bytes with the same lambda, differing only in the
// secrets, so a mismatch points at a secret that was missed or a plain value that was blanked.
std::vector<Case> Cases() {
    const LocalUser full = Sample<LocalUser>::Full();
    const LocalUser bare = Sample<LocalUser>::Bare();
    const userlogin::UserLoginId login("alice", 7);
    const userlogin::PrivilegeList privileges{1, 5};
    const std::string password = "Initial#Passw0rd";
    // The request is the user record followed by the reply handler's reference id.
    auto addUser = [](const LocalUser& user) {
        return Payload().Add<LocalUserMarshaller>(user).Reference(5).bytes();
    };
    // The password sits between other arguments, so masking has to read past the login id to reach
    // it and past the privilege list and reference to reach the end.
    auto authenticate = [&](const std::string& secret) {
        return Payload()
            .Add<userlogin::UserLoginIdMarshaller>(login)
            .String(secret)
            .Add<userlogin::PrivilegeListMarshaller>(privileges)
            .Reference(9)
            .bytes();
    };
    // The bare sample's password is expected as two stars, so this row relies on that sample's
    // password being two characters long.
    auto userList = [](const LocalUser& a, const LocalUser& b) {
        return Payload().Add<LocalUserListMarshaller>(LocalUserList{a, b}).bytes();
    };
    auto importCluster = [](const std::string& key, const std::string& privateKey) {
        return Payload().Add<ClusterInfoMarshaller>(Cluster(key)).String(privateKey).bytes();
    };
    auto encrypt = [](const std::string& secret) {
        return Payload().String(secret).Add<EncryptionTypeMarshaller>(ENCRYPTIONTYPE_TWO_WAY).bytes();
    };
    // With nullopt there is nothing to blank, so those bytes must come back unchanged.
    auto decrypted = [](std::optional<std::string> data) {
        return Payload().Add<DecryptResultMarshaller>(DecryptResult(CLUSTERRESULT_SUCCESS, data)).bytes();
    };
    auto exported = [](std::optional<ClusterInfo> info) {
        return Payload().Add<ClusterInfoResultMarshaller>(ClusterInfoResult(CLUSTERRESULT_SUCCESS, info)).bytes();
    };
    // Used as both the original and the expected bytes: this request has no secret, so masking
    // must leave it byte for byte.
    const Bytes keyMaterial = Payload().Add<KeyMaterialMarshaller>(KeyMaterial("public", "nonce")).bytes();
    // The length of full's password decides how many stars the addUser and userListChanged rows
    // expect.
    const std::string pw = full.getPassword();
    return {
        {"addUser: a record's secret field", UsersAndGroupsServerMethods::kAddUser.id, true, addUser(full),
         addUser(WithPassword(full, Stars(pw)))},
        {"authenticateUser: a secret argument among others", UsersAndGroupsServerMethods::kAuthenticateUser.id, true,
         authenticate(password), authenticate(Stars(password))},
        {"userListChanged: a list of records with secrets", UsersAndGroupsNotificationsMethods::kUserListChanged.id,
         true, userList(full, bare), userList(WithPassword(full, Stars(pw)), WithPassword(bare, "**"))},
        {"importClusterInfoFromKeyExchange: a secret field and a secret argument",
         ClusterSecurityServerMethods::kImportClusterInfoFromKeyExchange.id, true, importCluster("k3y", "private"),
         importCluster("***", "*******")},
        {"encrypt: a secret before an enumeration", PasswordHandlerMethods::kEncrypt.id, true, encrypt("secret"),
         encrypt("******")},
        {"encrypt's secret result", PasswordHandlerMethods::kEncrypt.id, false, Payload().String("cipher").bytes(),
         Payload().String("******").bytes()},
        {"createNonce's secret result", UsersAndGroupsServerMethods::kCreateNonce.id, false,
         Payload().String("n0nce").bytes(), Payload().String("*****").bytes()},
        {"decryptData: an optional secret, set", ClusterSecurityServerMethods::kDecryptData.id, false,
         decrypted("plain text"), decrypted("**********")},
        {"decryptData: an optional secret, unset", ClusterSecurityServerMethods::kDecryptData.id, false,
         decrypted(std::nullopt), decrypted(std::nullopt)},
        {"exportClusterInfoForKeyExchange: a secret in an optional record",
         ClusterSecurityServerMethods::kExportClusterInfoForKeyExchange.id, false, exported(Cluster("key")),
         exported(Cluster("***"))},
        {"exportClusterInfoForKeyExchange: no secrets among the arguments",
         ClusterSecurityServerMethods::kExportClusterInfoForKeyExchange.id, true, keyMaterial, keyMaterial},
        {"getName: a result without secrets", ClusterSecurityServerMethods::kGetName.id, false,
         Payload().String("north").bytes(), Payload().String("north").bytes()},
    };
}

// Masks in place and returns whether the bytes could be walked.
bool Mask(const Case& c, Bytes& bytes) {
    const CallTextOfAai text;
    return c.request ? text.MaskRequest(c.methodId, bytes.data(), bytes.size())
                     : text.MaskReply(c.methodId, bytes.data(), bytes.size());
}

TEST(SecretMask, BlanksEverySecretAndNothingElse) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        // Masking overwrites bytes in place and never resizes, so unequal sizes point at the
        // table, not at the masking.
        ASSERT_EQ(c.original.size(), c.masked.size());
        Bytes bytes = c.original;
        EXPECT_TRUE(Mask(c, bytes));
        // Comparing whole buffers checks both sides: every secret is blanked and every other byte
        // is as it was.
        EXPECT_EQ(bytes, c.masked);
    }
}

TEST(SecretMask, RefusesBytesItCannotWalk) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        // Every proper prefix, down to zero bytes, must be refused, since each one ends inside
        // some value.
        for (std::size_t size = 0; size < c.original.size(); ++size) {
            Bytes truncated(c.original.begin(), c.original.begin() + static_cast<std::ptrdiff_t>(size));
            EXPECT_FALSE(Mask(c, truncated)) << "cut to " << size << " bytes";
        }
        // Bytes past the last value are of no known layout.
        Bytes longer = c.original;
        longer.push_back(0x41);
        EXPECT_FALSE(Mask(c, longer));
    }
}

TEST(SecretMask, RefusesWhatItDoesNotKnow) {
    const CallTextOfAai text;
    Bytes bytes = Payload().String("x").bytes();
    // An unknown method id is refused in both directions rather than passed through.
    EXPECT_FALSE(text.MaskRequest(999999, bytes.data(), bytes.size()));
    EXPECT_FALSE(text.MaskReply(999999, bytes.data(), bytes.size()));
    // A string whose length points past the bytes, and one of negative length.
    Bytes past = Payload().String("abc").bytes();
    past[0] = 200;
    EXPECT_FALSE(text.MaskReply(UsersAndGroupsServerMethods::kCreateNonce.id, past.data(), past.size()));
    // createNonce's reply is one string, so this lone int -1 is read as its length.
    Bytes negative = Payload().Add<ipc2::IntMarshaller>(-1).bytes();
    EXPECT_FALSE(text.MaskReply(UsersAndGroupsServerMethods::kCreateNonce.id, negative.data(), negative.size()));
    // A list whose count no bytes back.
    Bytes list = Payload().Add<ipc2::IntMarshaller>(0x7fffffff).bytes();
    EXPECT_FALSE(text.MaskRequest(UsersAndGroupsNotificationsMethods::kUserListChanged.id, list.data(), list.size()));
}

// Secrets that are not strings are zeroed, element by element in a list; the layout stays.
TEST(SecretMask, ZeroesSecretsThatAreNotStrings) {
    namespace detail = zel::iface::aai::detail;
    // The test itself marks each of these values as secret through SecretMask, in the order they
    // were written.
    Bytes bytes = Payload()
                      .Add<ipc2::IntMarshaller>(0x01020304)
                      .Add<ipc2::BoolMarshaller>(true)
                      .Add<IntegerListMarshaller>(IntegerList{7, 8})
                      .Add<StringListMarshaller>(StringList{"ab", "c"})
                      .bytes();
    const Bytes expected = Payload()
                               .Add<ipc2::IntMarshaller>(0)
                               .Add<ipc2::BoolMarshaller>(false)
                               .Add<IntegerListMarshaller>(IntegerList{0, 0})
                               .Add<StringListMarshaller>(StringList{"**", "*"})
                               .bytes();
    // Each Secret<T> call consumes the next value of type T from the buffer and blanks it in
    // place, so the calls must follow the encoding order.
    detail::SecretMask mask(bytes.data(), bytes.size());
    mask.Secret<int>("i");
    mask.Secret<bool>("b");
    // Each element is zeroed while the count stays, so {7, 8} becomes {0, 0}.
    mask.Secret<std::vector<int>>("list");
    // Strings keep their lengths: "ab" becomes "**".
    mask.Secret<std::vector<std::string>>("strings");
    // AtEnd confirms the four calls consumed every byte.
    EXPECT_TRUE(mask.AtEnd());
    EXPECT_EQ(bytes, expected);
}

// What a tool shows of captured bytes: the masked bytes' stars as they are, or the mask text.
TEST(CallDescription, ShowsRequestsAndRepliesFromTheirBytes) {
    // Row 0 is the addUser request; masking it first turns its password into stars.
    const Case addUser = Cases()[0];
    Bytes bytes = addUser.original;
    ASSERT_TRUE(Mask(addUser, bytes));
    // With false, the bytes are shown as they are, so the stars come from the masking, one per
    // character of the sample's password.
    const std::string shown = DescribeRequest(addUser.methodId, bytes.data(), bytes.size(), false);
    EXPECT_NE(shown.find("IUsersAndGroupsServer.addUser(user=LocalUser; "), std::string::npos) << shown;
    EXPECT_NE(shown.find("password=*******;"), std::string::npos) << shown;
    EXPECT_NE(shown.find("handler=object 5)"), std::string::npos) << shown;
    // With the default, the unmasked original's password is shown as a fixed three stars, whatever
    // its length.
    const std::string masked = DescribeRequest(addUser.methodId, addUser.original.data(), addUser.original.size());
    EXPECT_NE(masked.find("password=***;"), std::string::npos) << masked;

    const Bytes nonce = Payload().String("n0nce").bytes();
    const int createNonce = UsersAndGroupsServerMethods::kCreateNonce.id;
    // By default createNonce's secret reply is shown as three stars; with false it is shown as the
    // text itself.
    EXPECT_EQ(DescribeReply(createNonce, nonce.data(), nonce.size()), "***");
    EXPECT_EQ(DescribeReply(createNonce, nonce.data(), nonce.size(), false), "n0nce");
    // Three bytes cannot hold the string, so the description begins with "unreadable: " instead of
    // the value.
    EXPECT_EQ(DescribeReply(createNonce, nonce.data(), 3).rfind("unreadable: ", 0), 0u);
    // An empty addUser reply is described as an empty text.
    EXPECT_EQ(DescribeReply(UsersAndGroupsServerMethods::kAddUser.id, nullptr, 0), "");
}

}  // namespace
}  // namespace aai_test
