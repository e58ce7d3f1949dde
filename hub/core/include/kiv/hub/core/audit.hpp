#pragma once

// The hash-chained audit trail. Each entry carries the hash of the entry
// before it, so removing or altering a row in the middle breaks the chain.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/common/error.hpp"
#include "kiv/hub/core/store.hpp"
#include "kiv/protocol/activity_views.hpp"

namespace kiv::hub {

inline constexpr std::string_view genesis_hash = "genesis";
inline constexpr std::string_view hub_actor = "Talvek Kiv";

struct AuditRecord {
    std::uint64_t at = 0;
    std::string actor;
    std::string action;
    std::string targets;
    std::uint32_t sent = 0;
    std::uint32_t ok = 0;
    std::optional<std::string> detail;
};

// The compact 8-element JSON array that is hashed.
std::string audit_canonical_text(std::string_view prev_hash, const AuditRecord& record);
// SHA-256 of the canonical text as 64 lowercase hex digits.
std::string audit_hash(std::string_view prev_hash, const AuditRecord& record);

// Writes one entry; never fails towards the caller. A store failure is the
// warning "could not write the audit trail"; the "audit" info line is logged
// whether or not the row was written. Text is made valid UTF-8 first, so the
// bytes stored and the bytes hashed are the same.
void append_audit(Store& store, AuditRecord record);

// Entries newest first; `who` matches the actor texts "{who} (...)".
Result<std::vector<protocol::AuditEntry>> read_audit(Store& store, const std::optional<std::string>& who,
                                                     const std::optional<std::string>& action, std::uint32_t limit,
                                                     std::uint32_t offset);
Result<std::uint32_t> count_audit(Store& store, const std::optional<std::string>& who,
                                  const std::optional<std::string>& action);

// Deletes entries older than `days` before now (cutoff kept). Logs its outcome.
void prune_audit(Store& store, std::uint64_t now_ms, std::uint32_t days);

}  // namespace kiv::hub
