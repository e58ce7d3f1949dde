/*
 * Builds the usage view shown to consoles from the hub's stored settings and its configuration,
 * reading the stored send time strictly so that malformed text counts as no time at all.
 */
#include "kiv/hub/usage/usage_status.hpp"

#include <algorithm>
#include <charconv>

#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/core/settings.hpp"

namespace kiv::hub {

std::optional<std::uint64_t> parse_sent_at(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    // from_chars reports overflow through ec, so a 21-digit text gives nullopt instead of a
    // wrapped number.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

protocol::UsageView usage_status(Hub& hub) {
    protocol::UsageView view;
    view.on = usage_reports_enabled(*hub.store);
    view.sends = hub.config.report_url.has_value();
    if (auto sent = get_setting(*hub.store, "usage_sent_at")) view.last_sent = parse_sent_at(*sent);
    // The "" a successful upload stores counts as no error.
    view.last_error = get_setting(*hub.store, "usage_error");
    return view;
}

}  // namespace kiv::hub
