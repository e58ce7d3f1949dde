#pragma once

// One console on the hub's "/console" WebSocket, as the front end opens it
// (plain HTTP on loopback, the development server's Origin), or over TLS as
// the bridge reaches a hub started with --console-tls. Every call
// blocks the calling thread until its answer or its deadline; each client
// runs its own I/O, so many clients may run on many threads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "kiv/common/error.hpp"
#include "kiv/security/tls_config.hpp"

namespace kiv::bench {

using Deadline = std::chrono::steady_clock::time_point;

// A PC picture as the hub forwards it to consoles: "T", version 1, the
// device id with its length byte, the time it was taken (ms since the epoch,
// big-endian), width, height, format, the picture.
struct ConsolePicture {
    std::string device_id;
    std::uint64_t taken_at_ms = 0;
    std::size_t bytes = 0;  // the whole message
};

// The "type" of a console event as the hub writes it, first member of a
// compact object: {"type":"device",...}. None when the text does not start
// that way (it then has to be parsed to be sure).
std::optional<std::string_view> leading_type(std::string_view text);

// A text message as read, with its type.
struct ConsoleText {
    std::string type;
    std::string text;
};

// None for a binary message that is not a picture in that form.
std::optional<ConsolePicture> read_console_picture(std::span<const std::uint8_t> message);

class ConsoleClient {
public:
    // Connects and reads the welcome.
    static Result<std::unique_ptr<ConsoleClient>> connect(std::uint16_t port, Deadline deadline);
    // Over TLS with a client configuration for the lab (the bridge's,
    // client_config_for_lab), sending the hub's server name.
    static Result<std::unique_ptr<ConsoleClient>> connect_tls(std::uint16_t port, security::TlsConfig config,
                                                              Deadline deadline);
    ~ConsoleClient();
    ConsoleClient(const ConsoleClient&) = delete;
    ConsoleClient& operator=(const ConsoleClient&) = delete;

    Status send(const nlohmann::json& message, Deadline deadline);
    // One binary message (an upload frame).
    Status send_binary(std::span<const std::uint8_t> message, Deadline deadline);
    // The next text message, parsed; binary messages are counted and skipped.
    Result<nlohmann::json> receive(Deadline deadline);
    // The next text message and its type, found without parsing the rest
    // when it leads (see leading_type): for a reader that needs only a few
    // of many events in full, so that it keeps up with the hub it measures.
    Result<ConsoleText> receive_text(Deadline deadline);
    // The next binary message's size; text messages are skipped.
    Result<std::size_t> receive_binary(Deadline deadline);
    // The next binary message read as a picture (none when it is not one);
    // text messages are skipped.
    Result<std::optional<ConsolePicture>> receive_picture(Deadline deadline);
    // Skips other events until one of this type arrives.
    Result<nlohmann::json> receive_type(std::string_view type, Deadline deadline);

    // Reads and drops whatever comes until the deadline, as the front end
    // keeps reading between its requests. The connection stays: a message
    // half read at the deadline is the next read's.
    Status skim_until(Deadline deadline);

    // login with name and PIN; the auth result's ok.
    Result<bool> login(std::string_view name, std::string_view pin, Deadline deadline);

    std::uint64_t binary_received() const { return binary_received_; }
    std::uint64_t binary_bytes() const { return binary_bytes_; }
    std::uint64_t text_received() const { return text_received_; }
    std::uint64_t text_bytes() const { return text_bytes_; }

    // Closes the TCP connection without a close handshake.
    void drop();

    struct Io;

private:
    ConsoleClient();
    Result<std::string> read_frame(Deadline deadline, bool& binary);
    // Counts the message just read; whether it was binary.
    bool count_frame();

    std::unique_ptr<Io> io_;
    std::uint64_t binary_received_ = 0;
    std::uint64_t binary_bytes_ = 0;
    std::uint64_t text_received_ = 0;
    std::uint64_t text_bytes_ = 0;
    std::uint64_t next_request_ = 1;
};

}  // namespace kiv::bench
