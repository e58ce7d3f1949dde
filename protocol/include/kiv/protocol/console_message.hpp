/*
 * Models a console's requests to the hub as plain value structs joined in one variant, and turns
 * them into text and back. A sender fills one alternative, wraps it in ConsoleMessage and
 * serializes it; the receiver parses the text and branches on the alternative held. The structs
 * only hold data and compare by value, so nothing here checks ranges, rights or whether an id
 * exists. Several alternatives share the same fields, which leaves the alternative's type as the
 * sole mark of what is asked.
 */
#pragma once

// What a console sends to the hub on "/console", tagged by "type".
// request_id is always the first field; hello, logout, watch, live_view and
// input carry none.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/protocol/action.hpp"
#include "kiv/protocol/activity_views.hpp"
#include "kiv/protocol/enums.hpp"
#include "kiv/protocol/input_event.hpp"
#include "kiv/protocol/json.hpp"
#include "kiv/protocol/room.hpp"

namespace kiv::protocol {

// The variants, defined ahead of their union so that each is a complete
// type (with its member defaults) when the variant is formed.
namespace console_message_variants {

// The sender has to set protocol, since a Hello left at its default announces 0.
struct Hello {
    std::uint16_t protocol = 0;
    bool operator==(const Hello&) const = default;
};

// Both defaults reach far: an untouched Action holds its first alternative, Lock, and empty
// targets address every online PC, so Command{} with just a request_id asks to lock them all. A
// sender that filters its targets must stop when none remain, because ["pc1"] filtered down to []
// widens the command instead of cancelling it.
struct Command {
    std::string request_id;
    std::vector<std::string> targets;  // empty: every online PC
    Action action;
    bool operator==(const Command&) const = default;
};

struct Wake {
    std::string request_id;
    std::vector<std::string> targets;  // empty: every offline PC with a known MAC
    bool operator==(const Wake&) const = default;
};

// who and action are the only members the writer leaves out when absent.
struct Audit {
    std::string request_id;
    // Unsigned, so paging back must stop at 0 before subtracting: offset 20 minus 50 would wrap to
    // 4294967266.
    std::uint32_t limit = 0;
    std::uint32_t offset = 0;
    // None and an empty string are different values here: an empty string counts as present and
    // compares unequal to none.
    std::optional<std::string> who;
    std::optional<std::string> action;
    bool operator==(const Audit&) const = default;
};

// All four members are strings, so swapping pin and lab_name in a positional initializer still
// compiles. Keep the member order, or use designated initializers.
struct Setup {
    std::string request_id;
    std::string name;
    std::string pin;
    std::string lab_name;
    bool operator==(const Setup&) const = default;
};

struct Login {
    std::string request_id;
    std::string name;
    std::string pin;
    bool operator==(const Login&) const = default;
};

struct Resume {
    std::string request_id;
    std::string token;
    bool operator==(const Resume&) const = default;
};

// The empty struct still needs its operator==, because comparing the variant requires one from
// each alternative; two Logouts are always equal.
struct Logout {
    bool operator==(const Logout&) const = default;
};

// Holds no account name, unlike ResetPin, so the message itself does not say whose pin changes.
struct ChangePin {
    std::string request_id;
    std::string old_pin;
    std::string new_pin;
    bool operator==(const ChangePin&) const = default;
};

struct AddUser {
    std::string request_id;
    std::string name;
    std::string pin;
    // Leaving this unset asks for a teacher account, so any other role must be set explicitly.
    Role role = Role::teacher;
    bool operator==(const AddUser&) const = default;
};

struct RemoveUser {
    std::string request_id;
    std::string name;
    bool operator==(const RemoveUser&) const = default;
};

struct ResetPin {
    std::string request_id;
    std::string name;
    std::string pin;
    bool operator==(const ResetPin&) const = default;
};

struct RenameLab {
    std::string request_id;
    std::string name;
    bool operator==(const RenameLab&) const = default;
};

struct OpenPairing {
    std::string request_id;
    bool operator==(const OpenPairing&) const = default;
};

struct ClosePairing {
    std::string request_id;
    bool operator==(const ClosePairing&) const = default;
};

// Has the same fields as RejectPairing; picking the wrong type compiles and reverses the decision.
struct ApprovePairing {
    std::string request_id;
    std::string pairing_id;
    bool operator==(const ApprovePairing&) const = default;
};

struct RejectPairing {
    std::string request_id;
    std::string pairing_id;
    bool operator==(const RejectPairing&) const = default;
};

struct RenamePc {
    std::string request_id;
    std::string device_id;
    std::string name;
    bool operator==(const RenamePc&) const = default;
};

struct Unpair {
    std::string request_id;
    std::string device_id;
    bool operator==(const Unpair&) const = default;
};

struct Watch {
    std::vector<std::string> devices;
    bool operator==(const Watch&) const = default;
};

struct LiveView {
    // An empty string is still a value, so ending the view takes std::nullopt and not "".
    std::optional<std::string> device;  // none ends the full-size view
    bool operator==(const LiveView&) const = default;
};

struct SetRoom {
    std::string request_id;
    // Eight bits each: assigning a larger int keeps the remainder modulo 256, so 300 becomes 44.
    // Check the size before storing it here.
    std::uint8_t rows = 0;
    std::uint8_t cols = 0;
    bool operator==(const SetRoom&) const = default;
};

struct SetSeat {
    std::string request_id;
    std::string device_id;
    std::optional<Seat> seat;  // none takes the PC off the plan
    bool operator==(const SetSeat&) const = default;
};

struct CheckUpdate {
    std::string request_id;
    bool operator==(const CheckUpdate&) const = default;
};

// Names no version or manifest, unlike Action::Update, so the message does not settle which update
// is installed.
struct UpdatePcs {
    std::string request_id;
    std::vector<std::string> targets;  // empty: every PC
    bool operator==(const UpdatePcs&) const = default;
};

struct SetUsageReports {
    std::string request_id;
    // The default asks to switch reports off, the opposite of UsageView's default for on.
    bool on = false;
    bool operator==(const SetUsageReports&) const = default;
};

struct PreviewUsageReport {
    std::string request_id;
    bool operator==(const PreviewUsageReport&) const = default;
};

struct Present {
    std::string request_id;
    std::vector<std::string> targets;  // empty: every PC
    PresentMode mode = PresentMode::full_screen;
    bool operator==(const Present&) const = default;
};

struct StopPresenting {
    std::string request_id;
    bool operator==(const StopPresenting&) const = default;
};

// FileOffer holds a name and a size, so the files' contents are not part of this message. share_id
// is separate from request_id and names the share itself.
struct ShareFiles {
    std::string request_id;
    std::string share_id;
    std::vector<std::string> targets;  // empty: every online PC
    std::vector<FileOffer> files;
    bool operator==(const ShareFiles&) const = default;
};

struct StartClass {
    std::string request_id;
    std::string name;
    bool operator==(const StartClass&) const = default;
};

struct EndClass {
    std::string request_id;
    bool operator==(const EndClass&) const = default;
};

// A default device is none, so forgetting to set it gives control back instead of taking it.
struct Control {
    std::string request_id;
    std::optional<std::string> device;  // none gives control back
    bool operator==(const Control&) const = default;
};

struct Input {
    std::string device;
    // Equality depends on the order of the events as well as their content.
    std::vector<InputEvent> events;
    bool operator==(const Input&) const = default;
};

}  // namespace console_message_variants

struct ConsoleMessage {
    using Hello = console_message_variants::Hello;
    using Command = console_message_variants::Command;
    using Wake = console_message_variants::Wake;
    using Audit = console_message_variants::Audit;
    using Setup = console_message_variants::Setup;
    using Login = console_message_variants::Login;
    using Resume = console_message_variants::Resume;
    using Logout = console_message_variants::Logout;
    using ChangePin = console_message_variants::ChangePin;
    using AddUser = console_message_variants::AddUser;
    using RemoveUser = console_message_variants::RemoveUser;
    using ResetPin = console_message_variants::ResetPin;
    using RenameLab = console_message_variants::RenameLab;
    using OpenPairing = console_message_variants::OpenPairing;
    using ClosePairing = console_message_variants::ClosePairing;
    using ApprovePairing = console_message_variants::ApprovePairing;
    using RejectPairing = console_message_variants::RejectPairing;
    using RenamePc = console_message_variants::RenamePc;
    using Unpair = console_message_variants::Unpair;
    using Watch = console_message_variants::Watch;
    using LiveView = console_message_variants::LiveView;
    using SetRoom = console_message_variants::SetRoom;
    using SetSeat = console_message_variants::SetSeat;
    using CheckUpdate = console_message_variants::CheckUpdate;
    using UpdatePcs = console_message_variants::UpdatePcs;
    using SetUsageReports = console_message_variants::SetUsageReports;
    using PreviewUsageReport = console_message_variants::PreviewUsageReport;
    using Present = console_message_variants::Present;
    using StopPresenting = console_message_variants::StopPresenting;
    using ShareFiles = console_message_variants::ShareFiles;
    using StartClass = console_message_variants::StartClass;
    using EndClass = console_message_variants::EndClass;
    using Control = console_message_variants::Control;
    using Input = console_message_variants::Input;

    using Variant = std::variant<Hello, Command, Wake, Audit, Setup, Login, Resume, Logout, ChangePin, AddUser,
                                 RemoveUser, ResetPin, RenameLab, OpenPairing, ClosePairing, ApprovePairing,
                                 RejectPairing, RenamePc, Unpair, Watch, LiveView, SetRoom, SetSeat, CheckUpdate,
                                 UpdatePcs, SetUsageReports, PreviewUsageReport, Present, StopPresenting,
                                 ShareFiles, StartClass, EndClass, Control, Input>;
    // A default ConsoleMessage holds Hello with protocol 0, as Hello is the first alternative;
    // putting another type first would change that default and the index() values.
    Variant value;
    // Compares which alternative is held before its fields, so ApprovePairing{"r1", "p1"} differs
    // from RejectPairing{"r1", "p1"} although both strings match.
    bool operator==(const ConsoleMessage&) const = default;
};

inline std::string serialize_console_message(const ConsoleMessage& message) { return write_json(message); }
// Refused text comes back as an error inside the Result, so test it before dereferencing. A parsed
// message has the right shape, but its ids, lists and numbers still need the receiver's own
// checks.
inline Result<ConsoleMessage> parse_console_message(std::string_view text) {
    return read_json<ConsoleMessage>(text);
}

}  // namespace kiv::protocol
