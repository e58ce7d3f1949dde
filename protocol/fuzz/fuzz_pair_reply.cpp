// Reads any bytes as a PairReply and checks the round trip.

#include "kiv/protocol/pairing.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return kiv::protocol::fuzz::round_trip<kiv::protocol::PairReply>(data, size);
}
