// The update download session in-process: the frames it writes from the
// package file, how it ends when the file is short, and the transfer limit
// against a peer that stops reading. The door (403, 404, 429) and the real
// frames over TLS are tested with kiv-hub itself.

#include <atomic>
#include <functional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <gtest/gtest.h>

#include "agent_test_support.hpp"
#include "kiv/common/log.hpp"
#include "kiv/hub/agents/update_download.hpp"
#include "kiv/hub/classroom/pc_admin.hpp"
#include "kiv/hub/agents/updates.hpp"
#include "update_fixture.hpp"

namespace kiv::hub {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TempDir;

// A peer whose socket takes no more bytes: every binary write waits until
// the connection is aborted.
class StalledWebSocket final : public WebSocket {
public:
    explicit StalledWebSocket(asio::any_io_executor ex) : ex_(std::move(ex)) {}
    asio::any_io_executor executor() override { return ex_; }
    asio::awaitable<WsFrame> read() override {
        co_await wait_aborted();
        co_return WsFrame{asio::error::operation_aborted, false, {}};
    }
    asio::awaitable<boost::system::error_code> write_text(std::string) override { co_return boost::system::error_code{}; }
    asio::awaitable<boost::system::error_code> write_binary(std::shared_ptr<const std::vector<std::uint8_t>>) override {
        // Counted before the wait, so a test can tell that a write has begun although it never
        // succeeds.
        ++writes;
        co_await wait_aborted();
        co_return asio::error::operation_aborted;
    }
    asio::awaitable<boost::system::error_code> close(std::uint16_t, std::string) override {
        // Succeeds at once and only leaves a mark, so a test can check that no close frame was
        // tried.
        closes = true;
        co_return boost::system::error_code{};
    }
    void abort() override {
        // The flag is set before waking the waiters, so a coroutine that wakes finds it true and
        // leaves its loop.
        aborted = true;
        notify_.notify();
    }
    // Atomic because the test's own thread reads these while the session may be running on the
    // runtime's.
    std::atomic<int> writes{0};
    std::atomic<bool> closes{false};
    std::atomic<bool> aborted{false};

private:
    // The flag is tested before each wait, so an abort that came earlier ends it at once, and a
    // wake-up without an abort just waits again. as_tuple hands back a wait's error as a value, so
    // it does not throw out of the loop.
    asio::awaitable<void> wait_aborted() {
        while (!aborted) co_await notify_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    asio::any_io_executor ex_;
    Notify notify_;
};

struct DownloadBench {
    DownloadBench() {
        // Some tests look for DEBUG lines, which a higher log level would drop.
        log::init_logging(log::parse_filter("debug"));
        HubConfig config;
        config.data_dir = data.path();
        config.updates_dir = updates.path();
        // The public half of the key that offer() signs with, so the hub accepts the updates
        // written here.
        config.update_keys = {key.public_base64()};
        auto opened = open_hub(std::move(config));
        if (!opened) {
            ADD_FAILURE() << opened.error().full_text();
            // Nothing in the bench works without a hub, and a constructor cannot end a test with
            // ASSERT, so the whole run stops after the error is reported.
            std::abort();
        }
        hub = *opened;
        open_updates(*hub);  // the served hub's start step
        // The PC downloading is one of the lab's.
        (void)testing::add_online_pc(*hub, runtime.executor(), "pc-01", {"update"});
    }

    // Writes a signed package of the given size and has the hub look for it. The result is null
    // when no valid update is found, so callers assert it. It is shared, so a session keeps the
    // offer it was given even if the file or the hub's own offer changes later.
    std::shared_ptr<const SignedUpdate> offer(std::size_t size) {
        testing::write_signed_update(updates.path(), "a", key, testing::manifest_fields("1.2"), size);
        return find_signed_update(*hub);
    }
    // Takes one of the PC's places. Tests pass the result straight to the session without keeping
    // a copy, so the place is free again once the session is gone.
    DownloadSlot slot() {
        auto taken = take_download_slot(update_downloads(hub), "pc-01");
        EXPECT_TRUE(taken);
        return *taken;
    }
    // How many places pc-01 holds now; 0 after a session shows that its place was given back.
    std::size_t slots() { return download_slots_of(*update_downloads(hub), "pc-01"); }

    // Destroyed in reverse order, so the hub goes before the runtime and the two folders go last.
    TempDir data;
    TempDir updates;
    testing::UpdateKey key;
    testing::Runtime runtime;
    std::shared_ptr<Hub> hub;
};

TEST(UpdateDownload, FramesOfTheOfferThenACloseFrame) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> frames;
    };
    // Frames hold at most 262,144 bytes. One byte more makes a second frame of 1 byte, an exact
    // fit adds no empty frame, and 600,000 is 2 x 262,144 + 75,712.
    for (const auto& c : std::vector<Case>{{262'145, {262'144, 1}}, {262'144, {262'144}}, {10, {10}},
                                          {600'000, {262'144, 262'144, 75'712}}}) {
        SCOPED_TRACE(c.size);
        DownloadBench bench;
        auto offer = bench.offer(c.size);
        ASSERT_TRUE(offer);
        auto ws = std::make_shared<testing::RecordingWebSocket>(asio::make_strand(bench.runtime.executor()));
        bench.runtime.run(update_download_session(bench.hub, ws, "pc-01", offer, bench.slot()));
        const auto written = ws->written();
        // One more than the data frames, for the close frame that tells the PC the package is
        // complete. Checked first because the loop indexes written by frame number.
        ASSERT_EQ(written.size(), c.frames.size() + 1);
        std::string received;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            EXPECT_EQ(written[i].kind, testing::RecordingWebSocket::Written::binary);
            EXPECT_EQ(written[i].data.size(), c.frames[i]);
            received += written[i].data;
        }
        EXPECT_EQ(written.back().kind, testing::RecordingWebSocket::Written::close);
        EXPECT_EQ(received, testing::package_bytes(c.size));
        EXPECT_FALSE(ws->aborted());
        EXPECT_EQ(bench.slots(), 0u) << "the slot goes back when the session ends";
    }
}

TEST(UpdateDownload, AShorterOrMissingPackageEndsEarly) {
    for (const bool missing : {false, true}) {
        DownloadBench bench;
        // More than one frame long, so cutting the file to 100,000 bytes makes it end inside the
        // first frame.
        auto offer = bench.offer(300'000);
        ASSERT_TRUE(offer);
        // The file changes after the offer was made; the download keeps the
        // offer it started with and finds the file short or gone.
        if (missing) {
            std::filesystem::remove(offer->package);
        } else {
            std::filesystem::resize_file(offer->package, 100'000);
        }
        auto ws = std::make_shared<testing::RecordingWebSocket>(asio::make_strand(bench.runtime.executor()));
        // Started just before the session so that the captured text holds its lines and not those
        // of the setup.
        testing::CapturedStdout log;
        bench.runtime.run(update_download_session(bench.hub, ws, "pc-01", offer, bench.slot()));
        const auto text = log.text();
        // Puts the real output back before the checks that follow, so their failure messages can
        // be seen.
        log.restore();
        const auto written = ws->written();
        // A close frame would tell the PC that it has the whole package, so a download that ends
        // early must not send one.
        for (const auto& w : written) EXPECT_NE(w.kind, testing::RecordingWebSocket::Written::close);
        if (missing) {
            EXPECT_TRUE(written.empty());
            EXPECT_NE(text.find("DEBUG kiv_hub::updates: update download ended early: No such file or directory"),
                      std::string::npos)
                << text;
        } else {
            EXPECT_TRUE(written.empty()) << "the first frame is read whole before it is sent";
            EXPECT_NE(text.find("DEBUG kiv_hub::updates: update download ended early: early eof device=pc-01"),
                      std::string::npos)
                << text;
        }
        EXPECT_EQ(bench.slots(), 0u);
    }
}

// A package file that is no longer the one the scan checked: the PC never
// gets it whole (no last frame, no close frame), one error line says why and
// the folder is scanned again, which takes the offer away.
TEST(UpdateDownload, APackageChangedSinceTheScanIsNotServed) {
    namespace fs = std::filesystem;
    struct Case {
        std::string name;
        // Runs after the offer is made and before the session starts, so the hub still holds an
        // offer for the file as it was.
        std::function<void(const fs::path&, const fs::path&)> change;  // (package, a spare folder)
        std::string why;
        std::size_t frames;  // written before the end
    };
    // Three frames long, so a test can see the first two go out and the last one held back. It is
    // a compile-time constant, which lets the lambdas below use it without capturing it.
    const std::size_t size = 600'000;
    const std::vector<Case> cases{
        {"same size, other bytes",
         [](const fs::path& package, const fs::path&) {
             auto bytes = testing::package_bytes(size);
             // Byte 599,990 lies in the third frame, which starts at 524,288, so both earlier
             // frames are still correct when they are sent.
             bytes[size - 10] = 'x';
             testing::write_file(package, bytes);
         },
         "the package does not match its signed checksum", 2},
        {"other bytes in the first frame",
         [](const fs::path& package, const fs::path&) {
             auto bytes = testing::package_bytes(size);
             // Even a wrong first byte lets two frames out: the checksum covers the whole package,
             // so the mismatch is known only when the last frame has been read, and that one is
             // not sent.
             bytes[0] = 'x';
             testing::write_file(package, bytes);
         },
         "the package does not match its signed checksum", 2},
        {"a symlink to the same bytes",
         [](const fs::path& package, const fs::path& spare) {
             // The content stays the same, so the checksum would still match; the link itself is
             // what gets refused, before any frame.
             fs::rename(package, spare / "elsewhere");
             fs::create_symlink(spare / "elsewhere", package);
         },
         "the package is a symlink", 0},
        {"a folder in its place",
         [](const fs::path& package, const fs::path&) {
             // The path still exists but holds no file data, which ends the session before its
             // first frame.
             fs::remove(package);
             fs::create_directory(package);
         },
         "not a regular file", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadBench bench;
        TempDir spare;
        auto offer = bench.offer(size);
        ASSERT_TRUE(offer);
        // Changes only the disk; the offer in hand still describes the package that was checked.
        c.change(offer->package, spare.path());
        auto ws = std::make_shared<testing::RecordingWebSocket>(asio::make_strand(bench.runtime.executor()));
        testing::CapturedStdout log;
        bench.runtime.run(update_download_session(bench.hub, ws, "pc-01", offer, bench.slot()));
        const auto text = log.text();
        log.restore();
        const auto written = ws->written();
        EXPECT_EQ(written.size(), c.frames);
        std::size_t sent = 0;
        for (const auto& w : written) {
            EXPECT_EQ(w.kind, testing::RecordingWebSocket::Written::binary);
            sent += w.data.size();
        }
        // Two full frames are 524,288 of the 600,000 bytes, so the PC can never put together the
        // whole package.
        EXPECT_LT(sent, size);
        EXPECT_NE(text.find("ERROR kiv_hub::updates: update download ended: the package changed since it was "
                            "checked: " + c.why + " device=pc-01"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("WARN kiv_hub::updates: update not offered: package missing or not the signed one"),
                  std::string::npos)
            << "scanned again: " << text;
        // The new scan found no valid package, so the hub has nothing left to offer to later
        // downloads either.
        EXPECT_EQ(held_update(*bench.hub), nullptr);
        EXPECT_TRUE(ws->aborted()) << "the connection is dropped, never closed as complete";
        EXPECT_EQ(bench.slots(), 0u);
    }
}

TEST(UpdateDownload, APeerThatStopsReadingIsCutOffAtTheLimit) {
    DownloadBench bench;
    auto offer = bench.offer(600'000);
    ASSERT_TRUE(offer);
    // With this peer the first write never finishes by itself, so only the time limit can end the
    // session.
    auto ws = std::make_shared<StalledWebSocket>(asio::make_strand(bench.runtime.executor()));
    testing::CapturedStdout log;
    // A limit of 300 ms in place of the default keeps the test short.
    bench.runtime.run(update_download_session(bench.hub, ws, "pc-01", offer, bench.slot(), UpdateDownloadTimes{300ms}));
    const auto text = log.text();
    log.restore();
    EXPECT_TRUE(ws->aborted);
    EXPECT_FALSE(ws->closes) << "no close frame after the limit";
    // The first frame was started and was still waiting when the limit came; no second one was
    // tried.
    EXPECT_EQ(ws->writes.load(), 1);
    EXPECT_NE(text.find("WARN kiv_hub::updates: update download took too long; ended device=pc-01"), std::string::npos)
        << text;
    // Running into the limit has its own warning and must not also be logged as an early end.
    EXPECT_EQ(text.find("update download ended early"), std::string::npos) << text;
    EXPECT_EQ(bench.slots(), 0u);
}

// A PC removed from the lab mid-download gets no further frame.
TEST(UpdateDownload, ARemovedPcsDownloadEnds) {
    DownloadBench bench;
    auto offer = bench.offer(600'000);
    ASSERT_TRUE(offer);
    auto ws = std::make_shared<testing::RecordingWebSocket>(asio::make_strand(bench.runtime.executor()));
    // The PC leaves the lab as its first frame goes out.
    ws->on_binary = [&bench] { (void)handle_unpair(*bench.hub, "root (admin)", "pc-01"); };
    testing::CapturedStdout log;
    bench.runtime.run(update_download_session(bench.hub, ws, "pc-01", offer, bench.slot()));
    const auto text = log.text();
    log.restore();
    const auto written = ws->written();
    // The package would take three frames and a close frame; one frame alone shows that the
    // session stopped right after the removal.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written.front().kind, testing::RecordingWebSocket::Written::binary);
    EXPECT_NE(text.find("update download ended early: the PC was removed from the lab device=pc-01"), std::string::npos)
        << text;
    EXPECT_EQ(bench.slots(), 0u);
}

// Two limits are tested together: a PC may hold four places at once, but only one of its downloads
// sends while the others wait their turn.
TEST(UpdateDownload, OneSendsAtATimePerPcAndTheFifthPlaceIsRefused) {
    DownloadBench bench;
    auto offer = bench.offer(10);
    ASSERT_TRUE(offer);
    auto limiter = update_downloads(bench.hub);
    // Holding the slots here keeps all four places taken while the next two checks run.
    std::vector<DownloadSlot> places;
    for (int i = 0; i < 4; ++i) {
        auto place = take_download_slot(limiter, "pc-01");
        ASSERT_TRUE(place);
        places.push_back(*place);
    }
    EXPECT_FALSE(take_download_slot(limiter, "pc-01")) << "a fifth download of one PC";
    // This place is not stored, so it is given back at the end of the statement.
    EXPECT_TRUE(take_download_slot(limiter, "pc-02")) << "another PC is counted apart";
    // A stalled first download holds the PC's turn; the second waits for it.
    auto stalled = std::make_shared<StalledWebSocket>(asio::make_strand(bench.runtime.executor()));
    // Runs in the background while the test goes on. Its peer takes no bytes, so it keeps the turn
    // until its own limit of 2 s cuts it off.
    auto first = start_task(bench.runtime.executor(),
                            update_download_session(bench.hub, stalled, "pc-01", offer, places[0], UpdateDownloadTimes{2s}),
                            "first download");
    // The second starts only once the first holds the turn and is stalled in its write.
    for (int i = 0; i < 500 && stalled->writes.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    // The wait above lasts at most 500 x 10 ms, or 5 s. Without this check the second download
    // might take the turn first and the test would prove nothing.
    ASSERT_EQ(stalled->writes.load(), 1) << "the first download never started sending";
    auto second_ws = std::make_shared<testing::RecordingWebSocket>(asio::make_strand(bench.runtime.executor()));
    testing::CapturedStdout log;
    // Returns only when the second download is done, and that cannot start sending before the
    // first has given up the turn.
    bench.runtime.run(update_download_session(bench.hub, second_ws, "pc-01", offer, places[1]));
    log.restore();
    // Only the first session's limit aborts this peer, so the flag being set shows which of the
    // two ended first.
    EXPECT_TRUE(stalled->aborted) << "the second download ran only after the first ended";
    // The 10-byte package is one frame, followed by the close frame.
    EXPECT_EQ(second_ws->written().size(), 2u);
    // The first gives the turn back before its frame, and so its slot, is
    // gone: wait for the frame before counting slots.
    for (int i = 0; i < 500 && !first.finished(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(first.finished()) << "the first download never ended";
    // Lets go of the two places no session used and of the test's copies of the other two. A place
    // counts as taken while a copy of its slot exists, so without this the count would not be 0.
    places.clear();
    EXPECT_EQ(bench.slots(), 0u);
}

}  // namespace
}  // namespace kiv::hub
