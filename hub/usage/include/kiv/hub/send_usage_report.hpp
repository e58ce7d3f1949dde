#pragma once

// The usage report's upload, started by the usage tick's report check.

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace kiv::hub {

class Hub;

// Decides by itself whether a report is due and sends it. The upload comes
// with the usage reports; until then this returns at once.
boost::asio::awaitable<void> send_usage_report(std::shared_ptr<Hub> hub);

}  // namespace kiv::hub
