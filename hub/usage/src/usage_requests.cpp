#include "kiv/hub/usage_requests.hpp"

#include "kiv/hub/settings.hpp"
#include "kiv/hub/status_views.hpp"
#include "kiv/hub/usage_report.hpp"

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

boost::asio::awaitable<std::string> spawn_usage_preview(std::shared_ptr<Hub> hub) {
    auto job = [hub]() -> std::string { return preview_usage_job(*hub); };
    co_return co_await run_blocking(*hub->blocking, "usage preview", std::move(job));
}

}  // namespace kiv::hub
