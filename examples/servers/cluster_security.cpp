/*
 * Keeps this controller's cluster membership in memory and in two files, with pending key
 * exchanges held in memory only. The constructor loads and cross-checks both files. Every change
 * of membership goes through AdoptLocked, which writes the files before touching memory.
 * getKeyMaterial adds a pending exchange, and importClusterInfoFromKeyExchange finds that exchange
 * again by its public key and consumes it. The mutex guards cluster_ and pending_. Key derivation,
 * decoding and checks that need neither run outside it, and signing and encryption read cluster_
 * under it.
 */
#include "cluster_security.h"

#include <sodium.h>

#include <fstream>
#include <stdexcept>

#include "atomic_file.h"
#include "audit.h"
#include "base64.h"
#include "key_file.h"
#include "password_hash.h"

namespace example {

namespace {

constexpr const char* kKeyFile = "cluster.key";
constexpr const char* kInfoFile = "cluster.info";
constexpr const char* kInfoHeader = "aai-cluster 1";

std::string InfoText(const cluster::Membership& membership) {
    // Writes three lines: the header, "name=" followed by the name, and "tag=" followed by the
    // check value. ReadInfo parses exactly this format.
    return std::string(kInfoHeader) + "\nname=" + membership.name + "\ntag=" + cluster::CheckValue(membership.key) + "\n";
}

struct StoredInfo {
    std::string name;
    std::string tag;
};

std::optional<StoredInfo> ReadInfo(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string header, name, tag;
    // A file that cannot be opened counts as absent. A file that opens but lacks the header or
    // either prefixed line throws.
    if (!std::getline(in, header) || header != kInfoHeader || !std::getline(in, name) || !std::getline(in, tag) ||
        name.rfind("name=", 0) != 0 || tag.rfind("tag=", 0) != 0)
        throw std::runtime_error("the cluster file " + path.string() + " is damaged");
    // Strips the 5-character "name=" and the 4-character "tag=" prefixes.
    return StoredInfo{name.substr(5), tag.substr(4)};
}

std::string RandomClusterName() {
    unsigned char bytes[4];
    randombytes_buf(bytes, sizeof bytes);
    // 4 random bytes give 8 hex digits plus the NUL that sodium_bin2hex writes.
    char hex[2 * sizeof bytes + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return std::string("cluster-") + hex;
}

std::optional<SecretBytes> CallersKey(const std::string& key) { return FromBase64OfSize(key, cluster::kKeyBytes); }

}  // namespace

ClusterSecurity::ClusterSecurity(std::filesystem::path stateDir) : stateDir_(std::move(stateDir)) {
    InitCrypto();
    Load();
}

void ClusterSecurity::Load() {
    auto key = ReadKeyFile(stateDir_ / kKeyFile, cluster::kKeyBytes);
    const auto info = ReadInfo(stateDir_ / kInfoFile);
    // With neither file present, the controller has no cluster yet, which is not an error.
    if (!key && !info) return;
    // One file without the other, a tag that is not this key's check value, or an invalid name all
    // stop construction.
    if (!key || !info || info->tag != cluster::CheckValue(*key) || !cluster::IsValidClusterName(info->name))
        throw std::runtime_error("the cluster files " + (stateDir_ / kKeyFile).string() + " and " +
                                 (stateDir_ / kInfoFile).string() +
                                 " do not belong together; import the cluster's information again");
    cluster_ = cluster::Membership{std::move(*key), info->name};
}

void ClusterSecurity::AdoptLocked(cluster::Membership membership) {
    // The key file is written before the info file. A crash between the two leaves a pair that
    // Load rejects at the next start.
    ReplaceKeyFile(stateDir_ / kKeyFile, membership.key);
    WriteFileAtomically(stateDir_ / kInfoFile, InfoText(membership), 0600);
    // Memory changes only after both writes succeed. If either write throws, the previous
    // membership stays in effect.
    cluster_ = std::move(membership);
}

void ClusterSecurity::ForgetExpiredLocked() {
    // Every entry gets the same lifetime and is appended in time order, so expired entries are
    // always at the front.
    const auto now = std::chrono::steady_clock::now();
    while (!pending_.empty() && pending_.front().expires <= now) pending_.pop_front();
}

std::string ClusterSecurity::getName() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cluster_ ? cluster_->name : std::string();
}

KeyMaterial ClusterSecurity::getKeyMaterial() {
    std::lock_guard<std::mutex> lock(mutex_);
    ForgetExpiredLocked();
    // When the deque is full, the oldest exchange is dropped to make room.
    if (pending_.size() >= kMaxPendingExchanges) pending_.pop_front();
    pending_.push_back({cluster::NewExchangeKeys(), std::chrono::steady_clock::now() + kExchangeLifetime});
    return pending_.back().keys.material;
}

ClusterInfoResult ClusterSecurity::exportClusterInfoForKeyExchange(const KeyMaterial& keyMaterial) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cluster_) return ClusterInfoResult(CLUSTERRESULT_INVALID_PARAMETERS, std::nullopt);
    auto sealed = cluster::SealFor(*cluster_, keyMaterial);
    if (!sealed) return ClusterInfoResult(CLUSTERRESULT_INVALID_PARAMETERS, std::nullopt);
    return ClusterInfoResult(CLUSTERRESULT_SUCCESS, std::move(sealed));
}

ClusterResult ClusterSecurity::importClusterInfoFromKeyExchange(const ClusterInfo& clusterInfo,
                                                                const std::string& receiverPrivateKey) {
    std::lock_guard<std::mutex> lock(mutex_);
    ForgetExpiredLocked();
    // The caller identifies the exchange by the receiverPublicKey it was handed, compared as
    // base64 text.
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->keys.material.getReceiverPublicKey() != receiverPrivateKey) continue;
        auto membership = cluster::OpenWith(clusterInfo, it->keys);
        // A box that fails to open returns early without erasing the entry, so the same exchange
        // can still be answered correctly.
        if (!membership) return CLUSTERRESULT_INVALID_PARAMETERS;
        pending_.erase(it);  // used once: a replay of the same answer finds nothing
        Audit("joined cluster " + Quoted(membership->name) + " by a key exchange");
        AdoptLocked(std::move(*membership));
        return CLUSTERRESULT_SUCCESS;
    }
    return CLUSTERRESULT_INVALID_PARAMETERS;
}

ClusterInfo ClusterSecurity::generateNewClusterInfo() {
    // Generated outside the lock; only the audit and the adoption need the mutex.
    cluster::Membership membership{cluster::NewClusterKey(), RandomClusterName()};
    // There is no exchange here, so the fourth field, the sender nonce, is empty.
    ClusterInfo info(ToBase64(membership.key), membership.name, cluster::CheckValue(membership.key), "");
    std::lock_guard<std::mutex> lock(mutex_);
    Audit("made a new cluster " + Quoted(membership.name));
    AdoptLocked(std::move(membership));
    return info;
}

ClusterResult ClusterSecurity::importClusterInfo(const ClusterInfo& clusterInfo) {
    auto key = FromBase64OfSize(clusterInfo.getKey(), cluster::kKeyBytes);
    if (!key || !cluster::IsValidClusterName(clusterInfo.getClusterName())) return CLUSTERRESULT_INVALID_PARAMETERS;
    // The check value is public; comparing it in constant time costs nothing and leaks nothing.
    const std::string expected = cluster::CheckValue(*key);
    const std::string& given = clusterInfo.getTag();
    // Sizes are compared first, because sodium_memcmp compares a given length from both buffers.
    if (given.size() != expected.size() || sodium_memcmp(given.data(), expected.data(), given.size()) != 0)
        return CLUSTERRESULT_INVALID_PARAMETERS;
    std::lock_guard<std::mutex> lock(mutex_);
    Audit("joined cluster " + Quoted(clusterInfo.getClusterName()));
    AdoptLocked(cluster::Membership{std::move(*key), clusterInfo.getClusterName()});
    return CLUSTERRESULT_SUCCESS;
}

std::string ClusterSecurity::signData(const std::string& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cluster_) throw std::invalid_argument("this controller belongs to no cluster: there is no key to sign with");
    return cluster::Sign(cluster_->key, data);
}

bool ClusterSecurity::isSignatureValid(const std::string& data, const std::string& signature) {
    std::lock_guard<std::mutex> lock(mutex_);
    return cluster_ && cluster::IsValidSignature(cluster_->key, data, signature);
}

std::string ClusterSecurity::encryptData(const std::string& data, const std::string& key, bool useClusterKey) {
    if (useClusterKey) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!cluster_) throw std::invalid_argument("this controller belongs to no cluster: there is no cluster key");
        // Uses the derived data subkey, so this text never decrypts under the bare cluster key.
        return cluster::Encrypt(cluster::DataKey(cluster_->key), data);
    }
    const auto callers = CallersKey(key);
    if (!callers) throw std::invalid_argument("the key must be base64 of 32 bytes");
    return cluster::Encrypt(*callers, data);
}

DecryptResult ClusterSecurity::decryptData(const std::string& data, const std::string& key) {
    std::optional<SecretBytes> plain;
    // An empty key selects the cluster's data subkey. With no cluster, plain stays empty and the
    // call answers INVALID_PARAMETERS.
    if (key.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cluster_) plain = cluster::Decrypt(cluster::DataKey(cluster_->key), data);
    } else if (const auto callers = CallersKey(key)) {
        plain = cluster::Decrypt(*callers, data);
    }
    if (!plain) return DecryptResult(CLUSTERRESULT_INVALID_PARAMETERS, std::nullopt);
    // The plain text may hold any bytes, NUL included; the explicit length keeps all of them.
    return DecryptResult(CLUSTERRESULT_SUCCESS,
                         std::string(reinterpret_cast<const char*>(plain->data()), plain->size()));
}

}  // namespace example
