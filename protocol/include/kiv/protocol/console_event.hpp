#pragma once

// What the hub sends to a console on "/console", tagged by "type".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/protocol/activity_views.hpp"
#include "kiv/protocol/admin_views.hpp"
#include "kiv/protocol/device_view.hpp"
#include "kiv/protocol/json.hpp"
#include "kiv/protocol/pairing.hpp"
#include "kiv/protocol/room.hpp"

namespace kiv::protocol {

// The variants, defined ahead of their union so that each is a complete
// type (with its member defaults) when the variant is formed.
namespace console_event_variants {

// version reads as "" when missing.
struct Welcome {
    std::uint16_t protocol = 0;
    std::string lab_name;
    bool needs_setup = false;
    std::string lab_fingerprint;
    std::string version;
    bool operator==(const Welcome&) const = default;
};

struct Auth {
    std::string request_id;
    AuthResult result;
    bool operator==(const Auth&) const = default;
};

struct SignedOut {
    std::string reason;
    bool operator==(const SignedOut&) const = default;
};

struct Done {
    std::string request_id;
    bool ok = false;
    std::optional<std::string> error;
    bool operator==(const Done&) const = default;
};

struct Pairing {
    PairingView pairing;
    bool operator==(const Pairing&) const = default;
};

struct Users {
    std::vector<AccountView> users;
    bool operator==(const Users&) const = default;
};

struct Lab {
    std::string name;
    bool operator==(const Lab&) const = default;
};

struct Room {
    protocol::Room room;
    bool operator==(const Room&) const = default;
};

// request_id is none when the hub sends it unasked.
struct Update {
    std::optional<std::string> request_id;
    std::optional<UpdateOffer> offer;
    std::optional<std::string> folder;
    bool operator==(const Update&) const = default;
};

struct Usage {
    UsageView usage;
    bool operator==(const Usage&) const = default;
};

struct UsagePreview {
    std::string request_id;
    std::string report;
    bool operator==(const UsagePreview&) const = default;
};

struct Snapshot {
    std::vector<DeviceView> devices;
    bool operator==(const Snapshot&) const = default;
};

struct Device {
    DeviceView device;
    bool operator==(const Device&) const = default;
};

struct CommandResult {
    protocol::CommandResult result;
    bool operator==(const CommandResult&) const = default;
};

struct Presenting {
    std::optional<PresentationView> presenting;
    bool operator==(const Presenting&) const = default;
};

// total reads as 0 when missing.
struct Audit {
    std::string request_id;
    std::vector<AuditEntry> entries;
    std::uint32_t total = 0;
    bool operator==(const Audit&) const = default;
};

struct Share {
    ShareView share;
    bool operator==(const Share&) const = default;
};

struct Class {
    std::optional<ClassView> class_view;  // "class" on the wire
    bool operator==(const Class&) const = default;
};

struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};

}  // namespace console_event_variants

struct ConsoleEvent {
    using Welcome = console_event_variants::Welcome;
    using Auth = console_event_variants::Auth;
    using SignedOut = console_event_variants::SignedOut;
    using Done = console_event_variants::Done;
    using Pairing = console_event_variants::Pairing;
    using Users = console_event_variants::Users;
    using Lab = console_event_variants::Lab;
    using Room = console_event_variants::Room;
    using Update = console_event_variants::Update;
    using Usage = console_event_variants::Usage;
    using UsagePreview = console_event_variants::UsagePreview;
    using Snapshot = console_event_variants::Snapshot;
    using Device = console_event_variants::Device;
    using CommandResult = console_event_variants::CommandResult;
    using Presenting = console_event_variants::Presenting;
    using Audit = console_event_variants::Audit;
    using Share = console_event_variants::Share;
    using Class = console_event_variants::Class;
    using Error = console_event_variants::Error;

    using Variant = std::variant<Welcome, Auth, SignedOut, Done, Pairing, Users, Lab, Room, Update, Usage,
                                 UsagePreview, Snapshot, Device, CommandResult, Presenting, Audit, Share, Class,
                                 Error>;
    Variant value;
    bool operator==(const ConsoleEvent&) const = default;
};

// Fixed texts of events: the one signed_out reason, and the error event's
// answer to a request that needs a signed-in console.
inline constexpr std::string_view signed_out_reason = "Your session ended. Log in again.";
inline constexpr std::string_view log_in_first = "Log in first.";
// "console speaks protocol {}; this hub speaks {}" with the console's number and ours.
std::string console_protocol_mismatch(std::uint16_t console_protocol);

inline std::string serialize_console_event(const ConsoleEvent& event) { return write_json(event); }
inline Result<ConsoleEvent> parse_console_event(std::string_view text) { return read_json<ConsoleEvent>(text); }

}  // namespace kiv::protocol
