/*
 * Delivers console events by two routes: through a record's own reply sender, or serialized to
 * text and written straight to a WebSocket.
 */
#include "kiv/hub/core/console_record.hpp"

namespace kiv::hub {

namespace asio = boost::asio;

asio::awaitable<bool> ConsoleRecord::reply(protocol::ConsoleEvent event) const {
    co_return co_await replies->send(std::move(event));
}

asio::awaitable<boost::system::error_code> send_event(WebSocket& ws, const protocol::ConsoleEvent& event) {
    auto text = protocol::serialize_console_event(event);
    co_return co_await ws.write_text(std::move(text));
}

}  // namespace kiv::hub
