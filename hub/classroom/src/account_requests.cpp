/*
 * Runs the account, lab name and audit trail requests against the store and the sign-in state. The
 * handlers that change something return nothing on success or the refusal text, while the audit
 * query returns an event even when reading fails. An account change goes in a fixed order: check
 * the input, hash the PIN if there is one, write the store, end sessions where access changed,
 * then audit and tell the consoles. A refusal therefore leaves no audit entry for the change and
 * ends no session. Hashing and PIN checks are awaited away from the calling coroutine, and no
 * store lock is held across them.
 */
#include "kiv/hub/classroom/account_requests.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/common/log.hpp"
#include "kiv/hub/core/accounts.hpp"
#include "kiv/hub/core/checks.hpp"
#include "kiv/hub/core/unicode.hpp"
#include "kiv/hub/core/core_texts.hpp"

namespace kiv::hub {

namespace asio = boost::asio;

namespace {

// Built on first use, which the language makes thread-safe, so it does not depend on the order of
// static initialisation.
const log::Logger& admin_log() {
    static const log::Logger logger{"kiv_hub"};
    return logger;
}

// A plain coroutine with its values as parameters (the GCC 12 note at ConsoleRecord::reply).
asio::awaitable<bool> verify_job(std::string pin, std::string phc) { co_return verify_pin(pin, phc); }

// Repairs the UTF-8 before trimming, and returns an owned copy that outlives the repaired text.
std::string trimmed_name(std::string_view name) { return std::string(trim_white_space(make_valid_utf8(name))); }

// Guards against acting on one's own account under another spelling: "ANA" matches "Ana". Only A
// to Z are folded, so accented letters must match byte for byte.
bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // For 'C' this gives 'C' - 'A' + 'a' = 'c'. Bytes of multi-byte UTF-8 characters lie
        // outside A to Z and pass unchanged.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Turns a filter of nothing but white space into no filter. Other text is returned as given, not
// trimmed, so " ann " keeps its spaces.
std::optional<std::string> blank_as_none(const std::optional<std::string>& text) {
    if (!text || trim_white_space(make_valid_utf8(*text)).empty()) return std::nullopt;
    return text;
}

}  // namespace

// Only 1 takes the singular; 0 gives "0 sessions ended".
std::string sessions_ended_detail(std::size_t count) {
    if (count == 1) return "1 session ended";
    return std::to_string(count) + " sessions ended";
}

// Takes the store lock for the one update. The error kind lets callers tell a vanished account
// from a failed write.
Status save_pin_hash(Store& store, std::string_view name, std::string_view hash) {
    auto lock = store.lock();
    auto stmt = lock->prepare("UPDATE users SET pin_hash = ?2 WHERE name = ?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, name).bind(2, hash);
    auto changed = stmt->run();
    if (!changed) return fail(changed.error());
    if (*changed == 0) return fail("no such account", no_such_account);
    return ok();
}

// The parameters are values and the Hub is shared, because the coroutine suspends and must not
// lean on its caller's objects.
asio::awaitable<std::optional<std::string>> handle_change_pin(std::shared_ptr<Hub> hub, ConsoleUser user,
                                                              std::string actor, asio::ip::address ip,
                                                              std::string old_pin, std::string new_pin) {
    // Comes before the attempt is counted, so an unacceptable new PIN costs no try.
    if (auto refused = check_account(user.name, new_pin)) co_return refused;
    auto found = find_user(*hub->store, user.name);
    if (!found || !*found) co_return std::string(no_such_account_text);
    const StoredUser account = **found;

    // Counted before the PIN is checked, as at sign-in.
    auto verdict = hub->auth->record_login_failure(account.name, ip);
    // While the lock lasts the PIN is not even checked, so the answer does not reveal whether it
    // was right.
    if (auto* still = std::get_if<StillLocked>(&verdict)) {
        co_return too_many_wrong_pins_text(still->minutes_left);
    }
    // This attempt set off the lock, yet its PIN is still checked: a right one goes through, and
    // only a wrong one has the lockout audited.
    std::optional<std::uint64_t> locked_now;
    if (auto* now = std::get_if<LockedNow>(&verdict)) locked_now = now->minutes;

    // Through the PIN check queue as at sign-in, so that Argon2 checks never
    // take more cores than the queue leaves them.
    auto permit = co_await pin_check_queue().acquire();
    // Argon2 runs on the blocking executor, and this coroutine resumes on its own once the result
    // is there, so other work is not held up.
    const bool right = co_await asio::co_spawn(hub->blocking->executor(), verify_job(old_pin, account.pin_hash),
                                               asio::use_awaitable);
    // Given back before the new PIN is hashed and saved, so the next waiting check need not wait
    // for those steps.
    permit.release();
    if (!right) {
        if (locked_now) audit_lockout(*hub, account.name, normalise_address(ip), *locked_now);
        co_return std::string(wrong_current_pin_text);
    }
    // Takes back the failure counted in advance; otherwise right PINs would add up to a lockout.
    hub->auth->forget_login_failure(account.name, ip);
    const auto hash = co_await hash_pin_blocking(*hub->blocking, new_pin);
    if (auto saved = save_pin_hash(*hub->store, account.name, hash); !saved) {
        // The account went away between the lookup and the save.
        if (saved.error().has_kind(no_such_account)) co_return std::string(no_such_account_text);
        co_return std::string(pin_not_saved_text);
    }

    // Runs only after the save has succeeded. The requester's own token goes along as the session
    // to keep, where reset and removal pass none.
    const auto ended = hub->auth->end_sessions_of(account.name, std::string_view(user.token));
    append_audit(*hub, actor, "change_pin", account.name, 0, 0, sessions_ended_detail(ended));
    broadcast_users(*hub);
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> handle_add_user(std::shared_ptr<Hub> hub, std::string actor,
                                                            std::string name, std::string pin, protocol::Role role) {
    // Refuses bad input before the costly hash is made.
    if (auto refused = check_account(name, pin)) co_return refused;
    const auto hash = co_await hash_pin_blocking(*hub->blocking, pin);
    // The trimmed name is what gets stored, and the audit entry uses the same spelling.
    const auto stored_name = trimmed_name(name);
    if (!insert_user(*hub->store, stored_name, role, hash, hub->now_ms())) co_return std::string(name_taken_text);
    append_audit(*hub, actor, role == protocol::Role::admin ? "add_admin" : "add_teacher", stored_name, 0, 0,
                 std::nullopt);
    broadcast_users(*hub);
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> handle_reset_pin(std::shared_ptr<Hub> hub, ConsoleUser user,
                                                             std::string actor, std::string name, std::string pin) {
    const auto target = trimmed_name(name);
    // Reset never asks for the old PIN, so one's own account is turned away here, before the PIN
    // is looked at, and has to go through the change that does ask.
    if (same_ascii_case_insensitive(target, user.name)) co_return std::string(reset_own_pin_text);
    if (auto refused = check_account(target, pin)) co_return refused;
    auto found = find_user(*hub->store, target);
    if (!found || !*found) co_return std::string(no_such_account_text);
    // From here on the spelling held in the store is used, not the one typed, for the save, the
    // sessions and the audit entry.
    const std::string stored_name = (*found)->name;

    const auto hash = co_await hash_pin_blocking(*hub->blocking, pin);
    if (auto saved = save_pin_hash(*hub->store, stored_name, hash); !saved) {
        // The account went away between the lookup and the save.
        if (saved.error().has_kind(no_such_account)) co_return std::string(no_such_account_text);
        co_return std::string(pin_not_saved_text);
    }
    // Takes no address, unlike the call after a right PIN, so someone locked out can sign in with
    // the new PIN at once. It waits for the save, since a failed reset must not lift a lock.
    hub->auth->clear_login_failures(stored_name);
    const auto ended = hub->auth->end_sessions_of(stored_name, std::nullopt);
    append_audit(*hub, actor, "reset_pin", stored_name, 0, 0, sessions_ended_detail(ended));
    broadcast_users(*hub);
    co_return std::nullopt;
}

std::optional<std::string> handle_remove_user(Hub& hub, const ConsoleUser& user, std::string_view actor,
                                              std::string_view name) {
    const auto target = trimmed_name(name);
    if (same_ascii_case_insensitive(target, user.name)) return std::string(remove_self_text);

    enum class Outcome { removed, missing, last_admin };
    std::string stored_name;
    // The lookup, the admin count and the delete share one transaction under
    // one hold of "store lock", so two removals cannot both pass the count.
    Result<Outcome> outcome = [&]() -> Result<Outcome> {
        auto lock = hub.store->lock();
        // Declared after the lock, so it is destroyed first, while the lock is still held. The
        // early returns below leave without a commit.
        auto tx = Transaction::begin(lock.conn());
        if (!tx) return fail(tx.error());
        std::string role;
        {
            // Each statement has a block of its own, so it is gone before the next one is prepared
            // and before the commit.
            auto stmt = lock->prepare("SELECT name, role FROM users WHERE name = ?1");
            if (!stmt) return fail(stmt.error());
            stmt->bind(1, std::string_view(target));
            auto row = stmt->step();
            if (!row) return fail(row.error());
            if (!*row) return Outcome::missing;
            stored_name = stmt->column_text(0);
            role = stmt->column_text(1);
        }
        // The count includes the account to be removed: with 2 admins one remains and the removal
        // goes on, with 1 it is refused. Other roles skip the count.
        if (role == "admin") {
            auto stmt = lock->prepare("SELECT COUNT(*) FROM users WHERE role = 'admin'");
            if (!stmt) return fail(stmt.error());
            auto row = stmt->step();
            if (!row) return fail(row.error());
            if (!*row || stmt->column_int(0) < 2) return Outcome::last_admin;
        }
        {
            auto stmt = lock->prepare("DELETE FROM users WHERE name = ?1");
            if (!stmt) return fail(stmt.error());
            stmt->bind(1, std::string_view(target));
            if (auto done = stmt->run(); !done) return fail(done.error());
        }
        if (auto committed = tx->commit(); !committed) return fail(committed.error());
        return Outcome::removed;
    }();
    // The details go to the log only; the console gets a general text.
    if (!outcome) {
        admin_log().warn("could not remove an account", {{"error", outcome.error().full_text()}});
        return std::string(account_not_removed_text);
    }
    if (*outcome == Outcome::missing) return std::string(no_such_account_text);
    if (*outcome == Outcome::last_admin) return std::string(last_admin_text);

    // Waits for the commit, so a failed removal leaves the person signed in.
    const auto ended = hub.auth->end_sessions_of(stored_name, std::nullopt);
    append_audit(hub, actor, "remove_user", stored_name, 0, 0, sessions_ended_detail(ended));
    broadcast_users(hub);
    return std::nullopt;
}

std::optional<std::string> handle_rename_lab(Hub& hub, std::string_view actor, std::string_view name) {
    auto checked = check_lab_name(name);
    if (!checked.name) return checked.error ? *checked.error : std::string(lab_name_rule_text);
    const std::string new_name = *checked.name;
    const std::string old_name = current_lab_name(hub);
    // An unchanged name counts as success, with no write and no audit entry.
    if (new_name == old_name) return std::nullopt;
    if (auto refused = rename_lab(hub, new_name)) return refused;
    // The old name was read before the rename, so the detail can show both, as in "Lab A → Lab B".
    append_audit(hub, actor, "rename_lab", new_name, 0, 0, old_name + " \u2192 " + new_name);
    return std::nullopt;
}

protocol::ConsoleEvent handle_audit(Hub& hub, std::string request_id, std::uint32_t limit, std::uint32_t offset,
                                    const std::optional<std::string>& who, const std::optional<std::string>& action) {
    const auto who_filter = blank_as_none(who);
    const auto action_filter = blank_as_none(action);
    // A request for 5000 entries reads at most 1000; later ones are reached through the offset.
    auto read = read_audit(*hub.store, who_filter, action_filter, std::min<std::uint32_t>(limit, 1000), offset);
    if (!read) {
        // A trail that cannot be read shows nothing, not a total kept from before.
        admin_log().warn("could not read the audit trail", {{"error", read.error().full_text()}});
        return protocol::ConsoleEvent{protocol::ConsoleEvent::Audit{std::move(request_id), {}, 0}};
    }
    std::vector<protocol::AuditEntry> entries = std::move(*read);
    // The page's own size stands in if counting fails. Otherwise the total covers all matches:
    // with 240 matches and a limit of 50, 50 entries go out with a total of 240. Both queries need
    // the same filters for that.
    std::uint32_t total = static_cast<std::uint32_t>(entries.size());
    if (auto counted = count_audit(*hub.store, who_filter, action_filter)) total = *counted;
    return protocol::ConsoleEvent{protocol::ConsoleEvent::Audit{std::move(request_id), std::move(entries), total}};
}

}  // namespace kiv::hub
