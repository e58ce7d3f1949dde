/*
 * Drives the upload side of shares: a console's frames come in piece by piece, are written to the
 * share's folder and hashed, and when the last file is complete the share is offered to the PCs.
 * Most tests put a share into the hub's table with ShareLab, run pieces as coroutines on a thread
 * pool, and then compare the table, the files on disk, pc-a's queue, the console events, the log
 * and the audit trail. StalledUpload holds one piece in the middle of its write, so that other
 * consoles, a closing console and housekeeping can be tested against it. The last tests check the
 * audit text, settling, expiry and share ids, some of them on a share alone, without a hub. Tests
 * must seed a share before sending pieces and release a stalled one before the lab is destroyed.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "kiv/common/hex.hpp"
#include "kiv/common/log.hpp"
#include "kiv/hub/core/audit.hpp"
#include "kiv/hub/background/housekeeping.hpp"
#include "kiv/hub/shares/share_status.hpp"
#include "kiv/hub/shares/share_table.hpp"
#include "kiv/hub/shares/share_uploads.hpp"
#include "kiv/hub/shares/shares_requests.hpp"
#include "kiv/hub/shares/upload_file.hpp"
#include "test_support.hpp"

namespace kiv::hub {
namespace {

namespace asio = boost::asio;
using protocol::ConsoleEvent;
using protocol::FileStatus;
using protocol::ShareTarget;
using testing::CapturedStdout;
using testing::TempDir;

constexpr std::uint64_t teacher_console = 7;
// A piece is taken only from the console that started the share, so the tests need a second number
// to send from the wrong one.
constexpr std::uint64_t other_console = 8;
// Only an upper bound. Waits end as soon as the work is done, and a piece that hangs makes the
// test fail where it would otherwise block the whole run.
constexpr auto deadline = std::chrono::seconds(20);

// Hashes all the bytes in one call, independent of the hub's own hashing across pieces, so a hash
// that lost or repeated a piece does not match.
std::string sha256_of(const std::string& bytes) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
    return to_hex(std::span<const std::uint8_t>(out, sizeof out));
}

// The bytes step by 31 modulo 251 from the seed, so they repeat only every 251 bytes. A full piece
// of 262,144 bytes is no multiple of that (100 bytes are left over), so pieces that are swapped or
// written at the wrong place change the content and do not go unnoticed.
std::string pattern(std::size_t size, char seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 31 % 251);
    return out;
}

// Reads in binary mode, so the bytes come back unchanged. A path that cannot be opened gives an
// empty string and no error.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Builds a frame as a console sends it: kind, version, the 16 bytes of the share id, the file's
// index with its high byte first, then the data. That makes a header of 1 + 1 + 16 + 2 = 20 bytes.
// The id must be valid hex, as the decoded result is used without a check.
std::vector<std::uint8_t> upload_frame(const std::string& share_id, std::uint16_t index, const std::string& data,
                                       std::uint8_t version = 1) {
    std::vector<std::uint8_t> frame{upload_frame_kind, version};
    auto id = from_hex(share_id);
    frame.insert(frame.end(), id->begin(), id->end());
    frame.push_back(static_cast<std::uint8_t>(index >> 8));
    frame.push_back(static_cast<std::uint8_t>(index & 0xff));
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

// Parameters by value: the frame lives in the coroutine's own frame.
asio::awaitable<void> send_piece(std::shared_ptr<Hub> hub, std::uint64_t console,
                                 std::shared_ptr<std::vector<std::uint8_t>> bytes) {
    co_await receive_upload_piece(hub, console, *bytes);
}

std::vector<ConsoleEvent::Share> drain_shares(BroadcastReceiver<ConsoleEvent>& rx) {
    std::vector<ConsoleEvent::Share> out;
    while (auto item = rx.try_recv()) {
        if (auto* e = std::get_if<ConsoleEvent>(&*item)) {
            if (auto* share = std::get_if<ConsoleEvent::Share>(&e->value)) out.push_back(*share);
        }
    }
    return out;
}

// A hub over a real data folder on a multi-threaded runtime, with two PCs:
// pc-a connected and able to take files, pc-b known but offline.
struct ShareLab {
    // Tests look at this lab from their own thread while pieces run on the three threads of the
    // pool, so whatever they read comes as a copy or through a future.
    TempDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<Hub> hub;
    asio::thread_pool runtime{3};
    std::shared_ptr<BoundedQueue<protocol::HubMessage>> pc_a_queue;

    ShareLab() {
        HubConfig config;
        // A folder below the temporary one, so that the hub starts on an empty data folder in each
        // test.
        config.data_dir = dir.path() / "hub";
        config.clock = clock;
        auto opened = open_hub(std::move(config));
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().full_text());
        // When the hub does not open, the lab is left with a null hub. That is why tests check
        // lab.hub before they do anything else with it.
        if (!opened) return;
        hub = *opened;
        pc_a_queue = std::make_shared<BoundedQueue<protocol::HubMessage>>(runtime.get_executor(), agent_queue_capacity);
        hub->devices.write([&](auto& devices) {
            for (const char* id : {"pc-a", "pc-b"}) {
                DeviceRecord record;
                record.view.id = id;
                record.view.hostname = std::string("host-") + id;
                // Only pc-a gets a link, with a queue the test can read and the "files" feature.
                // pc-b has a record and a host name but no link, so an offer to it must fail while
                // the audit can still name it.
                if (std::string(id) == "pc-a") {
                    AgentLink link;
                    link.connection = 1;
                    link.outgoing = pc_a_queue;
                    link.features = {"files"};
                    record.link = std::move(link);
                }
                put_device(devices, std::move(record));
            }
        });
    }
    ~ShareLab() {
        // Joining comes first, because pieces on the pool use the hub and the queue. The join
        // waits for all of them, so a piece that is still stalled would keep the destructor here.
        runtime.join();
        hub.reset();
        pc_a_queue.reset();
    }

    // A share as an accepted offer leaves it: uploading file 0, folder made.
    void seed(const std::string& id, std::uint64_t console, std::vector<std::uint64_t> sizes,
              std::vector<std::string> targets = {"pc-a", "pc-b"}, bool requested = true) {
        // Goes straight into the table and skips the checks of an offer and its choice of first
        // targets. This is how pc-b can start at sending although it is offline. The first size
        // has to be above 0, as a leading empty file is made by the offer, which does not run
        // here.
        PendingShare share;
        share.id = id;
        share.console_id = console;
        share.by = "Sokha";
        share.actor = "Sokha (teacher)";
        share.at = hub->now_ms();
        for (std::size_t i = 0; i < sizes.size(); ++i) share.files.push_back({"file" + std::to_string(i) + ".txt", sizes[i], {}});
        // Left unset, this means that the teacher chose all online PCs, which changes the wording
        // in the audit row.
        if (requested) share.requested = targets;
        share.uploading = 0;
        // The time from which an idle upload is measured. Without it the share would seem to have
        // been idle since time 0.
        share.last_piece_at = hub->now_ms();
        for (const auto& target : targets) share.targets.push_back({target, FileStatus::sending, std::nullopt});
        // A piece writes its file into this folder, which the offer would have made.
        std::filesystem::create_directories(share_folder(hub->shares_dir, id));
        share_table(*hub).pending_shares.write([&](auto& shares) {
            shares.emplace(id, std::move(share));
        });
    }

    // Starts a piece and returns at once, which the stalled uploads need. The bytes are in a
    // shared pointer that the coroutine holds too, so they live until the piece has been handled,
    // however late that is.
    std::future<void> start_piece(std::uint64_t console, std::vector<std::uint8_t> frame) {
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(frame));
        return asio::co_spawn(runtime, send_piece(hub, console, bytes), asio::use_future);
    }
    // Sends a piece and waits until the hub is done with it, so the next step sees its result. The
    // final get passes on an exception thrown inside the coroutine, which would otherwise be lost.
    void piece(std::uint64_t console, std::vector<std::uint8_t> frame) {
        auto done = start_piece(console, std::move(frame));
        ASSERT_EQ(done.wait_for(deadline), std::future_status::ready);
        done.get();
    }

    // A copy of the share as it is now. An unknown id gives an empty share and no error, so a test
    // that reads fields from it should know that the share is there.
    PendingShare share(const std::string& id) {
        return share_table(*hub).pending_shares.write([&](auto& shares) {
            auto it = shares.find(id);
            return it == shares.end() ? PendingShare{} : it->second;
        });
    }
    // Reads the audit rows back from the hub's store. A failed read gives an empty list, and the
    // checks on the number of rows then fail.
    std::vector<protocol::AuditEntry> trail() {
        auto entries = read_audit(*hub->store, std::nullopt, std::nullopt, 1000, 0);
        return entries ? *entries : std::vector<protocol::AuditEntry>{};
    }
    // Empties pc-a's queue, so it serves both to look at the messages and to throw away those sent
    // before the step under test.
    std::vector<protocol::HubMessage> pc_a_messages() {
        std::vector<protocol::HubMessage> out;
        while (auto m = pc_a_queue->try_receive()) out.push_back(std::move(*m));
        return out;
    }
};

const std::string share_1 = "00112233445566778899aabbccddeeff";
const std::string share_2 = "ffeeddccbbaa99887766554433221100";

struct Piece {
    std::uint64_t console;
    std::uint16_t index;
    std::string data;
    std::uint8_t version = 1;
};

TEST(SharesUploads, PiecesTable) {
    const std::string ten = pattern(10, 'a');
    // 300,000 bytes do not fit into one piece of at most 262,144, so this file takes two: a full
    // one and one of 37,856 bytes.
    const std::string big = pattern(300'000, 'k');
    const std::string small = pattern(5, 'z');
    const std::string whole = pattern(262'144, 'w');
    struct Case {
        std::string what;
        std::vector<std::uint64_t> sizes;
        std::vector<Piece> pieces;
        // Uploaded means that the upload has ended, not that it worked. Failed uploads have it set
        // as well, with the failure in the targets.
        bool uploaded;
        // Files on disk when the upload completed; the SHA-256 of each.
        std::vector<std::string> files;
        FileStatus pc_a, pc_b;
        std::optional<std::string> pc_a_error;
        std::size_t offers;  // files messages on pc-a's queue
        std::size_t events;  // share events
        std::string logged;
    };
    // Bad input ends in two ways. A frame that cannot be read, or one from another console, is
    // dropped and the share goes on waiting. A readable piece from the right console that breaks
    // the order or the size ends the upload and fails every target. In the row with sizes 300,000,
    // 0 and 5, two pieces fill file 0, file 1 is made without a piece, and the next piece must
    // carry index 2.
    const std::vector<Case> cases{
        {"10 B and 0 B in one piece", {10, 0}, {{teacher_console, 0, ten}}, true, {ten, ""},
         FileStatus::sending, FileStatus::failed, std::nullopt, 1, 1, "files uploaded; PCs fetch them"},
        {"one file in one whole piece", {262'144}, {{teacher_console, 0, whole}}, true, {whole},
         FileStatus::sending, FileStatus::failed, std::nullopt, 1, 1, "files uploaded; PCs fetch them"},
        {"two pieces, an empty file between, a last file", {300'000, 0, 5},
         {{teacher_console, 0, big.substr(0, 262'144)}, {teacher_console, 0, big.substr(262'144)},
          {teacher_console, 2, small}},
         true, {big, "", small}, FileStatus::sending, FileStatus::failed, std::nullopt, 1, 1, ""},
        {"a piece in the middle publishes nothing", {300'000}, {{teacher_console, 0, big.substr(0, 1000)}}, false,
         {}, FileStatus::sending, FileStatus::sending, std::nullopt, 0, 0, ""},
        {"out of order", {10, 5}, {{teacher_console, 1, small}}, true, {}, FileStatus::failed, FileStatus::failed,
         std::string(upload_unfinished_text), 0, 1, "upload failed: piece of file 1 while file 0 uploads"},
        {"one byte over the size", {10}, {{teacher_console, 0, ten + "x"}}, true, {}, FileStatus::failed,
         FileStatus::failed, std::string(upload_unfinished_text), 0, 1, "upload failed: more bytes than the file's size"},
        {"another console's piece", {10}, {{other_console, 0, ten}}, false, {}, FileStatus::sending,
         FileStatus::sending, std::nullopt, 0, 0, "upload for a share this console did not start dropped"},
        {"too short", {10}, {{teacher_console, 0, ""}}, false, {}, FileStatus::sending, FileStatus::sending,
         std::nullopt, 0, 0, ""},
        {"version 2", {10}, {{teacher_console, 0, ten, 2}}, false, {}, FileStatus::sending, FileStatus::sending,
         std::nullopt, 0, 0, "upload frame dropped: upload frame version 2 not understood"},
        {"too large", {300'000}, {{teacher_console, 0, big.substr(0, 262'145)}}, false, {}, FileStatus::sending,
         FileStatus::sending, std::nullopt, 0, 0, "upload frame dropped: upload piece too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ShareLab lab;
        ASSERT_TRUE(lab.hub);
        // pc-b went offline during the upload: the offer cannot reach it.
        lab.seed(share_1, teacher_console, c.sizes);
        // Subscribed before the first piece, so that the events column covers the whole upload,
        // including a failure on that first piece.
        auto rx = lab.hub->events->subscribe();
        CapturedStdout out;
        log::init_logging(log::parse_filter("debug"));
        for (const auto& p : c.pieces) {
            auto frame = upload_frame(share_1, p.index, p.data, p.version);
            // The header alone is 20 bytes, so 19 cut off the last byte of the file index and the
            // frame can no longer be read.
            if (c.what == "too short") frame.resize(19);
            lab.piece(p.console, std::move(frame));
        }
        const auto logged = out.text();
        out.restore();
        if (!c.logged.empty()) EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        if (c.what == "too short") EXPECT_NE(logged.find("upload frame dropped: not an upload frame"), std::string::npos);

        const auto share = lab.share(share_1);
        EXPECT_EQ(share.uploaded, c.uploaded);
        // The share points at an uploading file exactly as long as the upload has not ended,
        // whether it ends well or badly.
        EXPECT_EQ(share.uploading.has_value(), !c.uploaded);
        ASSERT_EQ(share.targets.size(), 2u);
        EXPECT_EQ(share.targets[0].status, c.pc_a);
        EXPECT_EQ(share.targets[0].error, c.pc_a_error);
        EXPECT_EQ(share.targets[1].status, c.pc_b);
        // Picks the rows where the upload worked and pc-b could not be reached. After a failed
        // upload pc-b has the text for an unfinished upload, as pc-a has.
        if (c.pc_b == FileStatus::failed && c.uploaded && !c.files.empty()) {
            EXPECT_EQ(share.targets[1].error, std::optional<std::string>("PC disconnected"));
        }
        const auto folder = share_folder(lab.hub->shares_dir, share_1);
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            // Files are stored under their index and not under the name the teacher's file has, so
            // an offered name cannot choose a path on the hub's disk.
            EXPECT_EQ(read_file(folder / std::to_string(i)), c.files[i]) << i;
            EXPECT_EQ(share.files[i].sha256, std::optional<std::string>(sha256_of(c.files[i]))) << i;
        }
        // The ten good bytes came in the same piece as the extra one, and nothing of that file may
        // stay behind.
        if (c.what == "one byte over the size") EXPECT_FALSE(std::filesystem::exists(folder / "0"));

        const auto offers = lab.pc_a_messages();
        EXPECT_EQ(offers.size(), c.offers);
        for (const auto& message : offers) {
            // Gets the files message or throws, so a message of another kind on the queue fails
            // the test here.
            const auto& files = std::get<protocol::HubMessage::Files>(message.value);
            EXPECT_EQ(files.share_id, share_1);
            EXPECT_EQ(files.from, "Sokha");
            ASSERT_EQ(files.files.size(), c.files.size());
            for (std::size_t i = 0; i < c.files.size(); ++i) {
                EXPECT_EQ(files.files[i].sha256, sha256_of(c.files[i]));
                EXPECT_EQ(files.files[i].size, c.files[i].size());
            }
        }
        const auto events = drain_shares(*rx);
        ASSERT_EQ(events.size(), c.events);
        // The last event must match the share as it ended, or the console would go on showing an
        // older state.
        if (!events.empty()) EXPECT_EQ(events.back().share, share_view(share));
    }
}

// A piece after the upload ended, by failure or by completion, is refused
// and changes nothing at all.
TEST(SharesUploads, AlreadyCompleteChangesNothing) {
    const std::string ten = pattern(10, 'q');
    struct Case {
        std::string what;
        Piece ending;
    };
    // Both rows end the upload of one ten-byte file. Index 1 is wrong while file 0 is uploading
    // and makes it fail, and index 0 with all ten bytes completes it.
    const std::vector<Case> cases{{"after a failure", {teacher_console, 1, ten}},
                                  {"after completion", {teacher_console, 0, ten}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ShareLab lab;
        ASSERT_TRUE(lab.hub);
        lab.seed(share_1, teacher_console, {10});
        lab.piece(c.ending.console, upload_frame(share_1, c.ending.index, c.ending.data));
        const auto before = lab.share(share_1);
        const auto trail = lab.trail();
        ASSERT_TRUE(before.uploaded);
        // Drops the offer that pc-a got when the upload completed, so that the check for an empty
        // queue below looks only at the late piece.
        lab.pc_a_messages();
        auto rx = lab.hub->events->subscribe();
        CapturedStdout out;
        log::init_logging(log::parse_filter("debug"));
        // With the clock moved on, a late piece that touched last_piece_at or uploaded_at would
        // leave a different time behind. Without this step such a change could not be seen.
        lab.clock->advance_ms(5000);
        lab.piece(teacher_console, upload_frame(share_1, 0, "more"));
        const auto logged = out.text();
        out.restore();
        EXPECT_NE(logged.find("upload failed: the upload is already complete"), std::string::npos) << logged;
        const auto after = lab.share(share_1);
        EXPECT_EQ(after.targets, before.targets);
        EXPECT_EQ(after.uploaded_at, before.uploaded_at);
        EXPECT_EQ(after.last_piece_at, before.last_piece_at);
        EXPECT_EQ(after.files[0].sha256, before.files[0].sha256);
        EXPECT_TRUE(drain_shares(*rx).empty());
        EXPECT_TRUE(lab.pc_a_messages().empty());
        EXPECT_EQ(lab.trail().size(), trail.size());
    }
}

// A FIFO in place of a share's file: a piece larger than the pipe's buffer
// blocks its writer until the test reads, so one upload is held in the
// middle of its file work for as long as the test wants.
struct StalledUpload {
    int read_end = -1;
    std::future<void> done;

    // The share must be seeded already, as the pipe goes into its folder under the name of file 0.
    // The data must be larger than what a pipe can hold and still fit into one frame.
    StalledUpload(ShareLab& lab, const std::string& id, std::uint64_t console, const std::string& data) {
        const auto fifo = share_folder(lab.hub->shares_dir, id) / "0";
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Without O_NONBLOCK this open would wait for a writer that has not started yet. With the
        // read end open, the hub's own open for writing finds a reader and goes through, so the
        // piece gets stuck in its write and not before it.
        read_end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(read_end, 0);
        done = lab.start_piece(console, upload_frame(id, 0, data));
        // Wait for the writer to fill the pipe: it is now inside its write.
        const auto until = std::chrono::steady_clock::now() + deadline;
        int queued = 0;
        while (std::chrono::steady_clock::now() < until) {
            // Both signs are needed. Bytes in the pipe show that the writer has begun, and a
            // future that is still not ready after 10 ms shows that it has not got through.
            if (::ioctl(read_end, FIONREAD, &queued) == 0 && queued >= 4096 &&
                done.wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout) {
                break;
            }
        }
        EXPECT_GE(queued, 4096);
    }
    // Reads everything, which lets the writer finish.
    void release(std::size_t size) {
        std::string sink(65536, '\0');
        std::size_t got = 0;
        const auto until = std::chrono::steady_clock::now() + deadline;
        // The read end does not block, so an empty pipe makes read return at once with nothing and
        // the loop tries again. It stops when all bytes have come or the deadline has passed.
        while (got < size && std::chrono::steady_clock::now() < until) {
            const auto n = ::read(read_end, sink.data(), sink.size());
            if (n > 0) got += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(got, size);
        // Returns only when the hub has finished with the piece, so a test can look at the final
        // state right after the release.
        EXPECT_EQ(done.wait_for(deadline), std::future_status::ready);
        ::close(read_end);
    }
};

TEST(SharesUploads, SlowWriteHoldsUpNoOtherConsole) {
    ShareLab lab;
    ASSERT_TRUE(lab.hub);
    // More than a pipe holds by default, so the writer has to wait, and less than the 262,144
    // bytes allowed in a piece, so the frame is not dropped.
    const std::string slow = pattern(200'000, 's');
    const std::string quick = pattern(10, 'f');
    lab.seed(share_1, teacher_console, {slow.size()});
    lab.seed(share_2, other_console, {quick.size()});
    StalledUpload stalled(lab, share_1, teacher_console, slow);

    // The other console's piece goes through while the first write waits.
    auto quick_done = lab.start_piece(other_console, upload_frame(share_2, 0, quick));
    ASSERT_EQ(quick_done.wait_for(deadline), std::future_status::ready);
    // A wait of 0 ms only looks at the future. The first write is still stuck, so the quick piece
    // cannot have got through just because the slow one had ended.
    EXPECT_EQ(stalled.done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    const auto finished = lab.share(share_2);
    EXPECT_TRUE(finished.uploaded);
    EXPECT_EQ(finished.files[0].sha256, std::optional<std::string>(sha256_of(quick)));
    // Housekeeping's view of the stalled share is not blocked either.
    EXPECT_FALSE(lab.share(share_1).uploaded);

    stalled.release(slow.size());
    // A pipe cannot be flushed to disk: the upload fails once, cleanly.
    const auto failed = lab.share(share_1);
    EXPECT_TRUE(failed.uploaded);
    EXPECT_EQ(failed.targets[0].error, std::optional<std::string>(upload_unfinished_text));
}

// The console goes away while its piece is being written: the share ends
// there, and the piece finishing afterwards changes nothing more.
TEST(SharesUploads, ForgottenDuringAWrite) {
    ShareLab lab;
    ASSERT_TRUE(lab.hub);
    const std::string slow = pattern(200'000, 'm');
    lab.seed(share_1, teacher_console, {slow.size()});
    auto rx = lab.hub->events->subscribe();
    StalledUpload stalled(lab, share_1, teacher_console, slow);

    // Runs on the test's own thread while the piece is stuck in its write. If it waited for the
    // file work, the test would hang here, because only the release below frees the writer.
    abandon_console_uploads(*lab.hub, teacher_console);
    const auto ended = lab.share(share_1);
    EXPECT_TRUE(ended.uploaded);
    for (const auto& target : ended.targets) {
        EXPECT_EQ(target.status, FileStatus::failed);
        EXPECT_EQ(target.error, std::optional<std::string>(upload_unfinished_text));
    }
    EXPECT_EQ(drain_shares(*rx).size(), 1u);

    // The capture starts after the share has ended, so the log holds only what the late piece
    // writes when it gets going again.
    CapturedStdout out;
    log::init_logging(log::parse_filter("debug"));
    stalled.release(slow.size());
    const auto logged = out.text();
    out.restore();
    // The pipe still cannot be flushed, but the share is over by then. The error must not be
    // logged as a failed upload, and it must not end the share a second time.
    EXPECT_EQ(logged.find("upload failed"), std::string::npos) << logged;
    const auto after = lab.share(share_1);
    EXPECT_EQ(after.targets, ended.targets);
    EXPECT_EQ(after.uploaded_at, ended.uploaded_at);
    EXPECT_TRUE(drain_shares(*rx).empty());
    // The one row was written when the console left. The piece that finished late adds none.
    EXPECT_EQ(lab.trail().size(), 1u);
}

// Housekeeping expires an upload whose piece is still being written: the
// share ends there, once, and the piece that finishes afterwards only
// closes its file.
TEST(SharesUploads, ExpiredDuringAWrite) {
    ShareLab lab;
    ASSERT_TRUE(lab.hub);
    const std::string slow = pattern(200'000, 'e');
    lab.seed(share_1, teacher_console, {slow.size()});
    auto rx = lab.hub->events->subscribe();
    StalledUpload stalled(lab, share_1, teacher_console, slow);

    HousekeepingState state{lab.hub->now_ms()};
    // An upload may be idle for exactly this long. The first tick must leave it alone, and one
    // millisecond more ends it.
    lab.clock->advance_ms(upload_idle_ms);
    housekeeping_tick(*lab.hub, state);
    EXPECT_FALSE(lab.share(share_1).uploaded);
    lab.clock->advance_ms(1);
    housekeeping_tick(*lab.hub, state);
    const auto ended = lab.share(share_1);
    EXPECT_TRUE(ended.uploaded);
    // The upload ends at the time of the tick that found it idle, not at the time of its last
    // piece.
    EXPECT_EQ(ended.uploaded_at, lab.hub->now_ms());
    for (const auto& target : ended.targets) {
        EXPECT_EQ(target.status, FileStatus::failed);
        EXPECT_EQ(target.error, std::optional<std::string>(upload_unfinished_text));
    }
    EXPECT_EQ(drain_shares(*rx).size(), 1u);
    EXPECT_EQ(lab.trail().size(), 1u);

    CapturedStdout out;
    log::init_logging(log::parse_filter("debug"));
    stalled.release(slow.size());
    const auto logged = out.text();
    out.restore();
    EXPECT_EQ(logged.find("upload failed"), std::string::npos) << logged;
    const auto after = lab.share(share_1);
    EXPECT_EQ(after.targets, ended.targets);
    EXPECT_EQ(after.uploaded_at, ended.uploaded_at);
    // The writer still had the file in use when the share expired. After the release the share
    // must hold no open file, or it would stay open for as long as the share is remembered.
    EXPECT_FALSE(after.open_file);
    EXPECT_TRUE(drain_shares(*rx).empty());
    EXPECT_EQ(lab.trail().size(), 1u);
    // Later ticks change nothing more.
    lab.clock->advance_ms(pcs_answer_ms + 1);
    // By now the time for the PCs' answers has run out too, but no target is at sending any more,
    // so there is nothing left to expire.
    housekeeping_tick(*lab.hub, state);
    EXPECT_TRUE(drain_shares(*rx).empty());
}

TEST(SharesUploads, AbandonOnlyUnfinishedSharesOfTheConsole) {
    ShareLab lab;
    ASSERT_TRUE(lab.hub);
    // A third valid id, for a share of the other console that must go on uploading while the
    // teacher's console leaves.
    const std::string third = "0123456789abcdef0123456789abcdef";
    // Two files, so that the first piece completes file 0 and leaves the share waiting for file 1,
    // with something already on disk that has to be removed.
    lab.seed(share_1, teacher_console, {10, 20});
    lab.piece(teacher_console, upload_frame(share_1, 0, pattern(10, 'x')));  // still uploading file 1
    lab.seed(share_2, teacher_console, {3});
    lab.piece(teacher_console, upload_frame(share_2, 0, "abc"));  // uploaded, pc-a fetching
    lab.seed(third, other_console, {4});
    const auto folder = share_folder(lab.hub->shares_dir, share_1);
    ASSERT_TRUE(std::filesystem::exists(folder / "0"));
    // Subscribed only after the uploads above, as the completed one has published an event of its
    // own.
    auto rx = lab.hub->events->subscribe();
    lab.clock->advance_ms(1234);

    abandon_console_uploads(*lab.hub, teacher_console);
    const auto ended = lab.share(share_1);
    EXPECT_TRUE(ended.uploaded);
    EXPECT_FALSE(ended.uploading);
    EXPECT_EQ(ended.uploaded_at, lab.hub->now_ms());
    // Ending the upload fails both targets, so no PC is left to wait for and the share settles in
    // the same step. That is also why its folder is gone.
    EXPECT_TRUE(ended.settled_at.has_value());
    EXPECT_FALSE(std::filesystem::exists(folder));
    // This share comes from the same console, but its upload was complete. The PCs fetch from the
    // hub and no longer need the console, so it goes on.
    EXPECT_EQ(lab.share(share_2).targets[0].status, FileStatus::sending);
    EXPECT_FALSE(lab.share(third).uploaded);
    const auto events = drain_shares(*rx);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].share.id, share_1);
    EXPECT_TRUE(events[0].share.done);
    const auto trail = lab.trail();
    ASSERT_EQ(trail.size(), 1u);
    EXPECT_EQ(trail[0].action, "share_files");
    EXPECT_EQ(trail[0].actor, "Sokha (teacher)");
    // Both targets count as sent although they got nothing, and the failure shows only in ok being
    // 0.
    EXPECT_EQ(trail[0].sent, 2u);
    EXPECT_EQ(trail[0].ok, 0u);

    // Once more: nothing left to end, nothing published or audited.
    abandon_console_uploads(*lab.hub, teacher_console);
    EXPECT_TRUE(drain_shares(*rx).empty());
    EXPECT_EQ(lab.trail().size(), 1u);
}

TEST(SharesStatus, AuditDetail) {
    struct Case {
        std::vector<std::pair<std::string, std::uint64_t>> files;
        std::string detail;
    };
    // A megabyte here is 1,048,576 bytes, so 1,048,576 + 2,097,152 bytes make 3.0 MB. The first
    // five names are written out, and of seven files the other two become (+2), while the size
    // still counts all of them. 262,144 bytes are exactly 0.25 MB and must give 0.3. Formatting
    // that rounds such a half to the even digit would give 0.2 and differ from what the console
    // shows.
    const std::vector<Case> cases{
        {{{"a.pdf", 1'048'576}, {"b.png", 2'097'152}}, "a.pdf, b.png \u00b7 3.0 MB"},
        {{{"f1", 10}, {"f2", 10}, {"f3", 10}, {"f4", 10}, {"f5", 10}, {"f6", 10}, {"f7", 10}},
         "f1, f2, f3, f4, f5, \u2026 (+2) \u00b7 0.0 MB"},
        {{{"only", 0}}, "only \u00b7 0.0 MB"},
        {{{"x", 1'572'864}}, "x \u00b7 1.5 MB"},
        // Exactly halfway between two tenths: rounded up, as the console does.
        {{{"q", 262'144}}, "q \u00b7 0.3 MB"},
        {{{"r", 1'310'720}}, "r \u00b7 1.3 MB"},
        {{{"s", 209'715'200}}, "s \u00b7 200.0 MB"},
        {{{"t", 104'857}}, "t \u00b7 0.1 MB"},
    };
    for (const auto& c : cases) {
        PendingShare share;
        // Only the files are filled in, as the text depends on nothing else in the share.
        for (const auto& [name, size] : c.files) share.files.push_back({name, size, {}});
        EXPECT_EQ(share_audit_detail(share), c.detail);
    }
}

TEST(SharesStatus, PublishSettlesOnceAndNamesTargets) {
    struct Case {
        std::string what;
        bool requested;
        std::vector<ShareTarget> targets;
        std::string audit_targets;
        std::uint32_t ok;
    };
    // pc-z has no record in the hub, so the audit falls back to its id where the others have host
    // names. Delivered and waiting both count as ok, which gives 2 of 3. The targets start out of
    // order, and the expected names are sorted.
    const std::vector<Case> cases{
        {"named PCs", true,
         {{"pc-b", FileStatus::delivered, {}}, {"pc-a", FileStatus::waiting, {}},
          {"pc-z", FileStatus::failed, "PC is offline"}},
         "host-pc-a, host-pc-b, pc-z", 2},
        {"every online PC", false, {{"pc-a", FileStatus::delivered, {}}}, "All online PCs", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ShareLab lab;
        ASSERT_TRUE(lab.hub);
        // The targets are left empty here and set just below. The flag still matters, since it
        // decides whether the share has a list of named PCs, even an empty one.
        lab.seed(share_1, teacher_console, {4, 9}, {}, c.requested);
        {
            share_table(*lab.hub).pending_shares.write([&](auto& shares) {
                auto& share = shares.at(share_1);
                share.targets = c.targets;
                // Clearing the uploading index and setting uploaded go together. With no target at
                // sending as well, the view taken next comes out as done.
                share.uploading.reset();
                share.uploaded = true;
                share.files[0].name = "notes.txt";
                share.files[1].name = "plan.pdf";
            });
        }
        SharePublication publication;
        {
            share_table(*lab.hub).pending_shares.write([&](auto& shares) {
                publication = take_share_view(shares.at(share_1));
            });
        }
        const auto& view = publication.view;
        ASSERT_TRUE(view.done);
        // The view sorts the targets itself, so consoles can rely on the order however the share
        // was filled.
        ASSERT_TRUE(std::is_sorted(view.targets.begin(), view.targets.end(),
                                   [](const auto& a, const auto& b) { return a.device_id < b.device_id; }));
        auto rx = lab.hub->events->subscribe();
        publish_share(*lab.hub, publication);
        // The same view once more. It is sent again, which makes two events, but the share has
        // settled, so there is no second audit row.
        publish_share(*lab.hub, publication);
        EXPECT_EQ(drain_shares(*rx).size(), 2u);
        EXPECT_FALSE(std::filesystem::exists(share_folder(lab.hub->shares_dir, share_1)));
        const auto settled = lab.share(share_1);
        EXPECT_EQ(settled.settled_at, std::optional<std::uint64_t>(lab.hub->now_ms()));
        const auto trail = lab.trail();
        ASSERT_EQ(trail.size(), 1u);
        EXPECT_EQ(trail[0].targets, c.audit_targets);
        // Sent is the number of targets, with the failed ones included, and does not say how many
        // PCs got the files.
        EXPECT_EQ(trail[0].sent, c.targets.size());
        EXPECT_EQ(trail[0].ok, c.ok);
        EXPECT_EQ(trail[0].detail, std::optional<std::string>("notes.txt, plan.pdf \u00b7 0.0 MB"));
    }
}

TEST(SharesStatus, ExpiryTable) {
    // Large enough that the rows with a clock that went back stay above zero: 1,000,000 - 400,000
    // is 600,000.
    constexpr std::uint64_t start = 1'000'000;
    struct Case {
        std::string what;
        bool uploaded;
        FileStatus target;
        std::int64_t elapsed;  // below 0: the clock went back
        std::optional<std::string> error;  // none: nothing changes
    };
    // PCs have 300,000 ms after the upload, and an upload may be idle for 120,000 ms. Both limits
    // still hold at the exact value and end one millisecond later. A share without a target at
    // sending does not expire, however old it is. With a clock that went back, an unsigned
    // difference would wrap to a huge age, and shares that are still busy would be ended.
    const std::vector<Case> cases{
        {"PCs still have time", true, FileStatus::sending, 300'000, std::nullopt},
        {"PCs did not answer", true, FileStatus::sending, 300'001, std::string(share_unanswered_text)},
        {"done share", true, FileStatus::delivered, 900'000, std::nullopt},
        {"upload still going", false, FileStatus::sending, 120'000, std::nullopt},
        {"upload stalled", false, FileStatus::sending, 120'001, std::string(upload_unfinished_text)},
        {"clock went back after the upload", true, FileStatus::sending, -400'000, std::nullopt},
        {"clock went back during the upload", false, FileStatus::sending, -200'000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PendingShare share;
        share.id = share_1;
        share.files = {{"a", 10, {}}};
        share.targets = {{"pc-a", c.target, std::nullopt}};
        share.uploaded = c.uploaded;
        if (!c.uploaded) share.uploading = 0;
        // Each state is measured from its own time: an ended upload from uploaded_at and a running
        // one from last_piece_at. Both are set to start, so elapsed means the same in every row.
        share.uploaded_at = c.uploaded ? start : 0;
        share.last_piece_at = start;
        std::vector<std::shared_ptr<UploadFile>> closed;
        // Works on the share alone, without a hub, a clock or a table, so the time can be passed
        // in directly. An elapsed value below 0 wraps in the unsigned sum to the right earlier
        // time.
        auto changed = expire_share(start + c.elapsed, share, closed);
        // Nothing is returned when the share stays as it is. The caller can tell from this that
        // there is nothing to publish.
        ASSERT_EQ(changed.has_value(), c.error.has_value());
        if (!changed) {
            EXPECT_EQ(share.targets[0].status, c.target);
            continue;
        }
        EXPECT_EQ(changed->id, share_1);
        EXPECT_TRUE(changed->view.done);
        EXPECT_TRUE(share.uploaded);
        EXPECT_EQ(share.targets[0].error, c.error);
        // For a stalled upload the end is the moment of expiry, since the upload never completed
        // and has no earlier time of its own.
        if (!c.uploaded) EXPECT_EQ(share.uploaded_at, start + c.elapsed);
    }
}

TEST(SharesStatus, ShareIdsThatNameFolders) {
    // The id becomes part of a path, so the check has to be strict about every character. The
    // entry that begins with "../" is exactly 32 characters long, so a check of the length alone
    // would let it through and the folder would lie outside the shares folder.
    const std::vector<std::pair<std::string, bool>> cases{
        {share_1, true},
        {"00112233445566778899AABBCCDDEEFF", false},
        {"0011223344556677889", false},
        {"../1223344556677889900aabbccddee", false},
        {share_1 + "0", false},
    };
    for (const auto& [id, ok] : cases) EXPECT_EQ(is_share_id(id), ok) << id;
}

}  // namespace
}  // namespace kiv::hub
