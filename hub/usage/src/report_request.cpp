/*
 * Sends one signed report as a blocking HTTPS POST and sorts the result into answered, timed out
 * or failed. The address is checked first, then the headers and options are set on a fresh libcurl
 * handle, and only then does the transfer run. Failures to build the client come back as an error,
 * while a refused address or a failed transfer comes back as an answer with its text. The handle,
 * header list and parsed address are freed by their owners on every return path.
 */
#include "kiv/hub/usage/report_request.hpp"

#include <curl/curl.h>

#include <memory>

#include "kiv/hub/core/console_record.hpp"

namespace kiv::hub {

namespace {

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// The default would write the answer's body to standard output, which is
// the hub's log.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// curl_slist_append returns the head of the grown list, which for a non-empty list is the pointer
// already owned. It is therefore released before the reset, or the reset would free the list just
// extended. On failure the old list stays owned and intact.
bool append_header(HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    (void)list.release();
    list.reset(grown);
    return true;
}

// One part of a parsed address, or "" when it has none.
std::string url_part(CURLU* url, CURLUPart what) {
    char* part = nullptr;
    // A failed lookup gives an empty text too, which matches no allowed scheme or host, so the
    // address is refused.
    if (curl_url_get(url, what, &part, 0) != CURLUE_OK || part == nullptr) return {};
    std::string text(part);
    curl_free(part);
    return text;
}

// The buffer must start out zeroed: libcurl fills it only when it has details, and otherwise the
// general text for the code is used.
std::string curl_text(CURLcode code, const char* buffer) {
    if (buffer[0] != '\0') return buffer;
    return curl_easy_strerror(code);
}

}  // namespace

void init_report_requests() { curl_global_init(CURL_GLOBAL_DEFAULT); }

bool report_url_allowed(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    // libcurl gives the scheme in lower case.
    const auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
    if (scheme == "https") return true;
    if (scheme != "http") return false;
    const auto host = url_part(parsed.get(), CURLUPART_HOST);
    return host == "127.0.0.1" || host == "[::1]";
}

Result<ReportAnswer> post_report(const ReportRequest& request) {
    if (!report_url_allowed(request.url)) {
        ReportAnswer refused;
        refused.error_text = "reports are sent over HTTPS only; plain http:// is for 127.0.0.1 and [::1]";
        return refused;
    }
    Easy curl(curl_easy_init());
    if (!curl) return fail("could not start the HTTPS client");
    HeaderList headers;
    // An empty Expect header keeps libcurl from waiting for a 100-continue.
    for (const std::string& line : {std::string("Content-Type: application/json"),
                                    "x-kiv-cert: " + request.cert_base64,
                                    "x-kiv-signature: " + request.signature_base64, std::string("Expect:")}) {
        if (!append_header(headers, line)) return fail("could not set the report's headers");
    }
    const std::string user_agent = "Talvek-Kiv/" + std::string(hub_version);
    char error_buffer[CURL_ERROR_SIZE] = {};

    CURL* easy = curl.get();
    CURLcode set = CURLE_OK;
    // Keeps the first failure; later options are still set but cannot overwrite it.
    auto option = [&set](CURLcode code) {
        if (set == CURLE_OK) set = code;
    };
    option(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer));
    // Keeps libcurl from using signals for its time-outs, which is needed in a program with
    // several threads.
    option(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
    option(curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()));
    // file:, ftp: and the rest fail like an unreachable address.
    option(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    option(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
    option(curl_easy_setopt(easy, CURLOPT_POST, 1L));
    option(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
    // libcurl keeps this pointer without copying the body, so the request must outlive the
    // transfer. The explicit size means a zero byte does not cut the body short.
    option(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data()));
    option(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get()));
    option(curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str()));
    option(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count())));
    option(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard_body));
    if (request.ca_file) option(curl_easy_setopt(easy, CURLOPT_CAINFO, request.ca_file->c_str()));
    if (set != CURLE_OK) return fail(curl_text(set, error_buffer));

    const CURLcode done = curl_easy_perform(easy);
    ReportAnswer answer;
    // Any HTTP status counts as answered, a 500 as much as a 200; the caller has to judge the
    // status.
    if (done == CURLE_OK) {
        answer.kind = ReportAnswer::Kind::answered;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
        return answer;
    }
    answer.kind = done == CURLE_OPERATION_TIMEDOUT ? ReportAnswer::Kind::timed_out : ReportAnswer::Kind::failed;
    answer.error_text = curl_text(done, error_buffer);
    return answer;
}

}  // namespace kiv::hub
