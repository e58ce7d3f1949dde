#pragma once

// Renewing a PC's certificate over its "/agent" connection, before the one
// issued at pairing grows old: when the PC connects, the hub retires the
// PC's other certificates and asks for a new request if the certificate in
// use is old; the PC's answer is signed by the lab authority and sent back.
// Both certificates admit the PC until it first connects with the new one.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kiv/common/error.hpp"
#include "kiv/hub/agents/send_command.hpp"
#include "kiv/hub/core/store.hpp"

namespace kiv::hub {

class Hub;

inline constexpr std::string_view renew_audit_action = "renew_cert";
inline constexpr std::string_view pc_left_lab_text = "this PC is no longer in the lab";

// Revokes every other unrevoked certificate of the PC; the number revoked.
Result<std::int64_t> retire_old_certs(Store& store, std::string_view device_id, std::string_view fingerprint);

// When the unrevoked certificate was issued (ms); none without such a row.
Result<std::optional<std::uint64_t>> cert_issued_at(Store& store, std::string_view fingerprint);

// now - issued, or 0 when the row says the certificate comes from the future.
std::uint64_t certificate_age_ms(std::uint64_t issued_ms, std::uint64_t now_ms);

// The renewal age as ms: seconds * 1000 plus the whole ms of the rest.
std::uint64_t renew_after_ms(std::chrono::nanoseconds renew_after);

// Who renews: the session's device id, the fingerprint of the certificate
// the connection uses and the hostname from the hello.
struct RenewingPc {
    std::string device_id;
    std::string fingerprint;
    std::string hostname;
};

// Signs the request for the PC and records the new certificate, as long as
// the one in use is still an unrevoked certificate of this PC. Audited
// either way; a failure is logged. The new certificate's PEM.
Result<std::string> renew_certificate(Hub& hub, const RenewingPc& pc, std::string_view csr_pem);

// renew_certificate, then the certificate on the PC's queue (waiting for
// room). A failure sends nothing: the PC keeps its old certificate.
boost::asio::awaitable<void> renew_cert(std::shared_ptr<Hub> hub, RenewingPc pc, std::string csr_pem,
                                        std::shared_ptr<AgentQueue> queue);

// One connection's renewal: asked at most once, and a request is taken only
// while asked.
class CertificateRenewal {
public:
    explicit CertificateRenewal(RenewingPc pc) : pc_(std::move(pc)) {}

    // At the connection's opening: retire the PC's other certificates, then
    // queue a renew when the certificate in use is old enough.
    void open(Hub& hub, AgentQueue& queue);

    // A renew message from the PC; runs the renewal only when it was asked.
    boost::asio::awaitable<void> take(std::shared_ptr<Hub> hub, std::shared_ptr<AgentQueue> queue,
                                      std::string csr_pem);

    bool asked() const { return asked_; }

private:
    RenewingPc pc_;
    bool asked_ = false;
    bool opened_ = false;
};

}  // namespace kiv::hub
