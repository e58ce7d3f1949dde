/*
 * Pairs a simulated PC with the hub over a WebSocket and stores the resulting key, certificate and
 * authority. pair_pc repeats pair_once while the hub reports too many pairings; each attempt opens
 * its own socket and runs exchange on it, which sends a start, checks the challenge, sends a
 * certificate request and waits for approval. Trust comes from tags made with keys that the
 * pairing code and both exchange messages produce, not from the TLS handshake alone. The error
 * kind set along the way tells pair_pc whether the hub refused.
 */
#include "kiv/sim_agent/pairing_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <random>

#include "kiv/common/hex.hpp"
#include "kiv/protocol/pairing.hpp"
#include "kiv/protocol/protocol_version.hpp"
#include "kiv/security/pairing.hpp"
#include "kiv/security/pem.hpp"
#include "kiv/security/tls_config.hpp"
#include "kiv/sim_agent/pc_key.hpp"

namespace kiv::sim_agent {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

using Clock = std::chrono::steady_clock;

// Upper bound for the answer to the start message; an earlier target deadline shortens it.
constexpr std::chrono::seconds challenge_wait{30};
// The hub waits 600 s for an admin; a little more here so its refusal arrives.
constexpr std::chrono::seconds approval_wait{630};


// The read has no timeout of its own: the watchdog is armed with the deadline, and a read that
// fails at or after that moment is reported as a timeout, an earlier one as a closed connection.
// Each way out disarms the watchdog.
asio::awaitable<kiv::Result<protocol::PairReply>> read_reply(HubSocket& socket, SocketWatchdog& watchdog,
                                                             Clock::time_point deadline) {
    watchdog.arm(deadline);
    for (;;) {
        // async_read appends to its buffer, so each message gets a new one; otherwise a skipped
        // binary message would sit in front of the next text.
        beast::flat_buffer buffer;
        auto [error, size] = co_await socket.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (error) {
            watchdog.disarm();
            co_return kiv::fail(Clock::now() >= deadline ? std::string("the hub did not answer in time")
                                                         : "the hub closed the pairing connection: " + error.message());
        }
        // Binary messages are skipped without extending the deadline, which was armed once before
        // the loop.
        if (!socket.got_text()) continue;
        watchdog.disarm();
        auto reply = protocol::read_pair_reply(beast::buffers_to_string(buffer.data()));
        if (!reply) co_return kiv::fail(reply.error().context("the hub's pairing reply is unreadable"));
        co_return *reply;
    }
}

// asio::buffer only points at the text, so the caller's string must stay alive until this
// coroutine has finished.
asio::awaitable<kiv::Status> write_text(HubSocket& socket, const std::string& text) {
    socket.text(true);
    auto [error, size] = co_await socket.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (error) co_return kiv::fail("could not write to the hub: " + error.message());
    co_return kiv::ok();
}

// The kind lets pair_pc tell the hub's own refusal from a broken connection or a failed check; the
// reason stays unwrapped because pair_pc compares it as text.
kiv::Error refusal(std::string reason) { return kiv::Error(std::move(reason), pairing_refused_kind); }
kiv::Error untrusted(std::string what) { return kiv::Error(std::move(what), pairing_untrusted_kind); }

// as_tuple turns a failed close into a value that is dropped here, so a bad goodbye cannot replace
// the result already reached.
asio::awaitable<void> close_quietly(HubSocket& socket) {
    if (!socket.is_open()) co_return;
    co_await socket.async_close(beast::websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
}

// Each step depends on the one before: the tags need the finished keys, and the PC's key and
// request are made only once the hub's authority has passed its checks. Of the key pair, only the
// request goes to the hub.
asio::awaitable<kiv::Result<PcCredentials>> exchange(HubSocket& socket, SocketWatchdog& watchdog,
                                                     const security::ProbedChain& presented,
                                                     const PairingTarget& target, const protocol::DeviceInfo& device,
                                                     EventLog& events) {
    auto [exchange_state, own_message] = security::pairing_start(target.code);
    protocol::PairRequest start{protocol::PairRequest::Start{protocol::agent_protocol_version, device,
                                                             kiv::to_hex(std::span<const std::uint8_t>(own_message))}};
    // Named, not temporary (the GCC 12 note at the hub's ConsoleRecord::reply).
    std::string start_text = protocol::pair_request_json(start);
    if (auto sent = co_await write_text(socket, start_text); !sent) co_return kiv::fail(sent.error());

    // With 10 s left until the target deadline the wait is 10 s, not 30 s.
    auto reply = co_await read_reply(socket, watchdog, std::min(target.deadline, Clock::now() + challenge_wait));
    if (!reply) co_return kiv::fail(reply.error());
    // Tested before the challenge so that the hub's reason survives; a busy hub's refusal must
    // reach pair_pc intact to be retried.
    if (auto* refused = std::get_if<protocol::PairReply::Refused>(&reply->value)) co_return kiv::fail(refusal(refused->reason));
    auto* challenge = std::get_if<protocol::PairReply::Challenge>(&reply->value);
    if (!challenge) co_return kiv::fail("the hub answered the start with something else than a challenge");
    events.write(device.id, "pair_challenge");

    auto hub_message = kiv::from_hex(challenge->pake);
    if (!hub_message) co_return kiv::fail(untrusted("the hub's key-exchange message is not hexadecimal"));
    auto keys = security::pairing_finish(std::move(exchange_state), *hub_message);
    if (!keys) co_return kiv::fail(untrusted(keys.error().context("the key exchange failed").full_text()));
    auto ca_der = security::load_certificate_pem(challenge->ca_pem);
    if (!ca_der) co_return kiv::fail(untrusted(ca_der.error().context("the hub's authority is unreadable").full_text()));
    // The hub presents its certificate, then the authority: what it sends
    // in the challenge must be the authority it stands on in TLS.
    const auto chain = presented.certificates();
    // The size test comes first because back() on an empty chain is undefined, and it also rejects
    // a lone certificate that would match itself as the authority. The comparison is on decoded
    // certificates, so PEM line breaks play no part.
    if (chain.size() < 2 || chain.back() != *ca_der)
        co_return kiv::fail(untrusted("the authority in the challenge is not the one the hub presented"));
    auto ca_tag = kiv::from_hex(challenge->tag);
    // Keys made from a different code do not verify this tag, which is why the message asks about
    // the code. The hex test must come first, as ca_tag is dereferenced after it.
    if (!ca_tag || !security::verify_pairing_tag(*keys, security::ca_certificate_label, *ca_der, *ca_tag))
        co_return kiv::fail(untrusted("the hub's authority is not tagged with this code; is the code right?"));

    // A new key is made for each attempt that gets this far; nothing is kept from an earlier one.
    auto key = make_pc_key();
    if (!key) co_return kiv::fail(key.error());
    auto csr_pem = make_csr_pem(*key, device.id);
    if (!csr_pem) co_return kiv::fail(csr_pem.error());
    // Tags cover the DER bytes while the message carries PEM, so the request is decoded again just
    // to be tagged.
    auto csr_der = security::load_certificate_request_pem(*csr_pem);
    if (!csr_der) co_return kiv::fail(csr_der.error());
    auto csr_tag = security::pairing_tag(*keys, security::certificate_request_label, *csr_der);
    protocol::PairRequest csr{protocol::PairRequest::Csr{*csr_pem, kiv::to_hex(std::span<const std::uint8_t>(csr_tag))}};
    std::string csr_text = protocol::pair_request_json(csr);
    if (auto sent = co_await write_text(socket, csr_text); !sent) co_return kiv::fail(sent.error());

    // Fixed once before the loop, so repeated waiting replies do not prolong it. With 700 s left
    // it is 630 s away, with 100 s left only 100 s.
    const auto approval_deadline = std::min(target.deadline, Clock::now() + approval_wait);
    for (;;) {
        auto answer = co_await read_reply(socket, watchdog, approval_deadline);
        if (!answer) co_return kiv::fail(answer.error());
        if (std::holds_alternative<protocol::PairReply::Waiting>(answer->value)) {
            events.write(device.id, "pair_waiting");
            continue;
        }
        if (auto* refused = std::get_if<protocol::PairReply::Refused>(&answer->value))
            co_return kiv::fail(refusal(refused->reason));
        auto* approved = std::get_if<protocol::PairReply::Approved>(&answer->value);
        if (!approved) co_return kiv::fail("the hub answered the certificate request with a challenge");
        auto cert_der = security::load_certificate_pem(approved->cert_pem);
        if (!cert_der) co_return kiv::fail(untrusted(cert_der.error().context("the issued certificate is unreadable").full_text()));
        auto cert_tag = kiv::from_hex(approved->tag);
        if (!cert_tag || !security::verify_pairing_tag(*keys, security::issued_certificate_label, *cert_der, *cert_tag))
            co_return kiv::fail(untrusted("the issued certificate is not tagged with this code"));
        // The tag ties the certificate to the pairing keys; this check sets it against our own
        // key, the device id and the authority verified earlier.
        if (auto checked = check_issued_certificate(approved->cert_pem, *key, device.id, challenge->ca_pem); !checked)
            co_return kiv::fail(untrusted(checked.error().full_text()));
        auto key_pem = pc_key_pem(*key);
        if (!key_pem) co_return kiv::fail(key_pem.error());
        co_return PcCredentials{std::move(*key_pem), approved->cert_pem, challenge->ca_pem};
    }
}

}  // namespace

// Makes one attempt and does not retry. The arguments are references held across suspensions, so
// the caller must keep them alive until it completes.
asio::awaitable<kiv::Result<PcCredentials>> pair_once(const PairingTarget& target, const protocol::DeviceInfo& device,
                                                      HandshakeGate* gate, EventLog& events) {
    auto probe = security::probe_client_config();
    if (!probe) co_return kiv::fail(probe.error().context("could not set up TLS"));
    auto executor = co_await asio::this_coro::executor;
    auto socket = std::make_shared<HubSocket>(executor, *probe->config);
    // A message above 65536 bytes makes the read fail, which ends the attempt.
    socket->read_message_max(64 * 1024);
    unsigned status = 0;
    events.write(device.id, "pair_attempt");
    if (auto opened = co_await open_hub_socket(*socket, target.host, target.port, "/pair", gate, status); !opened)
        co_return kiv::fail(opened.error());
    SocketWatchdog watchdog(socket);
    auto result = co_await exchange(*socket, watchdog, probe->chain, target, device, events);
    // The result is settled by now; two seconds bound the closing handshake in case the hub never
    // answers it.
    watchdog.arm(Clock::now() + std::chrono::seconds(2));
    co_await close_quietly(*socket);
    watchdog.disarm();
    co_return result;
}

// Only the too-many-pairings refusal is retried; other refusals, failed checks and connection
// errors end the pairing at once. The paired event is written only after the credentials are
// saved.
asio::awaitable<kiv::Status> pair_pc(const PairingTarget& target, const protocol::DeviceInfo& device,
                                     const std::filesystem::path& folder, HandshakeGate* gate, EventLog& events) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    std::minstd_rand jitter(std::random_device{}());
    std::chrono::milliseconds backoff{200};
    for (;;) {
        auto paired = co_await pair_once(target, device, gate, events);
        if (paired) {
            if (auto saved = save_pc_credentials(folder, *paired); !saved) co_return saved;
            events.write(device.id, "paired");
            co_return kiv::ok();
        }
        const kiv::Error& error = paired.error();
        const bool busy = error.has_kind(pairing_refused_kind) && error.root_message() == too_many_pairing_text;
        if (error.has_kind(pairing_refused_kind)) events.write(device.id, "refused", {{"reason", error.root_message()}});
        else events.write(device.id, "pair_failed", {{"error", error.full_text()}});
        if (!busy) co_return kiv::fail(error);
        // The random part is at most half the backoff: at 200 ms the remainder is 0 to 100, giving
        // 200 to 300 ms. Adding 1 keeps the divisor above zero.
        const auto wait = backoff + std::chrono::milliseconds(jitter() % (backoff.count() / 2 + 1));
        // Gives up before sleeping when the pause would reach the deadline, as no time would
        // remain for another attempt.
        if (Clock::now() + wait >= target.deadline) co_return kiv::fail(error.context("gave up pairing"));
        pause.expires_after(wait);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        // The base runs 200, 400, 800, 1600, 3200 and then stays at 5000 ms.
        backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
    }
}

}  // namespace kiv::sim_agent
