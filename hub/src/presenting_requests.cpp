#include "kiv/hub/presenting_requests.hpp"

namespace kiv::hub {

boost::asio::awaitable<bool> handle_presenting_request(const std::shared_ptr<Hub>&, const ConsoleRecord&, const ConsoleUser&,
                                    const std::string&, const protocol::ConsoleMessage&) {
    co_return false;
}

void end_console_presentation(Hub&, std::uint64_t) {}

}  // namespace kiv::hub
