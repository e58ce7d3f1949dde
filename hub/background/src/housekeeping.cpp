/*
 * Runs the hub's regular upkeep in one endless loop. Each turn waits for its due time, plans the
 * next tick, then takes the steps one after another, so a slow step holds back the tick behind it.
 * The silent-PC and class steps change shared state inside a write call and send their events from
 * what it handed out, once the write is over.
 */
#include "kiv/hub/background/housekeeping.hpp"

#include <mutex>
#include <vector>

#include "kiv/common/log.hpp"
#include "kiv/hub/classroom/classes.hpp"
#include "kiv/hub/classroom/classroom_state.hpp"
#include "kiv/hub/shares/tend_shares.hpp"
#include "kiv/hub/classroom/watching_state.hpp"

namespace kiv::hub {

namespace {

const log::Logger& hub_log() {
    static const log::Logger logger{"kiv_hub"};
    return logger;
}

void mark_silent_pcs(Hub& hub) {
    const auto now = hub.now_ms();
    const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(hub.config.silent_after).count();
    const auto silent_ms = silent > 0 ? static_cast<std::uint64_t>(silent) : 0;
    // Held at 0 so the unsigned subtraction can't wrap when the clock reads less than the limit; a
    // cutoff of 0 marks no PC.
    const auto cutoff = now > silent_ms ? now - silent_ms : 0;
    std::vector<protocol::DeviceView> marked;
    hub.devices.write([&](DeviceMap& devices) {
        for (auto& [id, record] : devices) {
            // A PC last seen exactly at the cutoff stays online: at 100,000 with a limit of
            // 30,000, one seen at 70,000 stays and one seen at 69,999 goes offline.
            if (record.view.presence != protocol::Presence::online || record.view.last_seen >= cutoff) continue;
            record.view.presence = protocol::Presence::offline;
            marked.push_back(record.view);
        }
    });
    for (auto& view : marked) {
        hub_log().info("PC went silent", {{"device", view.id}});
        broadcast_event(hub, protocol::ConsoleEvent{protocol::ConsoleEvent::Device{std::move(view)}});
    }
}

void end_long_class(Hub& hub) {
    const auto now = hub.now_ms();
    // The age check and the removal share one write, so no other writer can swap the class in
    // between, and the class is handed out once.
    auto ended = classroom_state(hub).running_class.write([&](std::optional<ClassState>& running) {
        std::optional<ClassState> taken;
        if (running && age_ms(now, running->view.since) >= class_limit_ms) {
            taken = std::move(running);
            running.reset();
        }
        return taken;
    });
    if (!ended) return;
    save_class(hub, std::nullopt);
    // Teachers' pictures stop and their Take Control ends before the consoles
    // hear that the class is over.
    set_class_running(hub, false);
    class_ended(hub, *ended, true);
}

void prune_when_due(Hub& hub, HousekeepingState& state) {
    // At exactly the limit the prune still waits for a later tick. The clock is read again after
    // pruning, so the next period counts from the prune's end.
    if (age_ms(hub.now_ms(), state.last_prune) <= prune_every_ms) return;
    prune_audit(hub);
    state.last_prune = hub.now_ms();
}

}  // namespace

void housekeeping_tick(Hub& hub, HousekeepingState& state) {
    mark_silent_pcs(hub);
    tend_shares(hub);
    end_long_class(hub);
    prune_when_due(hub, state);
}

boost::asio::awaitable<void> housekeeping(std::shared_ptr<Hub> hub, std::shared_ptr<TickSource> ticks) {
    // Opening the hub has just pruned.
    HousekeepingState state{hub->now_ms()};
    Interval every(ticks->now(), hub->config.housekeeping_every, std::chrono::nanoseconds(0), MissedTicks::burst);
    for (;;) {
        co_await ticks->wait_until(every.due());
        every.ticked(ticks->now());
        housekeeping_tick(*hub, state);
    }
}

}  // namespace kiv::hub
