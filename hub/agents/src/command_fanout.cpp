#include "kiv/hub/agents/command_fanout.hpp"

#include <mutex>
#include <set>
#include <shared_mutex>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/common/log.hpp"
#include "kiv/hub/async/task.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/agents/send_command.hpp"
#include "kiv/hub/core/wanted_state.hpp"
#include "kiv/protocol/agent_message.hpp"
#include "kiv/protocol/web.hpp"

namespace kiv::hub {

namespace asio = boost::asio;
using protocol::Action;

namespace {

const log::Logger& fanout_log() {
    static const log::Logger logger{"kiv_hub"};
    return logger;
}

// The agent feature an action needs, if any.
std::optional<std::string_view> needed_feature(const Action& action) {
    if (std::holds_alternative<Action::Internet>(action.value) ||
        std::holds_alternative<Action::BlockSites>(action.value)) {
        return protocol::feature_web;
    }
    if (std::holds_alternative<Action::CancelPower>(action.value)) return protocol::feature_power_countdown;
    return std::nullopt;
}

// The web map after a command, from the PCs that succeeded.
void record_web(Hub& hub, const Action& action, bool to_all, const std::vector<std::string>& succeeded) {
    const auto* internet = std::get_if<Action::Internet>(&action.value);
    const auto* sites = std::get_if<Action::BlockSites>(&action.value);
    if (!internet && !sites) return;
    hub.web.write([&](WebMap& web) {
        const WebMap before = web;
        if (to_all) {
            for (auto& [id, rule] : web) {
                if (internet && internet->on) rule.internet_off = false;
                if (sites && sites->sites.empty()) rule.blocked.clear();
            }
        }
        for (const auto& id : succeeded) {
            auto& rule = web[id];
            if (internet) rule.internet_off = !internet->on;
            if (sites) rule.blocked = sites->sites;
        }
        std::erase_if(web, [](const auto& entry) { return !entry.second.internet_off && entry.second.blocked.empty(); });
        if (web == before) return;
        if (auto saved = put_setting(*hub.store, "web", web_rules_json(web)); !saved) {
            fanout_log().warn("could not save the internet rules: " + saved.error().full_text());
        }
    });
}

}  // namespace

asio::awaitable<protocol::CommandResult> run_command(std::shared_ptr<Hub> hub, std::string actor,
                                                     std::string request_id, std::vector<std::string> targets,
                                                     Action action) {
    protocol::CommandResult result;
    result.request_id = std::move(request_id);
    result.action = std::string(protocol::action_kind_name(action));
    const auto targets_text = describe_targets(*hub, targets, all_online_pcs_text);
    auto detail = protocol::action_detail(action);

    if (auto refused = protocol::web::check_action(action)) {
        result.failed.push_back({"*", std::move(*refused)});
        co_return result;
    }
    if (std::holds_alternative<Action::Unlock>(action.value)) {
        forget_locks(*hub, targets.empty() ? std::nullopt : std::optional<std::vector<std::string>>(targets));
    }
    const bool to_all = targets.empty();
    std::vector<protocol::CommandFailure> early;
    std::vector<CommandTarget> reachable;
    const auto feature = needed_feature(action);
    hub->devices.read([&](const DeviceMap& devices) {
        std::vector<std::string> resolved;
        if (to_all) {
            for (const auto& [id, record] : devices) {
                if (record.link && record.view.presence == protocol::Presence::online) resolved.push_back(id);
            }
        } else {
            std::set<std::string> seen;
            for (const auto& id : targets) {
                if (seen.insert(id).second) resolved.push_back(id);
            }
        }
        for (const auto& id : resolved) {
            auto it = devices.find(id);
            if (it == devices.end()) {
                early.push_back({id, std::string(unknown_pc_text)});
            } else if (!it->second.link || it->second.view.presence != protocol::Presence::online) {
                early.push_back({id, std::string(pc_offline_text)});
            } else if (feature && !it->second.link->features.contains(std::string(*feature))) {
                early.push_back({id, std::string(needs_newer_agent_text)});
            } else {
                reachable.push_back({id, it->second.link->outgoing});
            }
        }
    });
    result.sent = static_cast<std::uint32_t>(early.size() + reachable.size());

    std::vector<std::optional<protocol::CommandFailure>> outcomes;
    if (!reachable.empty()) {
        auto targets_copy = reachable;
        auto sending = send_commands(hub, std::move(targets_copy), action);
        outcomes = co_await std::move(sending);
    }
    std::vector<std::string> succeeded;
    result.failed = std::move(early);
    for (std::size_t i = 0; i < reachable.size(); ++i) {
        if (outcomes[i]) {
            result.failed.push_back(std::move(*outcomes[i]));
        } else {
            ++result.ok;
            succeeded.push_back(reachable[i].device_id);
        }
    }

    if (const auto* lock = std::get_if<Action::Lock>(&action.value); lock && !succeeded.empty()) {
        hub->locks.write([&](LockMap& locks) {
            for (const auto& id : succeeded) want_locked(locks, id, LockWanted{lock->message, lock->blank});
            save_locks(*hub, locks);
        });
    }
    record_web(*hub, action, to_all, succeeded);
    append_audit(*hub, actor, result.action, targets_text, result.sent, result.ok, std::move(detail));
    co_return result;
}

asio::awaitable<void> command_task(std::shared_ptr<Hub> hub, ConsoleRecord reply, std::string actor,
                                   std::string request_id, std::vector<std::string> targets, Action action) {
    auto result =
        co_await run_command(std::move(hub), std::move(actor), std::move(request_id), std::move(targets),
                             std::move(action));
    protocol::ConsoleEvent event{protocol::ConsoleEvent::CommandResult{std::move(result)}};
    co_await reply.reply(std::move(event));
}

asio::awaitable<void> on_command(const Request& r, protocol::ConsoleMessage::Command& command) {
    if (std::holds_alternative<protocol::Action::Update>(command.action.value)) {
        protocol::CommandResult result;
        result.request_id = command.request_id;
        result.action = "update";
        result.failed.push_back({"*", std::string(update_from_settings_text)});
        protocol::ConsoleEvent reply_event{protocol::ConsoleEvent::CommandResult{std::move(result)}};
        co_await r.console.reply(std::move(reply_event));
        co_return;
    }
    auto executor = co_await asio::this_coro::executor;
    auto fanout = command_task(r.hub, r.console, r.actor, command.request_id, command.targets,
                               std::move(command.action));
    start_task(executor, std::move(fanout), "command");
}

}  // namespace kiv::hub
