/*
 * Holds the sign-in state of the consoles: sessions by token, wrong PINs by name and address, an
 * attempt budget by name, and one gate for PIN checks per address. Sessions and gates have a lock
 * each, while failures_ and budgets_ share failures_lock_. Names are lowercased and addresses
 * reduced before they become throttle keys, so another spelling does not start a new count. No
 * timer clears old entries: sessions are swept when one is created, the other maps when they have
 * grown large.
 */
#include "kiv/hub/core/auth.hpp"

#include <algorithm>

#include "kiv/common/hex.hpp"
#include "kiv/hub/core/clock.hpp"
#include "kiv/hub/core/unicode.hpp"
#include "kiv/security/random_bytes.hpp"

namespace kiv::hub {

namespace {

// Folds only A to Z; all other bytes, including those of UTF-8 letters, must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

FailureKey make_key(std::string_view name, const boost::asio::ip::address& ip) {
    return FailureKey{lowercase(name), throttle_address(ip)};
}

}  // namespace

// Gives one form to addresses that mean the same peer: an IPv4 address mapped into IPv6 becomes
// plain IPv4, and the IPv6 loopback and the whole 127 block become the one IPv4 loopback address.
// Other IPv6 addresses stay as they are.
boost::asio::ip::address normalise_address(const boost::asio::ip::address& address) {
    using namespace boost::asio::ip;
    address_v4 v4;
    if (address.is_v6()) {
        const auto v6 = address.to_v6();
        if (v6.is_v4_mapped()) {
            v4 = make_address_v4(v4_mapped, v6);
        } else if (v6.is_loopback()) {
            return address_v4::loopback();
        } else {
            return address;
        }
    } else {
        v4 = address.to_v4();
    }
    if ((v4.to_uint() >> 24) == 127) return address_v4::loopback();
    return v4;
}

// Expects the result of normalise_address; a raw IPv6 loopback address would answer false.
bool is_loopback_peer(const boost::asio::ip::address& normalised) {
    return normalised.is_v4() && (normalised.to_v4().to_uint() >> 24) == 127;
}

// IPv6 peers are counted by their first 64 bits, since one machine can usually choose the other 64
// freely. The suffix marks the text as a network; IPv4 addresses are kept whole.
std::string throttle_address(const boost::asio::ip::address& address) {
    const auto normalised = normalise_address(address);
    if (!normalised.is_v6()) return normalised.to_string();
    auto bytes = normalised.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

// The token is 32 random bytes as 64 hex digits. The lifetime is fixed from this moment;
// find_session does not extend it.
std::string Auth::create_session(std::string name, protocol::Role role) {
    const auto bytes = security::random_bytes<32>();
    std::string token = to_hex(std::span<const std::uint8_t>(bytes));
    const auto now = clock_->now_ms();
    std::lock_guard lock(sessions_lock_);
    // find_session refuses expired sessions but leaves them in the map, so they are cleared out
    // here.
    std::erase_if(sessions_, [&](const auto& entry) { return clock_->now_ms() >= entry.second.expires_at; });
    sessions_[token] = Session{std::move(name), role, now + session_lifetime_ms};
    return token;
}

std::optional<Session> Auth::find_session(std::string_view token) const {
    std::lock_guard lock(sessions_lock_);
    auto it = sessions_.find(std::string(token));
    if (it == sessions_.end() || clock_->now_ms() >= it->second.expires_at) return std::nullopt;
    return it->second;
}

bool Auth::remove_session(std::string_view token) {
    std::lock_guard lock(sessions_lock_);
    return sessions_.erase(std::string(token)) > 0;
}

// Ends the sessions under this name except the one with kept_token, if given, and returns how many
// were removed.
std::size_t Auth::end_sessions_of(std::string_view name, std::optional<std::string_view> kept_token) {
    std::lock_guard lock(sessions_lock_);
    return std::erase_if(sessions_, [&](const auto& entry) {
        return ascii_iequal(entry.second.name, name) && !(kept_token && entry.first == *kept_token);
    });
}

// Includes expired sessions that have not been swept yet.
std::size_t Auth::session_count() const {
    std::lock_guard lock(sessions_lock_);
    return sessions_.size();
}

// Counts one wrong PIN for this name and address. An attempt during a lock is answered with
// StillLocked and not counted, so it does not prolong the lock.
ThrottleVerdict Auth::record_login_failure(std::string_view name, const boost::asio::ip::address& ip) {
    auto key = make_key(name, ip);
    const auto now = clock_->now_ms();
    std::lock_guard lock(failures_lock_);
    // Only a new key on a full map triggers the purge. Entries still locked or recently active
    // stay, so the map can grow past failure_purge_size.
    if (failures_.size() >= failure_purge_size && !failures_.contains(key)) {
        std::erase_if(failures_, [&](const auto& entry) {
            const auto& r = entry.second;
            return now >= r.locked_until && age_ms(now, r.last_failure) >= quiet_reset_ms;
        });
    }
    auto& r = failures_[key];
    if (now < r.locked_until) {
        const auto left = r.locked_until - now;
        // Rounds up to whole minutes: 61,000 ms left is reported as 2, and 1 ms as 1 rather than
        // 0.
        return StillLocked{(left + 59'999) / 60'000};
    }
    // Has to come before last_failure is updated below, or the quiet time would always look like
    // zero.
    if (age_ms(now, r.last_failure) > quiet_reset_ms) r.lockouts = 0;
    // The window runs from its first failure and is not moved on by later ones.
    if (age_ms(now, r.window_start) <= throttle_window_ms) {
        r.last_failure = now;
        r.failures += 1;
        if (r.failures >= throttle_threshold) {
            // Each further lock doubles the length, base_lock_ms, then twice, then four times
            // that, up to max_lock_ms. The cap of 20 keeps the shift bounded however high lockouts
            // climbs.
            const auto exponent = std::min<std::uint32_t>(r.lockouts, 20);
            const auto length = std::min<std::uint64_t>(base_lock_ms << exponent, max_lock_ms);
            r.locked_until = now + length;
            r.lockouts += 1;
            // Counting starts afresh after the lock, but lockouts stays, which makes the next one
            // longer.
            r.failures = 0;
            return LockedNow{length / 60'000};
        }
        return Counted{};
    }
    r.window_start = now;
    r.last_failure = now;
    r.failures = 1;
    return Counted{};
}

// Drops the whole record of this pair, including a running lock and the count of past lockouts.
void Auth::forget_login_failure(std::string_view name, const boost::asio::ip::address& ip) {
    auto key = make_key(name, ip);
    std::lock_guard lock(failures_lock_);
    failures_.erase(key);
}

// Clears the name for all addresses; its budget in budgets_ is not touched.
void Auth::clear_login_failures(std::string_view name) {
    const auto lowered = lowercase(name);
    std::lock_guard lock(failures_lock_);
    std::erase_if(failures_, [&](const auto& entry) { return entry.first.name == lowered; });
}

std::size_t Auth::failure_count() const {
    std::lock_guard lock(failures_lock_);
    return failures_.size();
}

// Tells whether the budget was already spent before this attempt, which is counted either way.
// With a budget of N, the first N calls in a window return false and the next returns true.
// return_budget_attempt takes one attempt back.
bool Auth::count_budget_attempt(std::string_view name) {
    auto key = lowercase(name);
    const auto now = clock_->now_ms();
    std::lock_guard lock(failures_lock_);
    if (budgets_.size() >= failure_purge_size && !budgets_.contains(key)) {
        std::erase_if(budgets_, [&](const auto& entry) {
            return age_ms(now, entry.second.window_start) > account_budget_window_ms;
        });
    }
    auto& b = budgets_[key];
    if (b.failures == 0 || age_ms(now, b.window_start) > account_budget_window_ms) {
        b.window_start = now;
        b.failures = 0;
    }
    const bool spent = b.failures >= account_budget_failures;
    b.failures += 1;
    return spent;
}

void Auth::return_budget_attempt(std::string_view name) {
    auto key = lowercase(name);
    std::lock_guard lock(failures_lock_);
    auto it = budgets_.find(key);
    if (it != budgets_.end() && it->second.failures > 0) it->second.failures -= 1;
}

// The map holds weak pointers, so callers must keep the returned pointer while they use the gate;
// once the last one lets go, the next caller gets a new gate. Peers with the same throttle address
// share its single permit.
std::shared_ptr<Semaphore> Auth::pin_check_gate(const boost::asio::ip::address& ip) {
    auto key = throttle_address(ip);
    std::lock_guard lock(gates_lock_);
    // Gates live only while some console holds them; dead entries go here.
    if (gates_.size() >= 64) std::erase_if(gates_, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = gates_[key];
    auto gate = slot.lock();
    if (!gate) {
        gate = Semaphore::make(1);
        slot = gate;
    }
    return gate;
}

// Copies the user and releases the slot's lock before find_session takes sessions_lock_, so the
// two are never held together. When the session is over the slot is emptied: this call returns
// SessionEnded, and later ones NotSignedIn until someone signs in again.
SignInCheck Auth::signed_in_user(UserSlot& slot) const {
    std::optional<ConsoleUser> user;
    {
        std::shared_lock lock(slot.user_lock);
        user = slot.user;
    }
    if (!user) return NotSignedIn{};
    if (find_session(user->token)) return SignedIn{std::move(*user)};
    {
        std::unique_lock lock(slot.user_lock);
        slot.user.reset();
    }
    return SessionEnded{};
}

// Shows the full normalised address, although IPv6 failures are counted per /64 network.
std::string lockout_detail(const boost::asio::ip::address& ip, std::uint64_t minutes) {
    const auto normalised = normalise_address(ip);
    if (is_loopback_peer(normalised)) {
        return std::to_string(throttle_threshold) + " wrong PINs on the lab computer; locked for " +
               std::to_string(minutes) + " minutes";
    }
    return std::to_string(throttle_threshold) + " wrong PINs from " + normalised.to_string() + "; locked for " +
           std::to_string(minutes) + " minutes";
}

}  // namespace kiv::hub
