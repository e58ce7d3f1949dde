#pragma once

// What the hub sends to an agent on "/agent", tagged by "type".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/protocol/action.hpp"
#include "kiv/protocol/enums.hpp"
#include "kiv/protocol/input_event.hpp"
#include "kiv/protocol/json.hpp"

namespace kiv::protocol {

// id: a fresh version-4 UUID per command, echoed as the ack's command_id.
struct AgentCommand {
    std::string id;
    std::uint64_t issued_at = 0;
    Action action;
    bool operator==(const AgentCommand&) const = default;
};

struct ThumbnailWatch {
    std::uint32_t every_ms = 0;
    std::uint16_t width = 0;
    bool operator==(const ThumbnailWatch&) const = default;
};

struct SharedFile {
    std::string name;
    std::uint64_t size = 0;
    std::string sha256;
    bool operator==(const SharedFile&) const = default;
};

// The variants, defined ahead of their union so that each is a complete
// type (with its member defaults) when the variant is formed.
namespace hub_message_variants {

struct Welcome {
    std::uint16_t protocol = 0;
    std::string lab_name;
    std::uint64_t hub_time = 0;
    bool operator==(const Welcome&) const = default;
};

struct Command {
    AgentCommand command;
    bool operator==(const Command&) const = default;
};

struct Renew {
    bool operator==(const Renew&) const = default;
};

struct Certificate {
    std::string cert_pem;
    bool operator==(const Certificate&) const = default;
};

// thumbnails none: nobody wants pictures of this PC.
struct Watch {
    std::optional<ThumbnailWatch> thumbnails;
    bool live = false;
    bool control = false;
    bool operator==(const Watch&) const = default;
};

struct Input {
    std::vector<InputEvent> events;
    bool operator==(const Input&) const = default;
};

struct Reject {
    std::string reason;
    bool operator==(const Reject&) const = default;
};

// mode none: the presentation for this PC stopped.
struct Present {
    std::optional<PresentMode> mode;
    bool operator==(const Present&) const = default;
};

struct Files {
    std::string share_id;
    std::string from;
    std::vector<SharedFile> files;
    bool operator==(const Files&) const = default;
};

}  // namespace hub_message_variants

struct HubMessage {
    using Welcome = hub_message_variants::Welcome;
    using Command = hub_message_variants::Command;
    using Renew = hub_message_variants::Renew;
    using Certificate = hub_message_variants::Certificate;
    using Watch = hub_message_variants::Watch;
    using Input = hub_message_variants::Input;
    using Reject = hub_message_variants::Reject;
    using Present = hub_message_variants::Present;
    using Files = hub_message_variants::Files;

    using Variant = std::variant<Welcome, Command, Renew, Certificate, Watch, Input, Reject, Present, Files>;
    Variant value;
    bool operator==(const HubMessage&) const = default;
};

inline std::string serialize_hub_message(const HubMessage& message) { return write_json(message); }

// The reasons of a reject, which reach the agents verbatim.
inline constexpr std::string_view reject_expected_hello = "expected hello";
inline constexpr std::string_view reject_certificate_of_another_pc = "this certificate belongs to another PC";
// "protocol {} not supported; this hub speaks {}" with the PC's number and ours.
std::string reject_unsupported_protocol(std::uint16_t agent_protocol);
inline Result<HubMessage> parse_hub_message(std::string_view text) { return read_json<HubMessage>(text); }

}  // namespace kiv::protocol
