#include "kiv/hub/usage/usage_requests.hpp"

#include "kiv/hub/core/settings.hpp"
#include "kiv/hub/core/status_views.hpp"
#include "kiv/hub/usage/usage_report.hpp"

namespace kiv::hub {

void notify_usage_status(Hub& hub) {
    broadcast_event(hub, protocol::ConsoleEvent{protocol::ConsoleEvent::Usage{usage_status(hub)}});
}

std::optional<std::string> handle_set_usage_reports(Hub& hub, const std::string& actor, bool on) {
    if (on == usage_reports_enabled(*hub.store)) return std::nullopt;
    if (!put_setting(*hub.store, "usage_reports", on ? "on" : "off")) return std::string(setting_not_saved_text);
    append_audit(hub, actor, on ? "usage_reports_on" : "usage_reports_off", report_maker_text, 0, 0, std::nullopt);
    notify_usage_status(hub);
    return std::nullopt;
}

// Not a coroutine, so neither the job nor its name is a temporary of a
// co_await (the GCC 12 note at ConsoleRecord::reply).
boost::asio::awaitable<std::string> spawn_usage_preview(std::shared_ptr<Hub> hub) {
    BlockingPool& pool = *hub->blocking;
    return run_blocking(pool, "usage preview", [hub = std::move(hub)]() -> std::string { return preview_usage_job(*hub); });
}

}  // namespace kiv::hub
