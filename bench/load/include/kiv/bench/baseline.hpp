#pragma once

// What this machine can do at all, measured in the same run as the hub: a
// bare Beast WebSocket-over-TLS echo server with the hub's own TLS
// configuration, reached by the simulated PCs' own sockets, and the cost of
// one TLS 1.3 handshake in OpenSSL with the same keys. Hub figures are
// divided by these, since only ratios measured side by side hold on a
// noisy machine.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/common/error.hpp"
#include "kiv/security/tls_config.hpp"
#include "kiv/sim_agent/pc_folder.hpp"

namespace kiv::bench {

// The lab authority of a fixture's hub data, a fresh server certificate
// for it, and the server configuration the hub makes from them.
struct BaselineTls {
    security::TlsConfig server;
};
Result<std::shared_ptr<BaselineTls>> baseline_tls(const std::filesystem::path& hub_data);

// Microseconds of CPU for one complete TLS 1.3 handshake (client and server
// side, client certificate, in memory), averaged over `rounds`.
Result<double> openssl_handshake_us(const BaselineTls& tls, const sim_agent::PcCredentials& pc, unsigned rounds);

class EchoServer {
public:
    // Listens on a loopback port; its threads run on `cpus` when given
    // ("0,1"), like the hub's.
    // With `share_bytes`, a request for "/share/..." is answered as the
    // hub's share download is: that many bytes in binary frames of 262,144,
    // each written before the next, then a close frame without a code.
    static Result<std::unique_ptr<EchoServer>> start(std::shared_ptr<BaselineTls> tls, unsigned threads,
                                                     std::optional<std::string> cpus,
                                                     std::uint64_t share_bytes = 0);
    ~EchoServer();
    std::uint16_t port() const;
    struct State;

private:
    EchoServer() = default;
    std::shared_ptr<State> state_;
};

// Many PC-like clients on one echo server.
class EchoFleet {
public:
    // Opens one connection per credential, at most `concurrency` handshakes
    // at a time; fails when any does not connect.
    static Result<std::unique_ptr<EchoFleet>> connect(std::uint16_t port,
                                                      const std::vector<sim_agent::PcCredentials>& pcs,
                                                      unsigned concurrency, unsigned threads);
    ~EchoFleet();

    // How long the connections took to open, all together.
    std::chrono::nanoseconds connect_time() const;
    // Every client writes `bytes` and waits for its echo; the time until
    // the last echo is back.
    Result<std::chrono::nanoseconds> round(std::size_t bytes, bool binary);
    // Every client writes `bytes` messages back to back for `length`;
    // echoed bytes per second.
    Result<double> throughput(std::size_t bytes, std::chrono::milliseconds length);
    struct State;

private:
    EchoFleet() = default;
    std::shared_ptr<State> state_;
};

// What the sink does with each upload frame beyond reading it: the bytes
// after the frame's 20-byte head go to `file` and into a SHA-256; once
// `bytes` are in, the file is synced to disk and the hash finished.
struct SinkStore {
    std::filesystem::path file;
    std::uint64_t bytes = 0;
    // fsync after every piece as well, to tell what a sync per piece costs.
    bool sync_each_piece = false;
};

// A bare WebSocket sink on loopback in plain HTTP, as the console endpoint
// is: it greets with {"type":"welcome"} and reads every message whole,
// counting the bytes; it drops them, or stores them when given a SinkStore.
class SinkServer {
public:
    static Result<std::unique_ptr<SinkServer>> start(std::optional<std::string> cpus,
                                                     std::optional<SinkStore> store = std::nullopt);
    ~SinkServer();
    std::uint16_t port() const;
    std::uint64_t bytes() const;
    // With a SinkStore: true once every byte is written, hashed and synced;
    // the hash in hex then, or the error that stopped it.
    bool stored() const;
    Result<std::string> sha256() const;
    struct State;

private:
    SinkServer() = default;
    std::shared_ptr<State> state_;
};

// Pins the calling thread to the cores of a list such as "0,1" or "2-7".
void pin_thread(const std::string& cpus);

// Names the calling thread "kiv-baseline", so a profile of the driver tells
// the baseline servers from the driver's own clients.
void name_baseline_thread();

}  // namespace kiv::bench
