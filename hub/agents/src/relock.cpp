#include "kiv/hub/agents/relock.hpp"

#include "kiv/common/log.hpp"
#include "kiv/hub/async/task.hpp"
#include "kiv/hub/core/audit.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/core/wanted_state.hpp"

namespace kiv::hub {

namespace asio = boost::asio;

namespace {

const log::Logger& relock_log() {
    static const log::Logger logger{"kiv_hub"};
    return logger;
}

}  // namespace

asio::awaitable<void> relock_pc(std::shared_ptr<Hub> hub, std::string device_id, std::shared_ptr<AgentQueue> queue) {
    auto wanted = wanted_lock_for(*hub, device_id);
    if (!wanted) co_return;
    const auto targets = describe_targets(*hub, {device_id}, device_id);
    // Named, not a temporary (the GCC 12 note at ConsoleRecord::reply).
    protocol::Action lock{protocol::Action::Lock{wanted->message, wanted->blank}};
    auto failure = co_await send_command(hub, device_id, queue, std::move(lock));
    std::optional<std::string> detail;
    if (failure) {
        relock_log().warn("could not lock it again", {{"device", device_id}, {"error", failure->error}});
        detail = failure->error;
    } else {
        relock_log().info("locked again: it came back unlocked", {{"device", device_id}});
        if (wanted->blank) detail = "blank screen";
    }
    append_audit(*hub, hub_actor, "relock", targets, 1, failure ? 0 : 1, std::move(detail));
}

asio::awaitable<void> reapply_web_rule(std::shared_ptr<Hub> hub, std::string device_id,
                                       std::shared_ptr<AgentQueue> queue, bool reported_internet_off,
                                       std::vector<std::string> reported_blocked) {
    auto wanted = wanted_web_for(*hub, device_id);
    if (!wanted) co_return;
    std::vector<protocol::Action> actions;
    if (wanted->internet_off && !reported_internet_off) {
        actions.push_back(protocol::Action{protocol::Action::Internet{false}});
    }
    if (!wanted->blocked.empty() && wanted->blocked != reported_blocked) {
        actions.push_back(protocol::Action{protocol::Action::BlockSites{wanted->blocked}});
    }
    if (actions.empty()) co_return;
    const auto targets = describe_targets(*hub, {device_id}, device_id);
    for (auto& action : actions) {
        const auto name = "again_" + std::string(protocol::action_kind_name(action));
        auto detail = protocol::action_detail(action);
        auto sent = action;
        auto failure = co_await send_command(hub, device_id, queue, std::move(sent));
        if (failure) {
            relock_log().warn("could not set its internet rule again",
                              {{"device", device_id}, {"error", failure->error}});
            detail = failure->error;
        }
        append_audit(*hub, hub_actor, name, targets, 1, failure ? 0 : 1, std::move(detail));
    }
}

void spawn_relock(const asio::any_io_executor& ex, std::shared_ptr<Hub> hub, std::string device_id,
                  std::shared_ptr<AgentQueue> queue) {
    start_task(ex, relock_pc(std::move(hub), std::move(device_id), std::move(queue)), "relock");
}

void spawn_reapply_web(const asio::any_io_executor& ex, std::shared_ptr<Hub> hub, std::string device_id,
                       std::shared_ptr<AgentQueue> queue, bool reported_internet_off,
                       std::vector<std::string> reported_blocked) {
    start_task(ex,
               reapply_web_rule(std::move(hub), std::move(device_id), std::move(queue), reported_internet_off,
                                std::move(reported_blocked)),
               "internet rule again");
}

}  // namespace kiv::hub
