// The protocol's hot paths: the snapshot event every console gets after
// signing in and whenever it fell behind, and the command request.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kiv/protocol/console_event.hpp"
#include "kiv/protocol/console_message.hpp"

namespace {

using namespace kiv::protocol;

// Every value derives from the index, so each run measures the same data. The remainders vary
// which optional fields are filled and which flags are set, giving the writer and the reader both
// present and absent members to handle.
ConsoleEvent snapshot_of(std::size_t count) {
    ConsoleEvent::Snapshot snapshot;
    for (std::size_t i = 0; i < count; ++i) {
        DeviceView v;
        v.id = "pc-" + std::to_string(i);
        v.hostname = "lab-pc-" + std::to_string(i);
        v.name = i % 3 ? std::optional<std::string>("Desk " + std::to_string(i)) : std::nullopt;
        v.os = "Ubuntu 24.04 LTS";
        v.agent_version = "0.1.10";
        v.presence = i % 5 ? Presence::online : Presence::offline;
        v.user = "student" + std::to_string(i);
        v.app = "Firefox";
        v.locked = i % 2;
        // Index 0 and each seventh PC after it have a raised hand, 286 out of 2000; the others
        // leave the field unset.
        if (i % 7 == 0) v.hand = HandRaise{"Teacher, can you help?", 1700000000000 + i};
        v.cpu_percent = static_cast<float>(i % 100) + 0.25f;
        v.mem_used_mb = 2048 + static_cast<std::uint32_t>(i);
        v.mem_total_mb = 8192;
        v.student_app = true;
        v.last_seen = 1700000000000 + i;
        v.hardware = Hardware{"Dell Inc.", "OptiPlex 7010", "SN" + std::to_string(i)};
        v.internet_off = i % 4 == 0;
        v.blocked = {"youtube.com", "facebook.com"};
        v.can_control = true;
        snapshot.devices.push_back(std::move(v));
    }
    return ConsoleEvent{std::move(snapshot)};
}

void write_snapshot(benchmark::State& state) {
    // Built before the loop, so only the writing is timed.
    const ConsoleEvent event = snapshot_of(2000);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = serialize_console_event(event);
        // The event does not change, so the size from the last pass holds for each of them and can
        // be multiplied by the iteration count below.
        bytes = text.size();
        // Keeps the optimizer from dropping a result that nothing else uses.
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(write_snapshot)->Unit(benchmark::kMillisecond);

void read_snapshot(benchmark::State& state) {
    // The reader is fed the writer's own output, so a change to the format alters the input of
    // this benchmark too.
    const std::string text = serialize_console_event(snapshot_of(2000));
    for (auto _ : state) {
        auto event = parse_console_event(text);
        if (!event) state.SkipWithError("the snapshot did not read");
        benchmark::DoNotOptimize(event);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(read_snapshot)->Unit(benchmark::kMillisecond);

void read_command(benchmark::State& state) {
    // The two literals join into one JSON text, with the break falling inside the targets list.
    const std::string text =
        R"({"type":"command","request_id":"9b2f3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d","targets":["pc-1","pc-2","pc-3",)"
        R"("pc-4","pc-5","pc-6","pc-7","pc-8"],"action":{"kind":"lock","message":"Eyes on the board, please.","blank":false}})";
    for (auto _ : state) {
        auto message = parse_console_message(text);
        if (!message) state.SkipWithError("the command did not read");
        benchmark::DoNotOptimize(message);
    }
}
// Sets no unit and so reports in the library's default, nanoseconds, which suits one short request
// better than the milliseconds used for snapshots.
BENCHMARK(read_command);

}  // namespace

BENCHMARK_MAIN();
