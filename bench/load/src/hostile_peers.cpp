/*
 * Plays many kinds of badly behaved peers against a hub on the loopback interface and tallies how
 * their connections end. HostilePeers::start loads PC credentials, prepares shared TLS contexts
 * and a recorded ClientHello, declares the acceptable outcomes by kind and then starts the
 * threads. A thread loops over one scenario: it opens a Raw connection, misbehaves, and records an
 * outcome string in the tally under the shared lock. stop() raises the `stopping` flag, joins the
 * threads and returns a copy of the tally, which can then list undeclared outcomes and kinds that
 * recorded nothing. What the threads share besides the flag and the tally is written before the
 * first of them starts and only read afterwards.
 */
#include "kiv/bench/hostile_peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kiv/common/hex.hpp"
#include "kiv/protocol/pairing.hpp"
#include "kiv/protocol/protocol_version.hpp"
#include "kiv/security/pairing.hpp"
#include "kiv/security/pem.hpp"
#include "kiv/security/tls_config.hpp"
#include "kiv/sim_agent/agent_frames.hpp"
#include "kiv/sim_agent/options.hpp"
#include "kiv/sim_agent/pc_identity.hpp"
#include "kiv/sim_agent/pc_key.hpp"
#include "kiv/sim_agent/sim_pc.hpp"
#include "kiv/sim_agent/thumbnail_frame.hpp"

namespace kiv::bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Outcome names, shared by the kinds and their expected sets.
const std::string closed_by_hub = "closed by the hub";
// Recorded when the run ends with the connection still up. For the flooding and never-reading
// agents this is the wanted end: their expected sets hold it and leave out `closed_by_hub`.
const std::string open_at_stop = "open at stop";
const std::string tls_refused = "TLS handshake refused";
const std::string closed_at_once = "closed at once";
const std::string closed_at_handshake_deadline = "closed at the handshake deadline";
const std::string closed_at_upgrade_deadline = "closed at the upgrade deadline";
const std::string closed_at_request_deadline = "closed at the request deadline";
const std::string closed_at_sign_in_deadline = "closed at the sign-in deadline";
// This one and `never_closed` are in no expected set, so HostileTally::unexpected lists them
// whenever they are recorded.
const std::string closed_early = "closed before its deadline";
const std::string never_closed = "still open long after its deadline";
const std::string http_4xx = "refused with HTTP 4xx";
const std::string oldest_evicted = "oldest evicted";
const std::string none_evicted = "none evicted";
const std::string later_one_evicted = "another of the 17 evicted, first in the hub's handshake order";

// Largest sizes the hub is expected to take; the senders go one byte over. The kind names spell
// the same numbers out, so a changed limit needs the names changed in the sender and in start()
// too.
constexpr std::size_t console_text_max = 65'536;
constexpr std::size_t console_message_max = 1'638'400;
constexpr std::size_t agent_message_max = 4'194'304;
constexpr std::size_t pair_message_max = 65'536;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One connection of a hostile peer: a blocking socket bound to a LAN
// address, with TLS on top when the kind needs it.
class Raw {
public:
    Raw() = default;
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;
    // The source is left with -1 and null, so its destructor closes nothing and the descriptor has
    // one owner. The scenarios rely on this when they move connections into vectors.
    Raw(Raw&& other) noexcept : fd_(other.fd_), ssl_(other.ssl_) {
        other.fd_ = -1;
        other.ssl_ = nullptr;
    }
    ~Raw() { close(); }

    // Opens a plain TCP connection to the hub on loopback. `from` is the source address the hub
    // sees, which matters because its limits are counted by address. On failure the local `raw`
    // goes out of scope and closes the socket, so nothing leaks from the early returns.
    static std::optional<Raw> connect(const std::string& from, std::uint16_t port, int receive_buffer = 0) {
        Raw raw;
        raw.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (raw.fd_ < 0) return std::nullopt;
        // Set before connecting, so the window the hub sees is small from the start.
        if (receive_buffer > 0) ::setsockopt(raw.fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        // Without this, Nagle's algorithm could gather the single bytes of the trickling scenarios
        // into larger segments.
        const int one = 1;
        ::setsockopt(raw.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Bounds one blocked send to 5 s; write() counts these timeouts to reach its own limit.
        timeval send_limit{5, 0};
        ::setsockopt(raw.fd_, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
        sockaddr_in local{};
        // The port stays 0 from the initialiser, so the kernel picks a free one and many
        // connections can share an address.
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1) return std::nullopt;
        if (::bind(raw.fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return std::nullopt;
        sockaddr_in hub{};
        hub.sin_family = AF_INET;
        hub.sin_port = htons(port);
        hub.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(raw.fd_, reinterpret_cast<sockaddr*>(&hub), sizeof hub) != 0) return std::nullopt;
        return raw;
    }

    // A full TLS 1.3 handshake; false when the hub closed or refused it.
    bool tls(SSL_CTX* context) {
        // Kept in the member even when the handshake fails, so close() frees it in both cases.
        ssl_ = SSL_new(context);
        if (!ssl_) return false;
        (void)security::use_hub_server_name(ssl_);
        // The BIO made here does not own the descriptor, which is why close() has to close it
        // separately.
        SSL_set_fd(ssl_, fd_);
        // Applies to a single blocking receive of the handshake, not to the handshake as a whole.
        // Afterwards it drops to 1 s, so that an SSL_read waiting for the rest of a record returns
        // and lets read() look at its deadline again.
        timeval limit{6, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const bool done = SSL_connect(ssl_) == 1;
        timeval slice{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
        return done;
    }

    // Blocks while the hub is not reading, up to a minute.
    bool write(std::string_view bytes) {
        // Counts over the whole call and is not reset by progress. With 5 s to a timeout, eleven
        // are retried and the twelfth gives up: 12 times 5 s is the minute named above.
        int timeouts = 0;
        while (!bytes.empty()) {
            if (ssl_) {
                // SSL_write takes an int length, so a long buffer goes out in pieces of at most 1
                // MiB.
                const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
                if (n <= 0) {
                    const int error = SSL_get_error(ssl_, n);
                    // `bytes` is unchanged when the loop comes round, as OpenSSL wants an
                    // unfinished write repeated with the same data and length.
                    if (error == SSL_ERROR_WANT_WRITE && ++timeouts < 12) continue;
                    return false;
                }
                bytes.remove_prefix(static_cast<std::size_t>(n));
            } else {
                // MSG_NOSIGNAL turns a write to a closed connection into an error return. The TLS
                // branch has no such flag and depends on start() ignoring SIGPIPE.
                const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (n < 0 && (errno == EAGAIN || errno == EINTR) && ++timeouts < 12) continue;
                if (n <= 0) return false;
                bytes.remove_prefix(static_cast<std::size_t>(n));
            }
        }
        return true;
    }
    // Sends what the socket takes now from the front of `pending` (plain sockets).
    bool write_some(std::string& pending) {
        if (pending.empty()) return true;
        const auto n = ::send(fd_, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // A full socket buffer counts as success with nothing taken; false means the connection is
        // broken.
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        // A send may stop in the middle of a frame. The remainder stays at the front, so the next
        // call goes on from that byte and the hub still sees whole frames.
        pending.erase(0, static_cast<std::size_t>(n));
        return true;
    }
    bool write(const std::vector<std::uint8_t>& bytes) {
        return write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

    // `closed` stands for an orderly end as well as for an error or reset; `timeout` means the
    // deadline passed with nothing to hand over.
    enum class Read { data, closed, timeout };
    // Appends what arrives before the deadline.
    Read read(std::string& out, Clock::time_point deadline) {
        char buffer[16384];
        for (;;) {
            // Bytes OpenSSL has already decrypted no longer show on the socket, so polling for
            // them could wait in vain. They are read first, even when the deadline has passed.
            if (!ssl_ || SSL_pending(ssl_) == 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                // `left` is cut down to whole milliseconds, so less than 1 ms counts as passed and
                // poll is not called with a zero wait.
                if (left <= 0) return Read::timeout;
                pollfd p{fd_, POLLIN, 0};
                const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
                if (ready == 0) continue;
                if (ready < 0) return Read::closed;
            }
            if (ssl_) {
                const int n = SSL_read(ssl_, buffer, sizeof buffer);
                if (n > 0) {
                    out.append(buffer, static_cast<std::size_t>(n));
                    return Read::data;
                }
                const int error = SSL_get_error(ssl_, n);
                // Part of a record, or a message that carries no application data, is not an end.
                // The loop goes back to poll, where the deadline is tested again.
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
                return Read::closed;
            }
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                out.append(buffer, static_cast<std::size_t>(n));
                return Read::data;
            }
            // A result of 0 is the hub's orderly close and falls through to `closed`, as do the
            // other errors.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            return Read::closed;
        }
    }

    // For a peer that never reads: has the hub shut its side?
    bool hub_hung_up() const {
        // POLLRDHUP reports the hub's close while unread data is still queued. A recv would return
        // that data first, and reading it would spoil the scenario.
        pollfd p{fd_, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    // Resets the connection instead of closing it: what is still queued
    // for the hub is dropped with it.
    void abort() {
        if (fd_ >= 0) {
            // Linger switched on with a time of zero makes close() discard the send queue and send
            // a reset.
            const linger reset{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        close();
    }

    // Can be called twice, as after abort() and again from the destructor, because both members
    // are cleared. No TLS close message is sent: SSL_free only releases memory, and the hub sees
    // just the TCP end.
    void close() {
        if (ssl_) {
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
    SSL* ssl_ = nullptr;
};

// 13 is the version number of standard WebSocket; the wrong-version scenarios pass "8". The key
// can be the same each time, because read_status looks at the status alone and does not check the
// accept value.
std::string upgrade_request(std::string_view path, std::string_view version = "13") {
    std::ostringstream out;
    out << "GET " << path << " HTTP/1.1\r\nHost: talvek-kiv-hub\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        << "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: " << version << "\r\n\r\n";
    return out.str();
}

// A client frame header (masked, as a client must) announcing `length` bytes.
std::string frame_header(std::uint8_t opcode, std::uint64_t length, std::array<std::uint8_t, 4> mask = {1, 2, 3, 4}) {
    std::string header;
    // 0x80 marks the frame as final, so the hub sees one complete message and not the start of a
    // fragmented one.
    header.push_back(static_cast<char>(0x80 | opcode));
    // The length picks one of three forms: 125 fits the second byte itself, 126 to 65,535 take the
    // marker 126 and two bytes, and more takes 127 and eight bytes. So 65,537 is sent in the
    // eight-byte form. The 0x80 in the second byte says that a mask follows.
    if (length < 126) {
        header.push_back(static_cast<char>(0x80 | length));
    } else if (length <= 0xFFFF) {
        header.push_back(static_cast<char>(0x80 | 126));
        header.push_back(static_cast<char>(length >> 8));
        header.push_back(static_cast<char>(length & 0xFF));
    } else {
        header.push_back(static_cast<char>(0x80 | 127));
        // Highest byte first: a length of 2^63 becomes 0x80 and then seven zero bytes.
        for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    for (auto byte : mask) header.push_back(static_cast<char>(byte));
    return header;
}

// Header and payload must use the same mask, so both take it from here. Payload byte i is combined
// with mask byte i % 4, and the hub undoes that with the same operation.
std::string frame(std::uint8_t opcode, std::string_view payload) {
    const std::array<std::uint8_t, 4> mask{0x37, 0xfa, 0x21, 0x3d};
    auto out = frame_header(opcode, payload.size(), mask);
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return out;
}
std::string text_frame(std::string_view payload) { return frame(0x1, payload); }
std::string binary_frame(const std::vector<std::uint8_t>& payload) {
    return frame(0x2, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

// One server frame from the front of `buffer`, taken out of it.
struct Frame {
    // The low four bits of the first byte: 0x1 is text, 0x2 binary and 0x8 a close.
    std::uint8_t opcode = 0;
    std::string payload;
};
// Leaves the buffer alone until a whole frame is there, so callers read more and call again.
// Server frames carry no mask, so the payload follows the length directly. For example, a length
// byte of 126 followed by 0x01 0x00 means 256 bytes from offset 4, and nothing is taken before 260
// bytes have arrived.
std::optional<Frame> take_frame(std::string& buffer) {
    if (buffer.size() < 2) return std::nullopt;
    const auto b0 = static_cast<std::uint8_t>(buffer[0]);
    const auto b1 = static_cast<std::uint8_t>(buffer[1]);
    std::size_t at = 2;
    std::uint64_t length = b1 & 0x7F;
    if (length == 126) {
        if (buffer.size() < 4) return std::nullopt;
        length = (static_cast<std::uint64_t>(static_cast<std::uint8_t>(buffer[2])) << 8) |
                 static_cast<std::uint8_t>(buffer[3]);
        at = 4;
    } else if (length == 127) {
        if (buffer.size() < 10) return std::nullopt;
        length = 0;
        for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<std::uint8_t>(buffer[i]);
        at = 10;
    }
    // Checked before cutting: a short buffer means the rest is still on its way. Once taken, bytes
    // past this frame stay in the buffer as the start of the next.
    if (buffer.size() < at + length) return std::nullopt;
    Frame out{static_cast<std::uint8_t>(b0 & 0x0F), buffer.substr(at, length)};
    buffer.erase(0, at + length);
    return out;
}

// The status of an HTTP answer; 0 when the hub closed first, -1 at the
// deadline. What followed the header stays in `rest`.
int read_status(Raw& raw, Clock::time_point deadline, std::string& rest) {
    std::string in;
    for (;;) {
        const auto end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
            // The hub may send its first WebSocket frames together with the 101 answer. They are
            // already out of the socket, so a caller that goes on with the connection must start
            // from `rest`.
            rest = in.substr(end + 4);
            // "HTTP/1.1 " is nine characters, so the status sits at positions 9 to 11 and twelve
            // are needed. An answer of another shape gives 0, the same as a close.
            if (in.rfind("HTTP/1.1 ", 0) != 0 || in.size() < 12) return 0;
            try {
                return std::stoi(in.substr(9, 3));
            } catch (...) {
                return 0;
            }
        }
        const auto got = raw.read(in, deadline);
        if (got == Raw::Read::closed) return 0;
        if (got == Raw::Read::timeout) return -1;
    }
}

}  // namespace

// State shared by all scenario threads, which reach it through a plain pointer. `lock` guards the
// tally and nothing else; `stopping` is atomic, and the remaining members must not change once
// start() has launched a thread.
struct HostilePeers::Shared {
    HostileSetup setup;
    std::atomic<bool> stopping{false};
    std::mutex lock;
    HostileTally tally;
    std::shared_ptr<security::TlsConfig> anonymous;  // trusts the lab, shows no certificate
    std::shared_ptr<security::TlsConfig> probe;      // a pairing PC's: trusts nothing yet
    // Keyed by PC number; holds just the PCs whose saved credentials loaded.
    std::map<unsigned, std::shared_ptr<security::TlsConfig>> pcs;
    // Raw bytes of one recorded ClientHello, replayed on plain sockets by the scenarios that never
    // finish a handshake.
    std::string client_hello;
    std::string csr_pem;
    // The same request as `csr_pem` in binary form: the pairing tag is computed over this one,
    // while the PEM text is what gets sent.
    std::vector<std::uint8_t> csr_der;
    std::string admin_name{bench_admin_name};
    std::string admin_pin{bench_admin_pin};

    // Wraps round when fewer addresses were given: with 4 of them, index 7 becomes 3. Scenarios
    // then share addresses, and with them the hub's limits by address. The list must not be empty,
    // as its size is the divisor.
    const std::string& address(std::size_t index) const { return setup.addresses[index % setup.addresses.size()]; }

    void expect(const std::string& kind, std::set<std::string> outcomes) {
        std::lock_guard guard(lock);
        tally.expected[kind] = std::move(outcomes);
        // Creates an empty entry on purpose. silent_kinds() walks `ends`, so without it a kind
        // that recorded nothing would not be noticed.
        tally.ends[kind];
    }
    void record(const std::string& kind, const std::string& outcome) {
        std::lock_guard guard(lock);
        ++tally.ends[kind][outcome];
    }
    // Kept apart from the outcomes: names such as the held-back and answer counts of the flooding
    // console appear here without needing an expected set.
    void count_sent(const std::string& kind, std::uint64_t n = 1) {
        std::lock_guard guard(lock);
        tally.sent[kind] += n;
    }
    // Sleeps, or less when the run is ending; false then.
    bool pause(std::chrono::milliseconds length) {
        // Sleeps in steps of at most 50 ms, so even an 11 s pause notices the end of the run
        // quickly.
        const auto until = Clock::now() + length;
        while (!stopping && Clock::now() < until) std::this_thread::sleep_for(std::min<Clock::duration>(50ms, until - Clock::now()));
        return !stopping;
    }
    // Null for a PC without loaded credentials. Callers test for it and drop the scenario.
    SSL_CTX* pc_context(unsigned number) {
        auto found = pcs.find(number);
        return found == pcs.end() ? nullptr : (*found->second)->native_handle();
    }
    std::string pc_name(unsigned number) const { return sim_agent::pc_id(fixture_pc_base, number); }

    // Waits for the hub to close; the seconds it took, or none when the run
    // ended first or `limit` passed (then `timed_out` is set).
    std::optional<double> until_closed(Raw& raw, std::chrono::seconds limit, bool& timed_out) {
        // The time runs from this call, not from the connect, so callers that care about the whole
        // life of a connection keep their own start time.
        const auto started = Clock::now();
        timed_out = false;
        std::string ignored;
        while (!stopping) {
            if (Clock::now() - started > limit) {
                timed_out = true;
                return std::nullopt;
            }
            ignored.clear();
            // Slices of 200 ms let the loop see `stopping`; what the hub sends meanwhile is thrown
            // away.
            if (raw.read(ignored, std::min(Clock::now() + 200ms, started + limit)) == Raw::Read::closed)
                return seconds_since(started);
        }
        return std::nullopt;
    }
};

// Expands a range in the last part of an IPv4 address: text ending in ".10-17" gives eight
// addresses, from .10 to .17. Text without a dash, with no dot before it, with the ends reversed
// or with an end outside 0 to 255 gives none.
std::optional<std::vector<std::string>> address_range(const std::string& text) {
    const auto dash = text.find('-');
    // Searches backwards from the dash, so this is the last dot of the address. With no dash, the
    // search covers the whole text and the next line rejects it.
    const auto dot = text.rfind('.', dash);
    if (dash == std::string::npos || dot == std::string::npos) return std::nullopt;
    try {
        const int first = std::stoi(text.substr(dot + 1, dash - dot - 1));
        const int last = std::stoi(text.substr(dash + 1));
        if (first < 0 || last > 255 || last < first) return std::nullopt;
        std::vector<std::string> out;
        for (int n = first; n <= last; ++n) out.push_back(text.substr(0, dot + 1) + std::to_string(n));
        // Checking the first address is enough: the others share its prefix, and their last number
        // was bounded above.
        in_addr check{};
        if (::inet_pton(AF_INET, out.front().c_str(), &check) != 1) return std::nullopt;
        return out;
    } catch (...) {
        return std::nullopt;
    }
}

// A kind that is not in the tally counts as 0, just like one that was declared and recorded
// nothing.
std::uint64_t HostileTally::total(const std::string& kind) const {
    std::uint64_t n = 0;
    if (auto found = ends.find(kind); found != ends.end())
        for (const auto& [outcome, count] : found->second) n += count;
    return n;
}

// Lists outcomes outside a kind's expected set, with their counts. A kind recorded without having
// been declared has no set, so all its outcomes are listed; this also catches a kind name spelled
// differently in start() and in its scenario.
std::vector<std::string> HostileTally::unexpected() const {
    std::vector<std::string> out;
    for (const auto& [kind, outcomes] : ends) {
        const auto allowed = expected.find(kind);
        for (const auto& [outcome, count] : outcomes) {
            if (allowed == expected.end() || !allowed->second.count(outcome))
                out.push_back(kind + ": " + outcome + " (" + std::to_string(count) + ")");
        }
    }
    return out;
}

// Depends on expect() having made an entry by kind. A kind ends up here when its scenario was not
// started, for instance for lack of credentials, or when it ended no connection.
std::vector<std::string> HostileTally::silent_kinds() const {
    std::vector<std::string> out;
    for (const auto& [kind, outcomes] : ends)
        if (total(kind) == 0) out.push_back(kind);
    return out;
}

namespace {

using Shared = HostilePeers::Shared;

// ---- the PC port, before and during TLS ----

// Connects, does `opening`, and waits for the hub to close.
void handshake_stage(Shared& s, const std::string& kind, const std::string& from,
                     const std::function<bool(Raw&)>& opening) {
    while (!s.stopping) {
        auto raw = Raw::connect(from, s.setup.agent_port);
        if (!raw) {
            // In no expected set, so a hub that stops accepting connections shows up in
            // unexpected(). The pause after it keeps the thread from spinning.
            s.record(kind, "could not connect");
            if (!s.pause(500ms)) return;
            continue;
        }
        const auto started = Clock::now();
        if (!opening(*raw)) {
            // The opening can fail because the run is ending; that says nothing about the hub and
            // is not counted.
            if (s.stopping) return;
            s.record(kind, closed_at_once);  // reset before its first bytes were taken
            continue;
        }
        bool timed_out = false;
        auto took = s.until_closed(*raw, 30s, timed_out);
        if (timed_out) s.record(kind, never_closed);
        // Empty after a timeout, which was just recorded, and also when the run ends, which the
        // loop condition handles.
        if (!took) continue;
        const double total = seconds_since(started);
        // 3 s separates a refusal from a deadline: an end after 0.2 s is "at once", one after
        // several seconds is the deadline. start() accepts both, as the hub also closes handshakes
        // beyond its limit by address.
        s.record(kind, total < 3.0 ? closed_at_once : closed_at_handshake_deadline);
    }
}

// Two threads run this. With hello_silent and trickled_handshake they keep four connections on
// address 0, the number of handshakes the hub takes from one address.
void tcp_silent(Shared& s) {
    handshake_stage(s, "PC port: TCP connect, then silence", s.address(0), [](Raw&) { return true; });
}

void hello_silent(Shared& s) {
    handshake_stage(s, "PC port: TLS ClientHello, then silence", s.address(0),
                    [&s](Raw& raw) { return raw.write(s.client_hello); });
}

void trickled_handshake(Shared& s) {
    const std::string kind = "PC port: TLS handshake a byte a second";
    while (!s.stopping) {
        auto raw = Raw::connect(s.address(0), s.setup.agent_port);
        if (!raw) {
            if (!s.pause(500ms)) return;
            continue;
        }
        const auto started = Clock::now();
        bool ended = false;
        // One byte goes out, then the read below waits up to a second for a close, and that wait
        // is what sets the pace. A hello of 500 bytes would take over eight minutes, so a hub with
        // a working deadline closes long before the end.
        for (std::size_t i = 0; i < s.client_hello.size() && !s.stopping && !ended; ++i) {
            if (!raw->write(std::string_view(&s.client_hello[i], 1))) ended = true;
            else s.count_sent(kind);
            std::string in;
            if (!ended && raw->read(in, Clock::now() + 1s) == Raw::Read::closed) ended = true;
        }
        if (s.stopping) return;
        // The entire ClientHello went out and the hub still had not closed.
        if (!ended) {
            s.record(kind, never_closed);
            continue;
        }
        s.record(kind, seconds_since(started) < 3.0 ? closed_at_once : closed_at_handshake_deadline);
    }
}

// Five ClientHellos at once from one address: the hub takes four
// handshakes per address, so the fifth is closed at once. Then random
// bytes where a ClientHello should be.
void handshake_burst(Shared& s) {
    const std::string kind = "PC port: 5 ClientHellos at once from one address";
    const std::string random_kind = "PC port: random bytes";
    // A fixed seed makes the thread draw the same bytes in every run.
    std::mt19937 random(11);
    while (!s.stopping) {
        std::vector<Raw> burst;
        std::vector<Clock::time_point> opened;
        for (int i = 0; i < 5; ++i) {
            auto raw = Raw::connect(s.address(1), s.setup.agent_port);
            if (!raw) continue;
            (void)raw->write(s.client_hello);
            // Pushed together with the connection, so index i means the same one in `opened`,
            // `burst` and `done`. A failed connect adds to none of them, and the burst is then
            // smaller than five.
            opened.push_back(Clock::now());
            burst.push_back(std::move(*raw));
        }
        std::vector<bool> done(burst.size(), false);
        const auto limit = Clock::now() + 30s;
        std::size_t left = burst.size();
        while (left > 0 && !s.stopping && Clock::now() < limit) {
            for (std::size_t i = 0; i < burst.size(); ++i) {
                if (done[i]) continue;
                std::string in;
                // The open connections take turns at 20 ms, so a round over five lasts about 100
                // ms. A close is timed that much late at worst, which is small against the 3 s
                // border.
                if (burst[i].read(in, Clock::now() + 20ms) == Raw::Read::closed) {
                    done[i] = true;
                    --left;
                    s.record(kind, seconds_since(opened[i]) < 3.0 ? closed_at_once : closed_at_handshake_deadline);
                }
            }
        }
        if (s.stopping) return;
        for (std::size_t i = 0; i < burst.size(); ++i)
            if (!done[i]) s.record(kind, never_closed);
        // Closes what is left before the next connection, which comes from the same address and
        // needs a handshake place there.
        burst.clear();

        auto raw = Raw::connect(s.address(1), s.setup.agent_port);
        if (!raw) continue;
        std::string junk(512, '\0');
        for (auto& c : junk) c = static_cast<char>(random());
        // Written after the random fill, which could have produced a real record type in the first
        // byte.
        junk[0] = 0x47;  // never a TLS record type
        s.count_sent(random_kind, junk.size());
        bool timed_out = false;
        if (!raw->write(junk)) {
            s.record(random_kind, closed_by_hub);
            continue;
        }
        if (s.until_closed(*raw, 30s, timed_out)) s.record(random_kind, closed_by_hub);
        else if (timed_out) s.record(random_kind, never_closed);
    }
}

// ---- the PC port, after TLS ----

// A finished TLS handshake without a certificate; none when refused.
std::optional<Raw> tls_connection(Shared& s, const std::string& from, SSL_CTX* context, int receive_buffer = 0) {
    // A failed connect and a failed handshake look the same to callers, which record both as
    // `tls_refused`.
    auto raw = Raw::connect(from, s.setup.agent_port, receive_buffer);
    if (!raw) return std::nullopt;
    if (!raw->tls(context)) return std::nullopt;
    return raw;
}

// Sends the request a byte a second (trickle) or nothing, until the hub
// closes the connection (true) or 30 s pass.
bool closed_while_stalling(Shared& s, Raw& raw, const std::string& request, bool trickle) {
    if (!trickle) {
        bool timed_out = false;
        return s.until_closed(raw, 30s, timed_out).has_value();
    }
    const auto started = Clock::now();
    for (std::size_t i = 0; i < request.size() && !s.stopping; ++i) {
        // A failed write means the hub has closed, the same as a closed read.
        if (!raw.write(std::string_view(&request[i], 1))) return true;
        std::string in;
        if (raw.read(in, Clock::now() + 1s) == Raw::Read::closed) return true;
        if (seconds_since(started) > 30) break;
    }
    // Also reached when the run is ending, so callers must look at `stopping` before they take
    // false for a connection the hub left open.
    return false;
}

// Handshake done, then nothing or an HTTP request a byte a second: closed
// 10 s after the hand-off.
void upgrade_stage(Shared& s, const std::string& kind, bool trickle) {
    const auto request = upgrade_request("/agent");
    while (!s.stopping) {
        auto raw = tls_connection(s, s.address(5), (*s.anonymous)->native_handle());
        if (!raw) {
            if (s.stopping) return;
            s.record(kind, tls_refused);
            if (!s.pause(300ms)) return;
            continue;
        }
        // Taken when this side has finished TLS, so the handshake's own time is not counted.
        const auto started = Clock::now();
        const bool closed = closed_while_stalling(s, *raw, request, trickle);
        if (s.stopping) return;
        if (!closed) {
            s.record(kind, never_closed);
            continue;
        }
        const double took = seconds_since(started);
        // The border lies 2 s under the 10 s deadline, as the two sides do not start counting at
        // the same moment. A close after 10.1 s is the deadline; one after 5 s is early and will
        // be reported.
        s.record(kind, took < 8.0 ? closed_early : closed_at_upgrade_deadline);
    }
}

void no_http(Shared& s) { upgrade_stage(s, "PC port: TLS done, then no HTTP request", false); }
void trickled_http(Shared& s) { upgrade_stage(s, "PC port: TLS done, HTTP request a byte a second", true); }

// What the hub answers an HTTP request: "refused with HTTP 4xx", "closed
// by the hub", or the status.
std::string http_answer(Shared& s, Raw& raw, const std::string& request) {
    if (!raw.write(request)) return closed_by_hub;
    std::string rest;
    const int status = read_status(raw, Clock::now() + 15s, rest);
    if (status == 0) return closed_by_hub;
    // An empty string tells the caller that the run is ending and that there is no outcome to
    // record.
    if (status < 0) return s.stopping ? std::string() : never_closed;
    if (status >= 400 && status < 500) return http_4xx;
    // A status such as 101 for a broken request ends up here and is in no expected set, so it will
    // be reported.
    return "HTTP " + std::to_string(status);
}

void bad_http_on_pc_port(Shared& s) {
    const std::string garbage_kind = "PC port: garbage HTTP";
    const std::string version_kind = "PC port: wrong WebSocket version";
    while (!s.stopping) {
        for (const auto& [kind, request] :
             {std::pair{garbage_kind, std::string("BREW /pot HTCPCP/1.0\r\n\x01\x02 nonsense\r\n\r\n")},
              std::pair{version_kind, upgrade_request("/agent", "8")}}) {
            auto raw = tls_connection(s, s.address(2), (*s.anonymous)->native_handle());
            // Looked at before the result of the connection: a refusal while the run is ending is
            // not counted.
            if (s.stopping) return;
            if (!raw) {
                s.record(kind, tls_refused);
                continue;
            }
            const auto answer = http_answer(s, *raw, request);
            if (!answer.empty()) s.record(kind, answer);
        }
        if (!s.pause(500ms)) return;
    }
}

// Seventeen handshaken connections from one address: the hub tracks
// sixteen per address and closes the oldest for the seventeenth.
void seventeen(Shared& s) {
    const std::string kind = "PC port: 17 connections from one address";
    while (!s.stopping) {
        std::vector<Raw> held;
        bool refused = false;
        // Start of the first connection's upgrade deadline as seen from this side. It is compared
        // below to tell an eviction from that deadline.
        Clock::time_point first_done;
        for (int i = 0; i < 17 && !s.stopping; ++i) {
            auto raw = tls_connection(s, s.address(3), (*s.anonymous)->native_handle());
            if (!raw) {
                refused = true;
                break;
            }
            if (i == 0) first_done = Clock::now();
            held.push_back(std::move(*raw));
        }
        if (s.stopping) return;
        if (refused) {
            s.record(kind, tls_refused);
            // 11 s is longer than the 10 s upgrade deadline, so by the next round the deadline of
            // the connections held here has passed. The seventeen are of use only if all their
            // handshakes succeed.
            if (!s.pause(11s)) return;
            continue;
        }
        // The oldest goes at once, well before its 10 s upgrade deadline.
        const auto limit = Clock::now() + 3s;
        // Index 0 is watched on its own for up to 3 s. The others are looked at only if it stayed
        // open, 50 ms apiece, so at most 0.8 s for sixteen.
        bool first_closed = false;
        while (Clock::now() < limit && !first_closed) {
            std::string in;
            if (held[0].read(in, Clock::now() + 50ms) == Raw::Read::closed) first_closed = true;
        }
        // The hub counts connections in the order its side of each handshake
        // ended, which under load need not be the order this side's ended in:
        // then another of the seventeen is its oldest.
        bool other_closed = false;
        for (std::size_t k = 1; k < held.size() && !first_closed && !other_closed; ++k) {
            std::string in;
            other_closed = held[k].read(in, Clock::now() + 50ms) == Raw::Read::closed;
        }
        if (other_closed) s.record(kind, later_one_evicted);
        else if (!first_closed) s.record(kind, none_evicted);
        else if (Clock::now() < first_done + 8s) s.record(kind, oldest_evicted);
        else s.record(kind, "oldest closed only near its upgrade deadline");
        // Closes the whole set before the pause, so the next round begins with none of these still
        // held.
        held.clear();
        if (!s.pause(1s)) return;
    }
}

// ---- WebSocket peers on the PC port ----

// TLS with the PC's certificate, then the upgrade on `path`; the status.
std::optional<Raw> upgraded(Shared& s, const std::string& from, SSL_CTX* context, std::string_view path, int& status,
                            std::string& rest, int receive_buffer = 0) {
    // Set first, because two returns come before any status is read. No connection means that
    // connecting, TLS or the write failed; a connection with a status other than 101 means the hub
    // refused the upgrade.
    status = 0;
    auto raw = tls_connection(s, from, context, receive_buffer);
    if (!raw) return std::nullopt;
    if (!raw->write(upgrade_request(path))) return std::nullopt;
    status = read_status(*raw, Clock::now() + 10s, rest);
    return raw;
}

// Oversized frames on "/agent" and "/pair": a header announcing 2^63 bytes,
// and a message one byte over the route's limit, sent in full.
void oversized_on_pc_port(Shared& s) {
    // PCs 26 and 27 counted from the first belong to this thread alone: start() gives 0 to 19 to
    // the garbage agents, 20 to 23 to the floods and 24 and 25 to the never-reading ones.
    const unsigned first = s.setup.first_pc + 26;
    std::mt19937 random(5);
    struct Case {
        std::string kind;
        std::string path;
        SSL_CTX* context;
        std::optional<std::size_t> over;  // none: the 2^63 header
    };
    // The "/pair" cases use the probe context, as a PC that is still pairing has no certificate to
    // show.
    const std::vector<Case> cases{
        {"/agent: frame header of 2^63 bytes", "/agent", s.pc_context(first), std::nullopt},
        {"/agent: message over 4,194,304 bytes", "/agent", s.pc_context(first + 1), agent_message_max + 1},
        {"/pair: frame header of 2^63 bytes", "/pair", (*s.probe)->native_handle(), std::nullopt},
        {"/pair: message over 65,536 bytes", "/pair", (*s.probe)->native_handle(), pair_message_max + 1},
    };
    while (!s.stopping) {
        for (const auto& c : cases) {
            // A PC without credentials is passed over without a record, so its kind turns up in
            // silent_kinds() and not as a wrong outcome.
            if (!c.context) continue;
            int status = 0;
            std::string rest;
            auto raw = upgraded(s, s.address(2), c.context, c.path, status, rest);
            if (s.stopping) return;
            if (!raw || status != 101) {
                s.record(c.kind, raw ? "upgrade refused, HTTP " + std::to_string(status) : tls_refused);
                continue;
            }
            bool closed = false;
            if (!c.over) {
                // Only the header is sent: the hub has to act on the announced length, without
                // waiting for a payload.
                closed = !raw->write(frame_header(0x2, 1ull << 63));
            } else {
                closed = !raw->write(frame_header(0x2, *c.over));
                // Sent as it is, without masking: the hub unmasks random bytes into other random
                // bytes, which serves as well.
                std::string chunk(65536, '\0');
                for (auto& ch : chunk) ch = static_cast<char>(random());
                // The last piece is cut to fit: 4,194,305 bytes are 64 full pieces and one byte.
                // Sending stops as soon as a write fails, which already means the hub closed.
                for (std::size_t sent = 0; sent < *c.over && !closed; sent += chunk.size()) {
                    const auto n = std::min(chunk.size(), *c.over - sent);
                    closed = !raw->write(std::string_view(chunk.data(), n));
                    s.count_sent(c.kind, n);
                }
            }
            bool timed_out = false;
            if (closed || s.until_closed(*raw, 15s, timed_out)) s.record(c.kind, closed_by_hub);
            else if (timed_out) s.record(c.kind, never_closed);
        }
        if (!s.pause(1s)) return;
    }
}

// Admitted PCs that send garbage, as the misbehaving mode's do, from a LAN address.
void garbage_agent(Shared& s, unsigned number, const std::string& from) {
    const std::string kind = "/agent: garbage frames";
    // Seeded with the PC's number, so the twenty agents send different mixtures and each repeats
    // its own in the next run.
    std::mt19937 random(number);
    // Each text fails at a different point: cut-off JSON, no JSON, fields of the wrong type, 5,000
    // nested arrays, and half of a surrogate pair.
    const std::vector<std::string> texts = {
        "{\"type\":\"hello\"", "not json at all", "{\"type\":\"state\",\"locked\":\"maybe\"}",
        "{\"type\":\"ack\",\"id\":42,\"ok\":\"yes\"}", std::string(5000, '['), "{\"type\":\"\\ud800\"}"};
    auto* context = s.pc_context(number);
    if (!context) return;
    while (!s.stopping) {
        int status = 0;
        std::string rest;
        auto raw = upgraded(s, from, context, "/agent", status, rest);
        if (s.stopping) return;
        if (!raw || status != 101) {
            s.record(kind, raw ? "upgrade refused, HTTP " + std::to_string(status) : tls_refused);
            if (!s.pause(500ms)) return;
            continue;
        }
        bool closed = false;
        while (!s.stopping && !closed) {
            std::string frame_bytes;
            // About a third of the frames are binary, with 1 to 2,000 random bytes; the others
            // take one of the texts.
            if (random() % 3 == 0) {
                std::vector<std::uint8_t> junk(1 + random() % 2000);
                for (auto& c : junk) c = static_cast<std::uint8_t>(random());
                frame_bytes = binary_frame(junk);
            } else {
                frame_bytes = text_frame(texts[random() % texts.size()]);
            }
            if (!raw->write(frame_bytes)) closed = true;
            else s.count_sent(kind);
            std::string in;
            // The wait of up to 20 ms sets the pace, about 50 frames a second from a silent hub,
            // and it also drains what the hub sends.
            if (!closed && raw->read(in, Clock::now() + 20ms) == Raw::Read::closed) closed = true;
        }
        s.record(kind, closed ? closed_by_hub : open_at_stop);
        if (!s.pause(100ms)) return;
    }
}

protocol::DeviceInfo hostile_device(const std::string& id) {
    // Takes the details of simulated PC 1 and replaces the id and hostname, so devices made here
    // differ in those two alone.
    sim_agent::SimOptions options;
    auto device = sim_agent::device_info_for(options, 1);
    device.id = id;
    device.hostname = "HOSTILE-" + id;
    return device;
}

// A PC that says hello and then floods: 1,000 state reports a second, or
// 100 thumbnails a second; it reads (and drops) what the hub sends.
void flooding_agent(Shared& s, unsigned number, const std::string& from, bool thumbnails) {
    const std::string kind = thumbnails ? "/agent: 100 thumbnails a second while watched" : "/agent: 1,000 state reports a second";
    auto* context = s.pc_context(number);
    if (!context) return;
    // Built once and sent again after each reconnect.
    const auto hello = text_frame(sim_agent::hello_frame(hostile_device(s.pc_name(number)), {"web", "power_countdown", "control"}));
    protocol::AgentState state;
    state.mem_total_mb = 8192;
    // Every thumbnail carries this same picture; only the time in its frame changes.
    const auto picture = sim_agent::filler_picture(sim_agent::PictureFormat::jpeg, 4096);
    while (!s.stopping) {
        int status = 0;
        std::string rest;
        auto raw = upgraded(s, from, context, "/agent", status, rest);
        if (s.stopping) return;
        if (!raw || status != 101 || !raw->write(hello)) {
            s.record(kind, raw ? "upgrade refused, HTTP " + std::to_string(status) : tls_refused);
            if (!s.pause(500ms)) return;
            continue;
        }
        bool closed = false;
        std::uint64_t round = 0;
        while (!s.stopping && !closed) {
            // Ten state reports or one thumbnail each 10 ms.
            std::string batch;
            if (thumbnails) {
                // Wall-clock milliseconds, since this value goes into the frame; the steady clock
                // used elsewhere has no meaning outside this machine.
                const auto taken = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                  std::chrono::system_clock::now().time_since_epoch())
                                                                  .count());
                batch = binary_frame(sim_agent::make_thumbnail_frame(taken, sim_agent::ThumbSize{320, 180}, picture));
            } else {
                for (int i = 0; i < 10; ++i) {
                    // Makes neighbouring reports differ: round 3, report 4 gives 34 percent, and
                    // the value starts over after 100 reports.
                    state.cpu_percent = static_cast<float>((round * 10 + i) % 100);
                    batch += text_frame(sim_agent::state_frame(state));
                }
            }
            ++round;
            if (!raw->write(batch)) closed = true;
            else s.count_sent(kind, thumbnails ? 1 : 10);
            std::string in;
            // The 10 ms wait is the pace: 100 rounds a second of ten reports or one thumbnail. It
            // also takes in what the hub sends, so this agent stays a reader.
            if (!closed && raw->read(in, Clock::now() + 10ms) == Raw::Read::closed) closed = true;
        }
        s.record(kind, closed ? closed_by_hub : open_at_stop);
        // A flood the hub cannot keep up with fills the send buffer (up to
        // 4 MB on loopback); closed gracefully, the end would reach the hub
        // only after all of it was read. A stopped peer is gone at once.
        if (!closed) raw->abort();
        if (!s.pause(500ms)) return;
    }
}

// A PC that says hello and never reads again, with a small receive buffer.
void deaf_agent(Shared& s, unsigned number, const std::string& from) {
    const std::string kind = "/agent: never reads";
    auto* context = s.pc_context(number);
    if (!context) return;
    const auto hello = text_frame(sim_agent::hello_frame(hostile_device(s.pc_name(number)), {"web", "power_countdown", "control"}));
    protocol::AgentState report;
    report.mem_total_mb = 8192;
    const auto state = text_frame(sim_agent::state_frame(report));
    while (!s.stopping) {
        int status = 0;
        std::string rest;
        // A 4,096-byte receive buffer fills soon, so what the hub sends to this PC backs up on the
        // hub's side.
        auto raw = upgraded(s, from, context, "/agent", status, rest, 4096);
        if (s.stopping) return;
        // The hello and one state report, so the hub counts it online; then nothing is read.
        if (!raw || status != 101 || !raw->write(hello + state)) {
            s.record(kind, raw ? "upgrade refused, HTTP " + std::to_string(status) : tls_refused);
            if (!s.pause(500ms)) return;
            continue;
        }
        // A state report every 3 s, as an idle PC sends them; nothing read.
        bool closed = false;
        auto next = Clock::now() + 3s;
        while (!s.stopping && !closed) {
            // Asks poll and not read(), since taking bytes out would make room for more and end
            // the deafness.
            if (raw->hub_hung_up()) closed = true;
            else if (Clock::now() >= next) {
                closed = !raw->write(state);
                // Advances from the planned time and not from now, so the sleeps of 200 ms do not
                // add up to a slower rhythm.
                next += 3s;
            } else {
                std::this_thread::sleep_for(200ms);
            }
        }
        s.record(kind, closed ? closed_by_hub : open_at_stop);
    }
}

// Pairing starts with wrong codes while Add PCs is open: eleven at once
// (ten places), each then proving its wrong code with a request.
void wrong_codes(Shared& s) {
    const std::string kind = "/pair: wrong codes, 11 at once";
    std::mt19937 random(17);
    unsigned attempt = 0;
    while (!s.stopping) {
        // One pairing under way. The exchange is optional because pairing_finish uses it up, and
        // `buffer` holds bytes received but not yet taken as frames.
        struct Attempt {
            Raw raw;
            std::optional<security::PairingExchange> exchange;
            std::string buffer;
        };
        std::vector<Attempt> open;
        for (int i = 0; i < 11 && !s.stopping; ++i) {
            int status = 0;
            std::string rest;
            auto raw = upgraded(s, s.address(7), (*s.probe)->native_handle(), "/pair", status, rest);
            if (!raw || status != 101) {
                s.record(kind, raw ? "upgrade refused, HTTP " + std::to_string(status) : tls_refused);
                continue;
            }
            char code[8];
            // Six digits with leading zeros, so 42 becomes "000042"; with the closing zero that
            // takes seven of the eight characters.
            std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(random() % 1'000'000));
            auto [exchange, message] = security::pairing_start(code);
            protocol::PairRequest start{protocol::PairRequest::Start{
                protocol::agent_protocol_version, hostile_device("hostile-pair-" + std::to_string(attempt++ % 1000)),
                kiv::to_hex(std::span<const std::uint8_t>(message))}};
            if (!raw->write(text_frame(protocol::pair_request_json(start)))) {
                s.record(kind, closed_by_hub);
                continue;
            }
            s.count_sent(kind);
            // `rest` becomes the buffer, as the first reply may have come along with the upgrade
            // answer.
            open.push_back(Attempt{std::move(*raw), std::move(exchange), std::move(rest)});
        }
        // Each reply in turn: a challenge is answered with a request tagged
        // under the wrong code; a refusal ends the attempt.
        for (auto& a : open) {
            bool finished = false;
            // The 20 s start when this attempt's turn comes. Replies to the later ones wait in
            // their sockets meanwhile.
            const auto limit = Clock::now() + 20s;
            while (!finished && !s.stopping) {
                // The buffer is emptied before the socket is read, or a frame already here could
                // sit until the timeout.
                auto got = take_frame(a.buffer);
                if (!got) {
                    const auto read = a.raw.read(a.buffer, limit);
                    if (read == Raw::Read::closed) {
                        s.record(kind, closed_by_hub);
                        finished = true;
                    } else if (read == Raw::Read::timeout) {
                        s.record(kind, never_closed);
                        finished = true;
                    }
                    continue;
                }
                if (got->opcode == 0x8) {
                    s.record(kind, closed_by_hub);
                    finished = true;
                    continue;
                }
                // Pings and other control frames are passed over without an answer.
                if (got->opcode != 0x1) continue;
                auto reply = protocol::read_pair_reply(got->payload);
                if (!reply) {
                    s.record(kind, "unreadable reply");
                    finished = true;
                } else if (auto* refused = std::get_if<protocol::PairReply::Refused>(&reply->value)) {
                    s.record(kind, "refused: " + refused->reason);
                    finished = true;
                } else if (auto* challenge = std::get_if<protocol::PairReply::Challenge>(&reply->value)) {
                    auto hub_message = kiv::from_hex(challenge->pake);
                    if (!hub_message || !a.exchange) {
                        s.record(kind, "unreadable challenge");
                        finished = true;
                        continue;
                    }
                    // A failure here is put down to the hub's message and not to the code: that
                    // the code is wrong is for the hub to find out from the tag.
                    auto keys = security::pairing_finish(std::move(*a.exchange), *hub_message);
                    a.exchange.reset();
                    if (!keys) {
                        s.record(kind, "unreadable challenge");
                        finished = true;
                        continue;
                    }
                    // Computed over the binary request with keys that come from the wrong code.
                    // After it is sent, the loop goes on and waits for the refusal.
                    auto tag = security::pairing_tag(*keys, security::certificate_request_label, s.csr_der);
                    protocol::PairRequest csr{
                        protocol::PairRequest::Csr{s.csr_pem, kiv::to_hex(std::span<const std::uint8_t>(tag))}};
                    if (!a.raw.write(text_frame(protocol::pair_request_json(csr)))) {
                        s.record(kind, closed_by_hub);
                        finished = true;
                    }
                } else {
                    s.record(kind, "waiting for an admin");  // a wrong code must never get this far
                    finished = true;
                }
            }
            // Attempts cut off by the end of the run are left uncounted.
            if (s.stopping) return;
        }
        open.clear();
        if (!s.pause(1s)) return;
    }
}

// ---- the console port ----

std::optional<Raw> console_socket(Shared& s, const std::string& from, int& status, std::string& rest,
                                  int receive_buffer = 0) {
    // The console port is spoken to without TLS. Status 0 covers a failed connect, a failed write
    // and a close before the answer, so callers have just 101 to test for.
    status = 0;
    auto raw = Raw::connect(from, s.setup.console_port, receive_buffer);
    if (!raw) return std::nullopt;
    if (!raw->write(upgrade_request("/console"))) return raw;
    status = read_status(*raw, Clock::now() + 10s, rest);
    return raw;
}

// The next text frame; none when the hub closed or the deadline passed.
std::optional<std::string> next_text(Raw& raw, std::string& buffer, Clock::time_point deadline, bool& closed) {
    // Reset here so that, after an empty result, the caller can tell a close (true) from a passed
    // deadline (false).
    closed = false;
    for (;;) {
        // Frames left from an earlier read are used up before the socket is asked again; those
        // that are neither text nor close are dropped.
        if (auto got = take_frame(buffer)) {
            if (got->opcode == 0x8) {
                closed = true;
                return std::nullopt;
            }
            if (got->opcode == 0x1) return std::move(got->payload);
            continue;
        }
        const auto read = raw.read(buffer, deadline);
        if (read == Raw::Read::closed) {
            closed = true;
            return std::nullopt;
        }
        if (read == Raw::Read::timeout) return std::nullopt;
    }
}

// The auth answer to a login: its error text, or "" when signed in.
std::optional<std::string> login(Raw& raw, std::string& buffer, const std::string& name, const std::string& pin,
                                 const std::string& request_id, bool& closed) {
    // `name` and `pin` go through the JSON library, which escapes them, so they may hold
    // characters such as quotes.
    const nlohmann::json message{{"type", "login"}, {"request_id", request_id}, {"name", name}, {"pin", pin}};
    if (!raw.write(text_frame(message.dump()))) {
        closed = true;
        return std::nullopt;
    }
    // One deadline for the whole wait: other events arriving meanwhile do not extend it.
    const auto deadline = Clock::now() + 30s;
    while (auto text = next_text(raw, buffer, deadline, closed)) {
        // A quick text search spares parsing the other events. It can let a wrong one through, so
        // type and request id are checked after parsing.
        if (text->find("\"auth\"") == std::string::npos) continue;
        auto event = nlohmann::json::parse(*text, nullptr, false);
        if (event.is_discarded() || event.value("type", "") != "auth" || event.value("request_id", "") != request_id)
            continue;
        const auto& result = event["result"];
        if (result.value("ok", false)) return std::string();
        return result.value("error", std::string("refused"));
    }
    // No answer at all; `closed` says whether the hub hung up or the 30 s ran out.
    return std::nullopt;
}

void console_silent(Shared& s, bool trickle) {
    const std::string kind =
        trickle ? "console port: HTTP request a byte a second" : "console port: TCP connect, then silence";
    const auto request = upgrade_request("/console");
    while (!s.stopping) {
        auto raw = Raw::connect(s.address(2), s.setup.console_port);
        if (!raw) {
            if (!s.pause(500ms)) return;
            continue;
        }
        const auto started = Clock::now();
        // Shares its stalling with the PC port's upgrade stage; here no TLS comes first, so the
        // clock starts right after the connect.
        const bool closed = closed_while_stalling(s, *raw, request, trickle);
        if (s.stopping) return;
        if (!closed) s.record(kind, never_closed);
        else s.record(kind, seconds_since(started) < 8.0 ? closed_early : closed_at_request_deadline);
    }
}

// Bad frames on a console that has not signed in, and bad HTTP.
void console_bad_input(Shared& s) {
    std::mt19937 random(23);
    // 65,537 characters, one over the limit, in a single text frame.
    const std::string too_long(console_text_max + 1, 'a');
    struct Case {
        std::string kind;
        std::function<bool(Raw&)> send;  // false when the hub closed meanwhile
    };
    // The senders capture by reference and use `too_long`, so the list must not outlive this
    // function.
    const std::vector<Case> frames{
        {"console: text frame of 65,537 bytes", [&](Raw& r) { return r.write(text_frame(too_long)); }},
        {"console: unreadable JSON", [&](Raw& r) { return r.write(text_frame("{\"type\":\"login\",\"request_id\":")); }},
        {"console: binary frame before sign-in", [&](Raw& r) { return r.write(binary_frame({1, 2, 3, 4, 5, 6, 7, 8})); }},
        {"console: frame header of 2^63 bytes", [&](Raw& r) { return r.write(frame_header(0x2, 1ull << 63)); }},
        {"console: message over 1,638,400 bytes",
         [&](Raw& r) {
             // Announces 1,638,401 bytes, which the loop below sends as 25 full pieces and a last
             // one of a single byte.
             if (!r.write(frame_header(0x2, console_message_max + 1))) return false;
             std::string chunk(65536, '\x5a');
             for (std::size_t sent = 0; sent < console_message_max + 1; sent += chunk.size())
                 if (!r.write(std::string_view(chunk.data(), std::min(chunk.size(), console_message_max + 1 - sent))))
                     return false;
             return true;
         }},
    };
    const std::vector<std::pair<std::string, std::string>> requests{
        {"console port: garbage HTTP", "BREW /pot HTCPCP/1.0\r\n\x01\x02 nonsense\r\n\r\n"},
        {"console port: wrong WebSocket version", upgrade_request("/console", "8")},
    };
    while (!s.stopping) {
        for (const auto& c : frames) {
            int status = 0;
            std::string rest;
            // A fresh connection for each bad frame, as the one before should have been ended by
            // the hub.
            auto raw = console_socket(s, s.address(2), status, rest);
            if (s.stopping) return;
            if (!raw || status != 101) {
                s.record(c.kind, "upgrade refused, HTTP " + std::to_string(status));
                continue;
            }
            // Taken before sending, so a slow send counts towards the 10 s allowed below.
            const auto started = Clock::now();
            bool timed_out = false;
            if (!c.send(*raw)) {
                s.record(c.kind, closed_by_hub);
            } else if (auto took = s.until_closed(*raw, 30s, timed_out)) {
                // Unsigned LAN consoles are closed at 15 s anyway: the bad
                // frame must end it sooner.
                s.record(c.kind, seconds_since(started) < 10.0 ? closed_by_hub : closed_at_sign_in_deadline);
            } else if (timed_out) {
                s.record(c.kind, never_closed);
            }
        }
        for (const auto& [kind, request] : requests) {
            auto raw = Raw::connect(s.address(2), s.setup.console_port);
            if (!raw) continue;
            const auto answer = http_answer(s, *raw, request);
            if (!answer.empty()) s.record(kind, answer);
        }
        {
            const std::string kind = "console port: random bytes";
            auto raw = Raw::connect(s.address(2), s.setup.console_port);
            if (raw) {
                std::string junk(512, '\0');
                for (auto& c : junk) c = static_cast<char>(random());
                // Sent as if it were a request, so an HTTP refusal and a plain close are both
                // recognised.
                const auto answer = http_answer(s, *raw, junk);
                if (!answer.empty()) s.record(kind, answer);
            }
        }
        if (!s.pause(500ms)) return;
    }
}

// Eight consoles from one address, then a ninth: 429. The eight are
// closed at the sign-in deadline, as they never sign in.
void nine_consoles(Shared& s) {
    const std::string ninth = "console port: 9th console from one address";
    const std::string unsigned_kind = "console port: 8 consoles that never sign in";
    while (!s.stopping) {
        std::vector<Raw> held;
        std::vector<std::string> buffers;
        for (int i = 0; i < 8 && !s.stopping; ++i) {
            int status = 0;
            std::string rest;
            auto raw = console_socket(s, s.address(3), status, rest);
            if (!raw || status != 101) {
                // A slot of the last round may not be back yet.
                if (!s.pause(200ms)) return;
                // Does the same slot again, since the ninth console means something only while
                // exactly eight are held.
                --i;
                continue;
            }
            held.push_back(std::move(*raw));
        }
        if (s.stopping) return;
        // Taken after the eighth is open. The first ones have been open longer by then, which is
        // why the border below is 12 s and not the full 15 s.
        const auto opened = Clock::now();
        {
            int status = 0;
            std::string rest;
            auto raw = console_socket(s, s.address(3), status, rest);
            s.record(ninth, status == 429 ? "HTTP 429" : "HTTP " + std::to_string(status));
        }
        for (auto& raw : held) {
            bool timed_out = false;
            // The consoles are waited for one after another. One that closed during an earlier
            // wait is found at once when its turn comes.
            auto took = s.until_closed(raw, 40s, timed_out);
            if (s.stopping) return;
            if (timed_out) s.record(unsigned_kind, never_closed);
            else if (took) s.record(unsigned_kind, seconds_since(opened) < 12.0 ? closed_early : closed_at_sign_in_deadline);
        }
        held.clear();
        if (!s.pause(500ms)) return;
    }
}

// Wrong PINs in a loop for one name: "Name or PIN is not right." until the
// lockout, then "Too many wrong PINs...".
void wrong_pins(Shared& s, std::string name, int index) {
    const std::string kind = "console: wrong-PIN logins in a loop";
    // Runs on over reconnects, so PINs and request ids do not repeat within a thread: "wrong-2-17"
    // is the eighteenth try of the thread with index 2.
    unsigned n = 0;
    while (!s.stopping) {
        int status = 0;
        std::string buffer;
        // `buffer` takes what followed the upgrade answer and feeds login() from there.
        auto raw = console_socket(s, s.address(1), status, buffer);
        if (!raw || status != 101) {
            s.record(kind, "upgrade refused, HTTP " + std::to_string(status));
            if (!s.pause(1s)) return;
            continue;
        }
        const auto opened = Clock::now();
        bool closed = false;
        while (!s.stopping && !closed) {
            auto answer = login(*raw, buffer, name, "wrong-" + std::to_string(index) + "-" + std::to_string(n),
                                "pin" + std::to_string(n), closed);
            ++n;
            s.count_sent(kind);
            if (!answer) break;
            // A short breath between tries: locked-out answers come back at once.
            if (!s.pause(20ms)) return;
            // Compared with the hub's exact wording. A reworded message would be counted as
            // "refused: ..." and reported as unexpected, as would a sign-in that succeeds.
            if (*answer == "Name or PIN is not right.") s.record(kind, "wrong PIN");
            else if (answer->rfind("Too many wrong PINs.", 0) == 0) s.record(kind, "locked out");
            else s.record(kind, answer->empty() ? "signed in" : "refused: " + *answer);
        }
        if (s.stopping) return;
        // The border is 1 s under the 15 s sign-in deadline. An earlier end is recorded as
        // `closed_by_hub`, which this kind does not expect.
        s.record(kind, closed && seconds_since(opened) >= 14.0 ? closed_at_sign_in_deadline : closed_by_hub);
    }
}

// A signed-in admin from a LAN address; none when it could not sign in.
std::optional<Raw> signed_in(Shared& s, const std::string& from, std::string& buffer, std::string& why,
                             int receive_buffer = 0) {
    int status = 0;
    // Frames behind the sign-in answer stay in `buffer`, so the caller must go on reading with the
    // same one.
    auto raw = console_socket(s, from, status, buffer, receive_buffer);
    if (!raw || status != 101) {
        why = "HTTP " + std::to_string(status);
        return std::nullopt;
    }
    bool closed = false;
    auto answer = login(*raw, buffer, s.admin_name, s.admin_pin, "in", closed);
    // login() gives an empty text for success, so any text is the hub's reason for refusing.
    if (!answer || !answer->empty()) {
        why = !answer ? (closed ? "closed before the answer" : "no answer") : *answer;
        return std::nullopt;
    }
    return raw;
}

// A signed-in console sending 1,000 requests a second and reading the
// answers: they must come in order.
void flooding_console(Shared& s) {
    const std::string kind = "console: 1,000 requests a second";
    while (!s.stopping) {
        std::string buffer;
        std::string why;
        auto raw = signed_in(s, s.address(5), buffer, why);
        if (!raw) {
            s.record(kind, "could not sign in: " + why);
            if (!s.pause(1s)) return;
            continue;
        }
        // Requests are numbered f0, f1, f2 and so on. `next` is the one to send and
        // `expected_answer` the one due back; comparing them shows whether answers were dropped or
        // swapped.
        std::uint64_t next = 0;
        std::uint64_t expected_answer = 0;
        bool in_order = true;
        bool closed = false;
        std::string pending;
        auto tick = Clock::now();
        while (!s.stopping && !closed) {
            // Ten requests each 10 ms, held back while the hub does not read
            // (its reply queue is full until these answers are read).
            if (pending.size() < 16384) {
                for (int i = 0; i < 10; ++i) {
                    const nlohmann::json request{
                        {"type", "audit"}, {"request_id", "f" + std::to_string(next++)}, {"limit", 1}, {"offset", 0}};
                    pending += text_frame(request.dump());
                }
                s.count_sent(kind, 10);
            } else {
                // Counted under a name of its own, so the two counts together show the intended
                // rate and this one how much of it the hub did not take.
                s.count_sent(kind + " (held back)", 10);
            }
            // Must not block: the hub may be waiting for its answers to be read while this side
            // waits for it to read requests, and both would stand still.
            if (!raw->write_some(pending)) closed = true;
            tick += 10ms;
            // Read what came until the next batch is due.
            while (!closed && Clock::now() < tick) {
                if (auto got = take_frame(buffer)) {
                    if (got->opcode == 0x8) closed = true;
                    // Goes back to the loop condition, which ends the reading if the frame was a
                    // close.
                    if (got->opcode != 0x1 || got->payload.find("\"audit\"") == std::string::npos) continue;
                    auto event = nlohmann::json::parse(got->payload, nullptr, false);
                    if (event.is_discarded() || event.value("type", "") != "audit") continue;
                    const auto id = event.value("request_id", "");
                    // Stays false once set, so one answer out of turn decides the outcome of the
                    // connection.
                    if (id != "f" + std::to_string(expected_answer)) in_order = false;
                    ++expected_answer;
                    s.count_sent(kind + " (answers)");
                    continue;
                }
                if (raw->read(buffer, tick) == Raw::Read::closed) closed = true;
            }
            // A lag under a second is made up by batches without a wait, 30 of them for 300 ms.
            // After a longer one the schedule restarts from now, to avoid one huge burst.
            if (Clock::now() > tick + 1s) tick = Clock::now();
        }
        s.record(kind, closed ? closed_by_hub : (in_order ? "open at stop, answers in order" : "answers out of order"));
    }
}

// Signed-in consoles watching PCs that never read, with a small receive buffer.
void deaf_console(Shared& s) {
    const std::string kind = "console: signed in, never reads";
    while (!s.stopping) {
        std::string buffer;
        std::string why;
        // The sign-in itself is read normally; reading stops after it. The small buffer is set
        // from the connect on, so the watch events soon back up at the hub.
        auto raw = signed_in(s, s.address(6), buffer, why, 4096);
        if (!raw) {
            s.record(kind, "could not sign in: " + why);
            if (!s.pause(1s)) return;
            continue;
        }
        const nlohmann::json watch{{"type", "watch"}, {"devices", s.setup.watched}};
        (void)raw->write(text_frame(watch.dump()));
        while (!s.stopping && !raw->hub_hung_up()) std::this_thread::sleep_for(200ms);
        // Both ends are accepted for this kind: the hub may drop such a console or keep it.
        s.record(kind, s.stopping ? open_at_stop : closed_by_hub);
    }
}

// Locks the never-reading agents every few seconds from an admin console
// and reads what the hub says of each.
void prod_deaf_agents(Shared& s, std::vector<std::string> targets) {
    const std::string kind = "command to an agent that never reads";
    unsigned n = 0;
    while (!s.stopping) {
        std::string buffer;
        std::string why;
        auto raw = signed_in(s, s.address(6), buffer, why);
        if (!raw) {
            s.record(kind, "could not sign in: " + why);
            if (!s.pause(1s)) return;
            continue;
        }
        bool closed = false;
        // pause() returns false when the run ends, which leaves this loop without sending another
        // command.
        while (!closed && s.pause(3s)) {
            // The counter goes up before it picks the action: the first command is "prod0" with
            // `n` at 1, a lock, and the second is "prod1", an unlock.
            const auto request_id = "prod" + std::to_string(n++);
            const nlohmann::json command{{"type", "command"},
                                         {"request_id", request_id},
                                         {"targets", targets},
                                         {"action", {{"kind", n % 2 ? "lock" : "unlock"}}}};
            if (!raw->write(text_frame(command.dump()))) break;
            const auto deadline = Clock::now() + 30s;
            bool answered = false;
            while (!answered && !closed) {
                auto text = next_text(*raw, buffer, deadline, closed);
                if (!text) break;
                if (text->find("\"command_result\"") == std::string::npos) continue;
                auto event = nlohmann::json::parse(*text, nullptr, false);
                // Results of other commands are passed over; only the one for this request counts.
                if (event.is_discarded() || event["result"].value("request_id", "") != request_id) continue;
                answered = true;
                const auto& result = event["result"];
                // `ok` is a number while `failed` is a list, so both loops add one record for each
                // PC reported. start() expects just two failure texts here, so an "ok" from a PC
                // that does not read would be reported.
                for (unsigned i = 0; i < result.value("ok", 0u); ++i) s.record(kind, "ok");
                for (const auto& failed : result["failed"]) s.record(kind, "failed: " + failed.value("error", ""));
            }
            if (!answered && !closed && !s.stopping) s.record(kind, "no command_result in 30 s");
        }
    }
}

}  // namespace

HostilePeers::HostilePeers(HostileSetup setup) : shared_(std::make_shared<Shared>()) {
    shared_->setup = std::move(setup);
}

// The threads hold a plain pointer into the shared state, so they must be joined before it goes.
HostilePeers::~HostilePeers() { stop(); }

// The two PCs that start() runs as thumbnail floods, for the caller to watch. The offsets 22 and
// 23 must stay in step with those there.
std::vector<std::string> HostilePeers::thumbnail_pcs() const {
    return {shared_->pc_name(shared_->setup.first_pc + 22), shared_->pc_name(shared_->setup.first_pc + 23)};
}

void HostilePeers::start() {
    // OpenSSL writes with write(2): a hub that closed must not end the driver.
    ::signal(SIGPIPE, SIG_IGN);
    auto& s = *shared_;
    const unsigned first = s.setup.first_pc;
    // A PC whose credentials do not load is left out of the map, and its scenario then returns at
    // once.
    for (unsigned number = first; number < first + hostile_agents; ++number) {
        auto credentials = sim_agent::load_pc_credentials(sim_agent::pc_folder(s.setup.lab.pc_states, s.pc_name(number)));
        if (!credentials) continue;
        if (auto tls = sim_agent::pc_tls_config(*credentials))
            s.pcs[number] = std::make_shared<security::TlsConfig>(std::move(*tls));
        // The anonymous context needs just the lab's CA certificate, so the first PC's copy
        // serves. If that PC does not load, the scenarios built on this context are not started
        // and their kinds stay silent.
        if (number == first) {
            if (auto anonymous = security::client_config_for_lab(credentials->ca_pem))
                s.anonymous = std::make_shared<security::TlsConfig>(std::move(*anonymous));
        }
    }
    if (auto probe = security::probe_client_config()) s.probe = std::make_shared<security::TlsConfig>(std::move(probe->config));
    // One key and one request serve all pairing attempts. If any step fails, `csr_der` stays empty
    // and wrong_codes is not started.
    if (auto key = sim_agent::make_pc_key()) {
        if (auto pem = sim_agent::make_csr_pem(*key, "hostile-pair")) {
            s.csr_pem = *pem;
            if (auto der = security::load_certificate_request_pem(*pem)) s.csr_der = std::move(*der);
        }
    }
    if (s.anonymous) {
        // The first flight of a TLS 1.3 client, as it goes on the wire.
        SSL* ssl = SSL_new((*s.anonymous)->native_handle());
        // A pair of linked memory buffers stands in for the network: what the client writes into
        // `inner` can be read from `outer`.
        BIO* inner = nullptr;
        BIO* outer = nullptr;
        BIO_new_bio_pair(&inner, 0, &outer, 0);
        // The SSL object now owns `inner` for both directions and frees it; `outer` stays with
        // this function.
        SSL_set_bio(ssl, inner, inner);
        SSL_set_connect_state(ssl);
        (void)security::use_hub_server_name(ssl);
        // Cannot finish, as nobody answers. It returns after writing the ClientHello, which is all
        // that is wanted, so the result is not looked at.
        SSL_do_handshake(ssl);
        s.client_hello.resize(static_cast<std::size_t>(BIO_ctrl_pending(outer)));
        BIO_read(outer, s.client_hello.data(), static_cast<int>(s.client_hello.size()));
        BIO_free(outer);
        SSL_free(ssl);
    }

    // These sets decide what unexpected() reports. `tls_refused` is in several because scenarios
    // share addresses, and the hub may turn a handshake away when too many run at once from one
    // address.
    const std::set<std::string> handshake_ends{closed_at_once, closed_at_handshake_deadline};
    const std::set<std::string> upgrade_ends{closed_at_upgrade_deadline, tls_refused};
    const std::set<std::string> closed_ends{closed_by_hub};
    const std::set<std::string> answered_ends{http_4xx, closed_by_hub, tls_refused};
    const std::set<std::string> frame_ends{closed_by_hub, tls_refused};
    // The names must match those in the scenarios to the letter, and the declarations come before
    // the first thread, so that a kind has its entry from the start.
    s.expect("PC port: TCP connect, then silence", handshake_ends);
    s.expect("PC port: TLS ClientHello, then silence", handshake_ends);
    s.expect("PC port: TLS handshake a byte a second", handshake_ends);
    s.expect("PC port: 5 ClientHellos at once from one address", handshake_ends);
    s.expect("PC port: random bytes", closed_ends);
    s.expect("PC port: TLS done, then no HTTP request", upgrade_ends);
    s.expect("PC port: TLS done, HTTP request a byte a second", upgrade_ends);
    s.expect("PC port: garbage HTTP", answered_ends);
    s.expect("PC port: wrong WebSocket version", answered_ends);
    s.expect("PC port: 17 connections from one address", {oldest_evicted, later_one_evicted, tls_refused});
    s.expect("/agent: frame header of 2^63 bytes", frame_ends);
    s.expect("/agent: message over 4,194,304 bytes", frame_ends);
    s.expect("/pair: frame header of 2^63 bytes", frame_ends);
    s.expect("/pair: message over 65,536 bytes", frame_ends);
    s.expect("/agent: garbage frames", {closed_by_hub, open_at_stop, tls_refused});
    // Six agents start at once from one address: the hub takes four handshakes at a time.
    s.expect("/agent: 1,000 state reports a second", {open_at_stop, tls_refused});
    s.expect("/agent: 100 thumbnails a second while watched", {open_at_stop, tls_refused});
    s.expect("/agent: never reads", {open_at_stop, tls_refused});
    s.expect("/pair: wrong codes, 11 at once",
             {"refused: " + std::string(protocol::pairing_refusal::wrong_code),
              "refused: " + std::string(protocol::pairing_refusal::too_many),
              "refused: " + std::string(protocol::pairing_refusal::closed), tls_refused});
    s.expect("console port: TCP connect, then silence", {closed_at_request_deadline});
    s.expect("console port: HTTP request a byte a second", {closed_at_request_deadline});
    for (const auto* kind : {"console: text frame of 65,537 bytes", "console: unreadable JSON",
                             "console: binary frame before sign-in", "console: frame header of 2^63 bytes",
                             "console: message over 1,638,400 bytes"})
        s.expect(kind, closed_ends);
    s.expect("console port: garbage HTTP", {http_4xx, closed_by_hub});
    s.expect("console port: wrong WebSocket version", {http_4xx});
    s.expect("console port: random bytes", {http_4xx, closed_by_hub});
    s.expect("console port: 9th console from one address", {"HTTP 429"});
    s.expect("console port: 8 consoles that never sign in", {closed_at_sign_in_deadline});
    s.expect("console: wrong-PIN logins in a loop", {"wrong PIN", "locked out", closed_at_sign_in_deadline});
    s.expect("console: 1,000 requests a second", {"open at stop, answers in order"});
    s.expect("console: signed in, never reads", {open_at_stop, closed_by_hub});
    s.expect("command to an agent that never reads",
             {"failed: PC is too busy to answer", "failed: PC did not answer"});

    // Moves the body into a new thread kept in `threads_`, which stop() joins.
    auto run = [this](auto body) { threads_.emplace_back(std::move(body)); };
    auto* p = shared_.get();
    // This group goes together, although tcp_silent itself sends nothing and makes no use of the
    // hello.
    if (!s.client_hello.empty()) {
        run([p] { tcp_silent(*p); });
        run([p] { tcp_silent(*p); });
        run([p] { hello_silent(*p); });
        run([p] { trickled_handshake(*p); });
        run([p] { handshake_burst(*p); });
    }
    if (s.anonymous) {
        run([p] { no_http(*p); });
        run([p] { no_http(*p); });
        run([p] { trickled_http(*p); });
        run([p] { bad_http_on_pc_port(*p); });
        run([p] { seventeen(*p); });
    }
    if (s.probe) {
        run([p] { oversized_on_pc_port(*p); });
        // Without the binary request no tag can be computed, so the pairing scenario is left out.
        if (!s.csr_der.empty()) run([p] { wrong_codes(*p); });
    }
    // The hub tracks the last sixteen handshaken connections of an address,
    // ended or not, and closes the oldest for a new one: the agents that
    // must stay connected have an address to themselves, and the garbage
    // agents (which reconnect all the time) share theirs only with other
    // short-lived peers.
    for (unsigned i = 0; i < 20; ++i) {
        const unsigned number = first + i;
        // Ten agents on address 2 and ten on address 4, which spreads their frequent reconnects.
        const std::string from = s.address(i < 10 ? 2 : 4);
        run([p, number, from] { garbage_agent(*p, number, from); });
    }
    run([p, first] { flooding_agent(*p, first + 20, p->address(6), false); });
    run([p, first] { flooding_agent(*p, first + 21, p->address(6), false); });
    run([p, first] { flooding_agent(*p, first + 22, p->address(6), true); });
    run([p, first] { flooding_agent(*p, first + 23, p->address(6), true); });
    run([p, first] { deaf_agent(*p, first + 24, p->address(6)); });
    run([p, first] { deaf_agent(*p, first + 25, p->address(6)); });
    run([p] { console_silent(*p, false); });
    run([p] { console_silent(*p, true); });
    run([p] { console_bad_input(*p); });
    run([p] { nine_consoles(*p); });
    // One thread for each name; the index keeps their PINs apart.
    run([p] { wrong_pins(*p, p->admin_name, 0); });
    if (!s.setup.teacher_name.empty()) run([p] { wrong_pins(*p, p->setup.teacher_name, 1); });
    run([p] { wrong_pins(*p, "Nobody Here", 2); });
    run([p] { wrong_pins(*p, "Nobody Else", 3); });
    run([p] { flooding_console(*p); });
    for (int i = 0; i < 4; ++i) run([p] { deaf_console(*p); });
    // The same two PCs that run as deaf_agent above, so the commands meet agents that are online
    // but do not read.
    std::vector<std::string> deaf_ids{s.pc_name(first + 24), s.pc_name(first + 25)};
    run([p, deaf_ids] { prod_deaf_agents(*p, deaf_ids); });
}

// Returns only when every thread has seen the flag, which can take as long as its current blocking
// call, up to a minute for a write the hub does not read. A second call finds no threads and
// returns the same tally, so the destructor may follow an explicit stop.
HostileTally HostilePeers::stop() {
    shared_->stopping = true;
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
    threads_.clear();
    std::lock_guard guard(shared_->lock);
    return shared_->tally;
}

}  // namespace kiv::bench
