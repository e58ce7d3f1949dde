#pragma once

// The one HTTP request of a usage report: a POST of the signed body with
// libcurl's easy interface. It blocks for up to its time-out, so callers run
// it on the blocking pool.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "kiv/common/error.hpp"

namespace kiv::hub {

inline constexpr std::chrono::milliseconds report_timeout{30'000};

// Once per process, in main, before any thread starts: libcurl's global
// set-up is not thread-safe.
void init_report_requests();

struct ReportRequest {
    std::string url;
    std::string body;  // sent as it is, the exact bytes that were signed
    std::string cert_base64;
    std::string signature_base64;
    std::chrono::milliseconds timeout = report_timeout;
    // Trust in place of the system store's; tests only.
    std::optional<std::filesystem::path> ca_file;
};

struct ReportAnswer {
    enum class Kind { answered, timed_out, failed };
    Kind kind = Kind::failed;
    long status = 0;         // answered
    std::string error_text;  // timed_out and failed: libcurl's words
};

// A report leaves this computer over HTTPS only: "https://" anywhere, plain
// "http://" only to 127.0.0.1 or [::1] (where tests listen), as libcurl
// itself reads the address.
bool report_url_allowed(const std::string& url);

// Only what report_url_allowed lets through, which fails like an unreachable
// address otherwise; redirects are not followed and the answer's body is
// thrown away. The error is the client's own text when it cannot be built.
Result<ReportAnswer> post_report(const ReportRequest& request);

}  // namespace kiv::hub
