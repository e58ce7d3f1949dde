/*
 * Decides at start whether the console uses a hub on this computer or a remote lab. choose_mode
 * takes an explicit remote address first, then the one saved in the data folder, and otherwise
 * falls back to local mode. A saved file that can't be read or parsed counts as none.
 */
#include <kiv/console/mode.hpp>

#include <fstream>
#include <sstream>

#include <kiv/console/strict_json.hpp>

namespace kiv::console {

std::optional<std::string> parse_saved_hub(std::string_view text) {
    auto value = parse_strict_json(text);
    if (!value) return std::nullopt;
    if (value->is_object()) {
        const auto hub = value->find("hub");
        if (hub == value->end() || !hub->is_string()) return std::nullopt;
        return hub->get<std::string>();
    }
    // A one-element array is accepted too: ["lab:80"] gives "lab:80".
    if (value->is_array() && value->size() == 1 && (*value)[0].is_string()) return (*value)[0].get<std::string>();
    return std::nullopt;
}

SocketAddress bridge_address(std::string_view hub_bind) {
    if (auto parsed = parse_socket_address(hub_bind)) return *parsed;
    return SocketAddress{false, "127.0.0.1", default_port};
}

Mode choose_mode(const ModeInputs& inputs) {
    std::optional<std::string> address;
    // An explicit address wins, and the saved file is then not read at all.
    if (inputs.remote_hub) {
        address = with_default_port(*inputs.remote_hub);
    } else if (inputs.data_folder && inputs.read_remote_lab) {
        if (auto text = inputs.read_remote_lab()) {
            if (auto hub = parse_saved_hub(*text)) address = with_default_port(*hub);
        }
    }
    if (!address) {
        LocalMode local;
        // Without a data folder hub_data keeps its default.
        if (inputs.data_folder) local.hub_data = *inputs.data_folder / "hub";
        return local;
    }
    return RemoteMode{std::move(*address), bridge_address(inputs.hub_bind)};
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file sets the fail bit on text, not on in, so it gives an empty string instead of
    // nullopt.
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

}  // namespace kiv::console
