#include "kiv/hub/usage/usage_requests.hpp"

#include "kiv/hub/core/settings.hpp"
#include "kiv/hub/usage/usage_status.hpp"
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

boost::asio::awaitable<void> on_set_usage_reports(const Request& r,
                                                  protocol::ConsoleMessage::SetUsageReports& m) {
    auto error = handle_set_usage_reports(*r.hub, r.actor, m.on);
    const bool ok = !error.has_value();
    protocol::ConsoleEvent answer{protocol::ConsoleEvent::Done{m.request_id, ok, std::move(error)}};
    co_await r.console.reply(std::move(answer));
}

boost::asio::awaitable<void> on_preview_usage_report(const Request& r,
                                                     protocol::ConsoleMessage::PreviewUsageReport& m) {
    const std::string request_id = m.request_id;
    // A named copy moved in: an argument built inside the awaited call
    // is what GCC 12 destroys twice (the note at ConsoleRecord::reply).
    auto preview_hub = r.hub;
    auto report = co_await spawn_usage_preview(std::move(preview_hub));
    protocol::ConsoleEvent answer{protocol::ConsoleEvent::UsagePreview{request_id, std::move(report)}};
    co_await r.console.reply(std::move(answer));
}

}  // namespace kiv::hub
