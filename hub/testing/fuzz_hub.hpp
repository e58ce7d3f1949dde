#pragma once

// The hub an in-process session fuzz target opens once for its whole run:
// without a data folder (opening it makes a lab authority), on the given
// manual clock, with no liveness sweep and no usage reports, and with
// wake-on-LAN packets kept on this machine. A hub that cannot open ends the
// run: no input could mean anything without it.

#include <cstdlib>
#include <memory>

#include <boost/asio/ip/address.hpp>

#include "kiv/hub/core/hub.hpp"

namespace kiv::hub::testing {

inline std::shared_ptr<Hub> open_fuzz_hub(std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>()) {
    HubConfig config;
    config.clock = std::move(clock);
    config.liveness_every.reset();
    config.report_url.reset();
    config.wake_target = {boost::asio::ip::make_address("127.0.0.1"), 9};
    auto opened = open_hub(std::move(config));
    if (!opened) std::abort();
    return *opened;
}

}  // namespace kiv::hub::testing
