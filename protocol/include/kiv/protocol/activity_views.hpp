#pragma once

// What the lab is doing besides the PCs' own state: command outcomes, the
// audit trail, the running presentation and file shares.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/protocol/enums.hpp"

namespace kiv::protocol {

// device_id "*" stands for the whole command, refused before any PC was sent it.
struct CommandFailure {
    std::string device_id;
    std::string error;
    bool operator==(const CommandFailure&) const = default;
};

struct CommandResult {
    std::string request_id;
    std::string action;
    std::uint32_t sent = 0;
    std::uint32_t ok = 0;
    std::vector<CommandFailure> failed;
    bool operator==(const CommandResult&) const = default;
};

struct AuditEntry {
    std::uint64_t id = 0;
    std::uint64_t at = 0;
    std::string actor;
    std::string action;
    std::string targets;
    std::uint32_t sent = 0;
    std::uint32_t ok = 0;
    std::optional<std::string> detail;
    bool operator==(const AuditEntry&) const = default;
};

struct PresentationView {
    std::string by;
    PresentMode mode = PresentMode::full_screen;
    std::vector<std::string> targets;  // empty: every PC
    std::uint64_t since = 0;
    bool operator==(const PresentationView&) const = default;
};

struct FileOffer {
    std::string name;
    std::uint64_t size = 0;
    bool operator==(const FileOffer&) const = default;
};

struct ShareTarget {
    std::string device_id;
    FileStatus status = FileStatus::sending;
    std::optional<std::string> error;
    bool operator==(const ShareTarget&) const = default;
};

struct ShareView {
    std::string id;
    std::string by;
    std::uint64_t at = 0;
    std::vector<FileOffer> files;
    std::vector<ShareTarget> targets;
    bool uploaded = false;
    bool done = false;
    bool operator==(const ShareView&) const = default;
};

}  // namespace kiv::protocol
