#include "kiv/hub/send_usage_report.hpp"

namespace kiv::hub {

boost::asio::awaitable<void> send_usage_report(std::shared_ptr<Hub>) { co_return; }

}  // namespace kiv::hub
