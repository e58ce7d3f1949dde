#pragma once

// The settings table and the saved lab state: plain text for simple values,
// compact JSON for structured ones. Readers are strict about what they do
// read (no member twice, right types, integers in range, bounded nesting)
// and quietly give the defaults when a stored value cannot be read.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kiv/common/error.hpp"
#include "kiv/hub/core/store.hpp"
#include "kiv/protocol/device_identity.hpp"
#include "kiv/protocol/room.hpp"

namespace kiv::hub {

// What the lab wants of a locked PC.
struct LockWanted {
    std::optional<std::string> message;
    bool blank = false;
    bool operator==(const LockWanted&) const = default;
};

// A PC's internet rules.
struct WebWanted {
    bool internet_off = false;
    std::vector<std::string> blocked;
    bool operator==(const WebWanted&) const = default;
};

struct ClassState {
    protocol::ClassView view;
    std::string actor;
    bool operator==(const ClassState&) const = default;
};

using LockMap = std::map<std::string, LockWanted>;
using WebMap = std::map<std::string, WebWanted>;

inline constexpr int max_json_depth = 64;

// One JSON value and nothing after it; a member given twice or nesting past
// the limit fails. Invalid UTF-8 is replaced first, never an abort.
Result<nlohmann::json> parse_strict_json(std::string_view text, int max_depth = max_json_depth);

protocol::Room default_room();

std::optional<protocol::Room> read_room(std::string_view text);
std::optional<LockMap> read_locks(std::string_view text);
std::optional<WebMap> read_web(std::string_view text);
// The empty text means no class, like an unreadable one.
std::optional<ClassState> read_class(std::string_view text);
std::optional<protocol::Hardware> read_hardware_column(std::string_view text);

std::string write_room(const protocol::Room& room);
std::string write_locks(const LockMap& locks);
std::string write_web(const WebMap& web);
std::string write_class(const ClassState& state);
std::string write_hardware(const protocol::Hardware& hardware);

// The stored text, none when the key has no row, or the store's error.
Result<std::optional<std::string>> read_setting(Store& store, std::string_view key);
// A store error and the empty text both count as none.
std::optional<std::string> get_setting(Store& store, std::string_view key);
Status put_setting(Store& store, std::string_view key, std::string_view value);
// Off only for exactly "off".
bool usage_reports_enabled(Store& store);

}  // namespace kiv::hub
