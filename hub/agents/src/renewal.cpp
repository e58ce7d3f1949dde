#include "kiv/hub/agents/renewal.hpp"

#include "kiv/common/log.hpp"
#include "kiv/hub/core/audit.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/security/fingerprint.hpp"
#include "kiv/security/lab_ca.hpp"
#include "kiv/security/pem.hpp"

namespace kiv::hub {

namespace {

const log::Logger& renewal_log() {
    static const log::Logger logger{"kiv_hub"};
    return logger;
}

// Inserts the new row only while the certificate in use is still an
// unrevoked one of this PC: a PC removed meanwhile gets nothing recorded.
Status record_renewed(Store& store, std::string_view new_fingerprint, std::string_view device_id,
                      std::uint64_t now, std::string_view fingerprint_in_use) {
    auto lock = store.lock();
    auto stmt = lock->prepare(
        "INSERT INTO certs (fingerprint, device_id, issued) "
        "SELECT ?1, ?2, ?3 WHERE EXISTS ("
        "SELECT 1 FROM certs WHERE fingerprint = ?4 AND device_id = ?2 AND revoked = 0"
        ")");
    if (!stmt) return fail(stmt.error());
    auto inserted = stmt->bind(1, new_fingerprint)
                        .bind(2, device_id)
                        .bind(3, static_cast<std::int64_t>(now))
                        .bind(4, fingerprint_in_use)
                        .run();
    if (!inserted) return fail(inserted.error());
    if (*inserted != 1) return fail(std::string(pc_left_lab_text));
    return ok();
}

Result<std::string> sign_and_record(Hub& hub, const RenewingPc& pc, std::string_view csr_pem) {
    auto cert_pem = security::issue_pc_certificate(hub.ca, csr_pem, pc.device_id);
    if (!cert_pem) return fail(cert_pem.error());
    auto der = security::load_certificate_pem(*cert_pem);
    if (!der) return fail(der.error());
    const auto fingerprint = security::cert_fingerprint(*der);
    if (auto saved = record_renewed(*hub.store, fingerprint, pc.device_id, hub.now_ms(), pc.fingerprint); !saved) {
        return fail(saved.error());
    }
    return std::move(*cert_pem);
}

}  // namespace

Result<std::int64_t> retire_old_certs(Store& store, std::string_view device_id, std::string_view fingerprint) {
    auto lock = store.lock();
    auto stmt = lock->prepare("UPDATE certs SET revoked = 1 WHERE device_id = ?1 AND fingerprint <> ?2 AND revoked = 0");
    if (!stmt) return fail(stmt.error());
    return stmt->bind(1, device_id).bind(2, fingerprint).run();
}

Result<std::optional<std::uint64_t>> cert_issued_at(Store& store, std::string_view fingerprint) {
    auto lock = store.lock();
    auto stmt = lock->prepare("SELECT issued FROM certs WHERE fingerprint = ?1 AND revoked = 0");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, fingerprint);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::uint64_t>{};
    const auto issued = stmt->column_int(0);
    return std::optional<std::uint64_t>{issued < 0 ? 0 : static_cast<std::uint64_t>(issued)};
}

std::uint64_t certificate_age_ms(std::uint64_t issued_ms, std::uint64_t now_ms) {
    return issued_ms > now_ms ? 0 : now_ms - issued_ms;
}

std::uint64_t renew_after_ms(std::chrono::nanoseconds renew_after) {
    if (renew_after.count() <= 0) return 0;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(renew_after);
    const auto rest = renew_after - seconds;
    return static_cast<std::uint64_t>(seconds.count()) * 1000 +
           static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(rest).count());
}

Result<std::string> renew_certificate(Hub& hub, const RenewingPc& pc, std::string_view csr_pem) {
    auto renewed = sign_and_record(hub, pc, csr_pem);
    AuditRecord record;
    record.at = hub.now_ms();
    record.actor = pc.hostname;
    record.action = std::string(renew_audit_action);
    record.targets = pc.hostname;
    record.sent = 1;
    record.ok = renewed ? 1 : 0;
    if (!renewed) {
        const auto error = renewed.error().full_text();
        renewal_log().warn("could not renew the certificate: " + error, {{"device", pc.device_id}});
        record.detail = error;
    }
    append_audit(*hub.store, std::move(record));
    return renewed;
}

boost::asio::awaitable<void> renew_cert(std::shared_ptr<Hub> hub, RenewingPc pc, std::string csr_pem,
                                        std::shared_ptr<AgentQueue> queue) {
    auto renewed = renew_certificate(*hub, pc, csr_pem);
    if (!renewed) co_return;
    protocol::HubMessage message{protocol::HubMessage::Certificate{std::move(*renewed)}};
    // A closed queue means the connection is ending; the PC connects again
    // with its old certificate and is asked again.
    co_await queue->send(std::move(message));
}

void CertificateRenewal::open(Hub& hub, AgentQueue& queue) {
    if (opened_) return;
    opened_ = true;
    auto retired = retire_old_certs(*hub.store, pc_.device_id, pc_.fingerprint);
    if (!retired) {
        renewal_log().warn("could not retire old certificates: " + retired.error().full_text(),
                           {{"device", pc_.device_id}});
    } else if (*retired > 0) {
        renewal_log().info("PC uses its renewed certificate", {{"device", pc_.device_id}, {"retired", *retired}});
    }
    std::uint64_t age = 0;
    if (auto issued = cert_issued_at(*hub.store, pc_.fingerprint); issued && *issued) {
        age = certificate_age_ms(**issued, hub.now_ms());
    }
    if (age < renew_after_ms(hub.config.renew_after)) return;
    renewal_log().info("certificate is old; asking the PC to renew it", {{"device", pc_.device_id}});
    // The queue is new and empty here, so there is always room.
    asked_ = queue.try_send(protocol::HubMessage{protocol::HubMessage::Renew{}}) == TrySend::sent;
}

boost::asio::awaitable<void> CertificateRenewal::take(std::shared_ptr<Hub> hub, std::shared_ptr<AgentQueue> queue,
                                                      std::string csr_pem) {
    if (!asked_) {
        renewal_log().warn("certificate request the hub did not ask for ignored", {{"device", pc_.device_id}});
        co_return;
    }
    // Cleared first: a second renew while this one runs is not asked for.
    asked_ = false;
    auto pc = pc_;
    co_await renew_cert(std::move(hub), std::move(pc), std::move(csr_pem), std::move(queue));
}

}  // namespace kiv::hub
