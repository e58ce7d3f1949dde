/*
 * Turns the command line into a SimOptions, or into an error that says what is wrong with it.
 * parse_options() looks each word up in a table of options, lets apply_option() check and store
 * the value, and checks how options fit together once all are read. The --ack and --files entries
 * are collected first and sorted into shares and a rest at the end. After parsing,
 * ack_behaviour_for() and files_behaviour_for() use those shares to pick the behaviour of one PC.
 */
#include "kiv/sim_agent/options.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <set>

namespace kiv::sim_agent {

namespace {

// Single bits, so that a rule can allow both commands and parse_options() can test for one with &.
constexpr unsigned for_pair = 1;
constexpr unsigned for_run = 2;
constexpr unsigned for_both = for_pair | for_run;

// What the parser must know about an option before its value is looked at.
struct OptionRule {
    std::string_view name;
    // With true the value is the text after "=" or else the next word; with false a "=" is an
    // error.
    bool takes_value;
    unsigned modes;
};

// A new option needs a row here and a branch in apply_option(), which otherwise ends in
// invariant_failed(), as well as a line in usage_text().
constexpr OptionRule option_rules[] = {
    {"--hub", true, for_both},
    {"--state-dir", true, for_both},
    {"--count", true, for_both},
    {"--first", true, for_both},
    {"--base", true, for_both},
    {"--duration", true, for_both},
    {"--events", true, for_both},
    {"--code", true, for_pair},
    {"--features", true, for_run},
    {"--without-mac", false, for_run},
    {"--without-hardware", false, for_run},
    {"--state-every", true, for_run},
    {"--ack", true, for_run},
    {"--hand-every", true, for_run},
    {"--hand-note", true, for_run},
    {"--thumb-every", true, for_run},
    {"--thumb-size", true, for_run},
    {"--picture", true, for_run},
    {"--picture-bytes", true, for_run},
    {"--picture-format", true, for_run},
    {"--reconnect", false, for_run},
    {"--come-back-unlocked", false, for_run},
    {"--come-back-open", false, for_run},
    {"--stdin-commands", false, for_run},
    {"--can-control", false, for_run},
    {"--student-app", false, for_run},
    {"--user-admin", false, for_run},
    {"--files", true, for_run},
    {"--files-retry", true, for_run},
    {"--files-dir", true, for_run},
    {"--max-handshakes", true, for_both},
    {"--threads", true, for_run},
    {"--agent-version", true, for_run},
    {"--trust-update-key", true, for_run},
    {"--install-updates", false, for_run},
};

// The result points into the constant table, so the name in it stays valid for the whole run. Null
// means there is no such option.
const OptionRule* find_rule(std::string_view name) {
    for (const auto& rule : option_rules)
        if (rule.name == name) return &rule;
    return nullptr;
}

std::optional<std::uint64_t> whole_number(std::string_view text) {
    // At most 19 digits, which always fit in 64 bits, so no overflow can come up below.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is not a digit, so the end is compared to
    // refuse "10s".
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Both limits are allowed values. Text that is no number and a number out of range give the same
// message.
kiv::Result<std::uint64_t> number_in(std::string_view option, std::string_view text, std::uint64_t low,
                                     std::uint64_t high) {
    auto value = whole_number(text);
    if (!value || *value < low || *value > high)
        return kiv::fail(std::string(option) + " must be a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high));
    return *value;
}

// The ranges are written out so that the locale has no say. Empty text passes, so the caller has
// to check for that itself.
bool id_chars(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    });
}

kiv::Result<AckBehaviour> read_ack_behaviour(std::string_view text) {
    if (text == "now") return AckBehaviour{};
    if (text == "never") return AckBehaviour{AckKind::never, 0, std::nullopt};
    if (text == "fail") return AckBehaviour{AckKind::fail, 0, std::nullopt};
    // "fail:" sets an empty failure text, while plain "fail" sets none.
    if (text.starts_with("fail:")) return AckBehaviour{AckKind::fail, 0, std::string(text.substr(5))};
    if (text.starts_with("late:")) {
        auto ms = whole_number(text.substr(5));
        // At most one hour. A larger or malformed number falls through to the general message.
        if (ms && *ms <= 3'600'000) return AckBehaviour{AckKind::late, static_cast<std::uint32_t>(*ms), std::nullopt};
    }
    return kiv::fail("--ack must be now, late:<ms>, never, fail or fail:<text>, optionally after a share such as 10%:");
}

// A share is digits, "%", ":" in front; a failure text may hold both.
std::optional<std::pair<std::uint64_t, std::string_view>> split_share(std::string_view text) {
    // "10%:late:200" splits into 10 and "late:200". "fail:50% done" has no ":" after its "%", and
    // in "fail:5%:x" the part in front is not a number, so both are read whole as behaviours.
    auto percent_sign = text.find('%');
    // The length is tested before the character behind the "%" is read, so text that ends in "%"
    // is no share.
    if (percent_sign == std::string_view::npos || percent_sign + 1 >= text.size() || text[percent_sign + 1] != ':')
        return std::nullopt;
    auto percent = whole_number(text.substr(0, percent_sign));
    if (!percent) return std::nullopt;
    return std::pair{*percent, text.substr(percent_sign + 2)};
}

// has_share separates "0%:never" from "never": both carry a percent of 0, but the first is a share
// of no PCs and the second is for all PCs left over.
kiv::Result<AckShare> read_ack(std::string_view text, bool& has_share) {
    has_share = false;
    if (auto share = split_share(text)) {
        if (share->first > 100) return kiv::fail("an --ack share must be from 0% to 100%");
        auto behaviour = read_ack_behaviour(share->second);
        if (!behaviour) return kiv::fail(behaviour.error());
        has_share = true;
        return AckShare{static_cast<unsigned>(share->first), *behaviour};
    }
    auto behaviour = read_ack_behaviour(text);
    if (!behaviour) return kiv::fail(behaviour.error());
    return AckShare{0, *behaviour};
}

// Works as read_ack() does, with the same meaning of has_share.
kiv::Result<FilesShare> read_files(std::string_view text, bool& has_share) {
    has_share = false;
    if (auto share = split_share(text)) {
        if (share->first > 100) return kiv::fail("a --files share must be from 0% to 100%");
        auto behaviour = read_files_behaviour(share->second);
        if (!behaviour) return kiv::fail(behaviour.error());
        has_share = true;
        return FilesShare{static_cast<unsigned>(share->first), *behaviour};
    }
    auto behaviour = read_files_behaviour(text);
    if (!behaviour) return kiv::fail(behaviour.error());
    return FilesShare{0, *behaviour};
}

kiv::Result<ThumbSize> read_thumb_size(std::string_view text) {
    auto x = text.find('x');
    if (x != std::string_view::npos) {
        auto width = whole_number(text.substr(0, x));
        auto height = whole_number(text.substr(x + 1));
        // The upper limit also makes sure that both sides fit in 16 bits. A missing side, as in
        // "320x", is empty text and so not a number.
        if (width && height && *width >= 1 && *width <= 1920 && *height >= 1 && *height <= 1920)
            return ThumbSize{static_cast<std::uint16_t>(*width), static_cast<std::uint16_t>(*height)};
    }
    return kiv::fail("--thumb-size must be <width>x<height>, each from 1 to 1920");
}

// Empty words are kept, so "a,,b" gives three features with an empty one in the middle. Empty text
// gives no features at all.
std::vector<std::string> split_features(std::string_view text) {
    std::vector<std::string> words;
    if (text.empty()) return words;
    std::size_t start = 0;
    for (;;) {
        auto comma = text.find(',', start);
        // At the last word comma is npos and the length is huge, which substr cuts to the end of
        // the text. After a trailing comma start equals the size, which substr accepts and answers
        // with an empty word.
        words.emplace_back(text.substr(start, comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return words;
}

// The smallest number of bytes that --picture-bytes may ask for in each format.
std::size_t signature_size(PictureFormat format) {
    switch (format) {
        case PictureFormat::jpeg: return 3;
        case PictureFormat::png: return 8;
        case PictureFormat::webp: return 12;
    }
    // Not reached for the three formats; the largest size is the strictest answer.
    return 12;
}

// Splits the address from the port and writes to the options after both have passed their checks.
kiv::Status read_hub(std::string_view text, SimOptions& options) {
    std::string_view host;
    std::string_view port;
    // An IPv6 address has colons of its own, so it comes in brackets: "[::1]:8443" gives the host
    // "::1" and the port "8443".
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return kiv::fail("--hub must be <address>:<port>");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        // Without brackets there must be exactly one colon. In "::1:8443" the port could not be
        // told from the address.
        if (colon == std::string_view::npos || text.find(':') != colon) return kiv::fail("--hub must be <address>:<port>");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    auto number = number_in("the hub's port", port, 1, 65535);
    if (!number) return kiv::fail(number.error());
    auto loopback = loopback_host(host);
    if (!loopback) return kiv::fail(loopback.error());
    // The checked form is stored, so "localhost" is kept as 127.0.0.1.
    options.hub_host = *loopback;
    options.hub_port = static_cast<std::uint16_t>(*number);
    return kiv::ok();
}

// Checks and stores one option. The name comes from the table, and the value is empty for options
// that take none. Limits that depend on another option are left to parse_options(), because that
// option may still follow.
kiv::Status apply_option(std::string_view name, std::string_view value, SimOptions& options,
                         std::vector<std::pair<AckShare, bool>>& acks,
                         std::vector<std::pair<FilesShare, bool>>& files) {
    // The cast goes to the target's own type, so the upper limit a caller passes must fit in it.
    auto set_number = [&](auto& target, std::uint64_t low, std::uint64_t high) -> kiv::Status {
        auto number = number_in(name, value, low, high);
        if (!number) return kiv::fail(number.error());
        target = static_cast<std::remove_reference_t<decltype(target)>>(*number);
        return kiv::ok();
    };
    // For targets that are optional, where an unset one tells that the option was not given. The
    // cast names the number type because decltype would give the optional itself.
    auto set_optional_number = [&](auto& target, std::uint64_t low, std::uint64_t high) -> kiv::Status {
        auto number = number_in(name, value, low, high);
        if (!number) return kiv::fail(number.error());
        target = static_cast<std::uint32_t>(*number);
        return kiv::ok();
    };
    if (name == "--hub") return read_hub(value, options);
    if (name == "--state-dir") {
        if (value.empty()) return kiv::fail("--state-dir must name a folder");
        options.state_dir = std::filesystem::path(value);
        return kiv::ok();
    }
    if (name == "--count") return set_number(options.count, 1, 10000);
    if (name == "--first") return set_number(options.first, 1, 99999);
    if (name == "--base") {
        // id_chars() accepts empty text, so emptiness is tested here. The usage text shows the
        // base as the front of each PC id, which also names a folder.
        if (value.empty() || value.size() > 48 || !id_chars(value))
            return kiv::fail("--base must be 1 to 48 letters, digits, '-', '.' or '_'");
        options.base = std::string(value);
        return kiv::ok();
    }
    if (name == "--duration") {
        // Goes through a plain number so that set_number() can check the range before it becomes a
        // duration of at most one day.
        std::uint64_t seconds = 0;
        if (auto set = set_number(seconds, 1, 86400); !set) return set;
        options.duration = std::chrono::seconds(seconds);
        return kiv::ok();
    }
    if (name == "--events") {
        if (value.empty()) return kiv::fail("--events must name a file");
        options.events_file = std::filesystem::path(value);
        return kiv::ok();
    }
    if (name == "--code") {
        if (value.size() != 6 || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return kiv::fail("--code must be the 6 digits the console shows");
        options.code = std::string(value);
        return kiv::ok();
    }
    if (name == "--features") {
        // Replaces the default list and does not add to it, so an empty value leaves a PC without
        // features.
        options.features = split_features(value);
        return kiv::ok();
    }
    if (name == "--without-mac") {
        options.send_mac = false;
        return kiv::ok();
    }
    if (name == "--without-hardware") {
        options.send_hardware = false;
        return kiv::ok();
    }
    // Zero is allowed here, unlike for the other periods, and means reports only on a change.
    if (name == "--state-every") return set_number(options.state_every_ms, 0, 3'600'000);
    if (name == "--ack") {
        bool has_share = false;
        auto ack = read_ack(value, has_share);
        if (!ack) return kiv::fail(ack.error());
        // The order on the command line is kept, because the shares are dealt out to the PCs in
        // that order.
        acks.emplace_back(*ack, has_share);
        return kiv::ok();
    }
    if (name == "--hand-every") return set_optional_number(options.hand_every_ms, 1, 3'600'000);
    if (name == "--hand-note") {
        options.hand_note = std::string(value);
        return kiv::ok();
    }
    if (name == "--thumb-every") return set_optional_number(options.thumb_every_ms, 1, 3'600'000);
    if (name == "--thumb-size") {
        auto size = read_thumb_size(value);
        if (!size) return kiv::fail(size.error());
        options.thumb_size = *size;
        return kiv::ok();
    }
    if (name == "--picture") {
        if (value.empty()) return kiv::fail("--picture must name a file");
        options.picture_file = std::filesystem::path(value);
        return kiv::ok();
    }
    // Whether the size covers the format's signature is checked after the loop, since
    // --picture-format may come later.
    if (name == "--picture-bytes") return set_optional_number(options.picture_bytes, 1, 262'144);
    if (name == "--picture-format") {
        if (value == "jpeg") options.picture_format = PictureFormat::jpeg;
        else if (value == "png") options.picture_format = PictureFormat::png;
        else if (value == "webp") options.picture_format = PictureFormat::webp;
        else return kiv::fail("--picture-format must be jpeg, png or webp");
        return kiv::ok();
    }
    if (name == "--reconnect") {
        options.reconnect = true;
        return kiv::ok();
    }
    if (name == "--come-back-unlocked") {
        options.come_back_unlocked = true;
        return kiv::ok();
    }
    if (name == "--come-back-open") {
        options.come_back_open = true;
        return kiv::ok();
    }
    if (name == "--stdin-commands") {
        options.stdin_commands = true;
        return kiv::ok();
    }
    if (name == "--can-control") {
        options.abilities.can_control = true;
        return kiv::ok();
    }
    if (name == "--student-app") {
        options.abilities.student_app = true;
        return kiv::ok();
    }
    if (name == "--user-admin") {
        options.abilities.user_admin = true;
        return kiv::ok();
    }
    if (name == "--files") {
        bool has_share = false;
        auto behaviour = read_files(value, has_share);
        if (!behaviour) return kiv::fail(behaviour.error());
        files.emplace_back(*behaviour, has_share);
        return kiv::ok();
    }
    // Zero is a valid pause, which is why the target is an optional: a given 0 stays distinct from
    // no option.
    if (name == "--files-retry") return set_optional_number(options.files_retry_ms, 0, 3'600'000);
    if (name == "--files-dir") {
        if (value.empty()) return kiv::fail("--files-dir must name a folder");
        options.files_dir = std::filesystem::path(value);
        return kiv::ok();
    }
    if (name == "--max-handshakes") return set_number(options.max_handshakes, 1, 64);
    if (name == "--threads") return set_number(options.threads, 1, 64);
    if (name == "--agent-version" || name == "--trust-update-key" || name == "--install-updates")
        return apply_update_option(name, value, options);
    // Reached when a row of the table has no branch above.
    kiv::invariant_failed("every option in the table is applied");
}

}  // namespace

// No name is looked up: "localhost" is mapped by hand, and other names fail to parse as an
// address. The result is the address in its normal written form.
kiv::Result<std::string> loopback_host(std::string_view host) {
    if (host == "localhost") return std::string("127.0.0.1");
    boost::system::error_code error;
    auto address = boost::asio::ip::make_address(std::string(host), error);
    if (error || !address.is_loopback())
        return kiv::fail("the hub address must be a loopback address (127.0.0.0/8 or ::1), not " +
                         std::string(host));
    return address.to_string();
}

// Runs in two steps: the loop reads the words in whatever order they come, then the checks below
// it compare options with each other. The first problem found is the one returned.
kiv::Result<SimOptions> parse_options(std::span<const std::string_view> args) {
    if (args.empty()) return kiv::fail("say what to do: pair or run");
    SimOptions options;
    if (args[0] == "pair") options.mode = Mode::pair;
    else if (args[0] == "run") options.mode = Mode::run;
    else return kiv::fail("unknown command " + std::string(args[0]) + "; use pair or run");
    const unsigned mode_bit = options.mode == Mode::pair ? for_pair : for_run;

    // Holds the names of the options given so far, as views into the table. The three repeatable
    // options are never entered, so contains() cannot be asked about them.
    std::set<std::string_view> seen;
    std::vector<std::pair<AckShare, bool>> acks;
    std::vector<std::pair<FilesShare, bool>> files;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view word = args[i];
        std::optional<std::string_view> inline_value;
        // Cut at the first "=", so "--hand-note=a=b" has the value "a=b". A word that does not
        // start with "--" is left whole and ends as an unknown option.
        if (auto equals = word.find('='); word.starts_with("--") && equals != std::string_view::npos) {
            inline_value = word.substr(equals + 1);
            word = word.substr(0, equals);
        }
        const OptionRule* rule = find_rule(word);
        if (!rule) return kiv::fail("unknown option " + std::string(word));
        if (!(rule->modes & mode_bit))
            return kiv::fail("option " + std::string(word) + " is not for " + std::string(args[0]));
        // Options that may be repeated are named first, so the && stops before insert() for them.
        // For the others insert() both records the name and tells whether it was there.
        if (rule->name != "--ack" && rule->name != "--files" && rule->name != "--trust-update-key" &&
            !seen.insert(rule->name).second)
            return kiv::fail("option " + std::string(word) + " given twice");
        std::string_view value;
        if (rule->takes_value) {
            if (inline_value) {
                value = *inline_value;
            } else {
                if (i + 1 >= args.size()) return kiv::fail("option " + std::string(word) + " needs a value");
                // Moves past the value so that the loop does not read it as an option. The next
                // word is taken as it is, even if it starts with "--".
                value = args[++i];
            }
        } else if (inline_value) {
            return kiv::fail("option " + std::string(word) + " takes no value");
        }
        if (auto applied = apply_option(rule->name, value, options, acks, files); !applied) return kiv::fail(applied.error());
    }

    if (!seen.contains("--hub")) return kiv::fail("--hub is required");
    if (!seen.contains("--state-dir")) return kiv::fail("--state-dir is required");
    if (options.mode == Mode::pair && !seen.contains("--code")) return kiv::fail("--code is required");
    // The last PC number is first + count - 1: first 99990 with count 10 ends at 99999 and passes,
    // and with count 11 it is refused. The limits on both keep the sum far from overflowing.
    if (options.first + options.count - 1 > 99999)
        return kiv::fail("--first and --count go past PC number 99999");

    // Shares may add up to less than 100%; the PCs left over take ack_rest. Without a plain --ack
    // that keeps its default.
    unsigned total = 0;
    bool rest_given = false;
    for (const auto& [ack, has_share] : acks) {
        if (has_share) {
            total += ack.percent;
            options.ack_shares.push_back(ack);
        } else {
            // Two plain behaviours would compete for the same PCs, so the second is refused.
            if (rest_given) return kiv::fail("--ack without a share given twice");
            rest_given = true;
            options.ack_rest = ack.behaviour;
        }
    }
    if (total > 100) return kiv::fail("the --ack shares add up to more than 100%");

    unsigned files_total = 0;
    bool files_rest_given = false;
    bool drops = false;
    for (const auto& [share, has_share] : files) {
        // One drop-after among the entries, as a share or as the rest, is enough for --files-retry
        // to make sense.
        drops = drops || share.behaviour.kind == FilesKind::drop_after;
        if (has_share) {
            files_total += share.percent;
            options.files_shares.push_back(share);
        } else {
            if (files_rest_given) return kiv::fail("--files without a share given twice");
            files_rest_given = true;
            options.files_rest = share.behaviour;
        }
    }
    if (files_total > 100) return kiv::fail("the --files shares add up to more than 100%");
    // Tests whether the option was given and not its value, so a pause of 0 without drop-after is
    // refused too.
    if (options.files_retry_ms && !drops) return kiv::fail("--files-retry goes with --files drop-after:<bytes>");

    if (options.picture_file && options.picture_bytes) return kiv::fail("give --picture or --picture-bytes, not both");
    // The format has a value even when it was not given, so seen is asked whether the option was
    // there.
    if (seen.contains("--picture-format") && !options.picture_bytes)
        return kiv::fail("--picture-format goes with --picture-bytes");
    // Filler follows a whole signature, so webp needs at least 12 bytes and 11 are refused.
    if (options.picture_bytes && *options.picture_bytes < signature_size(options.picture_format))
        return kiv::fail("--picture-bytes is shorter than the format's signature");
    if (seen.contains("--hand-note") && !options.hand_every_ms) return kiv::fail("--hand-note goes with --hand-every");
    return options;
}

// index is the PC's place in this run, from 0, and not its PC number. The shares take consecutive
// PCs in the order given, and whoever is left gets the rest behaviour. With 10 PCs and two shares
// of 25%, each share is (250 + 50) / 100 = 3 PCs: 0 to 2, then 3 to 5, with 6 to 9 left over.
AckBehaviour ack_behaviour_for(const SimOptions& options, unsigned index) {
    unsigned taken = 0;
    for (const auto& share : options.ack_shares) {
        // Adding 50 rounds to the nearest whole PC. Rounding up can leave a later share short: of
        // 3 PCs, two shares of 50% want 2 each, so the second gets just one.
        const unsigned pcs = (options.count * share.percent + 50) / 100;
        if (index < taken + pcs) return share.behaviour;
        taken += pcs;
    }
    return options.ack_rest;
}

// Uses the same arithmetic as ack_behaviour_for(), and both start from the first PC. So "--ack
// 10%:never" and "--files 10%:fail" fall on the same PCs.
FilesBehaviour files_behaviour_for(const SimOptions& options, unsigned index) {
    unsigned taken = 0;
    for (const auto& share : options.files_shares) {
        const unsigned pcs = (options.count * share.percent + 50) / 100;
        if (index < taken + pcs) return share.behaviour;
        taken += pcs;
    }
    return options.files_rest;
}

// Writes a behaviour in the form read_ack_behaviour() reads, keeping an empty failure text apart
// from none.
std::string ack_behaviour_text(const AckBehaviour& behaviour) {
    switch (behaviour.kind) {
        case AckKind::now: return "now";
        case AckKind::late: return "late:" + std::to_string(behaviour.late_ms);
        case AckKind::never: return "never";
        case AckKind::fail: return behaviour.fail_text ? "fail:" + *behaviour.fail_text : "fail";
    }
    // Not reached for the four kinds; it gives the function a result on every path.
    return "now";
}

// Printed for help and after a command line error. The defaults and limits in it are written by
// hand, so they have to be changed together with the table, apply_option() and the defaults in
// SimOptions.
std::string usage_text() {
    return R"(usage:
  kiv-sim-agent pair --hub 127.0.0.1:<port> --state-dir <dir> --code <6 digits> [--count N] [--first N] [--base pc]
  kiv-sim-agent run  --hub 127.0.0.1:<port> --state-dir <dir> [options]

PCs are <base>-001, <base>-002, ... (from --first), each with its own folder
<state-dir>/<id>/ holding key.pem (mode 0600), cert.pem and ca.pem.

run options:
  --count N               PCs in this process (default 1)
  --features a,b,c        hello features (default web,power_countdown,control)
  --without-mac, --without-hardware
  --state-every MS        state report period (default 1000; 0: only on change)
  --ack [P%:]B            how PCs answer commands: now, late:<ms>, never, fail, fail:<text>;
                          with P% that share of the PCs (from the first), without it the rest
  --hand-every MS         raise and lower the hand in turn; --hand-note TEXT
  --thumb-every MS        send thumbnails at this period whatever the hub asks
  --thumb-size WxH        the sides written in thumbnail headers
  --picture FILE          a real JPEG, PNG or WebP picture
  --picture-bytes N       the format's signature followed by filler (--picture-format jpeg|png|webp)
  --events FILE           one JSON line per event
  --duration S            stop after S seconds (default 60)
  --reconnect             connect again after a drop
  --come-back-unlocked    report unlocked after a reconnection
  --come-back-open        report the internet on and nothing blocked after a reconnection
  --stdin-commands        read "raise <id|all> [note]", "lower <id|all>" and "stop" lines
  --can-control           report that Take Control works (can_control true)
  --student-app           report the student app running (student_app true)
  --user-admin            report the user as the PC's administrator (user_admin true)
  --files [P%:]B          what PCs with the feature "files" do with shared files: deliver (default),
                          wait, fail, fail:<text>, silent, ignore, drop-after:<bytes>,
                          leave-after:<bytes>, hold:<ms>, parallel:<n>; P% as for --ack
  --files-retry MS        after a drop-after, ask for the share again after this pause
  --files-dir DIR         keep the fetched bytes in DIR/<pc>/<share>/<index>
  --max-handshakes N      TLS handshakes at once (default 32, at most 64)
  --threads N             I/O threads (default 2)
  --agent-version V       the agent version sent in hello (default 0.1.0-sim)
  --trust-update-key HEX  an Ed25519 public key (64 hex digits) whose signed updates
                          the PCs take; may be given again
  --install-updates       after a good update download, reconnect with its version
)";
}

}  // namespace kiv::sim_agent
