/*
 * Builds the TLS contexts for both ends of a hub connection. Each starts from a context pinned to
 * TLS 1.3; the servers then load the hub's certificate and key, and differ in whether they ask the
 * client for a certificate. The lab client trusts only the given authority and checks the hub's
 * name, while the probe client accepts whatever it is shown and records the chain for its caller.
 * Failures from OpenSSL are turned into TLS errors by draining its error queue.
 */
#include "kiv/security/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <exception>

#include "kiv/security/security_error.hpp"
#include "openssl_handles.hpp"

namespace kiv::security {

namespace {

namespace ssl = boost::asio::ssl;

// The given text appears only when OpenSSL queued no reason of its own.
tl::unexpected<kiv::Error> tls_failure(const char* what) { return fail(SecurityError::tls(openssl_error_text(what))); }

kiv::Result<X509Ptr> parse_certificate(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // A certificate followed by extra bytes is refused: p then stops before the end of the span.
    // OpenSSL may have queued nothing in that case, so the text given here is what gets reported.
    if (!certificate || p != der.data() + der.size()) return tls_failure("the certificate does not parse");
    return certificate;
}

// TLS 1.3 and nothing else, whatever the library's defaults are.
kiv::Result<TlsConfig> start_config(ssl::context::method method) {
    TlsConfig config;
    try {
        // The constructor throws on failure; the catch turns that into an ordinary error result
        // like the others here.
        config = std::make_shared<ssl::context>(method);
    } catch (const std::exception& e) {
        return fail(SecurityError::tls(e.what()));
    }
    SSL_CTX* ctx = config->native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
        return tls_failure("the protocol versions were refused");
    return config;
}

kiv::Status use_trust_store(SSL_CTX* ctx, std::span<const std::uint8_t> ca_der) {
    auto store = lab_root_store(ca_der);
    if (!store) return fail(store.error());
    // set1 takes a reference of its own, so the local handle can go out of scope.
    SSL_CTX_set1_cert_store(ctx, store->get());
    return kiv::ok();
}

// The part both hub servers share. It leaves client verification alone; each caller must set that
// itself.
kiv::Result<TlsConfig> server_config(const LabCa& ca, std::string_view hub_cert_pem, std::string_view hub_key_pem) {
    auto config = start_config(ssl::context::tlsv13_server);
    if (!config) return config;
    SSL_CTX* ctx = (*config)->native_handle();

    auto hub_der = load_certificate_pem(hub_cert_pem);
    if (!hub_der) return fail(hub_der.error());
    auto key_der = load_private_key_pem(hub_key_pem);
    if (!key_der) return fail(key_der.error());
    auto hub = parse_certificate(*hub_der);
    if (!hub) return fail(hub.error());
    auto authority = parse_certificate(ca.cert_der);
    if (!authority) return fail(authority.error());
    const unsigned char* p = key_der->der.data();
    // Works out the key type from the DER itself, so the kind taken from the PEM label is not
    // needed here.
    EvpPkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_der->der.size())));
    if (!key) return tls_failure("the hub key does not parse");

    // Exactly two certificates, the hub's then the authority's: set the chain
    // here rather than let OpenSSL build one.
    SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
    // Nobody resumes a session with a hub, so it hands out no tickets and
    // keeps no cache: each ticket cost a copy of the session with the
    // client's certificate decoded again, twice per handshake.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (SSL_CTX_set_num_tickets(ctx, 0) != 1) return tls_failure("the session tickets could not be switched off");
    // An idle connection keeps no record buffers of its own.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    // The order matters: the key is matched against the certificate already loaded, and the chain
    // certificate is attached to that same current certificate. The || chain stops at the first
    // refusal.
    if (SSL_CTX_use_certificate(ctx, hub->get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1 || SSL_CTX_add1_chain_cert(ctx, authority->get()) != 1)
        return tls_failure("the hub certificate and key were refused");
    return config;
}

// Stands in for OpenSSL's own chain verification during a probe. The argument is the verifier
// registered together with this callback.
int record_probed_chain(X509_STORE_CTX* store, void* argument) {
    const auto* verifier = static_cast<const ProbeVerifier*>(argument);
    std::vector<Der> chain;
    auto add = [&](X509* certificate) {
        // Starting from null makes i2d_X509 allocate the buffer, which is why it is freed below. A
        // certificate that fails to encode is left out.
        unsigned char* der = nullptr;
        const int length = i2d_X509(certificate, &der);
        if (length > 0) chain.emplace_back(der, der + length);
        OPENSSL_free(der);
    };
    // What the server sent, in its order, end-entity first.
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store); sent && sk_X509_num(sent) > 0) {
        for (int i = 0; i < sk_X509_num(sent); ++i) add(sk_X509_value(sent, i));
    } else if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
        add(leaf);
    }
    // Replaces rather than appends, so the chain seen is that of the latest handshake.
    verifier->seen.replace(std::move(chain));
    // Tells OpenSSL the chain is accepted, whatever it holds, so no trust decision is made here.
    // The handshake still requires the server to prove it holds the key of the certificate it
    // sent.
    return 1;
}

// The index is allocated once per process, on first use. The callback registered with it deletes
// the verifier when its SSL_CTX is freed.
int probe_verifier_index() {
    static const int index = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr,
        [](void*, void* verifier, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<ProbeVerifier*>(verifier); });
    return index;
}

}  // namespace

std::shared_ptr<const CryptoProvider> default_crypto_provider() { return std::make_shared<const CryptoProvider>(); }

kiv::Result<TrustStore> lab_root_store(std::span<const std::uint8_t> ca_der) {
    auto authority = parse_certificate(ca_der);
    if (!authority) return fail(authority.error());
    TrustStore store(X509_STORE_new(), X509_STORE_free);
    // The store keeps its own reference to the certificate, so authority may be released on
    // return.
    if (!store || X509_STORE_add_cert(store.get(), authority->get()) != 1)
        return tls_failure("the lab authority cannot serve as a trust anchor");
    return store;
}

std::vector<Der> ProbedChain::certificates() const {
    // The copy is made under the lock, so a handshake on another thread can replace the chain
    // without disturbing the caller's list.
    std::lock_guard probe_lock(state_->probe_lock);
    return state_->certificates;
}

// Const because it changes only what state_ points to; this lets the callback record through a
// const verifier.
void ProbedChain::replace(std::vector<Der> chain) const {
    std::lock_guard probe_lock(state_->probe_lock);
    state_->certificates = std::move(chain);
}

kiv::Result<TlsConfig> client_config_for_lab(std::string_view ca_pem) {
    auto config = start_config(ssl::context::tlsv13_client);
    if (!config) return config;
    SSL_CTX* ctx = (*config)->native_handle();
    auto ca_der = load_certificate_pem(ca_pem);
    if (!ca_der) return fail(ca_der.error());
    if (auto trusted = use_trust_store(ctx, *ca_der); !trusted) return fail(trusted.error());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    // Refuses wildcards that cover only part of a label, such as "h*.example".
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Ties the connection to the hub's name and to server use. Without this, any certificate the
    // authority signed, a PC's included, could pass as the hub's.
    if (X509_VERIFY_PARAM_set1_host(param, hub_server_name.data(), hub_server_name.size()) != 1 ||
        X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER) != 1)
        return tls_failure("the server checks could not be set");
    return config;
}

kiv::Result<ProbeClientConfig> probe_client_config() {
    auto provider = default_crypto_provider();
    ProbedChain chain;
    auto config = start_config(ssl::context::tlsv13_client);
    if (!config) return fail(config.error());
    SSL_CTX* ctx = (*config)->native_handle();
    // The SSL_CTX owns its verifier: connections made from it may outlive
    // the configuration handle, never the SSL_CTX.
    auto* verifier = new ProbeVerifier{PairingVerifier{provider}, chain};
    // Once this succeeds the SSL_CTX deletes the verifier. If it fails, ownership never passed on,
    // so it is deleted by hand.
    if (SSL_CTX_set_ex_data(ctx, probe_verifier_index(), verifier) != 1) {
        delete verifier;
        return tls_failure("the probe verifier could not be installed");
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Takes a plain pointer and no ownership; it stays valid because the verifier lives as long as
    // the SSL_CTX.
    SSL_CTX_set_cert_verify_callback(ctx, record_probed_chain, verifier);
    return ProbeClientConfig{std::move(*config), std::move(chain)};
}

kiv::Result<TlsConfig> agent_server_config(const LabCa& ca, std::string_view hub_cert_pem,
                                           std::string_view hub_key_pem) {
    auto config = server_config(ca, hub_cert_pem, hub_key_pem);
    if (!config) return config;
    SSL_CTX* ctx = (*config)->native_handle();
    // Client certificates are checked against the same authority that signs them.
    if (auto trusted = use_trust_store(ctx, ca.cert_der); !trusted) return fail(trusted.error());

    auto client_verifier_failure = [] {
        return fail(SecurityError::custom("client verifier: " + openssl_error_text("could not be built")));
    };
    auto authority = parse_certificate(ca.cert_der);
    if (!authority) return fail(authority.error());
    // Asked for, never required: a PC that comes to pair has no certificate.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    static const unsigned char session_context[] = "talvek-kiv/agent";
    // A certificate that is sent must still verify, and for client use. add_client_CA names the
    // authority in the request, so a client can pick a matching certificate. The session context
    // leaves out the literal's closing NUL.
    if (X509_VERIFY_PARAM_set_purpose(SSL_CTX_get0_param(ctx), X509_PURPOSE_SSL_CLIENT) != 1 ||
        SSL_CTX_add_client_CA(ctx, authority->get()) != 1 ||
        SSL_CTX_set_session_id_context(ctx, session_context, sizeof session_context - 1) != 1)
        return client_verifier_failure();
    return config;
}

kiv::Result<TlsConfig> console_server_config(const LabCa& ca, std::string_view hub_cert_pem,
                                             std::string_view hub_key_pem) {
    auto config = server_config(ca, hub_cert_pem, hub_key_pem);
    if (!config) return config;
    // No certificate is requested, so a console client is not identified at the TLS level.
    SSL_CTX_set_verify((*config)->native_handle(), SSL_VERIFY_NONE, nullptr);
    return config;
}

kiv::Status use_hub_server_name(SSL* connection) {
    // Takes a C string with no length, so hub_server_name must end in a NUL. This sets only the
    // name sent to the server; the check of the certificate's name is set on the context.
    if (SSL_set_tlsext_host_name(connection, hub_server_name.data()) != 1)
        return tls_failure("the server name could not be set");
    return kiv::ok();
}

}  // namespace kiv::security
