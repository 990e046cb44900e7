// Cluster security through the binding, between two controllers with state directories of their
// own: the key exchange leaves both with the same cluster, which signs and encrypts for each other;
// anything forged, damaged or malformed is answered INVALID_PARAMETERS and changes nothing.
#include <gtest/gtest.h>

#include <string>

#include "base64.h"
#include "ipc2/errors.h"
#include "support.h"

namespace {

using namespace servers_test;

// Flips one bit of the bytes that the base64 `text` encodes, keeping it base64.
std::string FlipBit(const std::string& text, std::size_t byte = 0) {
    // When the text does not decode, or decodes to no bytes, the text comes back with an "A"
    // appended instead of a flipped bit, so the result still differs from the input.
    auto bytes = example::FromBase64(text);
    if (!bytes || bytes->empty()) return text + "A";
    // The index is taken modulo the length, so any index lands inside the bytes: index 31 on a
    // 16-byte value flips byte 15 (31 % 16 = 15). XOR with 0x01 toggles only the lowest bit.
    bytes->data()[byte % bytes->size()] ^= 0x01;
    return example::ToBase64(*bytes);
}

// Fills the given number of bytes from libsodium's randombytes_buf and encodes them, giving
// well-formed base64 whose decoded length is chosen exactly. The tests use it to probe lengths
// just off what a field takes, such as 31 and 33, where only the length should matter.
std::string Base64OfSize(std::size_t size) {
    example::SecretBytes bytes(size);
    randombytes_buf(bytes.data(), bytes.size());
    return example::ToBase64(bytes);
}

// Each test starts two controllers, "sender" and "receiver", and reaches each one through its own
// cluster security server. The suite runs once per transport.
class Cluster : public Served {
protected:
    // The base fixture is set up before the controllers start. A failed ASSERT here stops the test
    // body from running, so no test ever calls through a null server.
    void SetUp() override {
        Served::SetUp();
        Start("sender");
        Start("receiver");
        sender = Connect("sender")->getClusterSecurityServer();
        receiver = Connect("receiver")->getClusterSecurityServer();
        ASSERT_NE(sender, nullptr);
        ASSERT_NE(receiver, nullptr);
    }
    // The sender's cluster, exported for the receiver's fresh key material.
    aai::ClusterInfo Exported(aai::KeyMaterial& material) {
        // The material goes back through the out-parameter because the caller must later hand its
        // receiver public key to the import. EXPECT rather than ASSERT lets the helper return, and
        // on failure it returns a default ClusterInfo.
        material = receiver->getKeyMaterial();
        const auto result = sender->exportClusterInfoForKeyExchange(material);
        EXPECT_EQ(result.getResult(), aai::CLUSTERRESULT_SUCCESS);
        return result.hasClusterInfo() ? result.getClusterInfo() : aai::ClusterInfo();
    }
    std::shared_ptr<aai::IClusterSecurityServer> sender;
    std::shared_ptr<aai::IClusterSecurityServer> receiver;
};

TEST_P(Cluster, KeyExchangeLeavesBothControllersWithTheSameCluster) {
    const auto generated = sender->generateNewClusterInfo();
    EXPECT_EQ(sender->getName(), generated.getClusterName());
    EXPECT_EQ(receiver->getName(), "");

    aai::KeyMaterial material;
    const auto info = Exported(material);
    EXPECT_EQ(info.getClusterName(), generated.getClusterName());
    EXPECT_EQ(info.getKey().find(generated.getKey()), std::string::npos) << "the key travels boxed";
    ASSERT_EQ(receiver->importClusterInfoFromKeyExchange(info, material.getReceiverPublicKey()),
              aai::CLUSTERRESULT_SUCCESS);
    EXPECT_EQ(receiver->getName(), generated.getClusterName());

    // The same key on both sides: what one signs or encrypts, the other verifies or decrypts.
    const std::string data = "job ticket 42";
    EXPECT_TRUE(receiver->isSignatureValid(data, sender->signData(data)));
    EXPECT_TRUE(sender->isSignatureValid(data, receiver->signData(data)));
    // An empty key with true depends on the cluster, since the same call throws before any cluster
    // exists. Here it works across the two controllers only because both now hold the same
    // cluster.
    const auto decrypted = receiver->decryptData(sender->encryptData(data, "", true), "");
    EXPECT_EQ(decrypted.getResult(), aai::CLUSTERRESULT_SUCCESS);
    EXPECT_EQ(decrypted.getOrDefaultData(""), data);

    // An exchange's private half serves once.
    EXPECT_EQ(receiver->importClusterInfoFromKeyExchange(info, material.getReceiverPublicKey()),
              aai::CLUSTERRESULT_INVALID_PARAMETERS);
}

// Each refusal changes something different: the data, a trailing byte, the signature's first or
// 32nd byte, its encoding, or its length. substr(4) drops four base64 characters, which is the
// signature's first three bytes.
TEST_P(Cluster, ASignatureCoversEveryByteOfDataAndSignature) {
    sender->generateNewClusterInfo();
    const std::string data = "settings v7";
    const std::string signature = sender->signData(data);
    EXPECT_TRUE(sender->isSignatureValid(data, signature));
    EXPECT_FALSE(sender->isSignatureValid("settings v8", signature));
    EXPECT_FALSE(sender->isSignatureValid(data + " ", signature));
    EXPECT_FALSE(sender->isSignatureValid(data, FlipBit(signature, 0)));
    EXPECT_FALSE(sender->isSignatureValid(data, FlipBit(signature, 31)));
    EXPECT_FALSE(sender->isSignatureValid(data, "not base64 at all!"));
    EXPECT_FALSE(sender->isSignatureValid(data, signature.substr(4)));
    // Another cluster's signature is no signature of this one.
    receiver->generateNewClusterInfo();
    // The receiver now holds a cluster of its own, different from the sender's.
    EXPECT_FALSE(receiver->isSignatureValid(data, signature));
}

// Both controllers already have clusters, so each refused import can be checked against the
// receiver's recorded name. If it were still empty, a refusal and a failed overwrite would look
// the same.
TEST_P(Cluster, AForgedOrDamagedExchangeIsRefusedAndChangesNothing) {
    sender->generateNewClusterInfo();
    receiver->generateNewClusterInfo();
    const std::string before = receiver->getName();
    // A plain function pointer is enough because every damaging lambda is captureless.
    const struct {
        const char* what;
        void (*damage)(aai::ClusterInfo&);
    } cases[] = {
        {"flipped tag", [](aai::ClusterInfo& i) { i.setTag(FlipBit(i.getTag())); }},
        {"flipped boxed key", [](aai::ClusterInfo& i) { i.setKey(FlipBit(i.getKey(), 40)); }},
        {"flipped ephemeral key", [](aai::ClusterInfo& i) { i.setKey(FlipBit(i.getKey(), 3)); }},
        {"flipped sender nonce", [](aai::ClusterInfo& i) { i.setSenderNonce(FlipBit(i.getSenderNonce())); }},
        {"renamed cluster", [](aai::ClusterInfo& i) { i.setClusterName(i.getClusterName() + "x"); }},
        {"tag not base64", [](aai::ClusterInfo& i) { i.setTag("%%%"); }},
        {"key not base64", [](aai::ClusterInfo& i) { i.setKey("a\nb"); }},
        {"short key", [](aai::ClusterInfo& i) { i.setKey(Base64OfSize(40)); }},
        {"empty", [](aai::ClusterInfo& i) { i = aai::ClusterInfo(); }},
    };
    // Each case damages a freshly exported cluster for new key material. That way the refusal
    // comes from the damage alone and not from reusing key material that was already spent.
    for (const auto& c : cases) {
        aai::KeyMaterial material;
        auto info = Exported(material);
        c.damage(info);
        EXPECT_EQ(receiver->importClusterInfoFromKeyExchange(info, material.getReceiverPublicKey()),
                  aai::CLUSTERRESULT_INVALID_PARAMETERS)
            << c.what;
        EXPECT_EQ(receiver->getName(), before) << c.what;
    }
    // Intact, but for key material the receiver never gave out.
    aai::KeyMaterial material;
    const auto info = Exported(material);
    // The exported info is intact, but the receiver public key is a random one the receiver never
    // issued, and then an empty one.
    EXPECT_EQ(receiver->importClusterInfoFromKeyExchange(info, Base64OfSize(32)),
              aai::CLUSTERRESULT_INVALID_PARAMETERS);
    EXPECT_EQ(receiver->importClusterInfoFromKeyExchange(info, ""), aai::CLUSTERRESULT_INVALID_PARAMETERS);
}

TEST_P(Cluster, MalformedKeyMaterialIsRefused) {
    sender->generateNewClusterInfo();
    const auto good = receiver->getKeyMaterial();
    const aai::KeyMaterial cases[] = {
        {"", ""},
        {"not base64!", good.getReceiverNonce()},
        {good.getReceiverPublicKey(), "not base64!"},
        {Base64OfSize(31), good.getReceiverNonce()},
        {Base64OfSize(33), good.getReceiverNonce()},
        {good.getReceiverPublicKey(), Base64OfSize(23)},
        // A public key of low order, with which there is no shared secret.
        {example::ToBase64(example::SecretBytes(32)), good.getReceiverNonce()},
    };
    // Every malformed material must yield INVALID_PARAMETERS with no ClusterInfo at all. The
    // printed material names the failing case.
    for (const auto& material : cases) {
        const auto result = sender->exportClusterInfoForKeyExchange(material);
        EXPECT_EQ(result.getResult(), aai::CLUSTERRESULT_INVALID_PARAMETERS) << material.toString();
        EXPECT_FALSE(result.hasClusterInfo()) << material.toString();
    }
}

// Before generateNewClusterInfo, the calls that produce output (signData, encryptData) throw a
// RemoteError across the binding. The ones that judge input return false or INVALID_PARAMETERS
// instead.
TEST_P(Cluster, BeforeAnyClusterNothingIsExportedSignedOrValid) {
    EXPECT_EQ(sender->getName(), "");
    const auto result = sender->exportClusterInfoForKeyExchange(receiver->getKeyMaterial());
    EXPECT_EQ(result.getResult(), aai::CLUSTERRESULT_INVALID_PARAMETERS);
    EXPECT_THROW(sender->signData("x"), ipc2::RemoteError);
    EXPECT_FALSE(sender->isSignatureValid("x", Base64OfSize(32)));
    EXPECT_THROW(sender->encryptData("x", "", true), ipc2::RemoteError);
    EXPECT_EQ(sender->decryptData(Base64OfSize(64), "").getResult(), aai::CLUSTERRESULT_INVALID_PARAMETERS);
}

TEST_P(Cluster, ImportedInformationIsTakenOnlyWithTheKeysCheckValue) {
    const auto generated = sender->generateNewClusterInfo();
    // Copies the generated info for each call, so every change is applied to an untouched
    // original.
    auto with = [&](void (*change)(aai::ClusterInfo&)) {
        auto info = generated;
        change(info);
        return info;
    };
    EXPECT_EQ(receiver->importClusterInfo(with([](aai::ClusterInfo& i) { i.setTag(FlipBit(i.getTag())); })),
              aai::CLUSTERRESULT_INVALID_PARAMETERS);
    EXPECT_EQ(receiver->importClusterInfo(with([](aai::ClusterInfo& i) { i.setKey(FlipBit(i.getKey())); })),
              aai::CLUSTERRESULT_INVALID_PARAMETERS);
    EXPECT_EQ(receiver->importClusterInfo(with([](aai::ClusterInfo& i) { i.setKey("***"); })),
              aai::CLUSTERRESULT_INVALID_PARAMETERS);
    EXPECT_EQ(receiver->importClusterInfo(with([](aai::ClusterInfo& i) { i.setClusterName("two\nlines"); })),
              aai::CLUSTERRESULT_INVALID_PARAMETERS);
    EXPECT_EQ(receiver->importClusterInfo(with([](aai::ClusterInfo& i) { i.setClusterName(""); })),
              aai::CLUSTERRESULT_INVALID_PARAMETERS);
    // None of the five rejected imports installed a cluster.
    EXPECT_EQ(receiver->getName(), "");
    ASSERT_EQ(receiver->importClusterInfo(generated), aai::CLUSTERRESULT_SUCCESS);
    EXPECT_EQ(receiver->getName(), generated.getClusterName());
    // After a successful import, the receiver verifies the sender's signatures, so it holds the
    // same signing key.
    EXPECT_TRUE(receiver->isSignatureValid("d", sender->signData("d")));
}

// No cluster is generated here. With an explicit key and false, encryption works without one, and
// only the shared key ties the two controllers together.
TEST_P(Cluster, DataEncryptedUnderACallersKeyOpensOnlyWithThatKeyIntact) {
    const std::string key = Base64OfSize(32);
    const std::string secret = "scan-to-folder password";
    const std::string sealed = sender->encryptData(secret, key, false);
    // The sealed text must not contain the plaintext.
    EXPECT_EQ(sealed.find(secret), std::string::npos);
    EXPECT_EQ(receiver->decryptData(sealed, key).getOrDefaultData(""), secret);
    const std::string refused[][2] = {
        {sealed, Base64OfSize(32)},       // another key
        {FlipBit(sealed, 30), key},       // damaged cipher text
        {sealed.substr(8), key},          // cut
        {"not base64!", key},             // no cipher text at all
        {sealed, "not base64!"},          // no key at all
        {sealed, Base64OfSize(16)},       // a key too short
    };
    // A refused decryption reports INVALID_PARAMETERS and carries no data at all, not even empty
    // data.
    for (const auto& [data, withKey] : refused) {
        const auto result = receiver->decryptData(data, withKey);
        EXPECT_EQ(result.getResult(), aai::CLUSTERRESULT_INVALID_PARAMETERS);
        EXPECT_FALSE(result.hasData());
    }
    // Encryption with an unusable key throws, whereas decryption with one returns a result.
    EXPECT_THROW(sender->encryptData(secret, "short", false), ipc2::RemoteError);
}

TEST_P(Cluster, TheClusterOutlivesTheServiceInOwnerOnlyFiles) {
    const auto generated = sender->generateNewClusterInfo();
    const std::string signature = sender->signData("d");
    // 0600 is octal, meaning read and write for the owner only.
    EXPECT_EQ(ModeOf(StateDir("sender") + "/cluster.key"), 0600);
    EXPECT_EQ(ModeOf(StateDir("sender") + "/cluster.info"), 0600);
    // Starting "sender" again brings the service back over the same state directory. The cluster
    // must therefore come from the files, and the earlier signature must still verify.
    Start("sender");
    const auto restarted = Connect("sender")->getClusterSecurityServer();
    EXPECT_EQ(restarted->getName(), generated.getClusterName());
    EXPECT_TRUE(restarted->isSignatureValid("d", signature));
}

// Every Cluster test runs once for each transport in kBothTransports, and TransportName supplies
// the suffix for each instantiation.
INSTANTIATE_TEST_SUITE_P(Transports, Cluster, kBothTransports, TransportName);

}  // namespace
