/*
 * Derives a simulated PC's reported identity from the run's options and the PC's number, so equal
 * inputs give an equal id, host name, MAC address and serial.
 */
#include "kiv/sim_agent/pc_identity.hpp"

#include <cstdio>

namespace kiv::sim_agent {

// The number is padded to three digits, not cut: 7 ends in "-007" and 1234 in "-1234".
std::string pc_id(std::string_view base, unsigned number) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%03u", number);
    return std::string(base) + "-" + digits;
}

protocol::DeviceInfo device_info_for(const SimOptions& options, unsigned number) {
    protocol::DeviceInfo info;
    info.id = pc_id(options.base, number);
    info.hostname = "sim-" + info.id;
    info.os = std::string(sim_os);
    info.agent_version = options.agent_version.value_or(std::string(sim_agent_version));
    if (options.send_mac) {
        // A locally administered unicast address: 02:4b:53 then the number.
        char mac[32];
        // Only the low 24 bits of the number are used: 258 ends in 00:01:02, and 16777216 more
        // gives the same address.
        std::snprintf(mac, sizeof mac, "02:4b:53:%02x:%02x:%02x", (number >> 16) & 0xff, (number >> 8) & 0xff,
                      number & 0xff);
        info.mac = mac;
    }
    if (options.send_hardware) {
        char serial[24];
        std::snprintf(serial, sizeof serial, "SIM%06u", number);
        info.hardware = protocol::Hardware{"Talvek Sim", "Virtual PC", std::string(serial)};
    }
    return info;
}

}  // namespace kiv::sim_agent
