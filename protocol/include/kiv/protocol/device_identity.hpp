#pragma once

// A PC's identity as its agent reports it when pairing and in its hello.

#include <optional>
#include <string>

#include "kiv/protocol/json.hpp"

namespace kiv::protocol {

struct Hardware {
    std::string maker;
    std::string model;
    std::optional<std::string> serial;
    bool operator==(const Hardware&) const = default;
};

struct DeviceInfo {
    std::string id;
    std::string hostname;
    std::string os;
    std::string agent_version;
    std::optional<std::string> mac;
    std::optional<Hardware> hardware;
    bool operator==(const DeviceInfo&) const = default;
};

// The text kept in the devices table's hardware column: maker, model, serial.
inline std::string hardware_json(const Hardware& hardware) { return write_json(hardware); }
inline Result<Hardware> read_hardware(std::string_view text) { return read_json<Hardware>(text); }

}  // namespace kiv::protocol
