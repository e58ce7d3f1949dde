#pragma once

// The usage report's upload, started by the usage tick's report check: at
// most once a week, signed with the lab authority's key, its outcome kept in
// the settings and shown to admins.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kiv/hub/usage/report_request.hpp"
#include "kiv/hub/usage/usage_texts.hpp"

namespace kiv::hub {

class Hub;

// Whether a report is being sent now: the usage area's own state, kept in
// the Hub's slot for it.
struct UsageReporting {
    std::atomic<bool> reporting{false};
};

UsageReporting& usage_reporting(Hub& hub);

// Kept in usage_error beside the outcomes of usage_texts.hpp.
inline constexpr std::string_view lab_key_cannot_sign_text = "the lab CA key cannot sign";

// Stored days older than this before the local date of an accepted report
// are deleted.
inline constexpr int usage_days_kept = 120;

// Due when report_every has passed since usage_sent_at; without a readable
// usage_sent_at, when a stored day before today has not been reported.
bool usage_report_due(Hub& hub, std::uint64_t now_ms);

// The calendar date `usage_days_kept` days before a "%Y-%m-%d" day; none
// for a text that is no date.
std::optional<std::string> usage_cutoff_day(std::string_view day);

// One whole run, blocking on the request: decides, builds, signs, sends and
// keeps the outcome. At most one runs at a time (UsageReporting::reporting).
void upload_usage_report(Hub& hub, std::chrono::milliseconds timeout = report_timeout);

// The upload task: the run above on the blocking pool.
boost::asio::awaitable<void> send_usage_report(std::shared_ptr<Hub> hub,
                                               std::chrono::milliseconds timeout = report_timeout);

}  // namespace kiv::hub
