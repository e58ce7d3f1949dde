#pragma once

// What an agent sends to the hub on "/agent", tagged by "type".

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/protocol/device_identity.hpp"
#include "kiv/protocol/enums.hpp"
#include "kiv/protocol/json.hpp"

namespace kiv::protocol {

struct PowerCountdown {
    PowerAction op = PowerAction::shutdown;
    std::uint32_t ms_left = 0;
    bool operator==(const PowerCountdown&) const = default;
};

// A PC's reported state. student_app, internet_off, blocked, can_control and
// user_admin take their defaults when missing; unlike DeviceView a null
// cpu_percent is refused.
struct AgentState {
    std::optional<std::string> user;
    std::optional<std::string> app;
    bool locked = false;
    float cpu_percent = 0;
    std::uint32_t mem_used_mb = 0;
    std::uint32_t mem_total_mb = 0;
    bool student_app = false;
    std::optional<PowerCountdown> power;
    bool internet_off = false;
    std::vector<std::string> blocked;
    bool can_control = false;
    bool user_admin = false;
    bool operator==(const AgentState&) const = default;
};

struct CommandAck {
    std::string command_id;
    bool ok = false;
    std::optional<std::string> error;
    bool operator==(const CommandAck&) const = default;
};

// The variants, defined ahead of their union so that each is a complete
// type (with its member defaults) when the variant is formed.
namespace agent_message_variants {

// features reads as empty when missing.
struct Hello {
    std::uint16_t protocol = 0;
    DeviceInfo device;
    std::vector<std::string> features;
    bool operator==(const Hello&) const = default;
};

struct State {
    AgentState state;
    bool operator==(const State&) const = default;
};

struct Ack {
    CommandAck ack;
    bool operator==(const Ack&) const = default;
};

struct HandRaised {
    std::optional<std::string> note;
    bool operator==(const HandRaised&) const = default;
};

struct HandLowered {
    bool operator==(const HandLowered&) const = default;
};

struct Renew {
    std::string csr_pem;
    bool operator==(const Renew&) const = default;
};

struct FilesStatus {
    std::string share_id;
    FileStatus status = FileStatus::sending;
    std::optional<std::string> error;
    bool operator==(const FilesStatus&) const = default;
};

}  // namespace agent_message_variants

struct AgentMessage {
    using Hello = agent_message_variants::Hello;
    using State = agent_message_variants::State;
    using Ack = agent_message_variants::Ack;
    using HandRaised = agent_message_variants::HandRaised;
    using HandLowered = agent_message_variants::HandLowered;
    using Renew = agent_message_variants::Renew;
    using FilesStatus = agent_message_variants::FilesStatus;

    using Variant = std::variant<Hello, State, Ack, HandRaised, HandLowered, Renew, FilesStatus>;
    Variant value;
    bool operator==(const AgentMessage&) const = default;
};

inline Result<AgentMessage> parse_agent_message(std::string_view text) { return read_json<AgentMessage>(text); }
inline std::string serialize_agent_message(const AgentMessage& message) { return write_json(message); }

// The words of a hello's features that the hub tests.
inline constexpr std::string_view feature_control = "control";
inline constexpr std::string_view feature_files = "files";
inline constexpr std::string_view feature_web = "web";
inline constexpr std::string_view feature_power_countdown = "power_countdown";

inline constexpr std::size_t max_feature_words = 32;
inline constexpr std::size_t max_feature_word_bytes = 32;

using FeatureSet = std::set<std::string, std::less<>>;

// The set the hub keeps from a hello: words longer than 32 bytes are skipped,
// then the first 32 words count; a repeated word uses up a place.
FeatureSet keep_features(const std::vector<std::string>& words);

}  // namespace kiv::protocol
