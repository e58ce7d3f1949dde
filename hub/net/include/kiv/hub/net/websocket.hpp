#pragma once

// An upgraded WebSocket connection, whatever stream it runs over (plain TCP
// or the TLS listener's stream). One read and one write may be in flight at
// once, on the connection's own strand.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "kiv/hub/async/read_pace.hpp"

namespace kiv::hub {

struct WsFrame {
    boost::system::error_code error;  // set: the connection is over
    bool text = false;
    std::string data;
};

// One message of a run written together: a text, binary bytes shared with
// other writers (a picture goes to several consoles uncopied), or a text
// shared the same way (an event every console is sent).
using OutFrame = std::variant<std::string, std::shared_ptr<const std::vector<std::uint8_t>>,
                              std::shared_ptr<const std::string>>;

class WebSocket {
public:
    virtual ~WebSocket() = default;

    virtual boost::asio::any_io_executor executor() = 0;
    virtual boost::asio::awaitable<WsFrame> read() = 0;
    // True while a read is served from bytes already received: a peer that
    // sent several messages at once is about to have its next one read.
    virtual bool reading_received_bytes() const { return false; }
    // Runs `wake` once, on the connection's strand, when that is over: the
    // read went to the socket, or it ended and the reader went on to
    // something else. Replaces an earlier wake; asked for only while
    // `reading_received_bytes()`.
    virtual void wake_when_reading_waits(std::function<void()> /*wake*/) {}
    virtual boost::asio::awaitable<boost::system::error_code> write_text(std::string text) = 0;
    virtual boost::asio::awaitable<boost::system::error_code> write_binary(
        std::shared_ptr<const std::vector<std::uint8_t>> bytes) = 0;
    // Writes each frame as a message of its own, in order; the first error
    // ends the run. A socket may gather the run's frames into fewer sends.
    virtual boost::asio::awaitable<boost::system::error_code> write_frames(std::vector<OutFrame> frames);
    // Sends a close frame with the code and reason and ends the connection;
    // 1005 (no status) sends a close frame without a payload.
    virtual boost::asio::awaitable<boost::system::error_code> close(std::uint16_t code, std::string reason) = 0;
    // Ends the connection at once, failing pending operations. Call on the
    // connection's strand.
    virtual void abort() = 0;
    // True once the peer has closed or reset its side, as the system knows
    // it, even while what it sent before is still unread.
    virtual bool peer_has_left() const { return false; }
};

// Counts one message read from `ws` and waits as long as the pace asks. A
// peer owed a wait that has already left is not waited for: false, and its
// reader stops there, leaving the rest of its flood unread.
boost::asio::awaitable<bool> keep_read_pace(WebSocket& ws, ReadPace& pace);

}  // namespace kiv::hub
