// Passwords through the binding: two-way values come back as they went in, one-way values can only
// be checked, and whatever is damaged, forged, of another key or of no known form is refused
// without the refusal ever showing a password.
#include <gtest/gtest.h>

#include <string>

#include "ipc2/errors.h"
#include "support.h"

namespace {

using namespace servers_test;

const std::string kPassword = "Corr3ct horse battery staple!";

class Passwords : public Served {
protected:
    void SetUp() override {
        Served::SetUp();
        Start();
        session = Connect();
        ASSERT_NE(session, nullptr);
        passwords = session->getPasswordHandler();
        ASSERT_NE(passwords, nullptr);
    }
    // The text of the failure `decrypt` of `stored` gives; empty when it succeeds.
    std::string DecryptFailure(const std::string& stored) {
        try {
            passwords->decrypt(stored);
        } catch (const ipc2::RemoteError& e) {
            return e.what();
        }
        return {};
    }
    std::shared_ptr<aai::IServerSession> session;
    std::shared_ptr<aai::IPasswordHandler> passwords;
};

TEST_P(Passwords, TwoWayComesBackAndValidatesOnlyTheSamePassword) {
    const std::string stored = passwords->encrypt(kPassword, aai::ENCRYPTIONTYPE_TWO_WAY);
    EXPECT_EQ(stored.rfind(example::PasswordHandler::kTwoWayPrefix, 0), 0u) << stored;
    EXPECT_EQ(stored.find(kPassword), std::string::npos);
    EXPECT_NE(passwords->encrypt(kPassword, aai::ENCRYPTIONTYPE_TWO_WAY), stored) << "a fresh nonce every time";
    EXPECT_EQ(passwords->decrypt(stored), kPassword);
    EXPECT_EQ(passwords->getEncryptionType(stored), aai::ENCRYPTIONTYPE_TWO_WAY);
    EXPECT_TRUE(passwords->validatePassword(kPassword, stored));
    for (const std::string& other : {kPassword.substr(0, kPassword.size() - 1), kPassword + "!", std::string(),
                                     std::string("corr3ct horse battery staple!")}) {
        EXPECT_FALSE(passwords->validatePassword(other, stored)) << other;
    }
    // Empty passwords are passwords too.
    EXPECT_EQ(passwords->decrypt(passwords->encrypt("", aai::ENCRYPTIONTYPE_TWO_WAY)), "");
}

TEST_P(Passwords, OneWayIsAHashThatValidatesButNeverDecrypts) {
    const std::string stored = passwords->encrypt(kPassword, aai::ENCRYPTIONTYPE_ONE_WAY);
    EXPECT_EQ(stored.rfind("$argon2id$", 0), 0u) << stored;
    EXPECT_EQ(passwords->getEncryptionType(stored), aai::ENCRYPTIONTYPE_ONE_WAY);
    EXPECT_TRUE(passwords->validatePassword(kPassword, stored));
    EXPECT_FALSE(passwords->validatePassword(kPassword + "x", stored));
    const std::string failure = DecryptFailure(stored);
    EXPECT_NE(failure.find("one-way"), std::string::npos) << failure;
    EXPECT_EQ(failure.find(stored), std::string::npos) << failure;
}

// Flips one character of the base64 body at `at` (from the end), keeping it base64.
std::string Flipped(std::string stored, std::size_t at) {
    char& c = stored[stored.size() - at];
    c = c == 'A' ? 'B' : 'A';
    return stored;
}

TEST_P(Passwords, DamagedForgedOrForeignValuesAreRefusedWithoutShowingThePassword) {
    const std::string stored = passwords->encrypt(kPassword, aai::ENCRYPTIONTYPE_TWO_WAY);
    const std::string prefix = example::PasswordHandler::kTwoWayPrefix;
    // A value of the same form under another controller's key.
    testsupport::TempDir otherDir("aai-other");
    const std::string foreign = example::PasswordHandler(otherDir.Path(), example::HashCost::Minimal())
                                    .encrypt(kPassword, aai::ENCRYPTIONTYPE_TWO_WAY);
    const struct {
        const char* what;
        std::string value;
    } cases[] = {
        {"a flipped byte of the tag", Flipped(stored, 4)},
        {"a flipped byte of the nonce", Flipped(stored, stored.size() - prefix.size() - 1)},
        {"cut short", stored.substr(0, stored.size() - 8)},
        {"the prefix alone", prefix},
        {"no base64", prefix + "!!!!"},
        {"base64 and garbage", stored + "*"},
        {"another version", "$xchacha20poly1305$v=2$" + stored.substr(prefix.size())},
        {"another key", foreign},
    };
    for (const auto& c : cases) {
        const std::string failure = DecryptFailure(c.value);
        EXPECT_FALSE(failure.empty()) << c.what;
        EXPECT_EQ(failure.find(kPassword), std::string::npos) << c.what << ": " << failure;
        EXPECT_FALSE(passwords->validatePassword(kPassword, c.value)) << c.what;
    }
}

TEST_P(Passwords, ValuesOfNoKnownFormHaveNoType) {
    for (const std::string& value : {std::string(), std::string("plain text"), kPassword, std::string("$argon2i$x")}) {
        EXPECT_THROW(passwords->getEncryptionType(value), ipc2::RemoteError) << value;
        EXPECT_FALSE(passwords->validatePassword(value, value)) << "a stored value is no password of itself";
    }
}

// A client hands in the stored value, and a hash names its own cost: one dearer than any this
// service makes is refused unchecked rather than computed.
TEST_P(Passwords, AHashAskingForMoreWorkThanAnyMadeHereIsNotChecked) {
    const example::HashCost tooDear{crypto_pwhash_OPSLIMIT_SENSITIVE + 1, crypto_pwhash_MEMLIMIT_MIN};
    const std::string dear = example::HashPassword(kPassword, tooDear);
    ASSERT_TRUE(example::VerifyPassword(dear, kPassword));
    EXPECT_FALSE(passwords->validatePassword(kPassword, dear));
}

TEST_P(Passwords, OverlongPasswordsAreRefused) {
    const std::string overlong(example::PasswordHandler::kMaxPasswordBytes + 1, 'p');
    EXPECT_THROW(passwords->encrypt(overlong, aai::ENCRYPTIONTYPE_ONE_WAY), ipc2::RemoteError);
    EXPECT_THROW(passwords->encrypt(overlong, aai::ENCRYPTIONTYPE_TWO_WAY), ipc2::RemoteError);
}

TEST_P(Passwords, TwoWayValuesOutliveTheServiceAndItsKeyStaysPrivate) {
    const std::string stored = passwords->encrypt(kPassword, aai::ENCRYPTIONTYPE_TWO_WAY);
    EXPECT_EQ(ModeOf(StateDir("main") + "/password.key"), 0600);
    Start();
    EXPECT_EQ(Connect()->getPasswordHandler()->decrypt(stored), kPassword);
}

INSTANTIATE_TEST_SUITE_P(Transports, Passwords, kBothTransports, TransportName);

}  // namespace
