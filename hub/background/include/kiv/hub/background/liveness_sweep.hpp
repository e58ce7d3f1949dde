#pragma once

// The liveness sweep: knocks on TCP port 7 of every PC whose agent is gone, to
// tell a PC that is on without its agent ("missing") from one that is off
// ("offline").

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/background/tick_source.hpp"

namespace kiv::hub {

inline constexpr unsigned short probe_port = 7;
inline constexpr std::chrono::milliseconds probe_limit{1500};
// Probes in flight at once; more candidates go in waves so a large lab never
// uses up the descriptors the listeners need.
inline constexpr std::size_t probes_at_once = 256;

struct ProbeCandidate {
    std::string device_id;
    boost::asio::ip::address address;
};

// True when a TCP connection to port 7 is made or refused within 1.5 s; the
// connection is closed at once and nothing is sent.
boost::asio::awaitable<bool> probe_pc(boost::asio::ip::address address);

using ProbeFn = std::function<boost::asio::awaitable<bool>(boost::asio::ip::address)>;

// Not online, with a last known address; loopback ones only when allowed.
std::vector<ProbeCandidate> liveness_candidates(const Hub& hub);

// Offline -> missing on an answer, missing -> offline without one; the new
// view when the presence changed.
std::optional<protocol::DeviceView> set_probe_result(DeviceMap& devices, const std::string& device_id, bool answered);

// One sweep: candidates, probes (in waves of at most 256), one write pass,
// then the log lines and events.
boost::asio::awaitable<void> sweep_once(std::shared_ptr<Hub> hub, ProbeFn probe);

// Runs until aborted; the first sweep at once, an overrun delays the next.
boost::asio::awaitable<void> liveness_sweep(std::chrono::nanoseconds every, std::shared_ptr<Hub> hub,
                                            std::shared_ptr<TickSource> ticks, ProbeFn probe = probe_pc);

}  // namespace kiv::hub
