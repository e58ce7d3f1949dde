#pragma once

// The labs this computer trusts, in "console-pins.json" of the user's
// configuration folder: keyed by the full fingerprint of each lab's
// authority, with the authority's certificate and the address the lab was
// last reached at. A lab is known by its authority, never by its address;
// the address only tells when a place that led to one lab leads to another.
// Free of the desktop libraries, so the file's reader can be fuzzed alone.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include <kiv/bridge/probed_lab.hpp>
#include <kiv/common/error.hpp>
#include <kiv/console/command_error.hpp>
#include <kiv/console/environment.hpp>

namespace kiv::console {

struct PinnedLab {
    std::string ca_pem;
    std::string last_addr;  // empty once another pinned lab was reached there

    bool operator==(const PinnedLab&) const = default;
};

struct Pins {
    std::map<std::string, PinnedLab> labs;  // byte order of the keys

    bool operator==(const Pins&) const = default;
};

struct LoadedPins {
    Pins pins;
    std::filesystem::path path;
};

// What pin_lookup answers.
namespace pin_status {
struct Pinned {
    bool operator==(const Pinned&) const = default;
};
struct Changed {
    std::string previous;  // short fingerprint of the lab last reached there
    bool operator==(const Changed&) const = default;
};
struct New {
    bool operator==(const New&) const = default;
};
}  // namespace pin_status
using PinStatus = std::variant<pin_status::Pinned, pin_status::Changed, pin_status::New>;

// What check_pins answers.
namespace pin_check {
struct TrustedHere {
    bool operator==(const TrustedHere&) const = default;
};
struct TrustedMoved {
    bool operator==(const TrustedMoved&) const = default;
};
struct OtherLab {
    std::string expected;  // short fingerprint of the lab last reached there
    bool operator==(const OtherLab&) const = default;
};
struct NotPinned {
    bool operator==(const NotPinned&) const = default;
};
}  // namespace pin_check
using PinCheck = std::variant<pin_check::TrustedHere, pin_check::TrustedMoved, pin_check::OtherLab, pin_check::NotPinned>;

inline constexpr std::string_view pins_file_name = "console-pins.json";

// The file's text: two-space indent, members in field order, keys in byte
// order, one final line feed.
std::string write_pins(const Pins& pins);
// The file's reading: "labs" required, both members of each lab required,
// other members skipped; the failure says why.
kiv::Result<Pins> read_pins(std::string_view text);

// $config/talvek-kiv/console-pins.json, or none without a config folder.
std::optional<std::filesystem::path> pins_path(const EnvLookup& env);

// A missing file is no pins (nothing is written); any other failure is
// cannot_save "reading {path}: {reason}".
tl::expected<LoadedPins, CommandError> load_pins(const EnvLookup& env);
tl::expected<LoadedPins, CommandError> load_pins_from(const std::filesystem::path& path);

// Replaces the file whole; a folder that cannot be made fails with the
// system's bare text, a failed write with "writing {path}: …".
kiv::Status save_pins(const Pins& pins, const std::filesystem::path& path);

PinStatus pin_lookup(const Pins& pins, std::string_view address, std::string_view digest);
void remember_lab(Pins& pins, std::string_view address, const bridge::ProbedLab& probed);
PinCheck check_pins(const Pins& pins, std::string_view address, const bridge::ProbedLab& probed);

// Equal after removing all Unicode white space and lowering ASCII letters.
bool same_fingerprint(std::string_view a, std::string_view b);

}  // namespace kiv::console
