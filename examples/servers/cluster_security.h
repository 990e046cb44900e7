// The security a cluster of controllers shares: its key and name, handed from controller to
// controller by a key exchange, and signing and encryption with the key. The cryptography and the
// exchange are described in cluster_crypto.h; every binary value crosses the interface as base64
// (libsodium's ORIGINAL variant).
//
// State, in the state directory: cluster.key (the 32 raw key bytes, 0600, key_file.h) and
// cluster.info beside it (the name and the key's check value, 0600), each replaced atomically. A
// cluster.info that does not belong to cluster.key (a crash between the two writes, a file copied
// from elsewhere) stops the construction with a std::runtime_error: importing the cluster's
// information again repairs it.
//
// The private half of an exchange never leaves this object: getKeyMaterial keeps it in memory (the
// latest kMaxPendingExchanges, each for kExchangeLifetime), and it is wiped once used, forgotten or
// expired. The interface has no way to hand it to the caller, so importClusterInfoFromKeyExchange
// takes as `receiverPrivateKey` the receiverPublicKey of the KeyMaterial it was given, which names
// the private half kept for it. A restart forgets pending exchanges: the receiver asks again.
//
// Failures: a parameter that is no base64 of the right size, a forged or damaged tag, an unknown or
// expired exchange, or a cluster that does not exist yet answer INVALID_PARAMETERS (an empty
// ClusterInfo in exportClusterInfoForKeyExchange, no data in decryptData) or false. signData and
// encryptData, which have no result to say it with, throw std::invalid_argument.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "aai/aai.h"
#include "cluster_crypto.h"

namespace example {

using namespace zel::iface::aai;

class ClusterSecurity : public IClusterSecurityServer {
public:
    // Reads the cluster this controller belongs to, if any; throws std::runtime_error when its files
    // are not to be trusted.
    explicit ClusterSecurity(std::filesystem::path stateDir);

    // "" before this controller belongs to a cluster.
    std::string getName() override;
    KeyMaterial getKeyMaterial() override;
    ClusterInfoResult exportClusterInfoForKeyExchange(const KeyMaterial& keyMaterial) override;
    ClusterResult importClusterInfoFromKeyExchange(const ClusterInfo& clusterInfo,
                                                   const std::string& receiverPrivateKey) override;
    // Makes a new cluster of this controller, named "cluster-" and 8 random hex digits, and adopts
    // it: a new key that existed only in the caller's hands would be lost with them. The answer
    // holds the key in base64 and its check value as tag, as importClusterInfo takes it.
    ClusterInfo generateNewClusterInfo() override;
    ClusterResult importClusterInfo(const ClusterInfo& clusterInfo) override;
    std::string signData(const std::string& data) override;
    // False also before this controller belongs to a cluster.
    bool isSignatureValid(const std::string& data, const std::string& signature) override;
    // `key`: base64 of 32 bytes; ignored when `useClusterKey`.
    std::string encryptData(const std::string& data, const std::string& key, bool useClusterKey) override;
    // `key`: base64 of 32 bytes, or empty for data encrypted with the cluster's key.
    DecryptResult decryptData(const std::string& data, const std::string& key) override;

    static constexpr std::size_t kMaxPendingExchanges = 8;
    static constexpr std::chrono::minutes kExchangeLifetime{10};

private:
    struct Pending {
        cluster::ExchangeKeys keys;
        std::chrono::steady_clock::time_point expires;
    };

    void Load();
    // Makes `membership` this controller's cluster, on disk first. Under the mutex.
    void AdoptLocked(cluster::Membership membership);
    void ForgetExpiredLocked();

    const std::filesystem::path stateDir_;
    std::mutex mutex_;
    std::optional<cluster::Membership> cluster_;
    std::deque<Pending> pending_;
};

}  // namespace example
