#pragma once

// Views of the lab's administration: sign-in outcomes, accounts, the offered
// agent update and the usage-report state.

#include <cstdint>
#include <optional>
#include <string>

#include "kiv/protocol/enums.hpp"

namespace kiv::protocol {

struct UserView {
    std::string name;
    Role role = Role::teacher;
    bool operator==(const UserView&) const = default;
};

// Success: ok, user and token set, error none. Failure: ok false, error set.
struct AuthResult {
    bool ok = false;
    std::optional<std::string> error;
    std::optional<UserView> user;
    std::optional<std::string> token;
    bool operator==(const AuthResult&) const = default;
};

struct AccountView {
    std::string name;
    Role role = Role::teacher;
    std::uint64_t created = 0;
    std::optional<std::uint64_t> last_login;
    bool operator==(const AccountView&) const = default;
};

struct UpdateOffer {
    std::string version;
    std::uint64_t size = 0;
    bool talvek = false;
    bool operator==(const UpdateOffer&) const = default;
};

struct UsageView {
    bool on = true;
    bool sends = false;
    std::optional<std::uint64_t> last_sent;
    std::optional<std::string> last_error;
    bool operator==(const UsageView&) const = default;
};

}  // namespace kiv::protocol
