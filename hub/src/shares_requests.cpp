#include "kiv/hub/shares_requests.hpp"

namespace kiv::hub {

boost::asio::awaitable<bool> handle_share_request(const std::shared_ptr<Hub>&, const ConsoleRecord&, const ConsoleUser&,
                                    const std::string&, const protocol::ConsoleMessage&) {
    co_return false;
}

void abandon_console_uploads(Hub&, std::uint64_t) {}

}  // namespace kiv::hub
