#pragma once

// The admin's usage-report requests: switching the weekly report on or off,
// and the preview of the report an upload would send now.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/core/console_request.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/usage/usage_texts.hpp"

namespace kiv::hub {

inline constexpr std::string_view report_maker_text = "Talvek";

// The usage status to every admin console, after the switch changes and
// after each upload attempt.
void notify_usage_status(Hub& hub);

// None, or the refusal text. Setting the current state changes nothing.
std::optional<std::string> handle_set_usage_reports(Hub& hub, const std::string& actor, bool on);

// The indented report, built on the blocking pool; reports switched off
// make no difference.
boost::asio::awaitable<std::string> spawn_usage_preview(std::shared_ptr<Hub> hub);

// set_usage_reports answers done; preview_usage_report answers usage_preview.
boost::asio::awaitable<void> on_set_usage_reports(const Request& request,
                                                  protocol::ConsoleMessage::SetUsageReports& message);
boost::asio::awaitable<void> on_preview_usage_report(const Request& request,
                                                     protocol::ConsoleMessage::PreviewUsageReport& message);

}  // namespace kiv::hub
