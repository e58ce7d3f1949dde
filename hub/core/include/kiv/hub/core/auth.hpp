#pragma once

// Sign-in sessions and the wrong-PIN throttle. Both live only in memory.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <boost/asio/ip/address.hpp>

#include "kiv/hub/async/semaphore.hpp"
#include "kiv/hub/core/clock.hpp"
#include "kiv/hub/core/ranked_mutex.hpp"
#include "kiv/protocol/enums.hpp"

namespace kiv::hub {

inline constexpr std::uint64_t session_lifetime_ms = 43'200'000;
inline constexpr std::uint64_t throttle_window_ms = 300'000;
inline constexpr std::uint32_t throttle_threshold = 5;
inline constexpr std::uint64_t base_lock_ms = 300'000;
inline constexpr std::uint64_t max_lock_ms = 86'400'000;
inline constexpr std::uint64_t quiet_reset_ms = 604'800'000;
inline constexpr std::size_t failure_purge_size = 1024;
// Across all addresses: past this many wrong PINs for one name within the
// budget window, each further check of that name waits first. Only a delay,
// so nobody can lock an account's owner out with it.
inline constexpr std::uint32_t account_budget_failures = 50;
inline constexpr std::uint64_t account_budget_window_ms = 900'000;
inline constexpr std::chrono::milliseconds account_budget_delay{2'000};

struct Session {
    std::string name;
    protocol::Role role = protocol::Role::teacher;
    std::uint64_t expires_at = 0;
};

struct ConsoleUser {
    std::string token;
    std::string name;
    protocol::Role role = protocol::Role::teacher;
    bool operator==(const ConsoleUser&) const = default;
};

// A console's signed-in user behind its "user lock".
struct UserSlot {
    RankedSharedMutex user_lock{LockRank::user, "user lock"};
    std::optional<ConsoleUser> user;
};

struct NotSignedIn {};
struct SignedIn {
    ConsoleUser user;
};
struct SessionEnded {};
using SignInCheck = std::variant<NotSignedIn, SignedIn, SessionEnded>;

struct FailureKey {
    std::string name;  // lowercased
    std::string address;  // normalised, as text
    bool operator==(const FailureKey&) const = default;
};

struct FailureKeyHash {
    std::size_t operator()(const FailureKey& k) const {
        return std::hash<std::string>()(k.name) ^ (std::hash<std::string>()(k.address) * 31);
    }
};

struct FailureRecord {
    std::uint64_t window_start = 0;
    std::uint64_t locked_until = 0;
    std::uint64_t last_failure = 0;
    std::uint32_t failures = 0;
    std::uint32_t lockouts = 0;
};

struct Counted {};
struct LockedNow {
    std::uint64_t minutes;
};
struct StillLocked {
    std::uint64_t minutes_left;
};
using ThrottleVerdict = std::variant<Counted, LockedNow, StillLocked>;

// v4-mapped becomes v4; ::1 and 127/8 become 127.0.0.1.
boost::asio::ip::address normalise_address(const boost::asio::ip::address& address);
bool is_loopback_peer(const boost::asio::ip::address& normalised);
// The address a failure counts against: the normalised address, except that
// an IPv6 one stands for its /64 (a host picks its own address within that
// prefix, so one host can change it at will).
std::string throttle_address(const boost::asio::ip::address& address);

// The sessions behind "sessions lock" and the failure records behind
// "failures lock".
class Auth {
public:
    explicit Auth(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

    // A new token (64 lowercase hex digits); purges expired sessions first.
    std::string create_session(std::string name, protocol::Role role);
    std::optional<Session> find_session(std::string_view token) const;
    bool remove_session(std::string_view token);
    // Sessions of an account (ASCII case ignored), except the kept token.
    std::size_t end_sessions_of(std::string_view name, std::optional<std::string_view> kept_token);
    std::size_t session_count() const;

    ThrottleVerdict record_login_failure(std::string_view name, const boost::asio::ip::address& ip);
    void forget_login_failure(std::string_view name, const boost::asio::ip::address& ip);
    void clear_login_failures(std::string_view name);
    std::size_t failure_count() const;

    // Counts a PIN check of the name (lowercased) against its budget before
    // the check runs; true when the budget was spent already and the check
    // must wait account_budget_delay first. A right PIN gives its count back.
    bool count_budget_attempt(std::string_view name);
    void return_budget_attempt(std::string_view name);

    // The gate that lets one throttle address run one PIN check at a time;
    // shared by every console of that address while any of them holds it.
    std::shared_ptr<Semaphore> pin_check_gate(const boost::asio::ip::address& ip);

    // Checks a console's slot; empties it when its session is gone.
    SignInCheck signed_in_user(UserSlot& slot) const;

    const Clock& clock() const { return *clock_; }

private:
    std::shared_ptr<Clock> clock_;
    mutable RankedMutex sessions_lock_{LockRank::sessions, "sessions lock"};
    std::unordered_map<std::string, Session> sessions_;
    mutable RankedMutex failures_lock_{LockRank::alone, "failures lock"};
    std::unordered_map<FailureKey, FailureRecord, FailureKeyHash> failures_;
    // Behind "failures lock" as well: lowercased name → its budget window.
    struct Budget {
        std::uint64_t window_start = 0;
        std::uint32_t failures = 0;
    };
    std::unordered_map<std::string, Budget> budgets_;
    mutable RankedMutex gates_lock_{LockRank::alone, "PIN check gates lock"};
    std::unordered_map<std::string, std::weak_ptr<Semaphore>> gates_;
};

// The lockout's audit detail for a normalised address.
std::string lockout_detail(const boost::asio::ip::address& ip, std::uint64_t minutes);

}  // namespace kiv::hub
