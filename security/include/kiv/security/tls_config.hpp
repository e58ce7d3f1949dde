#pragma once

// TLS 1.3 configurations of every connection in the system, as
// boost::asio::ssl::context objects (each wraps an OpenSSL SSL_CTX). The
// hub's listener makes each connection's SSL from the context's SSL_CTX and
// lets OpenSSL read and write the socket itself (TlsSocket in the hub's
// tls_listener.hpp); clients use the contexts with boost::asio::ssl::stream.
// Trust never rests on public authorities: a hub trusts its own lab
// authority, a console the one it pinned.

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "kiv/common/error.hpp"
#include "kiv/security/lab_ca.hpp"
#include "kiv/security/pem.hpp"

namespace kiv::security {

// Immutable once built; shared by every connection on any thread.
using TlsConfig = std::shared_ptr<boost::asio::ssl::context>;

// OpenSSL's default library context: its default cipher suites, groups,
// signature algorithms and random source. A null `library` means exactly
// that context.
struct CryptoProvider {
    OSSL_LIB_CTX* library = nullptr;
};
std::shared_ptr<const CryptoProvider> default_crypto_provider();

// A store whose only trust anchor is the lab authority.
using TrustStore = std::shared_ptr<X509_STORE>;
kiv::Result<TrustStore> lab_root_store(std::span<const std::uint8_t> ca_der);

// The chain a probed server presented, end-entity first, behind "probe lock".
class ProbedChain {
public:
    ProbedChain() : state_(std::make_shared<State>()) {}
    std::vector<Der> certificates() const;
    void replace(std::vector<Der> chain) const;

private:
    struct State {
        std::mutex probe_lock;
        std::vector<Der> certificates;
    };
    std::shared_ptr<State> state_;
};

// With OpenSSL the handshake signature (CertificateVerify) is always checked
// against the presented end-entity certificate, even when chain verification
// is replaced, so this needs no code of its own; it names the part.
struct PairingVerifier {
    std::shared_ptr<const CryptoProvider> provider;
};

// Records the presented chain at every handshake and accepts it.
struct ProbeVerifier {
    PairingVerifier inner;
    ProbedChain seen;
};

struct ProbeClientConfig {
    TlsConfig config;
    ProbedChain chain;
};

// A client that trusts exactly the authority in `ca_pem` and wants the name
// "talvek-kiv-hub" in the hub's certificate whatever address it dials.
kiv::Result<TlsConfig> client_config_for_lab(std::string_view ca_pem);
kiv::Result<ProbeClientConfig> probe_client_config();

// The PC listener: client certificates optional, but one presented must
// chain to the lab authority and be for client authentication.
kiv::Result<TlsConfig> agent_server_config(const LabCa& ca, std::string_view hub_cert_pem,
                                           std::string_view hub_key_pem);
// Consoles reaching a hub over TLS: no client certificates.
kiv::Result<TlsConfig> console_server_config(const LabCa& ca, std::string_view hub_cert_pem,
                                             std::string_view hub_key_pem);

// Per connection of a client: sends the server name "talvek-kiv-hub" (SNI).
// The name check itself is part of client_config_for_lab.
kiv::Status use_hub_server_name(SSL* connection);

}  // namespace kiv::security
