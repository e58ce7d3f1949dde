// Reads any bytes as a ConsoleEvent and checks the round trip.

#include "kiv/protocol/console_event.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return kiv::protocol::fuzz::round_trip<kiv::protocol::ConsoleEvent>(data, size);
}
