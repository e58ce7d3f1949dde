#include "kiv/hub/consoles/sign_in.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/common/log.hpp"
#include "kiv/hub/core/accounts.hpp"
#include "kiv/hub/core/checks.hpp"
#include "kiv/hub/consoles/forget_console.hpp"
#include "kiv/hub/core/lab_views.hpp"
#include "kiv/hub/core/unicode.hpp"
#include "kiv/hub/agents/updates.hpp"
#include "kiv/protocol/protocol_version.hpp"
#include "kiv/hub/core/core_texts.hpp"

namespace kiv::hub {

namespace asio = boost::asio;
using protocol::ConsoleEvent;
using protocol::ConsoleMessage;

namespace {

// Argon2 runs on the blocking pool, in plain coroutines with their values as
// parameters (the GCC 12 note at ConsoleRecord::reply).
asio::awaitable<std::string> hash_job(std::string pin) { co_return hash_pin(pin); }
// An unknown name is checked against the standby hash; the hub makes that
// hash at start on the pool, and it is only ever taken here, on the pool.
asio::awaitable<bool> verify_job(std::string pin, std::optional<std::string> phc) {
    co_return verify_pin(pin, phc ? *phc : standby_hash());
}

const log::Logger& sign_in_log() {
    static const log::Logger logger{"kiv_hub"};
    return logger;
}

asio::awaitable<void> answer(const ConsoleRecord& console, const std::string& request_id, protocol::AuthResult result) {
    {
        protocol::ConsoleEvent reply_event{ConsoleEvent::Auth{request_id, std::move(result)}};
        co_await console.reply(std::move(reply_event));
    }
}

asio::awaitable<void> refuse(const ConsoleRecord& console, const std::string& request_id, std::string_view text) {
    auto refused = auth_failure(std::string(text));
    co_await answer(console, request_id, std::move(refused));
}

// Fills the user slot and answers; the push task follows a successful
// `auth` with the lab's state (console_state.hpp). A console that was signed
// in already is forgotten first, so nothing of the earlier account carries
// over.
asio::awaitable<void> sign_console_in(Hub& hub, const ConsoleRecord& console, const std::string& request_id,
                                      protocol::AuthResult result) {
    ConsoleUser user{*result.token, result.user->name, result.user->role};
    bool had_user = false;
    {
        std::unique_lock lock(console.user->user_lock);
        had_user = console.user->user.has_value();
    }
    if (had_user) forget_console(hub, console.console_id);
    if (user.role == protocol::Role::admin) {
        // The update folder is read again, on the blocking pool: hashing
        // packages must not hold up a runtime thread. The state shows the
        // offer this scan holds.
        co_await scan_signed_update(hub);
    }
    {
        std::unique_lock lock(console.user->user_lock);
        console.user->user = user;
    }
    co_await answer(console, request_id, std::move(result));
}

asio::awaitable<void> hello(const ConsoleRecord& console, const ConsoleMessage::Hello& request) {
    if (request.protocol == protocol::console_protocol_version) co_return;
    {
        protocol::ConsoleEvent reply_event{ConsoleEvent::Error{protocol::console_protocol_mismatch(request.protocol)}};
        co_await console.reply(std::move(reply_event));
    }
}

asio::awaitable<void> setup(Hub& hub, const ConsoleRecord& console, const ConsoleMessage::Setup& request) {
    if (!is_loopback_address(console.peer.address())) co_return co_await refuse(console, request.request_id, setup_not_local_text);
    if (!needs_setup(hub)) co_return co_await refuse(console, request.request_id, already_set_up_text);
    if (auto refused = check_account(request.name, request.pin)) {
        co_return co_await refuse(console, request.request_id, *refused);
    }
    std::optional<std::string> new_lab_name;
    if (!trim_white_space(request.lab_name).empty()) {
        auto checked = check_lab_name(request.lab_name);
        if (!checked.name) co_return co_await refuse(console, request.request_id, *checked.error);
        new_lab_name = std::move(checked.name);
    }
    auto hash = co_await asio::co_spawn(hub.blocking->executor(), hash_job(request.pin), asio::use_awaitable);
    const std::string name(trim_white_space(request.name));
    auto inserted = insert_first_admin(*hub.store, name, hash, hub.now_ms());
    if (!inserted) {
        sign_in_log().warn("could not create the first admin: " + inserted.error().full_text());
        co_return co_await refuse(console, request.request_id, account_not_saved_text);
    }
    if (!*inserted) co_return co_await refuse(console, request.request_id, already_set_up_text);
    if (new_lab_name) {
        if (auto failed = rename_lab(hub, *new_lab_name)) {
            sign_in_log().warn("lab name not saved at setup: " + *failed);
        }
    }
    append_audit(hub, name + " (admin)", "setup", current_lab_name(hub), 0, 0, std::nullopt);
    auto result = create_session(hub, name, protocol::Role::admin);
    co_await sign_console_in(hub, console, request.request_id, std::move(result));
    if (new_lab_name) {
        // The rename's broadcast went out before this console was signed in,
        // so it never saw it; the page still shows the name of its welcome.
        protocol::ConsoleEvent reply_event{ConsoleEvent::Lab{current_lab_name(hub)}};
        co_await console.reply(std::move(reply_event));
    }
}

asio::awaitable<void> login(Hub& hub, const ConsoleRecord& console, const ConsoleMessage::Login& request) {
    const std::string name(trim_white_space(request.name));
    if (scalar_count(name) > 40 || request.pin.size() > 256) {
        co_return co_await refuse(console, request.request_id, wrong_name_or_pin_text);
    }
    std::optional<StoredUser> account;
    if (auto found = find_user(*hub.store, name); found) account = std::move(*found);
    // A name with no account is counted under the name as typed, exactly as
    // a known one is: neither the answers nor their order nor their time may
    // tell which names exist.
    const std::string counted_name = account ? account->name : name;
    const auto ip = console.peer.address();
    std::optional<std::uint64_t> locked_now;
    auto verdict = hub.auth->record_login_failure(counted_name, ip);
    if (auto* still = std::get_if<StillLocked>(&verdict)) {
        const auto text = too_many_wrong_pins_text(still->minutes_left);
        co_return co_await refuse(console, request.request_id, text);
    }
    if (auto* now = std::get_if<LockedNow>(&verdict)) locked_now = now->minutes;

    // One check at a time per address, so that one address never holds more
    // than one of the queue's permits however many consoles it opens.
    auto gate = hub.auth->pin_check_gate(ip);
    auto turn = co_await gate->acquire();
    if (hub.auth->count_budget_attempt(counted_name)) {
        asio::steady_timer pause(co_await asio::this_coro::executor, account_budget_delay);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    auto permit = co_await pin_check_queue().acquire();
    // A console closed while it waited (its sign-in deadline passed) has
    // nobody left to answer; its turn is not worth an Argon2 run.
    if (!console.replies->is_open()) co_return;
    std::optional<std::string> phc;
    if (account) phc = account->pin_hash;
    const bool right = co_await asio::co_spawn(hub.blocking->executor(), verify_job(request.pin, std::move(phc)),
                                               asio::use_awaitable);
    permit.release();
    turn.release();
    if (!account || !right) {
        co_await refuse(console, request.request_id, wrong_name_or_pin_text);
        // After the answer, so that the answer that starts a lockout takes no
        // longer for a known name than for an unknown one.
        if (account && locked_now) audit_lockout(hub, account->name, normalise_address(ip), *locked_now);
        co_return;
    }
    hub.auth->return_budget_attempt(account->name);
    hub.auth->forget_login_failure(account->name, ip);
    auto result = create_session(hub, account->name, account->role);
    co_await sign_console_in(hub, console, request.request_id, std::move(result));
}

asio::awaitable<void> resume(Hub& hub, const ConsoleRecord& console, const ConsoleMessage::Resume& request) {
    auto session = hub.auth->find_session(request.token);
    if (!session) co_return co_await refuse(console, request.request_id, protocol::signed_out_reason);
    login_succeeded(hub, session->name);
    protocol::AuthResult result;
    result.ok = true;
    result.user = protocol::UserView{session->name, session->role};
    result.token = request.token;
    co_await sign_console_in(hub, console, request.request_id, std::move(result));
}

void logout(Hub& hub, const ConsoleRecord& console) {
    std::optional<ConsoleUser> user;
    {
        std::unique_lock lock(console.user->user_lock);
        user = std::exchange(console.user->user, std::nullopt);
    }
    if (user) hub.auth->remove_session(user->token);
    forget_console(hub, console.console_id);
}

}  // namespace

Result<bool> insert_first_admin(Store& store, std::string_view name, std::string_view pin_hash,
                                std::uint64_t created_ms) {
    auto lock = store.lock();
    auto tx = Transaction::begin(lock.conn(), "BEGIN IMMEDIATE");
    if (!tx) return fail(tx.error());
    auto count = lock->prepare("SELECT COUNT(*) FROM users");
    if (!count) return fail(count.error());
    auto row = count->step();
    if (!row) return fail(row.error());
    if (*row && count->column_int(0) > 0) return false;
    auto insert = lock->prepare("INSERT INTO users (name, role, pin_hash, created) VALUES (?1, ?2, ?3, ?4)");
    if (!insert) return fail(insert.error());
    insert->bind(1, name).bind(2, role_text(protocol::Role::admin)).bind(3, pin_hash);
    insert->bind(4, static_cast<std::int64_t>(created_ms));
    if (auto done = insert->run(); !done) return fail(done.error());
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return true;
}

asio::awaitable<void> on_hello(const Request& r, ConsoleMessage::Hello& m) { co_await hello(r.console, m); }

asio::awaitable<void> on_setup(const Request& r, ConsoleMessage::Setup& m) { co_await setup(*r.hub, r.console, m); }

asio::awaitable<void> on_login(const Request& r, ConsoleMessage::Login& m) { co_await login(*r.hub, r.console, m); }

asio::awaitable<void> on_resume(const Request& r, ConsoleMessage::Resume& m) { co_await resume(*r.hub, r.console, m); }

asio::awaitable<void> on_logout(const Request& r, ConsoleMessage::Logout&) {
    logout(*r.hub, r.console);
    co_return;
}

}  // namespace kiv::hub
