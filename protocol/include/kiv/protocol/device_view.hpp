#pragma once

// Everything a console is told about one PC, always sent whole.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/protocol/device_identity.hpp"
#include "kiv/protocol/enums.hpp"

namespace kiv::protocol {

struct HandRaise {
    std::optional<std::string> note;
    std::uint64_t since = 0;
    bool operator==(const HandRaise&) const = default;
};

// A power action the PC announced; `at` is the hub's receipt time plus the
// milliseconds the PC said were left.
struct PowerPending {
    PowerAction op = PowerAction::shutdown;
    std::uint64_t at = 0;
    bool operator==(const PowerPending&) const = default;
};

// The writer writes all 22 members. The reader requires 11, takes 7 as
// optional and gives internet_off, blocked, can_control and user_admin their
// defaults; a null cpu_percent (how a non-finite load is written) reads as NaN.
struct DeviceView {
    std::string id;
    std::string hostname;
    std::optional<std::string> name;
    std::string os;
    std::string agent_version;
    Presence presence = Presence::offline;
    std::optional<std::string> user;
    std::optional<std::string> app;
    bool locked = false;
    std::optional<HandRaise> hand;
    float cpu_percent = 0;
    std::uint32_t mem_used_mb = 0;
    std::uint32_t mem_total_mb = 0;
    bool student_app = false;
    std::uint64_t last_seen = 0;
    std::optional<Hardware> hardware;
    std::optional<PowerPending> power;
    bool internet_off = false;
    std::vector<std::string> blocked;
    bool can_control = false;
    std::optional<std::string> controlled_by;
    bool user_admin = false;
    bool operator==(const DeviceView&) const = default;
};

}  // namespace kiv::protocol
