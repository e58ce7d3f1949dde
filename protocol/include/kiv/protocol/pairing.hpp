#pragma once

// The "/pair" connection's messages and the pairing state consoles see.
// pake and tag travel as hexadecimal text; the pairing session decodes them
// with kiv::from_hex (either case) and writes them with kiv::to_hex.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/protocol/device_identity.hpp"
#include "kiv/protocol/json.hpp"

namespace kiv::protocol {

// The variants, defined ahead of their union so that each is a complete
// type (with its member defaults) when the variant is formed.
namespace pair_request_variants {

struct Start {
    std::uint16_t protocol = 0;
    DeviceInfo device;
    std::string pake;
    bool operator==(const Start&) const = default;
};

struct Csr {
    std::string csr_pem;
    std::string tag;
    bool operator==(const Csr&) const = default;
};

}  // namespace pair_request_variants

struct PairRequest {
    using Start = pair_request_variants::Start;
    using Csr = pair_request_variants::Csr;

    using Variant = std::variant<Start, Csr>;
    Variant value;
    bool operator==(const PairRequest&) const = default;
};

// The variants, defined ahead of their union so that each is a complete
// type (with its member defaults) when the variant is formed.
namespace pair_reply_variants {

struct Challenge {
    std::string pake;
    std::string ca_pem;
    std::string tag;
    bool operator==(const Challenge&) const = default;
};

struct Waiting {
    bool operator==(const Waiting&) const = default;
};

struct Approved {
    std::string cert_pem;
    std::string tag;
    bool operator==(const Approved&) const = default;
};

struct Refused {
    std::string reason;
    bool operator==(const Refused&) const = default;
};

}  // namespace pair_reply_variants

struct PairReply {
    using Challenge = pair_reply_variants::Challenge;
    using Waiting = pair_reply_variants::Waiting;
    using Approved = pair_reply_variants::Approved;
    using Refused = pair_reply_variants::Refused;

    using Variant = std::variant<Challenge, Waiting, Approved, Refused>;
    Variant value;
    bool operator==(const PairReply&) const = default;
};

// One PC that proved the code and waits for an admin; id is the pairing id
// (a UUID of the hub's), never the device id.
struct PairingRequestView {
    std::string id;
    std::string hostname;
    std::string os;
    std::optional<std::string> mac;
    std::optional<Hardware> hardware;
    std::uint64_t asked_at = 0;
    bool operator==(const PairingRequestView&) const = default;
};

struct PairingView {
    std::optional<std::string> code;
    std::optional<std::uint64_t> expires_at;
    std::uint32_t failures = 0;
    std::vector<PairingRequestView> waiting;  // oldest first
    bool operator==(const PairingView&) const = default;
};

// The reasons of a refused reply, which the PC shows as they are.
namespace pairing_refusal {
inline constexpr std::string_view not_valid = "Pairing request is not valid.";
inline constexpr std::string_view closed = "Pairing is closed. Ask a lab admin to open Add PCs in the console.";
inline constexpr std::string_view too_many = "Too many PCs are pairing at once. Try again in a moment.";
inline constexpr std::string_view already_in_lab =
    "This PC is already in the lab. In Talvek Kiv choose Get Info, then Remove from Lab, and pair it again.";
inline constexpr std::string_view wrong_code = "That code is not right.";
inline constexpr std::string_view declined = "A lab admin declined this PC.";
inline constexpr std::string_view not_approved_in_time = "No lab admin approved this PC in time. Try again.";
}  // namespace pairing_refusal

inline Result<PairRequest> read_pair_request(std::string_view text) { return read_json<PairRequest>(text); }
inline std::string pair_request_json(const PairRequest& request) { return write_json(request); }
inline std::string pair_reply_json(const PairReply& reply) { return write_json(reply); }
inline Result<PairReply> read_pair_reply(std::string_view text) { return read_json<PairReply>(text); }

}  // namespace kiv::protocol
