#include "kiv/hub/watching_requests.hpp"

namespace kiv::hub {

boost::asio::awaitable<bool> handle_watching_request(const std::shared_ptr<Hub>&, const ConsoleRecord&, const ConsoleUser&,
                                    const std::string&, const protocol::ConsoleMessage&) {
    co_return false;
}

void release_console_views(Hub&, std::uint64_t) {}

}  // namespace kiv::hub
