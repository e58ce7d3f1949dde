#pragma once

// One command for student PCs, tagged by "kind". The hub reads it from a
// console, checks it (web.hpp) and passes it on to each PC unchanged.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/protocol/enums.hpp"

namespace kiv::protocol {

// The variants, defined ahead of their union so that each is a complete
// type (with its member defaults) when the variant is formed.
namespace action_variants {

struct Lock {
    std::optional<std::string> message;
    bool blank = false;
    bool operator==(const Lock&) const = default;
};

struct Unlock {
    bool operator==(const Unlock&) const = default;
};

struct Message {
    std::string text;
    bool operator==(const Message&) const = default;
};

struct OpenUrl {
    std::string url;
    bool operator==(const OpenUrl&) const = default;
};

struct Power {
    PowerAction op = PowerAction::shutdown;
    bool operator==(const Power&) const = default;
};

struct CancelPower {
    bool operator==(const CancelPower&) const = default;
};

struct LowerHand {
    bool operator==(const LowerHand&) const = default;
};

struct Internet {
    bool on = false;
    bool operator==(const Internet&) const = default;
};

struct BlockSites {
    std::vector<std::string> sites;
    bool operator==(const BlockSites&) const = default;
};

struct Update {
    std::string manifest;
    std::string signature;
    bool operator==(const Update&) const = default;
};

}  // namespace action_variants

struct Action {
    using Lock = action_variants::Lock;
    using Unlock = action_variants::Unlock;
    using Message = action_variants::Message;
    using OpenUrl = action_variants::OpenUrl;
    using Power = action_variants::Power;
    using CancelPower = action_variants::CancelPower;
    using LowerHand = action_variants::LowerHand;
    using Internet = action_variants::Internet;
    using BlockSites = action_variants::BlockSites;
    using Update = action_variants::Update;

    using Variant =
        std::variant<Lock, Unlock, Message, OpenUrl, Power, CancelPower, LowerHand, Internet, BlockSites, Update>;
    Variant value;
    bool operator==(const Action&) const = default;
};

// The name under which results and the audit trail tell the action:
// "lock"/"blank", "unlock", "message", "open_url", the power op's text,
// "cancel_power", "lower_hand", "internet_on"/"internet_off",
// "block_sites"/"allow_sites", "update".
std::string_view action_kind_name(const Action& action);

// The audit entry's detail: the lock message (also an empty one), the
// message text, the URL, the sites joined with ", ", or "version X" from an
// update's manifest; none otherwise. Never fails.
std::optional<std::string> action_detail(const Action& action);

// An independent copy; actions own all their texts, so this is a plain copy.
inline Action clone_action(const Action& action) { return action; }

}  // namespace kiv::protocol
