// The files mode: the behaviour words, how bytes are handed to the offered
// files and judged, and simulated PCs in-process against a stand-in for the
// hub's "/agent" and "/share/{id}" (real TLS 1.3, real WebSocket) for each
// behaviour and each way a download can end.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>

#include <atomic>
#include <fstream>

#include <nlohmann/json.hpp>

#include "kiv/common/hex.hpp"
#include "kiv/protocol/agent_message.hpp"
#include "kiv/protocol/hub_message.hpp"
#include "kiv/sim_agent/files_mode.hpp"
#include "kiv/sim_agent/fleet.hpp"
#include "kiv/sim_agent/pc_identity.hpp"
#include "kiv/sim_agent/share_download.hpp"
#include "ws_test_server.hpp"

namespace kiv::sim_agent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using protocol::AgentMessage;
using protocol::FileStatus;
using protocol::HubMessage;
using protocol::SharedFile;
using testing::ServerSocket;
using Clock = std::chrono::steady_clock;

// Computes the expected digests directly with OpenSSL, apart from the code under test. The buffer
// has room for the largest digest, so only the length that was set, 32 bytes for SHA-256, is
// turned into 64 hex digits.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return kiv::to_hex(std::span<const std::uint8_t>(digest, length));
}

// The bytes repeat every 251 positions, which doesn't divide the frame size, so a misplaced piece
// shows up in the digest. For example, position 0 holds 0 while position 262,144, where the second
// frame of b.bin starts, holds 198.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7) % 251);
    return bytes;
}

// Only a view is made, so the text must outlive its use.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const std::string share_id = "0123456789abcdef0123456789abcdef";
// At 300,000 bytes this is larger than one frame, so it travels as 262,144 and then 37,856 bytes.
// It must stay above the list of offered files, which takes its size and digest during start-up in
// file order.
const std::string big = pattern(300'000);
// The empty file sits between the other two so that the hand-out of bytes has to step over it. The
// three sizes add up to 300,005 bytes.
const std::vector<SharedFile> offered = {
    {"a.txt", 5, sha256_hex("hello")},
    {"e.txt", 0, sha256_hex("")},
    {"b.bin", big.size(), sha256_hex(big)},
};

// The frames the hub sends for `offered`: one per 262,144 bytes of a file.
std::vector<std::string> hub_frames(const std::string& b_bin = big) {
    // The empty file gets no frame, so three frames stand for three files, but not one for one. A
    // damaged copy of b.bin can be passed in as long as it is still longer than 262,144 bytes.
    return {"hello", b_bin.substr(0, 262'144), b_bin.substr(262'144)};
}

// ---- words and verdicts

FilesBehaviour kind_only(FilesKind kind) {
    FilesBehaviour behaviour;
    behaviour.kind = kind;
    return behaviour;
}

// Each accepted word must parse to the expected behaviour and be written back as the very same
// text. A case without a behaviour is a word that must be refused.
TEST(FilesBehaviour, WordsReadBackAsWritten) {
    struct Case {
        std::string word;
        std::optional<FilesBehaviour> read;
    };
    // Everything after the first colon of "fail:" is the error text, further colons and percent
    // signs included. "fail:" carries an empty text and "fail" carries none, and the two must stay
    // distinct. The limits are tried on both sides for hold, where 3,600,000 passes and 3,600,001
    // doesn't, while parallel refuses 0 and 17.
    const std::vector<Case> cases = {
        {"deliver", FilesBehaviour{}},
        {"wait", kind_only(FilesKind::wait)},
        {"fail", kind_only(FilesKind::fail)},
        {"fail:disk: full 10%:x", FilesBehaviour{FilesKind::fail, 0, 0, 0, std::string("disk: full 10%:x")}},
        {"fail:", FilesBehaviour{FilesKind::fail, 0, 0, 0, std::string()}},
        {"silent", kind_only(FilesKind::silent)},
        {"ignore", kind_only(FilesKind::ignore)},
        {"drop-after:262145", FilesBehaviour{FilesKind::drop_after, 262'145, 0, 0, std::nullopt}},
        {"leave-after:0", kind_only(FilesKind::leave_after)},
        {"hold:3600000", FilesBehaviour{FilesKind::hold, 0, 3'600'000, 0, std::nullopt}},
        {"parallel:5", FilesBehaviour{FilesKind::parallel, 0, 0, 5, std::nullopt}},
        {"hold:3600001", std::nullopt},
        {"parallel:0", std::nullopt},
        {"parallel:17", std::nullopt},
        {"drop-after:", std::nullopt},
        {"drop-after:-1", std::nullopt},
        {"Deliver", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        auto read = read_files_behaviour(c.word);
        ASSERT_EQ(read.has_value(), c.read.has_value());
        if (!read) continue;
        EXPECT_EQ(*read, *c.read);
        EXPECT_EQ(files_behaviour_text(*read), c.word);
    }
}

// Covers how the --files options divide a fleet of ten PCs, what applies without them, and which
// combinations are refused.
TEST(FilesBehaviour, OptionsShareThePcsOutAndCheckTheirCompanions) {
    auto parse = [](std::vector<std::string_view> extra) {
        std::vector<std::string_view> args = {"run", "--hub", "127.0.0.1:1", "--state-dir", "s", "--count", "10"};
        args.insert(args.end(), extra.begin(), extra.end());
        return parse_options(args);
    };
    // Of ten PCs, 20% gives the first two "hold:50", 10% gives the next one "fail:a%:b", and the
    // word without a share covers the remaining seven. Only the leading percentage is a share; the
    // percent sign inside the failure text is left alone. A retry of 0 is a valid value and is
    // allowed because a drop-after is present.
    auto options = parse({"--files", "20%:hold:50", "--files", "10%:fail:a%:b", "--files", "drop-after:9",
                          "--files-retry", "0", "--files-dir", "/tmp/got"});
    ASSERT_TRUE(options) << options.error().full_text();
    EXPECT_EQ(options->files_retry_ms, 0u);
    EXPECT_EQ(options->files_dir, std::filesystem::path("/tmp/got"));
    std::vector<std::string> per_pc;
    for (unsigned i = 0; i < 10; ++i) per_pc.push_back(files_behaviour_text(files_behaviour_for(*options, i)));
    EXPECT_EQ(per_pc, (std::vector<std::string>{"hold:50", "hold:50", "fail:a%:b", "drop-after:9", "drop-after:9",
                                                "drop-after:9", "drop-after:9", "drop-after:9", "drop-after:9",
                                                "drop-after:9"}));
    auto defaults = parse({});
    ASSERT_TRUE(defaults);
    // Without --files each PC gets the default behaviour, which is "deliver", but that alone
    // doesn't make the fleet take files.
    EXPECT_EQ(files_behaviour_for(*defaults, 3), FilesBehaviour{});
    EXPECT_FALSE(takes_files(*defaults));

    // Each entry breaks one rule: a missing number, a share above 100%, shares of 60 and 41 that
    // add up to 101, two words without a share, a retry with no drop-after, and an empty folder
    // name.
    const std::vector<std::pair<std::vector<std::string_view>, std::string>> refused = {
        {{"--files", "hold"}, "--files must be"},
        {{"--files", "101%:wait"}, "a --files share must be from 0% to 100%"},
        {{"--files", "60%:wait", "--files", "41%:silent"}, "the --files shares add up to more than 100%"},
        {{"--files", "wait", "--files", "silent"}, "--files without a share given twice"},
        {{"--files-retry", "10"}, "--files-retry goes with --files drop-after:<bytes>"},
        {{"--files-dir", ""}, "--files-dir must name a folder"},
    };
    for (const auto& [extra, text] : refused) {
        auto got = parse(extra);
        ASSERT_FALSE(got) << text;
        EXPECT_NE(got.error().full_text().find(text), std::string::npos) << got.error().full_text();
    }
}

// Feeds frames to ReceivedFiles and passes the result, with a made-up end of the download, to
// judge_download. No network is involved.
TEST(FilesVerdict, BytesGoToTheFilesBySizeAndTheVerdictFollows) {
    std::string damaged = big;
    // The changed byte lies 56 bytes into the second frame of b.bin. The size stays right, so only
    // the digest can give it away.
    damaged[262'200] ^= 1;
    // In WebSocket terms 1005 means that a close frame came without a code. The aborted end has no
    // close code at all, only an error, and that difference decides the verdict even when every
    // byte arrived.
    const DownloadEnd closed{101, true, 1005u, std::nullopt, false, 0};
    const DownloadEnd aborted{101, true, std::nullopt, std::string("stream truncated"), false, 0};
    struct Case {
        std::string name;
        std::vector<std::string> frames;
        DownloadEnd end;
        FilesVerdict verdict;
        bool takes_all = true;
    };
    const std::string whole = "hello" + big;
    // In "frames across files" the first frame is "hel"; the second holds "lo" and the first
    // 99,998 bytes of b.bin, so it finishes one file, passes the empty one and starts the next.
    // The last frame brings the other 200,002 bytes.
    const std::vector<Case> cases = {
        {"one frame per file piece", hub_frames(), closed, {true, std::nullopt}},
        // The PC does not rely on frame boundaries: bytes of two files in one frame still land right.
        {"frames across files", {whole.substr(0, 3), whole.substr(3, 100'000), whole.substr(100'003)}, closed,
         {true, std::nullopt}},
        {"a changed byte", hub_frames(damaged), closed, {false, std::string("b.bin arrived damaged")}},
        {"damage outranks an abort", hub_frames(damaged), aborted, {false, std::string("b.bin arrived damaged")}},
        {"every byte without a close frame", hub_frames(), aborted,
         {false, std::string(stopped_arriving_text)}},
        {"short", {"hello", big.substr(0, 262'144)}, closed, {false, std::string(stopped_arriving_text)}},
        {"nothing (refused)", {}, DownloadEnd{404, false, std::nullopt, std::string("refused"), false, 0},
         {false, std::string(stopped_arriving_text)}},
        {"a byte too many", {"hello" + big + "x"}, closed, {false, std::string(stopped_arriving_text)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceivedFiles files(offered, std::nullopt);
        bool all_taken = true;
        // The && stops the feeding at the first frame that is refused, so nothing is taken after
        // it.
        for (const auto& frame : c.frames) all_taken = all_taken && files.take(as_bytes(frame)).has_value();
        EXPECT_EQ(all_taken, c.takes_all);
        DownloadEnd end = c.end;
        // Too many bytes end a download from the PC's side, so the end is rewritten to have an
        // error and no close code before it is judged.
        if (!all_taken) {
            end.close_code.reset();
            end.error = "more bytes than the offered files hold";
        }
        EXPECT_EQ(judge_download(offered, files, end), c.verdict);
    }

    // Leading and trailing empty files are complete once the bytes before them are.
    const std::vector<SharedFile> empties = {{"e1", 0, sha256_hex("")}, {"x", 2, sha256_hex("xy")}, {"e2", 0, sha256_hex("")}};
    ReceivedFiles files(empties, std::nullopt);
    // An empty span completes the leading empty file, as its digest shows, but the download still
    // lacks the two bytes of the second file.
    ASSERT_TRUE(files.take({}));
    EXPECT_EQ(files.files()[0].sha256, sha256_hex(""));
    EXPECT_FALSE(files.complete());
    // The trailing empty file is completed by the same call that fills the file before it, so no
    // further call is needed.
    ASSERT_TRUE(files.take(as_bytes("xy")));
    EXPECT_TRUE(files.complete());
    EXPECT_EQ(files.total_received(), 2u);
    EXPECT_EQ(judge_download(empties, files, closed), (FilesVerdict{true, std::nullopt}));
}

// Checks the report for each behaviour after a good and after a bad download. A missing report
// means that the PC sends nothing.
TEST(FilesVerdict, TheReportFollowsTheBehaviour) {
    const FilesVerdict good{true, std::nullopt};
    const FilesVerdict bad{false, std::string("a.txt arrived damaged")};
    struct Case {
        std::string word;
        std::optional<FilesReport> after_good;
        std::optional<FilesReport> after_bad;
    };
    const FilesReport delivered{FileStatus::delivered, std::nullopt};
    const FilesReport damaged{FileStatus::failed, std::string("a.txt arrived damaged")};
    // "fail" gives its own answer whatever the verdict, so "no room" is reported even when the
    // bytes were damaged. "wait" changes only the good case, since damaged files are still
    // reported as failed.
    const std::vector<Case> cases = {
        {"deliver", delivered, damaged},
        {"wait", FilesReport{FileStatus::waiting, std::nullopt}, damaged},
        {"fail:no room", FilesReport{FileStatus::failed, std::string("no room")}, FilesReport{FileStatus::failed, std::string("no room")}},
        {"fail", FilesReport{FileStatus::failed, std::nullopt}, FilesReport{FileStatus::failed, std::nullopt}},
        {"silent", std::nullopt, std::nullopt},
        {"ignore", std::nullopt, std::nullopt},
        {"hold:10", delivered, damaged},
        {"parallel:2", delivered, damaged},
        {"drop-after:10", delivered, damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        auto behaviour = read_files_behaviour(c.word);
        ASSERT_TRUE(behaviour);
        EXPECT_EQ(report_for(*behaviour, good), c.after_good);
        EXPECT_EQ(report_for(*behaviour, bad), c.after_bad);
    }
}

// ---- simulated PCs against a stand-in hub

enum class StreamEnd { close_without_code, abort };

struct ShareStream {
    std::vector<std::string> frames = hub_frames();
    StreamEnd end = StreamEnd::close_without_code;
    // With 2, "hello" and the first piece of b.bin go out before the cut. With 3 every byte goes
    // out, but no close frame follows.
    std::size_t abort_after = 0;  // frames, for abort
};

// Shared between the server's coroutines and the test body. It is declared before the server in
// each test, because the handlers keep references to it.
struct StandIn {
    ShareStream stream;
    // 0 lets the request through.
    unsigned share_status = 0;  // refuse share requests with this status
    testing::Mailbox<AgentMessage::FilesStatus> reports;
    testing::Mailbox<std::string> share_requests;  // their targets
    testing::Mailbox<bool> agent_ended;
    std::atomic<unsigned> share_bad_door{0};
};

// Skips binary frames and text that doesn't parse. Nothing is returned once the connection has
// ended or a single read has waited 20 seconds.
asio::awaitable<std::optional<AgentMessage>> next_agent_message(ServerSocket& socket) {
    for (;;) {
        auto frame = co_await testing::read_frame(socket, std::chrono::seconds(20));
        if (!frame) co_return std::nullopt;
        if (!frame->text) continue;
        if (auto message = protocol::parse_agent_message(frame->data)) co_return *message;
    }
}

// Offers the files right after the welcome, then keeps the status reports and ignores the other
// messages until the PC leaves.
asio::awaitable<void> serve_agent(ServerSocket& socket, StandIn& hub) {
    auto hello = co_await next_agent_message(socket);
    if (hello && std::holds_alternative<AgentMessage::Hello>(hello->value)) {
        const std::string welcome = protocol::serialize_hub_message(HubMessage{HubMessage::Welcome{1, "Lab", 1}});
        const std::string files = protocol::serialize_hub_message(HubMessage{HubMessage::Files{share_id, "Ada", offered}});
        co_await testing::write_text(socket, welcome);
        co_await testing::write_text(socket, files);
        while (auto message = co_await next_agent_message(socket))
            if (auto* status = std::get_if<AgentMessage::FilesStatus>(&message->value)) hub.reports.put(*status);
    }
    // Put after the last report, so whoever has seen this entry knows that the reports box is
    // complete. It is also put when no valid hello came, so the test isn't left waiting.
    hub.agent_ended.put(true);
}

asio::awaitable<void> serve_share(ServerSocket& socket, StandIn& hub) {
    socket.binary(true);
    std::size_t sent = 0;
    for (const auto& frame : hub.stream.frames) {
        // Checked before each write, so the count is the number of whole frames that were sent.
        if (hub.stream.end == StreamEnd::abort && sent == hub.stream.abort_after) break;
        // The error comes back as a value rather than an exception, so a PC that drops the
        // download midway just ends this coroutine.
        auto [error, size] = co_await socket.async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
        if (error) co_return;
        ++sent;
    }
    // Closes the TCP socket beneath TLS and WebSocket, so the PC gets neither a close frame nor an
    // orderly end of the TLS stream.
    if (hub.stream.end == StreamEnd::abort) {
        beast::error_code ignored;
        beast::get_lowest_layer(socket).socket().close(ignored);
        co_return;
    }
    // Sends a close frame without a code, which the PC logs as 1005.
    co_await socket.async_close(websocket::close_code::none, asio::as_tuple(asio::use_awaitable));
    for (;;) {
        auto frame = co_await testing::read_frame(socket, std::chrono::seconds(3));
        if (!frame) break;
    }
}

struct PcCase {
    std::string name;
    std::vector<std::string_view> args;
    ShareStream stream;
    unsigned share_status;
    std::string waits_for;                 // the PC's event that marks the end of its part
    // When empty, the PC must send no report at all.
    std::optional<AgentMessage::FilesStatus> report;
    // How many times the PC asks for the share, counting requests that are refused.
    unsigned requests;
    bool pc_left = false;                  // the PC closed "/agent" itself
};

// GoogleTest finds this by its name and argument type and prints the case's name in messages
// instead of the raw bytes of the struct.
void PrintTo(const PcCase& c, std::ostream* out) { *out << c.name; }

class FilesPcTest : public ::testing::TestWithParam<PcCase> {
protected:
    void SetUp() override {
        // The process id and the case's name keep the folders apart when cases run in separate
        // processes at the same time. The name becomes part of a path and of the test's name, so
        // it should stay plain letters, digits and underscores.
        root_ = std::filesystem::path(::testing::TempDir()) /
                ("files-" + std::to_string(::getpid()) + "-" + GetParam().name);
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // Returns the events whose name begins with the given text, in the order they were logged. A
    // half-written line would make the parse throw, so it is called after the fleet has ended.
    std::vector<nlohmann::json> event_lines(std::string_view starting) const {
        std::vector<nlohmann::json> lines;
        std::ifstream in(root_ / "events.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto parsed = nlohmann::json::parse(line);
            if (parsed["event"].get<std::string>().starts_with(starting)) lines.push_back(parsed);
        }
        return lines;
    }

    std::filesystem::path root_;
};

ShareStream aborted_after(std::size_t frames) { return ShareStream{hub_frames(), StreamEnd::abort, frames}; }

// Flips one bit of the eighth byte, so the size is right and the digest isn't.
ShareStream with_damage() {
    std::string damaged = big;
    damaged[7] ^= 0x40;
    return ShareStream{hub_frames(damaged)};
}

AgentMessage::FilesStatus status_of(FileStatus status, std::optional<std::string> error = std::nullopt) {
    return AgentMessage::FilesStatus{share_id, status, std::move(error)};
}

TEST_P(FilesPcTest, FetchesJudgesAndReportsByItsBehaviour) {
    const auto& c = GetParam();
    const auto lab = testing::TestLab::make();
    StandIn stand_in;
    stand_in.stream = c.stream;
    stand_in.share_status = c.share_status;
    const std::string share_target = "/share/" + share_id;
    testing::WsTestServer hub(
        lab.server_tls,
        [&](ServerSocket& socket, const testing::Upgrade& upgrade) -> asio::awaitable<void> {
            if (upgrade.target == "/agent") return serve_agent(socket, stand_in);
            return serve_share(socket, stand_in);
        },
        [&](const testing::Upgrade& upgrade) -> unsigned {
            // Returning 0 accepts the connection and any other number refuses it with that HTTP
            // status. A PC has to present its client certificate and send no Origin header.
            if (upgrade.has_origin || !upgrade.client_certificate) return 403;
            if (upgrade.target == "/agent") return 0;
            // Recorded before any refusal, so a request answered with 404 or sent to a wrong
            // target still shows up in the comparison below.
            stand_in.share_requests.put(upgrade.target);
            if (upgrade.target != share_target) return 404;
            return stand_in.share_status;
        });

    const std::string address = "127.0.0.1:" + std::to_string(hub.port());
    const std::string state_dir = (root_ / "state").string();
    const std::string events_file = (root_ / "events.jsonl").string();
    const std::string files_dir = (root_ / "got").string();
    std::vector<std::string_view> args = {"run", "--hub", address, "--state-dir", state_dir, "--events", events_file,
                                          "--files-dir", files_dir, "--state-every", "0"};
    // Both features are switched on unless the case brings its own --features, which is how
    // "without_the_feature" runs with "web" alone.
    if (std::find(c.args.begin(), c.args.end(), "--features") == c.args.end())
        args.insert(args.end(), {"--features", "web,files"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto options = parse_options(args);
    ASSERT_TRUE(options) << options.error().full_text();
    ASSERT_TRUE(save_pc_credentials(pc_folder(options->state_dir, "pc-001"), lab.admit("pc-001")));
    auto events = EventLog::open(options->events_file);
    ASSERT_TRUE(events);
    auto fleet = Fleet::make(*options, *events);
    ASSERT_TRUE(fleet) << fleet.error().full_text();
    (*fleet)->start();

    ASSERT_TRUE((*events)->wait_for_count(c.waits_for, 1, Clock::now() + std::chrono::seconds(20))) << c.waits_for;
    if (!c.pc_left) {
        // A clean stop writes every queued frame before the close, so the
        // stand-in has every report once its "/agent" ends.
        (*fleet)->stop();
    }
    // This wait has to come before the reports are read: the entry is put after the last report,
    // so a report that should not have been sent can't slip in later unnoticed.
    ASSERT_EQ(stand_in.agent_ended.wait_for(1).size(), 1u);
    EXPECT_TRUE((*fleet)->wait_until_ended(Clock::now() + std::chrono::seconds(20)));

    // Asking for 0 entries takes what is there without waiting, which is enough because the agent
    // connection has already ended.
    const auto reports = stand_in.reports.wait_for(0);
    if (c.report) {
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0], *c.report);
    } else {
        EXPECT_TRUE(reports.empty());
    }
    // When no request is expected there is nothing to wait for, so the time limit is 0. Otherwise
    // the wait lasts until the expected number has come or 20 seconds are over.
    const auto requests = stand_in.share_requests.wait_for(c.requests, std::chrono::seconds(c.requests ? 20 : 0));
    EXPECT_EQ(requests, std::vector<std::string>(c.requests, share_target));
    EXPECT_EQ((*events)->count("files_requested"), c.requests);

    // The PC's lines of the events file tell the same story.
    const auto sent = event_lines("files_status_sent");
    ASSERT_EQ(sent.size(), c.report ? 1u : 0u);
    if (c.report) {
        EXPECT_EQ(sent[0]["share"], share_id);
        EXPECT_EQ(sent[0]["status"], protocol::text_of(c.report->status));
        // A report without an error is logged with a null, not with the key left out.
        EXPECT_EQ(sent[0]["error"], c.report->error ? nlohmann::json(*c.report->error) : nlohmann::json(nullptr));
    }
    // A refused request is logged with the status it was refused with, and an accepted one with
    // 101, the HTTP answer that switches to WebSocket.
    for (const auto& line : event_lines("files_requested"))
        EXPECT_EQ(line["status"], c.share_status ? c.share_status : 101u) << line.dump();
}

const std::vector<std::string_view> none;

// "drop-after:262149" is 5 plus 262,144, so the PC leaves exactly where the second frame ends;
// without a retry it sends no report, and the case waits for "files_ended" instead. With a retry
// the second request delivers, which makes two requests and one report. "parallel:3" makes three
// requests but still reports once. In "leave_after" the final true says that the PC closes the
// agent connection itself, so the test doesn't stop the fleet.
INSTANTIATE_TEST_SUITE_P(
    Behaviours, FilesPcTest,
    ::testing::Values(
        PcCase{"deliver", none, {}, 0, "files_status_sent", status_of(FileStatus::delivered), 1},
        PcCase{"wait", {"--files", "wait"}, {}, 0, "files_status_sent", status_of(FileStatus::waiting), 1},
        PcCase{"fail_with_text", {"--files", "fail:disk full"}, {}, 0, "files_status_sent",
               status_of(FileStatus::failed, "disk full"), 1},
        PcCase{"fail_without_text", {"--files", "fail"}, {}, 0, "files_status_sent", status_of(FileStatus::failed), 1},
        PcCase{"damaged", none, with_damage(), 0, "files_status_sent",
               status_of(FileStatus::failed, "b.bin arrived damaged"), 1},
        PcCase{"stream_aborted", none, aborted_after(2), 0, "files_status_sent",
               status_of(FileStatus::failed, "the files stopped arriving"), 1},
        PcCase{"every_byte_but_no_close", none, aborted_after(3), 0, "files_status_sent",
               status_of(FileStatus::failed, "the files stopped arriving"), 1},
        PcCase{"refused", none, {}, 404, "files_status_sent",
               status_of(FileStatus::failed, "the files stopped arriving"), 1},
        PcCase{"drop_then_retry", {"--files", "drop-after:1", "--files-retry", "20"}, {}, 0, "files_status_sent",
               status_of(FileStatus::delivered), 2},
        PcCase{"drop_without_retry", {"--files", "drop-after:262149"}, {}, 0, "files_ended", std::nullopt, 1},
        PcCase{"parallel", {"--files", "parallel:3"}, {}, 0, "files_status_sent", status_of(FileStatus::delivered), 3},
        PcCase{"hold", {"--files", "hold:100"}, {}, 0, "files_status_sent", status_of(FileStatus::delivered), 1},
        PcCase{"silent", {"--files", "silent"}, {}, 0, "files_verdict", std::nullopt, 1},
        PcCase{"ignore", {"--files", "ignore"}, {}, 0, "received", std::nullopt, 0},
        PcCase{"without_the_feature", {"--features", "web"}, {}, 0, "received", std::nullopt, 0},
        PcCase{"leave_after", {"--files", "leave-after:1"}, {}, 0, "closed", std::nullopt, 1, true}),
    [](const auto& info) { return info.param.name; });

// What --files-dir keeps, and the events of one delivered share in order.
TEST(FilesPc, KeepsTheBytesByIndexAndLogsEachStep) {
    const auto root = std::filesystem::path(::testing::TempDir()) / ("files-dir-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    const auto lab = testing::TestLab::make();
    StandIn stand_in;
    // No check at the door is passed here, and each target other than "/agent" is served the
    // share.
    testing::WsTestServer hub(lab.server_tls, [&](ServerSocket& socket, const testing::Upgrade& upgrade) {
        return upgrade.target == "/agent" ? serve_agent(socket, stand_in) : serve_share(socket, stand_in);
    });
    const std::string address = "127.0.0.1:" + std::to_string(hub.port());
    const std::string state_dir = (root / "state").string();
    const std::string events_file = (root / "events.jsonl").string();
    const std::string files_dir = (root / "got").string();
    std::vector<std::string_view> args = {"run",    "--hub",         address,     "--state-dir", state_dir,
                                          "--events", events_file,   "--files-dir", files_dir,   "--features",
                                          "files",  "--state-every", "0"};
    auto options = parse_options(args);
    ASSERT_TRUE(options);
    ASSERT_TRUE(save_pc_credentials(pc_folder(options->state_dir, "pc-001"), lab.admit("pc-001")));
    auto events = EventLog::open(options->events_file);
    auto fleet = Fleet::make(*options, *events);
    ASSERT_TRUE(fleet);
    (*fleet)->start();
    // The report is the last step of a share, so the earlier steps have been logged by the time it
    // shows up.
    ASSERT_TRUE((*events)->wait_for_count("files_status_sent", 1, Clock::now() + std::chrono::seconds(20)));
    (*fleet)->stop();
    EXPECT_TRUE((*fleet)->wait_until_ended(Clock::now() + std::chrono::seconds(20)));

    auto read = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The path is the files folder, the PC, the share and then the file's place in the offer. The
    // offered name is no part of it, so b.bin is found as "2" and nothing called "a.txt" may
    // exist.
    const auto kept = root / "got" / "pc-001" / share_id;
    EXPECT_EQ(read(kept / "0"), "hello");
    // The empty file has no frame of its own, but it must still be created on disk.
    EXPECT_TRUE(std::filesystem::exists(kept / "1"));
    EXPECT_EQ(std::filesystem::file_size(kept / "1"), 0u);
    EXPECT_EQ(read(kept / "2"), big);
    EXPECT_FALSE(std::filesystem::exists(kept / "a.txt"));

    std::vector<std::string> steps;
    std::ifstream in(root / "events.jsonl");
    for (std::string line; std::getline(in, line);) {
        auto parsed = nlohmann::json::parse(line);
        const auto event = parsed["event"].get<std::string>();
        // Other messages from the hub are logged as "received" too, so the type is compared to
        // pick out the offer.
        if (event == "received" && parsed["type"] == "files") {
            EXPECT_EQ(parsed["share"], share_id);
            EXPECT_EQ(parsed["from"], "Ada");
            EXPECT_EQ(parsed["files"][2]["size"], big.size());
            steps.push_back(event);
        } else if (event.starts_with("files_")) {
            EXPECT_EQ(parsed["share"], share_id) << line;
            if (event == "files_requested") {
                EXPECT_EQ(parsed["status"], 101);
            }
            // 1005 records the close frame without a code, and the bytes are the total over all
            // files, 300,005.
            if (event == "files_ended") {
                EXPECT_EQ(parsed["code"], 1005);
                EXPECT_EQ(parsed["bytes"], 5 + big.size());
            }
            if (event == "files_verdict") {
                EXPECT_EQ(parsed["status"], "delivered");
            }
            steps.push_back(event);
        }
    }
    // The first frame is logged once although three arrive, and the verdict comes before the
    // report that is based on it.
    EXPECT_EQ(steps, (std::vector<std::string>{"received", "files_requested", "files_first_frame", "files_ended",
                                               "files_verdict", "files_status_sent"}));
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kiv::sim_agent
