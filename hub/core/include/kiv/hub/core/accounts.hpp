#pragma once

// Accounts and their PINs. The hub keeps only Argon2id hashes (PHC strings).

#include <sched.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/common/error.hpp"
#include "kiv/hub/async/blocking_pool.hpp"
#include "kiv/hub/async/semaphore.hpp"
#include "kiv/hub/core/store.hpp"
#include "kiv/protocol/admin_views.hpp"
#include "kiv/protocol/enums.hpp"
#include "kiv/hub/core/core_texts.hpp"

namespace kiv::hub {

// None when the name and PIN are acceptable, else the one refusal text.
std::optional<std::string> check_account(std::string_view name, std::string_view pin);

// Argon2id v19, m=19456, t=2, p=1, 16-byte salt, 32-byte hash. Blocking.
std::string hash_pin(std::string_view pin);
// hash_pin on the blocking pool; a failing job ends the process ("hashing task").
boost::asio::awaitable<std::string> hash_pin_blocking(BlockingPool& pool, std::string pin);

// True only when the PIN matches. Anything unparsable or unsupported gives
// false, never an error. Blocking.
bool verify_pin(std::string_view pin, std::string_view phc);

// The hash of a fixed PIN, made once per process on first use, so a name
// that matches no account costs one Argon2 run like any other.
const std::string& standby_hash();

// How many PIN checks may run at once for a hub that may use the CPUs in
// `usable`: one of them is left to the consoles' I/O, yet at least one check
// runs, and never more than the 4 the queue was made for.
inline constexpr std::size_t pin_check_permits_max = 4;
std::size_t pin_check_threads(const cpu_set_t& usable);
// The CPUs this process may run on (its affinity); all of the machine's when
// the affinity cannot be read.
cpu_set_t usable_cpus();

// The process-wide "PIN check queue": FIFO permits, pin_check_threads() of
// the process's affinity at first use, made on first use.
Semaphore& pin_check_queue();
std::shared_ptr<Semaphore> pin_check_queue_ptr();

struct StoredUser {
    std::string name;
    protocol::Role role = protocol::Role::teacher;
    std::string pin_hash;
};

std::string_view role_text(protocol::Role role);
protocol::Role role_from_text(std::string_view text);

Status insert_user(Store& store, std::string_view name, protocol::Role role, std::string_view pin_hash,
                   std::uint64_t created_ms);
Result<std::optional<StoredUser>> find_user(Store& store, std::string_view name);
// Admins first, then by name ignoring case.
Result<std::vector<protocol::AccountView>> list_accounts(Store& store);
// Sets last_login; the store's error on failure.
Status record_last_login(Store& store, std::string_view name, std::uint64_t now_ms);

protocol::AuthResult auth_failure(std::string text);

}  // namespace kiv::hub
