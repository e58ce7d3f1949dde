#pragma once

// What the hub keeps of each console's watching, of the Take Control grants
// and of a presentation; the class and the lab snapshot read them too, so
// they are held by the Hub.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "kiv/hub/core/device_record.hpp"
#include "kiv/protocol/activity_views.hpp"

namespace kiv::hub {

// One console's watching state.
struct ConsoleWatch {
    bool admin = false;
    std::set<std::string> watched;
    std::optional<std::string> live;
};

struct ControlGrant {
    std::uint64_t console_id = 0;
    std::string actor;  // the release is audited in this name
    std::string by;     // the account name shown as the PC's controlled_by
};

struct Watching {
    bool class_running = false;
    std::set<std::uint64_t> audited;  // admins audited for watching outside a class
    std::map<std::uint64_t, ConsoleWatch> consoles;
    std::map<std::string, ControlGrant> grants;  // device id -> holder
};

struct Presentation {
    std::uint64_t console_id = 0;
    std::string by;
    std::string actor;  // the presenter's actor text, for the audit trail
    protocol::PresentMode mode = protocol::PresentMode::full_screen;
    std::set<std::string> targets;  // empty: every PC
    std::uint64_t since = 0;
    std::shared_ptr<const Bytes> slide;
    std::uint32_t slide_sequence = 0;
    std::uint64_t slide_at = 0;  // 0 until this record accepts a slide
};

}  // namespace kiv::hub
