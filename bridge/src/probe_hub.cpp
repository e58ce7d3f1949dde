#include "kiv/bridge/probe_hub.hpp"

#include "kiv/security/fingerprint.hpp"
#include "kiv/security/pem.hpp"
#include "kiv/security/tls_config.hpp"

namespace kiv::bridge {

namespace asio = boost::asio;

std::string crlf_certificate_pem(std::span<const std::uint8_t> der) {
    const std::string lf = security::to_pem("CERTIFICATE", der);
    std::string crlf;
    crlf.reserve(lf.size() + lf.size() / 64 + 4);
    for (const char c : lf) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    return crlf;
}

asio::awaitable<kiv::Result<ProbedLab>> probe_hub(std::string address, HubLimits limits) {
    auto probe = security::probe_client_config();
    if (!probe) co_return kiv::fail(probe.error());

    // First look: whatever the hub presents is recorded and accepted.
    {
        auto first = co_await connect_hub(address, probe->config, limits);
        if (!first) co_return kiv::fail(first.error());
        first->close();
    }
    const auto chain = probe->chain.certificates();
    if (chain.size() < 2) co_return kiv::fail(std::string(not_a_lab_text));

    ProbedLab lab;
    lab.ca_pem = crlf_certificate_pem(chain.back());
    auto pinned = security::client_config_for_lab(lab.ca_pem);
    if (!pinned) co_return kiv::fail(pinned.error());

    // Second look: the hub must prove its certificate chains to that
    // authority for our name, as every relay will make it prove again.
    {
        auto second = co_await connect_hub(address, *pinned, limits);
        if (!second) co_return kiv::fail(second.error().context(std::string(other_authority_text)));
        second->close();
    }

    auto der = security::load_certificate_pem(lab.ca_pem);
    if (!der) co_return kiv::fail(der.error());
    lab.digest = security::cert_fingerprint(*der);
    lab.fingerprint = security::short_fingerprint(lab.digest);
    co_return lab;
}

}  // namespace kiv::bridge
