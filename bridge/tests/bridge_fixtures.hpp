#pragma once

// What the bridge tests share: a runtime of several threads (so strands
// matter), a lab made with the security module, a small TLS hub of our own
// on loopback, and the log captured from descriptor 1.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/security/lab_ca.hpp"
#include "kiv/security/tls_config.hpp"
#include "subprocess.hpp"

namespace kiv::bridge::testing {

using kiv::security::testing::TempDir;

class Runtime {
public:
    explicit Runtime(int threads = 4);
    ~Runtime();
    boost::asio::io_context& io() { return io_; }

    // Runs a task to its end; fails the test if that takes past the
    // deadline (a hang, not a measurement).
    template <class T>
    std::optional<T> run(boost::asio::awaitable<T> task, std::chrono::seconds deadline = std::chrono::seconds(30)) {
        auto done = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
        if (done.wait_for(deadline) != std::future_status::ready) {
            ADD_FAILURE() << "the task did not end in time";
            return std::nullopt;
        }
        return done.get();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// A lab authority, its hub certificate and a second, unrelated authority,
// also as files for `openssl s_server`.
struct TestLab {
    TempDir dir;
    security::LabCa ca;
    security::LabCa other_ca;
    security::HubCertificate hub;

    TestLab();
    std::string path(std::string_view name) const { return (dir / name).string(); }
    // A certificate of the lab authority made by make_cert.py (KIND as there).
    void python_certificate(const std::string& name, const std::string& kind);
};

// What the hub does with a connection after the handshake.
enum class HubBehaviour {
    echo,         // echoes every byte until the stream ends, then closes
    answer,       // reads up to "\r\n\r\n", then writes answer_text() and closes once the peer's stream ends
    greet_close,  // writes "hello\n" and closes at once
};

// 100 KiB of a known pattern, "end" last: larger than a relay buffer.
std::string answer_text();

// A TLS hub on 127.0.0.1 presenting [hub certificate, authority].
class TestHub {
public:
    // Port 0 takes any free port.
    TestHub(const TestLab& lab, HubBehaviour behaviour = HubBehaviour::echo, unsigned short port = 0);
    ~TestHub();
    unsigned short port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int handshakes() const { return handshakes_.load(); }
    // Bytes received over all connections so far.
    std::size_t bytes_received() const { return bytes_.load(); }

private:
    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

    boost::asio::io_context io_;
    security::TlsConfig config_;
    boost::asio::ip::tcp::acceptor acceptor_;
    HubBehaviour behaviour_;
    unsigned short port_ = 0;
    std::atomic<int> handshakes_{0};
    std::atomic<std::size_t> bytes_{0};
    std::thread thread_;
};

// Descriptor 1 into a file while alive.
class CapturedStdout {
public:
    CapturedStdout();
    ~CapturedStdout();
    std::string text() const;
    // Waits until the captured text holds `needle`.
    bool wait_for(std::string_view needle, std::chrono::seconds deadline = std::chrono::seconds(20)) const;

private:
    TempDir dir_;
    int saved_ = -1;
};

// Waits until `condition` holds; false at the deadline.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds deadline = std::chrono::seconds(20));

// A raw blocking TCP client on 127.0.0.1.
class RawClient {
public:
    explicit RawClient(unsigned short port);
    ~RawClient();
    bool send(std::string_view bytes);
    void shutdown_write();
    // Reads until the peer ends its stream or the deadline passes.
    std::string read_to_end(std::chrono::seconds deadline = std::chrono::seconds(20));
    // Reads exactly n bytes, or fewer at the end of the stream or deadline.
    std::string read_exactly(std::size_t n, std::chrono::seconds deadline = std::chrono::seconds(20));
    // True when the peer ended the stream (read gave 0 or a reset) in time.
    bool sees_end(std::chrono::seconds deadline = std::chrono::seconds(20));

private:
    int fd_ = -1;
};

}  // namespace kiv::bridge::testing
