/*
 * Picks the PCs that the update on offer would move to a newer version and sends them its signed
 * manifest as an ordinary command. A console request either rescans the folder and reports the
 * offer, or starts a separate task that rescans, chooses the PCs in one read of the device map and
 * hands their ids to run_command. With no offer or no PC to update, the console still gets a
 * command result, holding a single failure. The command carries the manifest and signature text,
 * not the package itself.
 */
#include "kiv/hub/agents/update_fanout.hpp"

#include <algorithm>
#include <compare>
#include <shared_mutex>

#include <boost/asio/this_coro.hpp>

#include "kiv/hub/agents/command_fanout.hpp"
#include "kiv/hub/async/task.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/agents/update_status.hpp"
#include "kiv/hub/agents/updates.hpp"
#include "kiv/hub/agents/versions.hpp"

namespace kiv::hub {

namespace asio = boost::asio;

// An empty target list means every PC. A PC that has a link but is not online is passed over,
// while one without a link stays eligible. The offer must be strictly newer: 1.2.0-1 goes to a PC
// on 1.1.9-3, but not to one on 1.2.0-1 or 1.3.0-1.
bool needs_update(const std::vector<std::string>& targets, const SignedUpdate& offer, const std::string& device_id,
                  const DeviceRecord& record) {
    if (!targets.empty() && std::find(targets.begin(), targets.end(), device_id) == targets.end()) return false;
    const bool silent = record.link && record.view.presence != protocol::Presence::online;
    if (silent) return false;
    return compare_versions(offer.version, record.view.agent_version) == std::strong_ordering::greater;
}

// The "*" takes the place of a device id, since the refusal concerns the whole request.
protocol::CommandResult update_refusal(std::string request_id, std::string_view text) {
    protocol::CommandResult result;
    result.request_id = std::move(request_id);
    result.action = "update";
    result.failed.push_back({"*", std::string(text)});
    return result;
}

asio::awaitable<protocol::CommandResult> update_pcs(std::shared_ptr<Hub> hub, std::string actor,
                                                    std::string request_id, std::vector<std::string> targets) {
    auto offer = co_await scan_signed_update(*hub);
    if (!offer) co_return update_refusal(std::move(request_id), no_update_text);
    std::vector<std::string> chosen;
    hub->devices.read([&](const DeviceMap& devices) {
        for (const auto& [id, record] : devices) {
            if (needs_update(targets, *offer, id, record)) chosen.push_back(id);
        }
    });
    if (chosen.empty()) co_return update_refusal(std::move(request_id), all_up_to_date_text);
    // Gives run_command the ids in ascending order, whatever order the map yields them in.
    std::sort(chosen.begin(), chosen.end());
    protocol::Action action{protocol::Action::Update{offer->manifest, offer->signature}};
    co_return co_await run_command(std::move(hub), std::move(actor), std::move(request_id), std::move(chosen),
                                   std::move(action));
}

// Takes its arguments by value: on_update_pcs does not wait for this coroutine, so references into
// the request could dangle once that handler returns.
asio::awaitable<void> update_pcs_task(std::shared_ptr<Hub> hub, std::string request_id,
                                      std::vector<std::string> targets, std::string actor, ConsoleRecord reply) {
    auto result = co_await update_pcs(std::move(hub), std::move(actor), std::move(request_id), std::move(targets));
    protocol::ConsoleEvent event{protocol::ConsoleEvent::CommandResult{std::move(result)}};
    co_await reply.reply(std::move(event));
}

asio::awaitable<void> on_check_update(const Request& r, protocol::ConsoleMessage::CheckUpdate& check) {
    auto offer = co_await scan_signed_update(*r.hub);
    protocol::ConsoleEvent reply_event = update_status(*r.hub, check.request_id, offer);
    co_await r.console.reply(std::move(reply_event));
}

asio::awaitable<void> on_update_pcs(const Request& r, protocol::ConsoleMessage::UpdatePcs& request) {
    // Scanning and the PCs' answers take a while.
    auto executor = co_await asio::this_coro::executor;
    start_task(executor, update_pcs_task(r.hub, request.request_id, std::move(request.targets), r.actor, r.console),
               "update_pcs");
}

}  // namespace kiv::hub
