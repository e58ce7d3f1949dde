/*
 * Keeps the labs this user has accepted, keyed by digest, with each lab's CA certificate and the
 * address it was last reached at. load_pins reads the JSON file and save_pins replaces it
 * atomically. pin_lookup and check_pins compare a probed lab with the stored ones, and
 * remember_lab changes the set in memory, so a caller must save afterwards. Addresses are compared
 * as exact text and should be in one form throughout.
 */
#include <kiv/console/pins.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <kiv/console/atomic_file.hpp>
#include <kiv/console/lab_address.hpp>
#include <kiv/console/strict_json.hpp>
#include <kiv/security/fingerprint.hpp>

namespace kiv::console {

namespace {

// A JSON string; never throws, whatever the bytes.
std::string json_string(std::string_view text) {
    // The replace handler turns ill-formed UTF-8 into U+FFFD; the default handler would throw.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

kiv::Result<std::string> member_text(const nlohmann::json& object, std::string_view owner, const char* name) {
    const auto found = object.find(name);
    if (found == object.end()) return kiv::fail(std::string(owner) + "missing member \"" + name + "\"");
    if (!found->is_string()) return kiv::fail(std::string(owner) + "member \"" + name + "\" is not a string");
    return found->get<std::string>();
}

// The whole file, or the errno of the failure; ENOENT for a missing file.
tl::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(std::error_code(errno, std::system_category()));
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Taken before close, which may overwrite errno.
            const std::error_code failure(errno, std::system_category());
            ::close(fd);
            return tl::unexpected(failure);
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return bytes;
}

// The lab last reached at the address: the first in key order.
const std::pair<const std::string, PinnedLab>* lab_last_at(const Pins& pins, std::string_view address) {
    // An empty last_addr means that the lab has no current address, so an empty search must not
    // match one.
    if (address.empty()) return nullptr;
    for (const auto& entry : pins.labs) {
        if (entry.second.last_addr == address) return &entry;
    }
    return nullptr;
}

}  // namespace

std::string write_pins(const Pins& pins) {
    // The general path would spread an empty set over two lines of braces.
    if (pins.labs.empty()) return "{\n  \"labs\": {}\n}\n";
    std::string text = "{\n  \"labs\": {\n";
    std::size_t left = pins.labs.size();
    for (const auto& [digest, lab] : pins.labs) {
        text += "    " + json_string(digest) + ": {\n";
        text += "      \"ca_pem\": " + json_string(lab.ca_pem) + ",\n";
        text += "      \"last_addr\": " + json_string(lab.last_addr) + "\n";
        // A comma follows every entry but the last: with two labs, left drops to 1 after the first
        // and to 0 after the second.
        text += --left > 0 ? "    },\n" : "    }\n";
    }
    text += "  }\n}\n";
    return text;
}

kiv::Result<Pins> read_pins(std::string_view text) {
    auto value = read_strict_json(text);
    if (!value) return kiv::fail(value.error());
    if (!value->is_object()) return kiv::fail("the pins are not a JSON object");
    const auto labs = value->find("labs");
    if (labs == value->end()) return kiv::fail("missing member \"labs\"");
    if (!labs->is_object()) return kiv::fail("member \"labs\" is not an object");
    Pins pins;
    for (const auto& [digest, entry] : labs->items()) {
        const std::string owner = "lab " + json_string(digest) + ": ";
        // One bad entry fails the whole read. Skipping it would give the caller a partial set, and
        // saving that would erase the lab.
        if (!entry.is_object()) return kiv::fail(owner + "not an object");
        auto ca_pem = member_text(entry, owner, "ca_pem");
        if (!ca_pem) return kiv::fail(ca_pem.error());
        auto last_addr = member_text(entry, owner, "last_addr");
        if (!last_addr) return kiv::fail(last_addr.error());
        pins.labs.emplace(digest, PinnedLab{std::move(*ca_pem), std::move(*last_addr)});
    }
    return pins;
}

std::optional<std::filesystem::path> pins_path(const EnvLookup& env) {
    const auto folder = config_folder(env);
    if (!folder) return std::nullopt;
    return *folder / "talvek-kiv" / pins_file_name;
}

tl::expected<LoadedPins, CommandError> load_pins(const EnvLookup& env) {
    const auto path = pins_path(env);
    if (!path) return tl::unexpected(command_error(CommandCode::cannot_save, "no config folder"));
    return load_pins_from(*path);
}

tl::expected<LoadedPins, CommandError> load_pins_from(const std::filesystem::path& path) {
    const std::string context = "reading " + path.string();
    auto bytes = read_whole(path);
    if (!bytes) {
        // A missing file is the normal first use and gives an empty set with the path to save to.
        // Any other failure must stay an error, or the next save would replace existing pins with
        // an almost empty file.
        if (bytes.error() == std::errc::no_such_file_or_directory) return LoadedPins{Pins{}, path};
        return tl::unexpected(command_error_from(CommandCode::cannot_save, kiv::Error(bytes.error().message()).context(context)));
    }
    auto pins = read_pins(*bytes);
    if (!pins) return tl::unexpected(command_error_from(CommandCode::cannot_save, pins.error().context(context)));
    return LoadedPins{std::move(*pins), path};
}

kiv::Status save_pins(const Pins& pins, const std::filesystem::path& path) {
    std::error_code failure;
    // An existing folder is not an error here.
    std::filesystem::create_directories(path.parent_path(), failure);
    if (failure) return kiv::fail(failure.message());
    auto written = write_file_atomically(path, write_pins(pins));
    if (!written) return kiv::fail(written.error().context("writing " + path.string()));
    return kiv::ok();
}

PinStatus pin_lookup(const Pins& pins, std::string_view address, std::string_view digest) {
    // The digest is tested first, so a known lab counts as pinned at any address. Changed
    // therefore means an unknown digest at an address where another lab was last reached.
    if (pins.labs.contains(std::string(digest))) return pin_status::Pinned{};
    if (const auto* there = lab_last_at(pins, address)) return pin_status::Changed{security::short_fingerprint(there->first)};
    return pin_status::New{};
}

void remember_lab(Pins& pins, std::string_view address, const bridge::ProbedLab& probed) {
    // Keeps an address with one lab at most. If A was last at "lab:80" and B is now remembered
    // there, A stays pinned with an empty address. This has to run before the insertion, or it
    // would clear the new entry's address as well.
    for (auto& [digest, lab] : pins.labs) {
        if (lab.last_addr == address) lab.last_addr.clear();
    }
    pins.labs.insert_or_assign(probed.digest, PinnedLab{probed.ca_pem, std::string(address)});
}

PinCheck check_pins(const Pins& pins, std::string_view address, const bridge::ProbedLab& probed) {
    if (!std::holds_alternative<pin_status::Pinned>(pin_lookup(pins, address, probed.digest))) return pin_check::NotPinned{};
    const auto* there = lab_last_at(pins, address);
    // The digest is pinned but no lab was last reached at this address, so a known lab has turned
    // up somewhere new.
    if (!there) return pin_check::TrustedMoved{};
    const std::string expected = security::short_fingerprint(there->first);
    if (same_fingerprint(expected, probed.fingerprint)) return pin_check::TrustedHere{};
    // The probed lab is pinned, yet this address belonged to a different one; the result names the
    // fingerprint that was expected.
    return pin_check::OtherLab{expected};
}

bool same_fingerprint(std::string_view a, std::string_view b) {
    // Spaces and ASCII case are ignored, so "AB CD" equals "abcd". Other separators still count.
    auto plain = [](std::string_view text) {
        std::string kept = remove_unicode_space(text);
        for (char& c : kept) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return kept;
    };
    return plain(a) == plain(b);
}

}  // namespace kiv::console
