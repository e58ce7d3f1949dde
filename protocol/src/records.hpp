/*
 * Holds the compile-time tables that drive the codec: texts for the enumerations, field lists for
 * records and variants, and a tag key for each union. Specialising EnumTraits, RecordTraits or
 * UnionTraits is what makes a type meet the EnumType, RecordType or UnionType concept. A list's
 * order is the order on the wire, and a struct member that is not listed stays off the wire. These
 * names are shared with the other end of the connection, so renaming one changes the protocol even
 * if the C++ member keeps its name.
 */
#pragma once

// The one declaration of every record, variant and enumeration on the wire:
// member names, tags, presence rules and the order in which they are written.

#include "field_list.hpp"
#include "kiv/protocol/action.hpp"
#include "kiv/protocol/activity_views.hpp"
#include "kiv/protocol/admin_views.hpp"
#include "kiv/protocol/agent_message.hpp"
#include "kiv/protocol/console_event.hpp"
#include "kiv/protocol/console_message.hpp"
#include "kiv/protocol/device_identity.hpp"
#include "kiv/protocol/device_view.hpp"
#include "kiv/protocol/enums.hpp"
#include "kiv/protocol/hub_message.hpp"
#include "kiv/protocol/input_event.hpp"
#include "kiv/protocol/pairing.hpp"
#include "kiv/protocol/room.hpp"
#include "kiv/protocol/update_manifest.hpp"

namespace kiv::protocol::detail {

// Text enumerations.
template <>
struct EnumTraits<protocol::Presence> {
    // text_of uses the value as an index, so value 2 is written as missing. A new enumerator needs
    // its text at the same position and a larger array size; raising the size alone would leave an
    // empty text that passes the range check.
    static constexpr std::array<std::string_view, 3> texts{"online", "offline", "missing"};
};
template <>
struct EnumTraits<Role> {
    // Swapping these two would still compile, yet write admin for teacher and teacher for admin.
    static constexpr std::array<std::string_view, 2> texts{"admin", "teacher"};
};
template <>
struct EnumTraits<PresentMode> {
    static constexpr std::array<std::string_view, 2> texts{"full_screen", "window"};
};
template <>
struct EnumTraits<PowerAction> {
    // Spelt log_out, while the console message further down has the tag logout; the two are
    // separate words on the wire.
    static constexpr std::array<std::string_view, 3> texts{"shutdown", "restart", "log_out"};
};
template <>
struct EnumTraits<MouseButton> {
    // Left is 0, middle 1 and right 2. A source that numbers its buttons otherwise has to be
    // mapped, not cast.
    static constexpr std::array<std::string_view, 3> texts{"left", "middle", "right"};
};
template <>
struct EnumTraits<FileStatus> {
    static constexpr std::array<std::string_view, 4> texts{"sending", "waiting", "delivered", "failed"};
};

// Room plan and class.
KIV_RECORD(Seat, field("row", &R::row), field("col", &R::col));
// field takes the presence rule from the member's type: a std::optional may be missing or null,
// anything else must be there. Making a member optional in its struct therefore changes what the
// reader accepts without a change to these lists.
KIV_RECORD(Placement, field("device_id", &R::device_id), field("seat", &R::seat));
KIV_RECORD(protocol::Room, field("rows", &R::rows), field("cols", &R::cols), field("seats", &R::seats));
KIV_RECORD(ClassView, field("name", &R::name), field("by", &R::by), field("since", &R::since));

// Device identity and view.
KIV_RECORD(Hardware, field("maker", &R::maker), field("model", &R::model), field("serial", &R::serial));
// mac is listed here and in PairingRequestView but not in DeviceView, so a device view does not
// pass it on.
KIV_RECORD(DeviceInfo, field("id", &R::id), field("hostname", &R::hostname), field("os", &R::os),
           field("agent_version", &R::agent_version), field("mac", &R::mac), field("hardware", &R::hardware));
KIV_RECORD(HandRaise, field("note", &R::note), field("since", &R::since));
// Has at beside op, whereas the agent's PowerCountdown has ms_left.
KIV_RECORD(PowerPending, field("op", &R::op), field("at", &R::at));
// cpu_percent has its own rule because the writer turns a float that is not finite into null,
// which a plain field on a float would refuse along with the rest of the view. The defaulted flags
// may be missing and then keep the value the struct gives them, so changing such a default changes
// how older or shorter texts read. A null flag still fails.
KIV_RECORD(DeviceView, field("id", &R::id), field("hostname", &R::hostname), field("name", &R::name),
           field("os", &R::os), field("agent_version", &R::agent_version), field("presence", &R::presence),
           field("user", &R::user), field("app", &R::app), field("locked", &R::locked), field("hand", &R::hand),
           null_reads_as_nan("cpu_percent", &R::cpu_percent), field("mem_used_mb", &R::mem_used_mb),
           field("mem_total_mb", &R::mem_total_mb), field("student_app", &R::student_app),
           field("last_seen", &R::last_seen), field("hardware", &R::hardware), field("power", &R::power),
           defaulted("internet_off", &R::internet_off), defaulted("blocked", &R::blocked),
           defaulted("can_control", &R::can_control), field("controlled_by", &R::controlled_by),
           defaulted("user_admin", &R::user_admin));

// Activity views.
KIV_RECORD(CommandFailure, field("device_id", &R::device_id), field("error", &R::error));
KIV_RECORD(protocol::CommandResult, field("request_id", &R::request_id), field("action", &R::action),
           field("sent", &R::sent), field("ok", &R::ok), field("failed", &R::failed));
KIV_RECORD(AuditEntry, field("id", &R::id), field("at", &R::at), field("actor", &R::actor),
           field("action", &R::action), field("targets", &R::targets), field("sent", &R::sent),
           field("ok", &R::ok), field("detail", &R::detail));
KIV_RECORD(PresentationView, field("by", &R::by), field("mode", &R::mode), field("targets", &R::targets),
           field("since", &R::since));
KIV_RECORD(FileOffer, field("name", &R::name), field("size", &R::size));
KIV_RECORD(ShareTarget, field("device_id", &R::device_id), field("status", &R::status),
           field("error", &R::error));
KIV_RECORD(ShareView, field("id", &R::id), field("by", &R::by), field("at", &R::at), field("files", &R::files),
           field("targets", &R::targets), field("uploaded", &R::uploaded), field("done", &R::done));

// Administration views.
KIV_RECORD(UserView, field("name", &R::name), field("role", &R::role));
// The same four members are written whether ok is true or false: an optional one without a value
// goes out as null and is not left out.
KIV_RECORD(AuthResult, field("ok", &R::ok), field("error", &R::error), field("user", &R::user),
           field("token", &R::token));
// Adds created and last_login to what UserView lists. A secret added to the struct would stay off
// the wire until it was listed here.
KIV_RECORD(AccountView, field("name", &R::name), field("role", &R::role), field("created", &R::created),
           field("last_login", &R::last_login));
KIV_RECORD(UpdateOffer, field("version", &R::version), field("size", &R::size), field("talvek", &R::talvek));
// size and sha256 are part of the manifest, while the signature travels beside it in
// Action::Update.
KIV_RECORD(Manifest, field("name", &R::name), field("version", &R::version), field("arch", &R::arch),
           field("file", &R::file), field("size", &R::size), field("sha256", &R::sha256));
KIV_RECORD(UsageView, field("on", &R::on), field("sends", &R::sends), field("last_sent", &R::last_sent),
           field("last_error", &R::last_error));

// Pairing views.
KIV_RECORD(PairingRequestView, field("id", &R::id), field("hostname", &R::hostname), field("os", &R::os),
           field("mac", &R::mac), field("hardware", &R::hardware), field("asked_at", &R::asked_at));
KIV_RECORD(PairingView, field("code", &R::code), field("expires_at", &R::expires_at),
           field("failures", &R::failures), field("waiting", &R::waiting));

// Agent records.
KIV_RECORD(PowerCountdown, field("op", &R::op), field("ms_left", &R::ms_left));
// defaulted compiles only for members that are not std::optional. A text without student_app or
// one of the four flags so marked still reads; one that gives null for them does not.
KIV_RECORD(AgentState, field("user", &R::user), field("app", &R::app), field("locked", &R::locked),
           field("cpu_percent", &R::cpu_percent), field("mem_used_mb", &R::mem_used_mb),
           field("mem_total_mb", &R::mem_total_mb), defaulted("student_app", &R::student_app),
           field("power", &R::power), defaulted("internet_off", &R::internet_off),
           defaulted("blocked", &R::blocked), defaulted("can_control", &R::can_control),
           defaulted("user_admin", &R::user_admin));
KIV_RECORD(CommandAck, field("command_id", &R::command_id), field("ok", &R::ok), field("error", &R::error));
KIV_RECORD(AgentCommand, field("id", &R::id), field("issued_at", &R::issued_at), field("action", &R::action));
KIV_RECORD(ThumbnailWatch, field("every_ms", &R::every_ms), field("width", &R::width));
// FileOffer's name and size with a sha256 added; the offer itself lists no digest.
KIV_RECORD(SharedFile, field("name", &R::name), field("size", &R::size), field("sha256", &R::sha256));

// Action, tagged by "kind".
template <>
struct UnionTraits<Action> {
    // The messages below use "type" as their key, but an action has "kind". A command that holds a
    // lock thus reads {"type":"command", ... "action":{"kind":"lock", ...}}, with a different key
    // at each level.
    static constexpr std::string_view tag_key = "kind";
};
// blank may be missing and then keeps its default.
KIV_VARIANT(Action::Lock, "lock", field("message", &R::message), defaulted("blank", &R::blank));
// With nothing after the tag, fields is an empty tuple. It still exists, so the RecordType concept
// holds and the variant needs no special case; the object is just {"kind":"unlock"}.
KIV_VARIANT(Action::Unlock, "unlock");
KIV_VARIANT(Action::Message, "message", field("text", &R::text));
KIV_VARIANT(Action::OpenUrl, "open_url", field("url", &R::url));
KIV_VARIANT(Action::Power, "power", field("op", &R::op));
KIV_VARIANT(Action::CancelPower, "cancel_power");
KIV_VARIANT(Action::LowerHand, "lower_hand");
KIV_VARIANT(Action::Internet, "internet", field("on", &R::on));
KIV_VARIANT(Action::BlockSites, "block_sites", field("sites", &R::sites));
// The signature is a member of the action and not of the manifest, so Manifest can be read and
// written without it.
KIV_VARIANT(Action::Update, "update", field("manifest", &R::manifest), field("signature", &R::signature));

// InputEvent, tagged by "kind".
template <>
struct UnionTraits<InputEvent> {
    // The same key as Action, though the two unions are separate: a tag is looked up among its own
    // union's variants.
    static constexpr std::string_view tag_key = "kind";
};
KIV_VARIANT(InputEvent::Move, "move", field("x", &R::x), field("y", &R::y));
// The word button appears twice: as the tag under "kind", and as the name of the member that says
// which button.
KIV_VARIANT(InputEvent::Button, "button", field("button", &R::button), field("down", &R::down));
// dx and dy, where move has x and y; the names are not shared between the two variants.
KIV_VARIANT(InputEvent::Wheel, "wheel", field("dx", &R::dx), field("dy", &R::dy));
KIV_VARIANT(InputEvent::Key, "key", field("code", &R::code), field("down", &R::down));

// ConsoleMessage, tagged by "type".
template <>
struct UnionTraits<ConsoleMessage> {
    // No variant of a union may list a field named like its tag key. The object would then hold
    // that name twice, and parse_json_document refuses a member given twice.
    static constexpr std::string_view tag_key = "type";
};
using CM = ConsoleMessage;
// Carries the number that console_protocol_mismatch puts into words when it differs from the hub's
// own.
KIV_VARIANT(CM::Hello, "hello", field("protocol", &R::protocol));
// request_id is listed in these variants except hello, logout, watch, live_view and input. The
// events auth, done, update, usage_preview and audit list it too, which lets an answer be matched
// to its request.
KIV_VARIANT(CM::Command, "command", field("request_id", &R::request_id), field("targets", &R::targets),
            field("action", &R::action));
KIV_VARIANT(CM::Wake, "wake", field("request_id", &R::request_id), field("targets", &R::targets));
// Three rules meet here. offset may be missing when read but is still written. who and action are
// dropped from the text when they have no value, where a plain optional field would appear as
// null.
KIV_VARIANT(CM::Audit, "audit", field("request_id", &R::request_id), field("limit", &R::limit),
            defaulted("offset", &R::offset), left_out_when_absent("who", &R::who),
            left_out_when_absent("action", &R::action));
// Holds a PIN in plain text, as do login, change_pin, add_user and reset_pin, while resume holds a
// token. The written text of these messages does not belong in a log.
KIV_VARIANT(CM::Setup, "setup", field("request_id", &R::request_id), field("name", &R::name),
            field("pin", &R::pin), field("lab_name", &R::lab_name));
KIV_VARIANT(CM::Login, "login", field("request_id", &R::request_id), field("name", &R::name),
            field("pin", &R::pin));
KIV_VARIANT(CM::Resume, "resume", field("request_id", &R::request_id), field("token", &R::token));
KIV_VARIANT(CM::Logout, "logout");
KIV_VARIANT(CM::ChangePin, "change_pin", field("request_id", &R::request_id), field("old_pin", &R::old_pin),
            field("new_pin", &R::new_pin));
KIV_VARIANT(CM::AddUser, "add_user", field("request_id", &R::request_id), field("name", &R::name),
            field("pin", &R::pin), field("role", &R::role));
KIV_VARIANT(CM::RemoveUser, "remove_user", field("request_id", &R::request_id), field("name", &R::name));
KIV_VARIANT(CM::ResetPin, "reset_pin", field("request_id", &R::request_id), field("name", &R::name),
            field("pin", &R::pin));
// The member is name here and in the lab event, but lab_name in setup and in both welcome
// messages.
KIV_VARIANT(CM::RenameLab, "rename_lab", field("request_id", &R::request_id), field("name", &R::name));
KIV_VARIANT(CM::OpenPairing, "open_pairing", field("request_id", &R::request_id));
KIV_VARIANT(CM::ClosePairing, "close_pairing", field("request_id", &R::request_id));
KIV_VARIANT(CM::ApprovePairing, "approve_pairing", field("request_id", &R::request_id),
            field("pairing_id", &R::pairing_id));
KIV_VARIANT(CM::RejectPairing, "reject_pairing", field("request_id", &R::request_id),
            field("pairing_id", &R::pairing_id));
KIV_VARIANT(CM::RenamePc, "rename_pc", field("request_id", &R::request_id), field("device_id", &R::device_id),
            field("name", &R::name));
KIV_VARIANT(CM::Unpair, "unpair", field("request_id", &R::request_id), field("device_id", &R::device_id));
KIV_VARIANT(CM::Watch, "watch", field("devices", &R::devices));
// The member is device here and in control and input, but device_id in rename_pc, unpair and
// set_seat. A mix-up compiles, as the names are only strings, and shows first when the other end
// reads the text.
KIV_VARIANT(CM::LiveView, "live_view", field("device", &R::device));
// Lists rows and cols without the seats that the Room record has; seats are set one device at a
// time through set_seat.
KIV_VARIANT(CM::SetRoom, "set_room", field("request_id", &R::request_id), field("rows", &R::rows),
            field("cols", &R::cols));
KIV_VARIANT(CM::SetSeat, "set_seat", field("request_id", &R::request_id), field("device_id", &R::device_id),
            field("seat", &R::seat));
KIV_VARIANT(CM::CheckUpdate, "check_update", field("request_id", &R::request_id));
KIV_VARIANT(CM::UpdatePcs, "update_pcs", field("request_id", &R::request_id), field("targets", &R::targets));
KIV_VARIANT(CM::SetUsageReports, "set_usage_reports", field("request_id", &R::request_id), field("on", &R::on));
KIV_VARIANT(CM::PreviewUsageReport, "preview_usage_report", field("request_id", &R::request_id));
KIV_VARIANT(CM::Present, "present", field("request_id", &R::request_id), field("targets", &R::targets),
            field("mode", &R::mode));
KIV_VARIANT(CM::StopPresenting, "stop_presenting", field("request_id", &R::request_id));
// Two separate ids: request_id belongs to this request, while share_id also appears in the hub's
// files message and the agent's files_status.
KIV_VARIANT(CM::ShareFiles, "share_files", field("request_id", &R::request_id), field("share_id", &R::share_id),
            field("targets", &R::targets), field("files", &R::files));
KIV_VARIANT(CM::StartClass, "start_class", field("request_id", &R::request_id), field("name", &R::name));
KIV_VARIANT(CM::EndClass, "end_class", field("request_id", &R::request_id));
KIV_VARIANT(CM::Control, "control", field("request_id", &R::request_id), field("device", &R::device));
// Names the device beside the events. The hub's own input message lists the events alone.
KIV_VARIANT(CM::Input, "input", field("device", &R::device), field("events", &R::events));

// ConsoleEvent, tagged by "type".
template <>
struct UnionTraits<ConsoleEvent> {
    // A tag has to be unique within its union, not across them: audit and update, for example, are
    // each used by another union above with other fields.
    static constexpr std::string_view tag_key = "type";
};
using CE = ConsoleEvent;
// A text without version still reads and keeps the member's default; the other members follow
// their types.
KIV_VARIANT(CE::Welcome, "welcome", field("protocol", &R::protocol), field("lab_name", &R::lab_name),
            field("needs_setup", &R::needs_setup), field("lab_fingerprint", &R::lab_fingerprint),
            defaulted("version", &R::version));
// The outcome sits one level down, under result, while done has ok and error beside its tag.
KIV_VARIANT(CE::Auth, "auth", field("request_id", &R::request_id), field("result", &R::result));
KIV_VARIANT(CE::SignedOut, "signed_out", field("reason", &R::reason));
KIV_VARIANT(CE::Done, "done", field("request_id", &R::request_id), field("ok", &R::ok), field("error", &R::error));
// The payload sits under a member named like the tag, {"type":"pairing","pairing":...}, and is not
// spread out beside it. Users, room, usage, device, presenting, share and class follow the same
// form.
KIV_VARIANT(CE::Pairing, "pairing", field("pairing", &R::pairing));
KIV_VARIANT(CE::Users, "users", field("users", &R::users));
KIV_VARIANT(CE::Lab, "lab", field("name", &R::name));
KIV_VARIANT(CE::Room, "room", field("room", &R::room));
KIV_VARIANT(CE::Update, "update", field("request_id", &R::request_id), field("offer", &R::offer),
            field("folder", &R::folder));
KIV_VARIANT(CE::Usage, "usage", field("usage", &R::usage));
KIV_VARIANT(CE::UsagePreview, "usage_preview", field("request_id", &R::request_id), field("report", &R::report));
// The plural devices belongs to this event; the device event that follows has the singular.
KIV_VARIANT(CE::Snapshot, "snapshot", field("devices", &R::devices));
KIV_VARIANT(CE::Device, "device", field("device", &R::device));
KIV_VARIANT(CE::CommandResult, "command_result", field("result", &R::result));
KIV_VARIANT(CE::Presenting, "presenting", field("presenting", &R::presenting));
// The request has limit and offset, so entries may be just a part of the log. A missing total
// reads as the member's default and cannot be told apart from that value being sent.
KIV_VARIANT(CE::Audit, "audit", field("request_id", &R::request_id), field("entries", &R::entries),
            defaulted("total", &R::total));
KIV_VARIANT(CE::Share, "share", field("share", &R::share));
// class is a reserved word in C++, so the member is class_view and only the wire name is "class".
KIV_VARIANT(CE::Class, "class", field("class", &R::class_view));
// Has no request_id, so it cannot be tied to one request; a failure that can be goes out as done
// with its error.
KIV_VARIANT(CE::Error, "error", field("message", &R::message));

// AgentMessage, tagged by "type".
template <>
struct UnionTraits<AgentMessage> {
    static constexpr std::string_view tag_key = "type";
};
using AM = AgentMessage;
// An agent that sends no features is still understood, as the member then keeps its default; null
// in their place is refused.
KIV_VARIANT(AM::Hello, "hello", field("protocol", &R::protocol), field("device", &R::device),
            defaulted("features", &R::features));
KIV_VARIANT(AM::State, "state", field("state", &R::state));
KIV_VARIANT(AM::Ack, "ack", field("ack", &R::ack));
KIV_VARIANT(AM::HandRaised, "hand_raised", field("note", &R::note));
KIV_VARIANT(AM::HandLowered, "hand_lowered");
// The hub has a renew of its own without fields. This one carries csr_pem, and the hub's
// certificate message carries cert_pem.
KIV_VARIANT(AM::Renew, "renew", field("csr_pem", &R::csr_pem));
// Names the share but not the device, so the receiver has to know from elsewhere which agent is
// speaking.
KIV_VARIANT(AM::FilesStatus, "files_status", field("share_id", &R::share_id), field("status", &R::status),
            field("error", &R::error));

// HubMessage, tagged by "type".
template <>
struct UnionTraits<HubMessage> {
    static constexpr std::string_view tag_key = "type";
};
using HM = HubMessage;
// Shares its tag, protocol and lab_name with the console's welcome but is a separate list, so a
// field added to one does not appear in the other.
KIV_VARIANT(HM::Welcome, "welcome", field("protocol", &R::protocol), field("lab_name", &R::lab_name),
            field("hub_time", &R::hub_time));
KIV_VARIANT(HM::Command, "command", field("command", &R::command));
KIV_VARIANT(HM::Renew, "renew");
KIV_VARIANT(HM::Certificate, "certificate", field("cert_pem", &R::cert_pem));
// The three members are written each time, with null for an optional one that has no value, so the
// message gives the whole state and not just what changed.
KIV_VARIANT(HM::Watch, "watch", field("thumbnails", &R::thumbnails), field("live", &R::live),
            field("control", &R::control));
KIV_VARIANT(HM::Input, "input", field("events", &R::events));
KIV_VARIANT(HM::Reject, "reject", field("reason", &R::reason));
// Lists mode alone; the targets and request_id of the console's present message are not passed on
// here.
KIV_VARIANT(HM::Present, "present", field("mode", &R::mode));
KIV_VARIANT(HM::Files, "files", field("share_id", &R::share_id), field("from", &R::from), field("files", &R::files));

// PairRequest and PairReply, tagged by "type".
template <>
struct UnionTraits<PairRequest> {
    // Requests and replies are separate unions, so a reply's tag such as approved is not one of
    // the variants a request can be.
    static constexpr std::string_view tag_key = "type";
};
KIV_VARIANT(PairRequest::Start, "start", field("protocol", &R::protocol), field("device", &R::device),
            field("pake", &R::pake));
// The member called tag is ordinary data under the key "tag". It is not the variant's tag, which
// is csr and stands under "type"; challenge and approved have such a member too.
KIV_VARIANT(PairRequest::Csr, "csr", field("csr_pem", &R::csr_pem), field("tag", &R::tag));
template <>
struct UnionTraits<PairReply> {
    static constexpr std::string_view tag_key = "type";
};
// pake is listed here as well as in start, so each side sends one.
KIV_VARIANT(PairReply::Challenge, "challenge", field("pake", &R::pake), field("ca_pem", &R::ca_pem),
            field("tag", &R::tag));
KIV_VARIANT(PairReply::Waiting, "waiting");
// Carries cert_pem like the hub's certificate message, but with a tag beside it that the other
// lacks.
KIV_VARIANT(PairReply::Approved, "approved", field("cert_pem", &R::cert_pem), field("tag", &R::tag));
KIV_VARIANT(PairReply::Refused, "refused", field("reason", &R::reason));

}  // namespace kiv::protocol::detail
