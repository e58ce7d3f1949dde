// Readers and writers of the records and tagged values on their own, for
// stored settings (room, class, hardware) and for callers that handle one
// nested value.

#include "codec.hpp"

// Each type named here needs its RecordTraits or UnionTraits in records.hpp, where its fields are
// listed. ConsoleMessage and ConsoleEvent have the same kind of line in source files of their own.
KIV_PROTOCOL_JSON(kiv::protocol::Action);
KIV_PROTOCOL_JSON(kiv::protocol::InputEvent);
KIV_PROTOCOL_JSON(kiv::protocol::Seat);
KIV_PROTOCOL_JSON(kiv::protocol::Placement);
KIV_PROTOCOL_JSON(kiv::protocol::Room);
KIV_PROTOCOL_JSON(kiv::protocol::ClassView);
KIV_PROTOCOL_JSON(kiv::protocol::Hardware);
KIV_PROTOCOL_JSON(kiv::protocol::DeviceInfo);
KIV_PROTOCOL_JSON(kiv::protocol::HandRaise);
KIV_PROTOCOL_JSON(kiv::protocol::PowerPending);
// Reads the list with the widest mix of presence rules: required, optional, defaulted and null as
// NaN.
KIV_PROTOCOL_JSON(kiv::protocol::DeviceView);
KIV_PROTOCOL_JSON(kiv::protocol::CommandFailure);
KIV_PROTOCOL_JSON(kiv::protocol::CommandResult);
KIV_PROTOCOL_JSON(kiv::protocol::AuditEntry);
KIV_PROTOCOL_JSON(kiv::protocol::PresentationView);
KIV_PROTOCOL_JSON(kiv::protocol::FileOffer);
KIV_PROTOCOL_JSON(kiv::protocol::ShareTarget);
KIV_PROTOCOL_JSON(kiv::protocol::ShareView);
KIV_PROTOCOL_JSON(kiv::protocol::UserView);
KIV_PROTOCOL_JSON(kiv::protocol::AuthResult);
KIV_PROTOCOL_JSON(kiv::protocol::AccountView);
KIV_PROTOCOL_JSON(kiv::protocol::UpdateOffer);
KIV_PROTOCOL_JSON(kiv::protocol::Manifest);
KIV_PROTOCOL_JSON(kiv::protocol::UsageView);
KIV_PROTOCOL_JSON(kiv::protocol::PairingRequestView);
KIV_PROTOCOL_JSON(kiv::protocol::PairingView);
// Not interchangeable with PowerPending: both have op, but this one has ms_left where the other
// has at.
KIV_PROTOCOL_JSON(kiv::protocol::PowerCountdown);
// Flags marked defaulted in its list may be missing from a text, which then keeps the struct's
// defaults.
KIV_PROTOCOL_JSON(kiv::protocol::AgentState);
KIV_PROTOCOL_JSON(kiv::protocol::CommandAck);
KIV_PROTOCOL_JSON(kiv::protocol::AgentCommand);
KIV_PROTOCOL_JSON(kiv::protocol::ThumbnailWatch);
KIV_PROTOCOL_JSON(kiv::protocol::SharedFile);
