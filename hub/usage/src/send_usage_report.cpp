/*
 * Sends a signed usage report to the configured URL and records the outcome. send_usage_report
 * moves upload_usage_report onto the blocking pool, where it checks the settings and the due time,
 * takes the reporting flag, builds and writes the report, and hands it to deliver. Success moves
 * the sent markers forward and prunes old rows in usage_days; failure stores just an error text,
 * so the same days stay unreported.
 */
#include "kiv/hub/usage/send_usage_report.hpp"

#include <chrono>
#include <cstdio>
#include <limits>
#include <span>
#include <vector>

#include "kiv/common/log.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/core/settings.hpp"
#include "kiv/hub/usage/usage_status.hpp"
#include "kiv/hub/usage/usage_counters.hpp"
#include "kiv/hub/usage/usage_report.hpp"
#include "kiv/hub/usage/usage_requests.hpp"
#include "kiv/security/base64.hpp"
#include "kiv/security/lab_ca.hpp"

namespace kiv::hub {

namespace {

const log::Logger& usage_log() {
    static const log::Logger logger{"kiv_hub::usage"};
    return logger;
}

// Clears the flag on every way out of a run.
class ReportingFlag {
public:
    // Does not set the flag: the caller must already have won it with exchange, or the destructor
    // would clear another run's claim.
    explicit ReportingFlag(std::atomic<bool>& flag) : flag_(flag) {}
    ReportingFlag(const ReportingFlag&) = delete;
    ReportingFlag& operator=(const ReportingFlag&) = delete;
    ~ReportingFlag() { flag_.store(false); }

private:
    std::atomic<bool>& flag_;
};

// None when the endpoint took the report, else the text kept in usage_error.
std::optional<std::string> deliver(Hub& hub, const std::string& url, const std::string& body,
                                   std::chrono::milliseconds timeout) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    // The signature covers exactly the bytes that go out as request.body, so the body must not
    // change after this step.
    const auto signature = security::sign_with_lab_key(hub.ca, bytes);
    if (!signature) return std::string(lab_key_cannot_sign_text);

    ReportRequest request;
    request.url = url;
    request.body = body;
    request.cert_base64 = security::encode_base64(hub.ca.cert_der);
    request.signature_base64 = security::encode_base64(*signature);
    request.timeout = timeout;
    request.ca_file = hub.config.report_ca_file;
    const auto answer = post_report(request);
    if (!answer) return answer.error().full_text();
    switch (answer->kind) {
        case ReportAnswer::Kind::answered:
            if (answer->status >= 200 && answer->status <= 299) return std::nullopt;
            usage_log().warn("Talvek's server refused the usage report", {{"status", answer->status}});
            return std::string(report_refused_text);
        case ReportAnswer::Kind::timed_out:
            return std::string(report_unanswered_text);
        case ReportAnswer::Kind::failed:
            break;
    }
    usage_log().info("usage report: " + answer->error_text);
    return std::string(report_offline_text);
}

// newest is none when no unreported day was found; usage_sent_day then keeps its old value while
// usage_sent_at still moves.
void keep_success(Hub& hub, const std::optional<std::string>& newest, std::uint64_t made_at, std::size_t days) {
    // Failures to write are ignored: the next run finds the report due again.
    if (newest) (void)put_setting(*hub.store, "usage_sent_day", *newest);
    (void)put_setting(*hub.store, "usage_sent_at", std::to_string(made_at));
    (void)put_setting(*hub.store, "usage_error", "");
    if (auto cutoff = usage_cutoff_day(day_key(made_at))) {
        auto lock = hub.store->lock();
        // Keys are zero-padded year-month-day texts, so comparing them as text compares dates. The
        // cutoff day itself stays.
        if (auto stmt = lock->prepare("DELETE FROM usage_days WHERE day < ?1")) {
            stmt->bind(1, std::string_view(*cutoff));
            (void)stmt->run();
        }
    }
    usage_log().info("usage report sent to Talvek", {{"days", days}});
}

}  // namespace

bool usage_report_due(Hub& hub, std::uint64_t now_ms) {
    if (auto text = get_setting(*hub.store, "usage_sent_at")) {
        if (auto sent = parse_sent_at(*text)) {
            const auto every = std::chrono::duration_cast<std::chrono::milliseconds>(hub.config.report_every).count();
            const auto step = static_cast<std::uint64_t>(every < 0 ? 0 : every);
            const auto max = std::numeric_limits<std::uint64_t>::max();
            // Caps the sum instead of letting it wrap to a small number, which would make the
            // report due at once. A report sent at 1,000 with a step of 500 is due from 1,500.
            const auto due_at = *sent > max - step ? max : *sent + step;
            return now_ms >= due_at;
        }
    }
    return !unreported_days(hub, now_ms).empty();
}

std::optional<std::string> usage_cutoff_day(std::string_view day) {
    using namespace std::chrono;
    int y = 0;
    unsigned m = 0, d = 0;
    char rest = 0;
    const std::string text(day);
    // The %c is there to catch trailing text: it converts only if something follows the day, which
    // makes the count 4 instead of 3.
    if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &rest) != 3) return std::nullopt;
    const year_month_day date{year{y}, month{m}, std::chrono::day{d}};
    if (!date.ok()) return std::nullopt;
    // Going through sys_days carries the subtraction across months and leap days: 30 days before
    // 2024-03-15 is 2024-02-14.
    const year_month_day cutoff{sys_days(date) - days{usage_days_kept}};
    char out[16];
    std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(cutoff.year()),
                  static_cast<unsigned>(cutoff.month()), static_cast<unsigned>(cutoff.day()));
    return std::string(out);
}

void upload_usage_report(Hub& hub, std::chrono::milliseconds timeout) {
    const auto now = hub.now_ms();
    if (!usage_reports_enabled(*hub.store) || !hub.config.report_url) return;
    if (!usage_report_due(hub, now)) return;
    // Two runs may both pass the due check; exchange lets only the one that finds false go on. The
    // guard comes after it, so a run that loses does not clear the winner's flag.
    if (usage_reporting(hub).reporting.exchange(true)) return;
    const ReportingFlag clear_at_end(usage_reporting(hub).reporting);

    const auto made_at = hub.now_ms();
    std::optional<std::string> newest;
    // Taken from the unreported days and not from report.days, which leaves out days without
    // activity; the marker then moves past those too.
    if (auto days = unreported_days(hub, made_at); !days.empty()) newest = days.back().first;
    const auto report = build_usage_report(hub, made_at);
    const auto body = write_usage_report(report, false);

    if (auto failure = deliver(hub, *hub.config.report_url, body, timeout)) {
        (void)put_setting(*hub.store, "usage_error", *failure);
        usage_log().warn("usage report not sent: " + *failure);
    } else {
        keep_success(hub, newest, made_at, report.days.size());
    }
    notify_usage_status(hub);
}

namespace {

// Not a coroutine, so its closure is no temporary of a co_await (the GCC 12
// note at ConsoleRecord::reply).
boost::asio::awaitable<bool> upload_on_pool(Hub& hub, std::chrono::milliseconds timeout) {
    // Store access and the HTTP request block, so they run on the pool and not on the coroutine's
    // own thread. The returned true says nothing about delivery; the outcome is kept in the
    // settings.
    return run_blocking(*hub.blocking, "usage report", [&hub, timeout] {
        upload_usage_report(hub, timeout);
        return true;
    });
}

}  // namespace

boost::asio::awaitable<void> send_usage_report(std::shared_ptr<Hub> hub, std::chrono::milliseconds timeout) {
    // The coroutine keeps the hub alive; the job only borrows it.
    co_await upload_on_pool(*hub, timeout);
}

UsageReporting& usage_reporting(Hub& hub) {
    return hub.usage_reporting.get([] { return std::make_shared<UsageReporting>(); });
}

}  // namespace kiv::hub
