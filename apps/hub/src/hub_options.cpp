/*
 * Reads the command line in one pass, left to right, into a HubOptions or the reason it is
 * refused. The first wrong argument ends the pass, so a caller gets either options or one error.
 * Only the pairing code and the update keys have their form checked here; folders and bind
 * addresses are passed on as given. A key arrives as hex and leaves as base64, the form HubOptions
 * keeps.
 */
#include "hub_options.hpp"

#include <algorithm>

#include "kiv/common/hex.hpp"
#include "kiv/security/base64.hpp"

namespace kiv::hub_app {

const char* const usage_text =
    "Usage: kiv-hub [options]\n"
    "\n"
    "Runs a Talvek Kiv lab hub without a window.\n"
    "\n"
    "  --data-dir DIR            data folder; without it, everything is in memory\n"
    "  --console-bind HOST:PORT  console listener (default 127.0.0.1:7400)\n"
    "  --agent-bind HOST:PORT    PC listener (default 0.0.0.0:7401)\n"
    "  --console-tls             serve the console listener over TLS; needed when it is\n"
    "                            reachable from other computers\n"
    "  --insecure-console-on-network\n"
    "                            serve a plain console listener off loopback anyway\n"
    "                            (PINs and tokens cross the network in clear)\n"
    "  --dev-pairing-code CODE   development pairing window with this 6-digit code\n"
    "  --updates-dir DIR         updates folder\n"
    "  --trust-update-key HEX    one more trusted update key (64 hex digits); may be repeated\n"
    "  --help                    print this text\n";

namespace {

// 64 digits give 32 bytes, and those give 44 base64 characters. A text of the right length with a
// character that is no hex digit is refused by from_hex.
std::optional<std::string> update_key_base64(const std::string& text) {
    if (text.size() != 64) return std::nullopt;
    auto bytes = from_hex(text);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    return security::encode_base64(*bytes);
}

bool six_digits(const std::string& text) {
    return text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

ParsedOptions parse_hub_options(const std::vector<std::string>& args) {
    HubOptions options;
    auto refuse = [](std::string why) { return ParsedOptions{std::nullopt, std::move(why)}; };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& flag = args[i];
        if (flag == "--help") {
            // Parsing goes on after --help, so a wrong argument behind it still refuses the whole
            // line.
            options.help = true;
            continue;
        }
        if (flag == "--console-tls") {
            options.console_tls = true;
            continue;
        }
        if (flag == "--insecure-console-on-network") {
            options.insecure_console_on_network = true;
            continue;
        }
        // A flag listed here also needs its own branch below: the final else takes whatever is
        // left for an update key.
        const bool takes_value = flag == "--data-dir" || flag == "--console-bind" || flag == "--agent-bind" ||
                                 flag == "--dev-pairing-code" || flag == "--updates-dir" ||
                                 flag == "--trust-update-key";
        if (!takes_value) return refuse("unknown option " + flag);
        if (i + 1 >= args.size()) return refuse(flag + " needs a value");
        // Steps past the value so the loop does not read it as a flag: "--data-dir --help" names a
        // folder "--help".
        const auto& value = args[++i];
        if (flag == "--data-dir") {
            options.data_dir = value;
        } else if (flag == "--console-bind") {
            options.console_bind = value;
        } else if (flag == "--agent-bind") {
            options.agent_bind = value;
        } else if (flag == "--dev-pairing-code") {
            if (!six_digits(value)) return refuse("--dev-pairing-code takes exactly 6 digits");
            options.dev_pairing_code = value;
        } else if (flag == "--updates-dir") {
            options.updates_dir = value;
        } else {
            auto key = update_key_base64(value);
            if (!key) return refuse("--trust-update-key takes 64 hex digits");
            // Keys add up over repeated flags; for the other flags with a value the last one wins.
            options.update_keys.push_back(*key);
        }
    }
    return ParsedOptions{options, {}};
}

}  // namespace kiv::hub_app
