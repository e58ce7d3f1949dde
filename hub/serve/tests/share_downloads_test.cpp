// "/share/{id}" end to end in-process: the PC router's routes on a real TLS
// 1.3 listener on 127.0.0.1, PC certificates issued through admit_pc, a real
// hub.db and shares folder, shares offered and uploaded as a console does,
// and PCs as blocking Beast WebSocket clients.

#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "agent_test_support.hpp"
#include "kiv/common/hex.hpp"
#include "kiv/common/log.hpp"
#include "kiv/hub/agents/admit_pc.hpp"
#include "kiv/hub/agents/agent_route.hpp"
#include "kiv/hub/classroom/pc_admin.hpp"
#include "kiv/hub/core/download_limiter.hpp"
#include "kiv/hub/net/http_server.hpp"
#include "kiv/hub/serve/serve_hub.hpp"
#include "kiv/hub/serve/share_download_route.hpp"
#include "kiv/hub/shares/share_offers.hpp"
#include "kiv/hub/shares/share_status.hpp"
#include "kiv/hub/shares/share_table.hpp"
#include "kiv/hub/shares/share_uploads.hpp"
#include "kiv/hub/net/tls_listener.hpp"
#include "kiv/hub/shares/upload_file.hpp"
#include "kiv/hub/shares/upload_frame.hpp"

namespace kiv::hub {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using protocol::FileStatus;
using testing::CapturedStdout;
using testing::TempDir;

// Runs PCs against a live hub and checks what each download brings, how its stream ends, which
// status and log line it leaves, and whether its place in the limiter comes back. A ShareDoor
// holds the hub and listener; its admit gives a PC a certificate, and its share offers and uploads
// files, which needs the target PCs online first. A PcSocket then does the TLS handshake in its
// constructor, upgrade asks for one path, and read_stream or drop ends the connection. The hub
// works on its own threads, so effects that follow a client's read or drop are polled with
// wait_until, not checked at once.
const std::string share_1 = "00112233445566778899aabbccddeeff";
const std::string share_2 = "ffeeddccbbaa99887766554433221100";

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 20s) {
    // A steady clock keeps the limit right if the system time is changed during a test.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return pred();
}

// Repeatable bytes with a period of 251: seed 3 gives 3, 134, 14 and so on. A 262,144-byte frame
// is not a multiple of 251 (100 bytes remain), so the next frame starts at another point of the
// cycle and swapped or repeated frames change the result.
std::string pattern(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((seed + i * 131) % 251);
    return out;
}

// What a client needs to prove it is an admitted PC, both as PEM text; client_context loads the
// pair.
struct PcFiles {
    std::string key_pem, cert_pem;
};

// The hub's PC routes on a TLS listener of their own on 127.0.0.1:0, with
// the download limit the test chooses.
struct ShareDoor {
    // Declared first and so destroyed last: the hub's database and shares folder lie in it, and
    // the runtime's threads may use them until the members below are gone.
    TempDir dir;
    testing::Runtime runtime{3};
    std::shared_ptr<Hub> hub;
    unsigned short port = 0;
    std::shared_ptr<ShutdownSender> shutdown = std::make_shared<ShutdownSender>(0);
    // Set when serve_tls ends, whether normally or by an exception; the destructor waits for it.
    std::promise<void> served;

    explicit ShareDoor(std::chrono::milliseconds limit = share_download_limit) {
        hub = testing::open_test_hub(dir.path() / "hub");
        auto acceptor = std::make_unique<tcp::acceptor>(
            runtime.executor(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        // Port 0 lets the system pick a free port. It has to be read here, because the acceptor is
        // moved away on the next line.
        port = acceptor->local_endpoint().port();
        auto listener = start_tls_listener(std::move(acceptor), hub->agent_tls);
        EXPECT_TRUE(listener);
        // The PC router's routes, with the test's limit in place of the
        // product's.
        auto router = std::make_shared<Router>();
        router->get("/agent", agent_route(hub));
        router->get("/share/{id}", share_download_route(hub, limit));
        // The completion handler captures this, so the ShareDoor must outlive the serving
        // coroutine; the destructor sees to that.
        boost::asio::co_spawn(runtime.executor(), serve_tls(std::move(*listener), router, shutdown->subscribe()),
                              [this](std::exception_ptr, Status) { served.set_value(); });
    }
    // Dropping the sender is the sign to stop; no value is sent. The wait gives serve_tls time to
    // finish before served and the other members are destroyed, and its 10-second bound keeps a
    // stuck listener from hanging the run there.
    ~ShareDoor() {
        shutdown.reset();
        served.get_future().wait_for(10s);
    }

    // Makes a key and signing request for the id and has the hub sign it. A refused admission is
    // recorded as a test failure and leaves cert_pem empty.
    PcFiles admit(const std::string& id) {
        auto key = testing::make_pc_key(id);
        auto cert = admit_pc(*hub, testing::pc_info(id), key.csr_pem);
        EXPECT_TRUE(cert) << cert.error().full_text();
        return {key.key_pem, cert ? *cert : std::string()};
    }

    // Offered to the named PCs (already online) and uploaded in 256 KiB
    // pieces, as a console does.
    void share(const std::string& id, const std::vector<std::string>& contents, std::vector<std::string> targets) {
        std::vector<protocol::FileOffer> files;
        // Names count up from f0, and each offered size is the content's true size, so the upload
        // can complete.
        for (const auto& c : contents) files.push_back({"f" + std::to_string(files.size()), c.size()});
        // The ASSERT lines in this method return from share alone, not from the calling test,
        // which goes on. The same 7 is passed with the upload pieces below, so offer and pieces
        // come from one console.
        ASSERT_EQ(handle_share_files(*hub, 7, "Sokha", "Sokha (teacher)", id, targets, files), std::nullopt);
        auto raw_id = from_hex(id);
        for (std::size_t index = 0; index < contents.size(); ++index) {
            // 262,145 bytes become a piece of 262,144 and one of 1. An empty file skips this loop
            // and sends nothing, yet the check at the end still expects the share to count as
            // uploaded.
            for (std::size_t at = 0; at < contents[index].size(); at += upload_piece_max) {
                auto frame = std::make_shared<std::vector<std::uint8_t>>();
                // The header is 20 bytes: kind, a 1, the 16 raw bytes of the share id, then the
                // file index with its high byte first, so file 1 is sent as 0, 1. The data follows
                // directly.
                frame->push_back(upload_frame_kind);
                frame->push_back(1);
                frame->insert(frame->end(), raw_id->begin(), raw_id->end());
                frame->push_back(static_cast<std::uint8_t>(index >> 8));
                frame->push_back(static_cast<std::uint8_t>(index & 0xff));
                const auto piece = std::string_view(contents[index]).substr(at, upload_piece_max);
                frame->insert(frame->end(), piece.begin(), piece.end());
                // Hub and frame go in as parameters, which the coroutine keeps in its own state;
                // captures would live in the temporary lambda object instead. Pieces go one after
                // another, so a file's bytes arrive in order.
                runtime.run([](std::shared_ptr<Hub> h, std::shared_ptr<std::vector<std::uint8_t>> f)
                                -> boost::asio::awaitable<void> {
                    auto kept = h;
                    co_await receive_upload_piece(std::move(kept), 7, *f);
                }(hub, frame));
            }
        }
        // Checked without polling, so it relies on run returning after the piece has been handled.
        // A share that is not in the table makes at throw.
        share_table(*hub).pending_shares.write([&](auto& shares) {
            ASSERT_TRUE(shares.at(id).uploaded);
        });
    }

    // The target's present status. An id that is not in the table throws, and a PC that is not
    // among the share's targets gives sending.
    FileStatus status_of(const std::string& id, const std::string& pc) {
        return share_table(*hub).pending_shares.write([&](auto& shares) {
            for (const auto& t : shares.at(id).targets) {
                if (t.device_id == pc) return t.status;
            }
            return FileStatus::sending;
        });
    }
    // The target's error text, or nothing when it has none or the PC is not a target.
    std::optional<std::string> error_of(const std::string& id, const std::string& pc) {
        return share_table(*hub).pending_shares.read([&](const auto& shares) -> std::optional<std::string> {
            for (const auto& t : shares.at(id).targets) {
                if (t.device_id == pc) return t.error;
            }
            return std::nullopt;
        });
    }
    // How many downloads of this PC hold a place now, both the running one and those waiting for
    // their turn.
    std::size_t slots_of(const std::string& pc) { return download_slots_of(*share_table(*hub).share_downloads, pc); }
};

// A PC's TLS connection with a blocking Beast WebSocket on one path.
class PcSocket {
public:
    // Connects and does the TLS handshake at once. Without files the client shows no certificate.
    // A handshake failure is kept in handshake_error rather than thrown, while a failed connect
    // throws.
    PcSocket(const Hub& hub, unsigned short port, const std::optional<PcFiles>& files, int receive_buffer = 0)
        : ctx_(client_context(hub, files)), ws_(io_, ctx_) {
        auto& tls = ws_.next_layer();
        // The connection goes to an IP address, so the name to ask for and to check against the
        // hub's certificate is given separately.
        SSL_set_tlsext_host_name(tls.native_handle(), "talvek-kiv-hub");
        tls.set_verify_callback(ssl::host_name_verification("talvek-kiv-hub"));
        auto& socket = tls.next_layer();
        // Opened by hand rather than by connect, because a small receive buffer has to be set
        // before the TCP handshake to shape the window offered to the hub.
        socket.open(tcp::v4());
        // A small window makes a PC that stops reading hold the hub's
        // writes soon.
        if (receive_buffer > 0) {
            ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        timeval limit{20, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        tls.handshake(ssl::stream_base::client, handshake_error);
        // 1 MiB, well above the 262,144 bytes of the largest download frame these tests expect.
        ws_.read_message_max(1 << 20);
    }
    boost::system::error_code handshake_error;

    // The HTTP status of the upgrade (101 on success), and the body of a
    // refusal.
    unsigned upgrade(const std::string& path, std::optional<std::string> origin = std::nullopt) {
        websocket::response_type response;
        ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            if (origin) req.set(beast::http::field::origin, *origin);
        }));
        boost::system::error_code ec;
        ws_.handshake(response, "127.0.0.1", path, ec);
        body = response.body();
        if (ec && ec != websocket::error::upgrade_declined) return 0;
        return response.result_int();
    }
    std::string body;

    void send(const std::string& text) { ws_.write(boost::asio::buffer(text)); }
    // One message, or nothing on any error, a close included, so a loop over it drains a
    // connection to its end.
    std::optional<std::string> read_text() {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        ws_.read(buffer, ec);
        if (ec) return std::nullopt;
        return beast::buffers_to_string(buffer.data());
    }

    // The messages up to the end of the stream: each one's bytes, and how
    // the stream ended.
    struct Stream {
        std::vector<std::string> messages;
        // Stays true while messages are binary, and also when none came, so it says something only
        // beside a check of messages.
        bool binary = true;
        bool closed = false;  // a close frame came
        bool close_had_code = false;
        boost::system::error_code end;
    };
    // Reads until an error or until most messages have come. Stopping at most leaves end unset and
    // the connection open, so a second call carries on from there. Reading to the close frame also
    // makes Beast answer it, which is what lets the hub finish the download and give its place
    // back.
    Stream read_stream(std::size_t most = SIZE_MAX) {
        Stream out;
        while (out.messages.size() < most) {
            beast::flat_buffer buffer;
            boost::system::error_code ec;
            ws_.read(buffer, ec);
            if (ec) {
                out.end = ec;
                out.closed = ec == websocket::error::closed;
                // An empty close frame carries no code, which Beast reports as none.
                out.close_had_code = ws_.reason().code != websocket::close_code::none;
                break;
            }
            out.binary = out.binary && ws_.got_binary();
            out.messages.push_back(beast::buffers_to_string(buffer.data()));
        }
        return out;
    }
    // Ends the TCP connection without a word.
    void drop() {
        boost::system::error_code ec;
        ws_.next_layer().next_layer().shutdown(tcp::socket::shutdown_both, ec);
        ws_.next_layer().next_layer().close(ec);
    }

private:
    static ssl::context client_context(const Hub& hub, const std::optional<PcFiles>& files) {
        ssl::context ctx(ssl::context::tlsv13_client);
        // The hub's own CA is the one root added, so a certificate from another issuer fails the
        // handshake.
        ctx.add_certificate_authority(boost::asio::buffer(hub.ca.cert_pem));
        ctx.set_verify_mode(ssl::verify_peer);
        if (files) {
            ctx.use_certificate(boost::asio::buffer(files->cert_pem), ssl::context::pem);
            ctx.use_private_key(boost::asio::buffer(files->key_pem), ssl::context::pem);
        }
        return ctx;
    }
    // The order matters: ws_ is built on io_ and ctx_, so both must be constructed before it and
    // destroyed after it.
    boost::asio::io_context io_;
    ssl::context ctx_;
    websocket::stream<ssl::stream<tcp::socket>> ws_;
};

std::string path_of(const std::string& id) { return "/share/" + id; }

// A frame holds bytes of one file: 300,000 bytes come as 262,144 and 37,856, and the 5-byte file
// before them gets a frame of its own. Empty files send no frame, so a share of nothing but empty
// files goes straight to the close.
TEST(ShareDownload, StreamsEveryFileThenAnEmptyClose) {
    struct Case {
        std::string what;
        std::vector<std::size_t> sizes;
        std::vector<std::size_t> frames;
    };
    const std::vector<Case> cases{
        {"262,144, 0 and 262,145 bytes", {262'144, 0, 262'145}, {262'144, 262'144, 1}},
        {"only empty files", {0, 0}, {}},
        {"a small file and a file of two frames", {5, 300'000}, {5, 262'144, 37'856}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ShareDoor door;
        auto pc = door.admit("pc-01");
        testing::add_online_pc(*door.hub, door.runtime.executor(), "pc-01", {"files"});
        std::vector<std::string> contents;
        std::string all;
        for (auto size : c.sizes) {
            // The seed grows with the file's index, so files sent in the wrong order do not match.
            contents.push_back(pattern(size, static_cast<unsigned>(contents.size() + 3)));
            all += contents.back();
        }
        door.share(share_1, contents, {"pc-01"});

        // Twice: a download changes no status, and each sends everything.
        for (int round = 0; round < 2; ++round) {
            PcSocket socket(*door.hub, door.port, pc);
            ASSERT_EQ(socket.upgrade(path_of(share_1)), 101u);
            auto stream = socket.read_stream();
            std::vector<std::size_t> sizes;
            std::string got;
            for (const auto& m : stream.messages) {
                sizes.push_back(m.size());
                got += m;
            }
            EXPECT_EQ(sizes, c.frames);
            // Compared as a bool, so a mismatch does not print hundreds of kilobytes.
            EXPECT_TRUE(got == all);
            EXPECT_TRUE(stream.binary);
            EXPECT_TRUE(stream.closed) << stream.end.message();
            EXPECT_FALSE(stream.close_had_code);
            EXPECT_EQ(door.status_of(share_1, "pc-01"), FileStatus::sending);
        }
        // Polled because the client can see the close before the hub has given the place back.
        EXPECT_TRUE(wait_until([&] { return door.slots_of("pc-01") == 0; }));
    }
}

// Origin and certificate problems give 403. A share not yet uploaded, one meant for other PCs, an
// unknown one and a malformed id give the same 404 with an empty body, so the answer does not tell
// a PC which of these it met.
TEST(ShareDownload, DoorTable) {
    ShareDoor door;
    auto pc1 = door.admit("pc-01");
    auto pc2 = door.admit("pc-02");
    auto removed = door.admit("pc-03");
    for (const auto* id : {"pc-01", "pc-02", "pc-03"}) {
        testing::add_online_pc(*door.hub, door.runtime.executor(), id, {"files"});
    }
    // pc-03 is a target, so its refusal comes from its certificate. pc-02 is admitted and online
    // but not named, so its refusal comes from the target list.
    door.share(share_1, {"hello"}, {"pc-01", "pc-03"});
    // Offered but not uploaded yet.
    ASSERT_EQ(handle_share_files(*door.hub, 7, "Sokha", "Sokha (teacher)", share_2, {"pc-01"}, {{"big", 10}}),
              std::nullopt);
    {
        // The braces release the store's lock before the requests below, which the hub handles on
        // other threads.
        auto lock = door.hub->store->lock();
        auto stmt = lock->prepare("UPDATE certs SET revoked = 1 WHERE device_id = 'pc-03'");
        ASSERT_TRUE(stmt && stmt->run());
    }
    struct Case {
        std::string what;
        std::optional<PcFiles> files;
        std::string path;
        std::optional<std::string> origin;
        unsigned status;
    };
    std::string upper = share_1;
    // share_1 contains the letters a to f, so upper case really gives a different id.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const std::vector<Case> cases{
        {"an Origin header", pc1, path_of(share_1), "https://example.com", 403},
        {"an empty Origin header", pc1, path_of(share_1), "", 403},
        {"no certificate", std::nullopt, path_of(share_1), std::nullopt, 403},
        {"a removed PC's certificate", removed, path_of(share_1), std::nullopt, 403},
        {"before the upload", pc1, path_of(share_2), std::nullopt, 404},
        {"a PC not a target", pc2, path_of(share_1), std::nullopt, 404},
        {"an unknown share", pc1, path_of(std::string(32, 'a')), std::nullopt, 404},
        {"upper case", pc1, path_of(upper), std::nullopt, 404},
        {"31 digits", pc1, path_of(share_1.substr(1)), std::nullopt, 404},
        {"a path", pc1, "/share/..%2F..", std::nullopt, 404},
        {"a valid one", pc1, path_of(share_1), std::nullopt, 101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PcSocket socket(*door.hub, door.port, c.files);
        // Even with no certificate or a revoked one the TLS handshake succeeds; the refusal comes
        // as an HTTP status.
        ASSERT_FALSE(socket.handshake_error) << socket.handshake_error.message();
        EXPECT_EQ(socket.upgrade(c.path, c.origin), c.status);
        EXPECT_EQ(socket.body, "");
        // Reads to the end so that the close is answered and the download's place is freed.
        if (c.status == 101) socket.read_stream();
    }

    // Delivered: the PC may fetch it no more.
    const protocol::AgentMessage delivered{protocol::AgentMessage::FilesStatus{share_1, FileStatus::delivered, {}}};
    // Handled as if the PC had reported it on its agent connection. pc-03 has reported nothing, so
    // share_1 still has a target waiting.
    handle_agent_message(*door.hub, "pc-01", delivered);
    PcSocket after(*door.hub, door.port, pc1);
    EXPECT_EQ(after.upgrade(path_of(share_1)), 404u);
    EXPECT_TRUE(wait_until([&] { return door.slots_of("pc-01") == 0; }));
}

// Four downloads of one PC are held open without reading (the first gets
// its turn, sends and waits for the PC to answer its close; the others wait
// for their turn): a fifth is refused, and one that ends makes room again.
TEST(ShareDownload, AFifthDownloadOfOnePcIsRefused) {
    ShareDoor door;
    auto pc = door.admit("pc-01");
    auto other = door.admit("pc-02");
    testing::add_online_pc(*door.hub, door.runtime.executor(), "pc-01", {"files"});
    testing::add_online_pc(*door.hub, door.runtime.executor(), "pc-02", {"files"});
    door.share(share_1, {"hello"}, {"pc-01", "pc-02"});
    // Held by pointer because an io_context, and so a PcSocket, cannot be moved when the vector
    // grows.
    std::vector<std::unique_ptr<PcSocket>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<PcSocket>(*door.hub, door.port, pc));
        ASSERT_EQ(held.back()->upgrade(path_of(share_1)), 101u) << i;
    }
    // Checked without polling: a download takes its place before its 101 is sent, even while it
    // waits for its turn.
    EXPECT_EQ(door.slots_of("pc-01"), 4u);
    PcSocket fifth(*door.hub, door.port, pc);
    EXPECT_EQ(fifth.upgrade(path_of(share_1)), 429u);
    EXPECT_EQ(fifth.body, "");
    // Counted per PC: another PC is not held up.
    PcSocket another(*door.hub, door.port, other);
    ASSERT_EQ(another.upgrade(path_of(share_1)), 101u);
    // The full stream arrives while pc-01's four are still held, so the turns are per PC as well.
    EXPECT_EQ(another.read_stream().messages, std::vector<std::string>{"hello"});

    // The first one reads its stream and answers the close: room for one more.
    EXPECT_EQ(held.front()->read_stream().messages, std::vector<std::string>{"hello"});
    ASSERT_TRUE(wait_until([&] { return door.slots_of("pc-01") == 3; }));
    PcSocket again(*door.hub, door.port, pc);
    EXPECT_EQ(again.upgrade(path_of(share_1)), 101u);
    // The first of these has already ended, which drop allows. The others and again leave without
    // reading, and their places must come back too.
    for (auto& socket : held) socket->drop();
    again.drop();
    EXPECT_TRUE(wait_until([&] { return door.slots_of("pc-01") == 0; }));
}

// A PC that stops reading meets the download limit: the warning, no close
// frame, its place given back, and its target still "sending".
TEST(ShareDownload, APcThatStopsReadingMeetsTheLimit) {
    ShareDoor door(400ms);
    auto pc = door.admit("pc-01");
    testing::add_online_pc(*door.hub, door.runtime.executor(), "pc-01", {"files"});
    // 16 MiB is 64 frames, far more than the 16 KiB receive buffer and the hub's send buffer take
    // in, so the hub's writes stall before the end.
    const auto big = pattern(16 * 1024 * 1024, 9);
    door.share(share_1, {big}, {"pc-01"});

    CapturedStdout out;
    // Debug level, at which the removal test below finds the "ended early" line, so its absence
    // here means it was not written.
    log::init_logging(log::parse_filter("debug"));
    PcSocket holding(*door.hub, door.port, pc, 16 * 1024);
    ASSERT_EQ(holding.upgrade(path_of(share_1)), 101u);
    // Nothing is read until the place is free; reading earlier would let the stalled writes move
    // on.
    ASSERT_TRUE(wait_until([&] { return door.slots_of("pc-01") == 0; }));
    // Taken as soon as the count reaches 0, so the hub has to log before it gives the place back.
    // Output is restored before the checks, so that their failure messages reach the real stdout.
    const auto logged = out.text();
    out.restore();
    EXPECT_NE(logged.find("files download took too long; ended"), std::string::npos) << logged;
    EXPECT_NE(logged.find("device=pc-01"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("files download ended early"), std::string::npos) << logged;

    // What was already in flight can still be read. The stream then breaks off with an error
    // instead of a close frame, which is how a PC tells a cut download from a complete one.
    auto stream = holding.read_stream();
    std::size_t bytes = 0;
    for (const auto& m : stream.messages) bytes += m.size();
    EXPECT_LT(bytes, big.size());
    EXPECT_FALSE(stream.closed) << stream.end.message();
    EXPECT_EQ(door.status_of(share_1, "pc-01"), FileStatus::sending);
}

// Removing a PC from the lab ends its running download at the next frame.
TEST(ShareDownload, ARemovedPcsDownloadEnds) {
    ShareDoor door;
    auto pc = door.admit("pc-01");
    testing::add_online_pc(*door.hub, door.runtime.executor(), "pc-01", {"files"});
    const auto big = pattern(16 * 1024 * 1024, 5);
    door.share(share_1, {big}, {"pc-01"});

    CapturedStdout out;
    log::init_logging(log::parse_filter("debug"));
    PcSocket download(*door.hub, door.port, pc, 16 * 1024);
    ASSERT_EQ(download.upgrade(path_of(share_1)), 101u);
    // One frame read shows the download is running. The small receive buffer then keeps most of
    // the 16 MiB unsent while the PC is removed.
    auto first = download.read_stream(1);
    ASSERT_EQ(first.messages.size(), 1u) << first.end.message();
    EXPECT_EQ(handle_unpair(*door.hub, "root (admin)", "pc-01"), std::nullopt);
    auto rest = download.read_stream();
    std::size_t bytes = first.messages.front().size();
    for (const auto& m : rest.messages) bytes += m.size();
    EXPECT_LT(bytes, big.size());
    EXPECT_FALSE(rest.closed) << rest.end.message();
    ASSERT_TRUE(wait_until([&] { return door.slots_of("pc-01") == 0; }));
    const auto logged = out.text();
    out.restore();
    EXPECT_NE(logged.find("files download ended early: the PC was removed from the lab"), std::string::npos)
        << logged;
}

// A PC that leaves in the middle of a download: its session's end fails
// the target with "PC disconnected", the download ends early and its
// limiter entry is gone.
TEST(ShareDownload, APcThatLeavesMidDownload) {
    ShareDoor door;
    auto pc = door.admit("pc-01");
    PcSocket agent(*door.hub, door.port, pc);
    ASSERT_EQ(agent.upgrade("/agent"), 101u);
    agent.send(R"({"type":"hello","protocol":1,"device":{"id":"pc-01","hostname":"host-pc-01","os":"Debian 12",)"
               R"("agent_version":"1.0.0"},"features":["files"]})");
    ASSERT_TRUE(agent.read_text());
    // Waits for the link itself, since the offer below needs the PC online. The map is copied out,
    // so the iterator stays valid after the lock is released.
    ASSERT_TRUE(wait_until([&] {
        const auto devices_now = door.hub->devices.read([](const DeviceMap& map) { return map; });
        auto it = devices_now.find("pc-01");
        return it != devices_now.end() && it->second.link;
    }));
    // No targets are named, yet pc-01 becomes one, as its later failed status shows.
    door.share(share_1, {pattern(16 * 1024 * 1024, 4)}, {});
    ASSERT_EQ(door.status_of(share_1, "pc-01"), FileStatus::sending);
    // The offer reaches the PC's own connection.
    bool offered = false;
    // Other messages may come before the offer, so up to ten are looked through.
    for (int i = 0; i < 10 && !offered; ++i) {
        auto text = agent.read_text();
        ASSERT_TRUE(text);
        offered = text->find(R"("type":"files")") != std::string::npos;
    }
    EXPECT_TRUE(offered);

    CapturedStdout out;
    log::init_logging(log::parse_filter("debug"));
    PcSocket download(*door.hub, door.port, pc);
    ASSERT_EQ(download.upgrade(path_of(share_1)), 101u);
    EXPECT_EQ(download.read_stream(1).messages.size(), 1u);
    download.drop();
    agent.drop();

    ASSERT_TRUE(wait_until([&] { return door.status_of(share_1, "pc-01") == FileStatus::failed; }));
    EXPECT_EQ(door.error_of(share_1, "pc-01"), std::optional<std::string>("PC disconnected"));
    ASSERT_TRUE(wait_until([&] { return door.slots_of("pc-01") == 0; }));
    {
        // A count of 0 could also be an entry left at zero; looking into the map, under its mutex,
        // shows the entry itself was removed.
        std::lock_guard lock(share_table(*door.hub).share_downloads->mutex);
        EXPECT_TRUE(share_table(*door.hub).share_downloads->per_pc.empty());
    }
    const auto logged = out.text();
    out.restore();
    // Just the prefix is checked, because the reason after it depends on how the broken connection
    // shows itself to the hub.
    EXPECT_NE(logged.find("files download ended early: "), std::string::npos) << logged;
    // The share settled with it, and its folder is gone.
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(share_folder(door.hub->shares_dir, share_1)); }));
}

// Only the session that still owns the PC's link fails its shares: a PC
// that connects again meanwhile keeps its place in them.
TEST(ShareDownload, AReplacedConnectionFailsNothing) {
    ShareDoor door;
    auto pc = door.admit("pc-01");
    const std::string hello =
        R"({"type":"hello","protocol":1,"device":{"id":"pc-01","hostname":"host-pc-01","os":"Debian 12",)"
        R"("agent_version":"1.0.0"},"features":["files"]})";
    // The number of the connection that owns pc-01's link, or 0 while there is none. A change in
    // it shows that the second session has taken over.
    auto connection_of = [&] {
        const auto devices_now = door.hub->devices.read([](const DeviceMap& map) { return map; });
        auto it = devices_now.find("pc-01");
        return it != devices_now.end() && it->second.link ? it->second.link->connection : 0;
    };
    PcSocket first(*door.hub, door.port, pc);
    ASSERT_EQ(first.upgrade("/agent"), 101u);
    first.send(hello);
    ASSERT_TRUE(first.read_text());
    ASSERT_TRUE(wait_until([&] { return connection_of() != 0; }));
    const auto first_connection = connection_of();
    door.share(share_1, {"hello"}, {"pc-01"});

    PcSocket second(*door.hub, door.port, pc);
    ASSERT_EQ(second.upgrade("/agent"), 101u);
    second.send(hello);
    ASSERT_TRUE(second.read_text());
    ASSERT_TRUE(wait_until([&] { return connection_of() != first_connection; }));
    // The hub drops the first connection; its session's end leaves the
    // share alone, so the files still come, and the target still waits.
    while (first.read_text()) {
    }
    PcSocket download(*door.hub, door.port, pc);
    ASSERT_EQ(download.upgrade(path_of(share_1)), 101u);
    EXPECT_EQ(download.read_stream().messages, std::vector<std::string>{"hello"});
    EXPECT_EQ(door.status_of(share_1, "pc-01"), FileStatus::sending);

    // The counterpart: this session does own the link, so its end fails the target. The finished
    // download did not prevent that, as the PC had not reported the files delivered.
    second.drop();
    ASSERT_TRUE(wait_until([&] { return door.status_of(share_1, "pc-01") == FileStatus::failed; }));
    EXPECT_EQ(door.error_of(share_1, "pc-01"), std::optional<std::string>("PC disconnected"));
}

// A stored file shorter than offered ends the download early, with no
// close frame.
TEST(ShareDownload, AShortFileEndsTheDownloadEarly) {
    ShareDoor door;
    auto pc = door.admit("pc-01");
    testing::add_online_pc(*door.hub, door.runtime.executor(), "pc-01", {"files"});
    door.share(share_1, {pattern(300'000, 1), "tail"}, {"pc-01"});
    // Files are stored under their index, so "0" is the first. It is cut after the upload, when
    // the share already counts as complete.
    std::filesystem::resize_file(share_folder(door.hub->shares_dir, share_1) / "0", 100'000);

    CapturedStdout out;
    log::init_logging(log::parse_filter("debug"));
    PcSocket socket(*door.hub, door.port, pc);
    ASSERT_EQ(socket.upgrade(path_of(share_1)), 101u);
    auto stream = socket.read_stream();
    // The first frame needs 262,144 bytes and 100,000 are left, so the read fails before anything
    // is sent: no partial frame, and no "tail" from the second file.
    EXPECT_TRUE(stream.messages.empty());
    EXPECT_FALSE(stream.closed);
    ASSERT_TRUE(wait_until([&] { return door.slots_of("pc-01") == 0; }));
    const auto logged = out.text();
    out.restore();
    EXPECT_NE(logged.find("files download ended early: early eof"), std::string::npos) << logged;
}

// The product's PC router serves the route (kiv-hub and the embedded hub
// both serve it).
TEST(ShareDownload, ThePcRouterServesIt) {
    TempDir dir;
    auto hub = testing::open_test_hub(dir.path());
    auto router = pc_router(hub);
    auto match = router->match(path_of(share_1));
    ASSERT_TRUE(match);
    EXPECT_EQ(match->params.at("id"), share_1);
    EXPECT_FALSE(router->match("/share/a/b"));
}

}  // namespace
}  // namespace kiv::hub
