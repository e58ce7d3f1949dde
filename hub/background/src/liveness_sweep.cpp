/*
 * Finds out which PCs without a live agent still answer on the network. A sweep copies the
 * candidates out under a read, probes them in waves with no hold on the device map, then applies
 * all answers in one write and sends the events after it. Since presence can change while the
 * probes run, each answer is checked against the current record before it counts. The loop awaits
 * each sweep, so two never overlap.
 */
#include "kiv/hub/background/liveness_sweep.hpp"

#include <mutex>
#include <shared_mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/common/log.hpp"
#include "kiv/hub/net/address_slot.hpp"

namespace kiv::hub {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

const log::Logger& hub_log() {
    static const log::Logger logger{"kiv_hub"};
    return logger;
}

}  // namespace

asio::awaitable<bool> probe_pc(asio::ip::address address) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    asio::steady_timer limit(ex, probe_limit);
    // Whichever ends first cancels the other. as_tuple turns a failed connect into a normal
    // result; as an exception it would not win the ||, which would go on waiting for the timer,
    // and a refusal would then count as no answer.
    auto outcome = co_await (socket.async_connect({address, probe_port}, asio::as_tuple(asio::use_awaitable)) ||
                             limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() != 0) co_return false;  // the time limit came first
    const auto [ec] = std::get<0>(outcome);
    boost::system::error_code ignored;
    socket.close(ignored);
    // A refusal also proves the PC is on, since its network stack had to send it; other errors,
    // such as an unreachable host, do not.
    co_return !ec || ec == asio::error::connection_refused;
}

std::vector<ProbeCandidate> liveness_candidates(const Hub& hub) {
    std::vector<ProbeCandidate> out;
    hub.devices.read([&](const DeviceMap& devices) {
        for (const auto& [id, record] : devices) {
            if (record.view.presence == protocol::Presence::online || !record.last_addr) continue;
            if (!hub.config.allow_loopback_pcs && is_loopback_address(*record.last_addr)) continue;
            out.push_back({id, *record.last_addr});
        }
    });
    return out;
}

// Changes the record only when its presence is the one the answer can overturn. A PC that came
// online during the probe is left alone, one no longer in the map is passed over, and a repeated
// answer gives no view and so no second event.
std::optional<protocol::DeviceView> set_probe_result(DeviceMap& devices, const std::string& device_id, bool answered) {
    auto it = devices.find(device_id);
    if (it == devices.end()) return std::nullopt;
    auto& presence = it->second.view.presence;
    const auto from = answered ? protocol::Presence::offline : protocol::Presence::missing;
    if (presence != from) return std::nullopt;
    presence = answered ? protocol::Presence::missing : protocol::Presence::offline;
    return it->second.view;
}

asio::awaitable<void> sweep_once(std::shared_ptr<Hub> hub, ProbeFn probe) {
    const auto candidates = liveness_candidates(*hub);
    if (candidates.empty()) co_return;

    auto ex = co_await asio::this_coro::executor;
    std::vector<bool> answered(candidates.size(), false);
    for (std::size_t first = 0; first < candidates.size(); first += probes_at_once) {
        // The last wave takes what is left: 600 candidates go as 256, 256 and 88.
        const auto last = std::min(candidates.size(), first + probes_at_once);
        using Op = decltype(asio::co_spawn(ex, probe(candidates[first].address), asio::deferred));
        std::vector<Op> wave;
        wave.reserve(last - first);
        for (std::size_t i = first; i < last; ++i) {
            // Deferred, so the probe starts only when the group below is awaited, together with
            // the rest of its wave.
            wave.push_back(asio::co_spawn(ex, probe(candidates[i].address), asio::deferred));
        }
        auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(wave))
                                            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        // Results stand in the order the probes were added, not the order they finished, so first
        // + i leads back to the candidate.
        for (std::size_t i = 0; i < results.size(); ++i) {
            // A probe that threw counts as no answer.
            answered[first + i] = !errors[i] && results[i];
        }
    }

    std::vector<protocol::DeviceView> changed;
    hub->devices.write([&](DeviceMap& devices) {
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (auto view = set_probe_result(devices, candidates[i].device_id, answered[i])) {
                changed.push_back(std::move(*view));
            }
        }
    });
    for (auto& view : changed) {
        if (view.presence == protocol::Presence::missing) {
            hub_log().warn("PC is on but its agent is silent", {{"device", view.id}, {"host", view.hostname}});
        }
        broadcast_event(*hub, protocol::ConsoleEvent{protocol::ConsoleEvent::Device{std::move(view)}});
    }
}

asio::awaitable<void> liveness_sweep(std::chrono::nanoseconds every, std::shared_ptr<Hub> hub,
                                     std::shared_ptr<TickSource> ticks, ProbeFn probe) {
    Interval interval(ticks->now(), every, std::chrono::nanoseconds(0), MissedTicks::delay);
    for (;;) {
        co_await ticks->wait_until(interval.due());
        // Planned before the sweep, so the period counts from the sweep's start. With a period of
        // 30 s, a sweep begun at 0 that takes 40 s is followed at once by one at 40 s, and the
        // next is due at 70 s.
        interval.ticked(ticks->now());
        co_await sweep_once(hub, probe);
    }
}

}  // namespace kiv::hub
