/*
 * Gives ConsoleEvent its JSON reader and writer, and words the refusal shown when two protocol
 * numbers differ.
 */
#include "kiv/protocol/console_event.hpp"

#include "kiv/protocol/protocol_version.hpp"

#include "codec.hpp"

KIV_PROTOCOL_JSON(kiv::protocol::ConsoleEvent);

namespace kiv::protocol {

// Only builds the text; comparing the two numbers is left to the caller.
std::string console_protocol_mismatch(std::uint16_t console_protocol) {
    return "console speaks protocol " + std::to_string(console_protocol) + "; this hub speaks " +
           std::to_string(console_protocol_version);
}

}  // namespace kiv::protocol
