// The usage report's upload against local HTTPS receivers written in Python,
// trusted through a test CA made at test time by openssl.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "kiv/common/log.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/usage/send_usage_report.hpp"
#include "kiv/hub/core/settings.hpp"
#include "kiv/hub/usage/usage_counters.hpp"
#include "kiv/hub/usage/usage_report.hpp"
#include "test_support.hpp"

namespace kiv::hub {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using protocol::ConsoleEvent;
using testing::CapturedStdout;
using testing::TempDir;

// Before any thread: libcurl's global set-up, and no proxy of the machine
// between the hub and the local receivers.
const bool process_ready = [] {
    // HTTP_PROXY in capitals is not listed because libcurl ignores that spelling. The names here
    // are ones it does read.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                             "NO_PROXY"}) {
        ::unsetenv(name);
    }
    init_report_requests();
    return true;
}();

constexpr std::uint64_t day_ms = 86'400'000;
// The longest wait for another thread or process: it bounds both wait_for_requests and the wait on
// the upload's future, so a stuck upload is reported as a failed assertion.
constexpr auto deadline = std::chrono::seconds(20);

// A file that cannot be opened gives an empty string, not an error, because the stream iterator
// then starts at its end.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The instant a local wall-clock time begins, in ms.
std::uint64_t local_ms(int year, int month, int day, int hour = 12) {
    // tm counts years from 1900 and months from 0, so 2026-05-01 becomes 126, 4, 1. A tm_isdst of
    // -1 lets mktime work out whether summer time applies. The default hour of noon leaves room
    // for a clock change: 24 hours earlier is still the previous calendar day, at 11:00, 12:00 or
    // 13:00.
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_isdst = -1;
    return static_cast<std::uint64_t>(std::mktime(&t)) * 1000;
}

// A loopback port that nothing listens on.
int closed_port() {
    // Port 0 in the bind makes the kernel pick a free port, which getsockname then reads back. The
    // socket never listens and is closed again, so a later connection is refused as long as no
    // other process takes the port. A failed bind gives 0.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// A test CA with a server certificate for 127.0.0.1, and a second CA that
// nothing trusts; made once per test program.
struct TestPki {
    // Must stay the first member: the initialisers of the two paths below call dir.path(), and
    // members are built in the order of their declaration.
    TempDir dir;
    fs::path trusted = dir.path() / "trusted";
    fs::path stranger = dir.path() / "stranger";

    TestPki() {
        // The script runs once per folder, which gives two unrelated CAs. Other code here relies
        // on the names ca.crt, server.crt and server.key in each folder.
        for (const auto& folder : {trusted, stranger}) {
            fs::create_directories(folder);
            const auto made = testing::run_command("sh " + testing::shell_quote(KIV_MAKE_REPORT_CA) + " " +
                                                   testing::shell_quote(folder.string()) + " 2>&1");
            EXPECT_EQ(made.status, 0) << made.out;
        }
    }
    fs::path ca_file() const { return trusted / "ca.crt"; }
};

// The static local is built on the first call and lives until the program exits, so the
// certificate files outlast the receivers and hubs that read them by path.
const TestPki& pki() {
    static const TestPki made;
    return made;
}

// One request as the receiver recorded it. The headers are a list and not a map, so a header sent
// twice would show up as two entries when a test compares the names.
struct Request {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Header names are compared without regard to case, as HTTP defines them, and the first match
    // wins. A missing header gives nullopt, which differs from a header with an empty value.
    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
        }
        return std::nullopt;
    }
};

// Collects 6 bits per character and emits a byte as soon as 8 are waiting. For "TQ==", T is 19 and
// Q is 16, so value is 19 * 64 + 16 = 1232 with 12 bits; 1232 >> 4 is 77, the letter M, and the 4
// bits left over are dropped at the padding.
std::string base64_decoded(const std::string& text) {
    // The receiver wrote it with Python's standard encoder.
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        // The value is never cleared. Old bits run off the top of the unsigned, which does no harm
        // because the mask below takes just the 8 bits due next.
        value = (value << 6) | static_cast<unsigned>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xff));
        }
    }
    return out;
}

// report_receiver.py as a child process; stopped by its id.
class Receiver {
public:
    // The defaults describe a receiver with a trusted certificate that is started with status 204.
    // Tests change single options through answering().
    struct Options {
        bool tls = true;
        bool trusted = true;
        int status = 204;
        bool silent = false;
        std::string body;
        bool gated = false;
    };

    // Starts the script and blocks until it has printed its port, so url() can be used as soon as
    // the constructor returns. A failed start is recorded as a test failure, but the object still
    // exists, with port 0.
    explicit Receiver(Options options) {
        std::vector<std::string> args{testing::python3(), KIV_REPORT_RECEIVER, "--out", dir_.path().string(),
                                      "--status", std::to_string(options.status)};
        if (options.tls) {
            // The hubs in these tests are given the CA in the trusted folder, so a certificate
            // from the stranger folder makes the TLS handshake fail before any request is sent.
            const auto& folder = options.trusted ? pki().trusted : pki().stranger;
            for (const auto& extra : {std::string("--cert"), (folder / "server.crt").string(), std::string("--key"),
                                      (folder / "server.key").string()}) {
                args.push_back(extra);
            }
        }
        if (options.silent) args.push_back("--silent");
        if (!options.body.empty()) args.insert(args.end(), {"--body", options.body});
        if (options.gated) args.insert(args.end(), {"--gate", gate().string()});
        scheme_ = options.tls ? "https" : "http";

        // Made before the fork: the child of a threaded process may only
        // make async-signal-safe calls until it execs.
        std::vector<char*> argv;
        // The pointers lead into the strings held by args, so args must not be changed from here
        // until the exec.
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        int out[2];
        // With O_CLOEXEC both pipe ends close at the exec, while the copy that dup2 puts on
        // descriptor 1 stays open. The script then holds the only write end once the parent closes
        // its own, and its death shows up as end of file.
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "could not make the receiver's pipe";
            return;
        }
        // Taken before the fork so that the child can compare it with getppid(). If the parent
        // died before prctl took effect, no signal would come, and the changed parent id is the
        // only sign of it.
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Killed with the test, even when the test crashes: a receiver
            // left behind holds ctest's output pipe open. The signal follows
            // the forking thread, which is the test's main thread.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
            ::dup2(out[1], 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        if (pid_ < 0) {
            ::close(out[0]);
            ADD_FAILURE() << "could not start the receiver";
            return;
        }
        // The first line, or end of file when the receiver died.
        std::string line;
        // Reading one byte at a time stops right after the newline. An error or end of file also
        // ends the loop, and whatever was read so far is judged below.
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        // A line "port 43121" gives 43121, since the prefix is 5 characters long. A line without
        // the prefix, an empty one included, leaves port_ at 0 and fails the check below.
        if (line.starts_with("port ")) port_ = std::stoi(line.substr(5));
        EXPECT_NE(port_, 0) << "the receiver did not start";
    }
    // A copy would hold the same process id, and the second destructor could then signal an
    // unrelated process that had been given the id in the meantime.
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    // Every way out of a test, a failed assertion included, kills and
    // reaps the receiver.
    ~Receiver() {
        // The guard matters: pid_ is -1 when the pipe or the fork failed, and kill(-1, SIGKILL)
        // would go to every process this user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            // A signal can interrupt waitpid before the child is reaped, so EINTR is tried again.
            // Any other error ends the loop.
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }

    // The address is numeric, so no name lookup is involved, and it matches the address the test
    // certificate is made for.
    std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/api/reports"; }
    int port() const { return port_; }
    // A gated receiver is given this path at its start. The test creates the file there to let the
    // held answer go.
    fs::path gate() const { return dir_.path() / "gate"; }

    // Reads the recorded requests from request-1.json upwards and stops at the first missing
    // number, so the numbering must have no gaps. Each call reads all of them afresh, and the
    // vector is in the order of the numbers. The parse throws on incomplete JSON, so a file must
    // be whole by the time it has its name.
    std::vector<Request> requests() const {
        std::vector<Request> out;
        for (int n = 1;; ++n) {
            const auto path = dir_.path() / ("request-" + std::to_string(n) + ".json");
            if (!fs::exists(path)) break;
            const auto entry = nlohmann::json::parse(file_text(path));
            Request request{entry["method"], entry["path"], {}, base64_decoded(entry["body_b64"])};
            for (const auto& pair : entry["headers"]) request.headers.emplace_back(pair[0], pair[1]);
            out.push_back(std::move(request));
        }
        return out;
    }
    // Polls because the receiver is another process that reports through files only. The steady
    // clock keeps the time limit right even when the wall clock is set. On a time-out it returns
    // false and leaves the failure to the caller.
    bool wait_for_requests(std::size_t count) const {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            if (requests().size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    // Removed after the destructor's body has run, so the receiver is already dead and reaped when
    // its output directory goes.
    TempDir dir_;
    std::string scheme_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A thread pool that, when it goes, waits for the work it still has (a
// blocking-pool job's completion) instead of stopping under it.
struct JoinedPool {
    explicit JoinedPool(std::size_t threads) : pool(threads) {}
    JoinedPool(const JoinedPool&) = delete;
    JoinedPool& operator=(const JoinedPool&) = delete;
    ~JoinedPool() { pool.join(); }
    asio::thread_pool pool;
};

// Applies the change to a set of default options, so a test names only what differs from a normal
// receiver.
template <class F>
Receiver::Options answering(F change) {
    Receiver::Options options;
    change(options);
    return options;
}

// A hub in its own temporary directory with a clock that stands still until a test moves it. The
// hub is declared after the directory and so lets go of its files before they are removed.
struct UploadLab {
    TempDir dir;
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<Hub> hub;

    explicit UploadLab(std::optional<std::string> url, std::uint64_t now = local_ms(2026, 5, 1)) {
        clock = std::make_shared<ManualClock>(now);
        HubConfig config;
        config.data_dir = dir.path() / "hub";
        config.clock = clock;
        config.report_url = std::move(url);
        config.report_ca_file = pki().ca_file();
        auto opened = open_hub(std::move(config));
        // The error text is asked for only on failure, since a successful result has no error to
        // read. The hub then stays null, which is why tests assert lab.hub before using it.
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().full_text());
        if (opened) {
            hub = *opened;
            // This also stores a row for the current day, which is why 2026-05-01 appears among
            // the stored days of a test that never wrote it.
            count_hub_start(*hub);  // as the served hub counts its start
        }
    }

    // Writes the row straight to the table and past the counters in memory, so a test can place
    // days that lie before the hub's first start. An ASSERT in here leaves only this function; the
    // calling test goes on.
    void store_day(const std::string& key, std::uint32_t teacher_minutes) {
        StoredDay day;
        day.day = key;
        day.teacher_minutes = teacher_minutes;
        day.hours.assign(24, 0);
        auto lock = hub->store->lock();
        auto stmt = lock->prepare("INSERT OR REPLACE INTO usage_days (day, data) VALUES (?1, ?2)");
        ASSERT_TRUE(stmt);
        const auto data = write_stored_day(day, {});
        stmt->bind(1, std::string_view(key)).bind(2, std::string_view(data));
        ASSERT_TRUE(stmt->run());
    }
    // Sorting by text is also sorting by date, because the keys have the fixed form 2026-05-01
    // with leading zeros. If a step fails, the days read so far are returned.
    std::vector<std::string> stored_days() {
        std::vector<std::string> out;
        auto lock = hub->store->lock();
        auto stmt = lock->prepare("SELECT day FROM usage_days ORDER BY day");
        if (!stmt) return out;
        while (auto row = stmt->step()) {
            if (!*row) break;
            out.push_back(stmt->column_text(0));
        }
        return out;
    }
    // A failed read and a missing setting both come back as nullopt, while a stored empty text
    // comes back as "". The tests depend on that difference: "" in usage_error means that an
    // upload succeeded.
    std::optional<std::string> setting(const std::string& key) {
        auto read = read_setting(*hub->store, key);
        return read ? *read : std::nullopt;
    }
    std::string yesterday() const { return day_key(clock->now_ms() - day_ms); }
};

// Takes what is already queued without waiting and skips everything that is not a usage event. The
// queue is emptied by this, so a second call on the same receiver shows only what was sent after
// the first.
std::vector<protocol::UsageView> usage_events(BroadcastReceiver<ConsoleEvent>& rx) {
    std::vector<protocol::UsageView> out;
    while (auto item = rx.try_recv()) {
        if (auto* e = std::get_if<ConsoleEvent>(&*item)) {
            if (auto* usage = std::get_if<ConsoleEvent::Usage>(&e->value)) out.push_back(usage->usage);
        }
    }
    return out;
}

// Each row gets a fresh hub, but all rows share one receiver, so the requests add up across the
// table. The variable seen holds how many there should be by now; a row that must not post proves
// it by leaving the total unchanged.
TEST(UsageUpload, DueTable) {
    Receiver receiver(Receiver::Options{});
    // Taken from the default configuration, so the rows around the limit move with it if the
    // interval changes.
    const auto week_ms = std::chrono::duration_cast<std::chrono::milliseconds>(HubConfig{}.report_every).count();
    struct Row {
        std::string what;
        std::optional<std::string> sent_at;  // "{week}" stands for exactly one week before now
        bool unreported_day;
        bool posted;
    };
    const std::vector<Row> rows{
        {"no report yet and nothing to report", std::nullopt, false, false},
        {"no report yet, a day before today", std::nullopt, true, true},
        {"a lone plus counts as absent", "+", true, true},
        {"a lone plus and nothing to report", "+", false, false},
        {"a negative number counts as absent", "-5", true, true},
        {"21 digits count as absent", "123456789012345678901", true, true},
        {"garbage and nothing to report", "soon", false, false},
        {"exactly one week: due with no days", "{week}", false, true},
        {"a plus sign before the time", "+{week}", false, true},
        {"one week less a millisecond", "{week-1}", true, false},
    };
    std::size_t seen = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        UploadLab lab(receiver.url());
        ASSERT_TRUE(lab.hub);
        const auto now = lab.clock->now_ms();
        if (row.unreported_day) lab.store_day(lab.yesterday(), 5);
        if (row.sent_at) {
            // The braces are part of both patterns, so "{week}" does not match inside "{week-1}"
            // and the order of the replacements does not matter. The second one stores a time 1 ms
            // later, so one millisecond is still missing from the week.
            auto text = std::regex_replace(*row.sent_at, std::regex("\\{week\\}"), std::to_string(now - week_ms));
            text = std::regex_replace(text, std::regex("\\{week-1\\}"), std::to_string(now - week_ms + 1));
            ASSERT_TRUE(put_setting(*lab.hub->store, "usage_sent_at", text));
        }
        // Has to be asked before the upload, because an accepted report stores a new usage_sent_at
        // and changes the answer.
        EXPECT_EQ(usage_report_due(*lab.hub, now), row.posted);
        upload_usage_report(*lab.hub);
        if (row.posted) ++seen;
        const auto requests = receiver.requests();
        ASSERT_EQ(requests.size(), seen);
        if (!row.posted) continue;
        const auto body = nlohmann::json::parse(requests.back().body);
        // The day count_hub_start stored for today is not in the report, so a row without an
        // unreported day sends an empty list.
        EXPECT_EQ(body["days"].size(), row.unreported_day ? 1u : 0u);
        EXPECT_EQ(lab.setting("usage_sent_at"), std::to_string(now));
        EXPECT_EQ(lab.setting("usage_error"), "");
    }
}

// An accepted report, sent by the upload task on the blocking pool.
TEST(UsageUpload, AcceptedReportIsSignedKeptAndShown) {
    Receiver receiver(answering([](auto& o) { o.body = "thanks, this is thrown away"; }));
    UploadLab lab(receiver.url());
    ASSERT_TRUE(lab.hub);
    const auto made_at = lab.clock->now_ms();
    // The days below are fixed dates chosen around this one, so the test first makes sure that the
    // clock and the local time zone agree on it.
    ASSERT_EQ(day_key(made_at), "2026-05-01");
    // The first two days are older than the cutoff of 2026-01-01 that goes with 2026-05-01. They
    // must still be reported this once, and may be deleted only after the report is accepted.
    for (const char* day : {"2025-12-30", "2025-12-31", "2026-01-01", "2026-04-29"}) lab.store_day(day, 5);
    lab.store_day("2026-04-30", 0);  // idle: left out, yet reported past
    // Made before the upload, because acceptance moves usage_sent_day forward and deletes old
    // rows. Subscribing also comes first, so that the event of the upload finds a receiver.
    const auto preview = preview_usage_job(*lab.hub);
    auto rx = lab.hub->events->subscribe();

    CapturedStdout out;
    log::init_logging(log::parse_filter("info"));
    {
        // The blocking-pool job hands its result back to this pool and holds
        // work on it until that hand-over is done; the pool is joined, not
        // stopped, so it outlives the job on every path out of this block.
        JoinedPool runtime(1);
        auto done = asio::co_spawn(runtime.pool, send_usage_report(lab.hub), asio::use_future);
        // If the wait times out, the assertion returns from the test and the pool's destructor
        // joins the work on the way out. The get() below rethrows an exception that escaped the
        // coroutine.
        ASSERT_EQ(done.wait_for(deadline), std::future_status::ready);
        done.get();
    }
    const auto log_text = out.text();
    // Standard output is given back before the checks, so that their failure messages are not
    // swallowed by the capture.
    out.restore();

    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/reports");
    // The names are lowered and sorted because neither their case nor their order carries meaning.
    // Comparing the full list also proves that no other header is sent.
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) {
        std::string lower;
        for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        names.push_back(lower);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"accept", "content-length", "content-type", "host", "user-agent",
                                               "x-kiv-cert", "x-kiv-signature"}));
    EXPECT_EQ(request.header("User-Agent"), "Talvek-Kiv/0.1.10");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
    // Any number of full groups of four, then at most one padded group. The check is needed
    // because base64_decoded would accept text with its padding missing.
    const std::regex padded_base64("^([A-Za-z0-9+/]{4})*([A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$");
    const auto cert = request.header("x-kiv-cert").value_or("");
    const auto signature = request.header("x-kiv-signature").value_or("");
    EXPECT_TRUE(std::regex_match(cert, padded_base64)) << cert;
    EXPECT_TRUE(std::regex_match(signature, padded_base64)) << signature;
    EXPECT_EQ(base64_decoded(cert), std::string(lab.hub->ca.cert_der.begin(), lab.hub->ca.cert_der.end()));

    // The body is the compact report, and the preview made at the same
    // moment is the same report.
    EXPECT_EQ(request.body.find('\n'), std::string::npos);
    EXPECT_NE(request.body.back(), '\n');
    // The ordered type keeps the members in the order they were sent. The plain type would sort
    // them by name, and the comparison with dump() below would depend on the alphabet.
    auto sent = nlohmann::ordered_json::parse(request.body);
    auto previewed = nlohmann::ordered_json::parse(preview);
    EXPECT_EQ(sent["made_at"], made_at);
    EXPECT_EQ(request.body, sent.dump());
    sent.erase("made_at");
    previewed.erase("made_at");
    EXPECT_EQ(sent, previewed);
    // The idle 2026-04-30 and the current 2026-05-01 must both be missing here, although each has
    // a stored row.
    std::vector<std::string> days;
    for (const auto& day : sent["days"]) days.push_back(day["day"]);
    EXPECT_EQ(days, (std::vector<std::string>{"2025-12-30", "2025-12-31", "2026-01-01", "2026-04-29"}));

    // An independent check of the signature over the exact bytes, with the
    // key of the certificate that came with it.
    TempDir check;
    // Each stream is a temporary that is flushed and closed at the end of its statement, so
    // openssl finds complete files.
    std::ofstream(check.path() / "body.bin", std::ios::binary) << request.body;
    std::ofstream(check.path() / "sig.der", std::ios::binary) << base64_decoded(signature);
    std::ofstream(check.path() / "cert.der", std::ios::binary) << base64_decoded(cert);
    const auto q = [&](const char* name) { return testing::shell_quote((check.path() / name).string()); };
    const auto verified = testing::run_command(
        "openssl x509 -inform DER -in " + q("cert.der") + " -pubkey -noout > " + q("ca.pub") +
        " && openssl dgst -sha256 -verify " + q("ca.pub") + " -signature " + q("sig.der") + " " + q("body.bin") +
        " 2>&1");
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_EQ(verified.out, "Verified OK\n");
    // With -r the digest comes first on the line, in hex. Its first 32 digits, or 16 bytes of the
    // SHA-256 of the certificate, are the report's lab value.
    const auto fingerprint = testing::run_command("openssl dgst -sha256 -r " + q("cert.der"));
    EXPECT_EQ(fingerprint.out.substr(0, 32), sent["lab"]);
    // Turns the certificate on the hub's disk into DER and compares it byte for byte with the one
    // sent. cmp prints nothing when they are equal, so "same" is then the whole output.
    const auto stored_der = testing::run_command(
        "openssl x509 -in " + testing::shell_quote((lab.dir.path() / "hub" / "ca.crt").string()) +
        " -outform DER | cmp - " + q("cert.der") + " && echo same");
    EXPECT_EQ(stored_der.out, "same\n");

    // Kept: the newest day before today, even the idle one; old days gone.
    EXPECT_EQ(lab.setting("usage_sent_day"), "2026-04-30");
    EXPECT_EQ(lab.setting("usage_sent_at"), std::to_string(made_at));
    EXPECT_EQ(lab.setting("usage_error"), "");
    // The cutoff day 2026-01-01 itself stays and only the days before it go.
    EXPECT_EQ(lab.stored_days(), (std::vector<std::string>{"2026-01-01", "2026-04-29", "2026-04-30", "2026-05-01"}));
    const auto events = usage_events(*rx);
    ASSERT_EQ(events.size(), 1u);
    // The stored "" arrives in the event as no error, and the send time is the moment of the
    // clock.
    EXPECT_EQ(events[0], (protocol::UsageView{true, true, made_at, std::nullopt}));
    EXPECT_FALSE(usage_reporting(*lab.hub).reporting.load());

    EXPECT_NE(log_text.find("usage report sent to Talvek days=4"), std::string::npos) << log_text;
    EXPECT_NE(log_text.find("kiv_hub::usage"), std::string::npos) << log_text;
    EXPECT_EQ(log_text.find("thrown away"), std::string::npos) << log_text;

    // Nothing more is due until a week has passed.
    upload_usage_report(*lab.hub);
    EXPECT_EQ(receiver.requests().size(), 1u);
}

TEST(UsageUpload, OnlyHttpsLeavesThisComputer) {
    const std::vector<std::pair<std::string, bool>> table = {
        {"https://reports.example/api/reports", true},
        {"HTTPS://reports.example/api/reports", true},
        {"https://127.0.0.1:9/r", true},
        {"https://[2001:db8::1]:443/r", true},
        {"http://127.0.0.1:8080/api/reports", true},
        {"HTTP://127.0.0.1:8080/r", true},
        {"http://127.0.0.1/r", true},
        {"http://[::1]:8080/api/reports", true},
        {"http://reports.example/api/reports", false},
        {"http://localhost:8080/r", false},
        {"http://127.0.0.2:8080/r", false},
        {"http://10.0.0.1:8080/r", false},
        {"http://[::2]:8080/r", false},
        {"http://[::ffff:127.0.0.1]:8080/r", false},
        // The host is what follows the user part.
        {"http://127.0.0.1:80@reports.example/r", false},
        {"http://127.0.0.1.reports.example/r", false},
        {"ftp://127.0.0.1/r", false},
        {"file:///etc/os-release", false},
        {"reports.example/api/reports", false},
        {"OFF", false},
        {"", false},
    };
    for (const auto& [url, allowed] : table) EXPECT_EQ(report_url_allowed(url), allowed) << url;
}

// Every kind of failure has to end the same way: an error text is stored, broadcast and logged, no
// send time or sent day is recorded, and the stored days remain for the next attempt.
TEST(UsageUpload, FailureTable) {
    Receiver refusing(answering([](auto& o) { o.status = 500; }));
    Receiver plain(answering([](auto& o) { o.tls = false; }));
    Receiver redirecting(answering([](auto& o) { o.status = 302; }));
    Receiver silent(answering([](auto& o) { o.silent = true; }));
    Receiver stranger(answering([](auto& o) { o.trusted = false; }));
    const auto refused_port = closed_port();
    struct Row {
        std::string what;
        std::string url;
        // Set where exactly one request must arrive. Each receiver is named by one row at most, so
        // its total needs no adding up as in DueTable.
        const Receiver* receiver;
        std::string_view error;
        // A text that the log must also contain. An empty one is found in any log, so the silent
        // row checks only the common line.
        std::string logged;
    };
    const std::vector<Row> rows{
        {"500", refusing.url(), &refusing, report_refused_text, "Talvek's server refused the usage report status=500"},
        {"302 is not followed", redirecting.url(), &redirecting, report_refused_text, "status=302"},
        {"silent past the time-out", silent.url(), &silent, report_unanswered_text, ""},
        {"closed port", "https://127.0.0.1:" + std::to_string(refused_port) + "/api/reports", nullptr,
         report_offline_text, "usage report: "},
        {"untrusted certificate", stranger.url(), nullptr, report_offline_text, "usage report: "},
        {"ftp", "ftp://127.0.0.1:" + std::to_string(refusing.port()) + "/api/reports", nullptr, report_offline_text,
         "usage report: "},
        {"file", "file:///etc/os-release", nullptr, report_offline_text, "usage report: "},
        // A listening receiver, reached by plain HTTP under a name: refused
        // before anything is sent.
        {"plain http to a name", "http://localhost:" + std::to_string(plain.port()) + "/api/reports", nullptr,
         report_offline_text, "usage report: reports are sent over HTTPS only"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        UploadLab lab(row.url);
        ASSERT_TRUE(lab.hub);
        lab.store_day(lab.yesterday(), 5);
        // Far older than the cutoff, so it would vanish if old days were deleted after a failed
        // upload too.
        lab.store_day("2025-01-01", 5);
        const auto before = lab.stored_days();
        auto rx = lab.hub->events->subscribe();
        CapturedStdout out;
        log::init_logging(log::parse_filter("info"));
        // The short limit keeps the row with the silent receiver from waiting out the default one.
        upload_usage_report(*lab.hub, std::chrono::milliseconds(1500));
        const auto log_text = out.text();
        out.restore();

        EXPECT_EQ(lab.setting("usage_error"), std::string(row.error));
        EXPECT_EQ(lab.setting("usage_sent_at"), std::nullopt);
        EXPECT_EQ(lab.setting("usage_sent_day"), std::nullopt);
        EXPECT_EQ(lab.stored_days(), before);
        const auto events = usage_events(*rx);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], (protocol::UsageView{true, true, std::nullopt, std::string(row.error)}));
        EXPECT_FALSE(usage_reporting(*lab.hub).reporting.load());
        EXPECT_NE(log_text.find("usage report not sent: " + std::string(row.error)), std::string::npos) << log_text;
        EXPECT_NE(log_text.find(row.logged), std::string::npos) << log_text;
        if (row.receiver) {
            EXPECT_EQ(row.receiver->requests().size(), 1u);
        }
    }
    // Only the refused request reached a receiver; the redirect's target
    // was never asked for.
    for (const auto* receiver : {&refusing, &redirecting, &silent}) {
        for (const auto& request : receiver->requests()) EXPECT_EQ(request.path, "/api/reports");
    }
    EXPECT_TRUE(stranger.requests().empty());
    EXPECT_TRUE(plain.requests().empty());
}

// A run that starts while another is in flight ends at once; so do runs
// with reports switched off or without an endpoint.
TEST(UsageUpload, OneRunAtATimeAndNothingWhenOff) {
    // The gate holds back the answer, which keeps the first run in flight for as long as the test
    // needs.
    Receiver receiver(answering([](auto& o) { o.gated = true; }));
    UploadLab lab(receiver.url());
    ASSERT_TRUE(lab.hub);
    lab.store_day(lab.yesterday(), 5);
    auto rx = lab.hub->events->subscribe();

    // The call blocks until the answer arrives, so it needs a thread of its own. Once the receiver
    // has recorded the request, the first run is known to be past its checks and sending.
    std::thread first([&] { upload_usage_report(*lab.hub); });
    ASSERT_TRUE(receiver.wait_for_requests(1));
    EXPECT_TRUE(usage_reporting(*lab.hub).reporting.load());
    upload_usage_report(*lab.hub);  // due, but the first is still sending
    std::ofstream(receiver.gate()) << "go";
    first.join();
    EXPECT_EQ(receiver.requests().size(), 1u);
    // One event for two runs: the run that ended at once broadcast nothing.
    EXPECT_EQ(usage_events(*rx).size(), 1u);
    EXPECT_FALSE(usage_reporting(*lab.hub).reporting.load());

    // Off: no check, no request, the kept error stays, although a report
    // would be due again.
    ASSERT_TRUE(put_setting(*lab.hub->store, "usage_sent_at", "+"));
    ASSERT_TRUE(put_setting(*lab.hub->store, "usage_sent_day", ""));
    ASSERT_TRUE(usage_report_due(*lab.hub, lab.clock->now_ms()));
    ASSERT_TRUE(put_setting(*lab.hub->store, "usage_reports", "off"));
    ASSERT_TRUE(put_setting(*lab.hub->store, "usage_error", "earlier failure"));
    upload_usage_report(*lab.hub);
    EXPECT_EQ(receiver.requests().size(), 1u);
    EXPECT_EQ(lab.setting("usage_error"), "earlier failure");

    UploadLab no_endpoint(std::nullopt);
    ASSERT_TRUE(no_endpoint.hub);
    // Yesterday's usage is stored so that a report would be due; only the missing address stops
    // it.
    no_endpoint.store_day(no_endpoint.yesterday(), 5);
    auto quiet = no_endpoint.hub->events->subscribe();
    upload_usage_report(*no_endpoint.hub);
    EXPECT_EQ(no_endpoint.setting("usage_error"), std::nullopt);
    EXPECT_TRUE(usage_events(*quiet).empty());
    // The events of the first run were already taken out above, so an empty queue shows that the
    // switched-off run sent none.
    EXPECT_TRUE(usage_events(*rx).empty());
}

// The cutoff lies 120 calendar days back. From 2026-05-01 that is 30 + 31 + 28 + 31 days, which
// leads to 2026-01-01. The leap day counts too: 2024-03-01 gives 2023-11-02, while 2025-03-01
// gives 2024-11-01. Text that is not exactly a valid date gives nullopt.
TEST(UsageUpload, CutoffIsCalendarDays) {
    struct Row {
        std::string day;
        std::optional<std::string> cutoff;
    };
    const std::vector<Row> rows{
        {"2026-05-01", "2026-01-01"}, {"2024-03-01", "2023-11-02"}, {"2025-03-01", "2024-11-01"},
        {"2026-04-30", "2025-12-31"}, {"2026-13-01", std::nullopt}, {"26-05-01", std::nullopt},
        {"2026-05-01x", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(usage_cutoff_day(row.day), row.cutoff) << row.day;
}

}  // namespace
}  // namespace kiv::hub
