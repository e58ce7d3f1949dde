#include <kiv/console/strict_json.hpp>

#include <set>
#include <string>
#include <vector>

namespace kiv::console {

std::optional<nlohmann::json> parse_strict_json(std::string_view text) {
    // nlohmann keeps the last of two equal keys; the files written by hand
    // must not mean something different from what a second reader sees.
    std::vector<std::set<std::string>> keys_per_object;
    bool duplicate = false;
    const nlohmann::json::parser_callback_t watch = [&](int, nlohmann::json::parse_event_t event,
                                                        nlohmann::json& parsed) {
        switch (event) {
            case nlohmann::json::parse_event_t::object_start:
                keys_per_object.emplace_back();
                break;
            case nlohmann::json::parse_event_t::key:
                if (!keys_per_object.empty() && !keys_per_object.back().insert(parsed.get<std::string>()).second) {
                    duplicate = true;
                }
                break;
            case nlohmann::json::parse_event_t::object_end:
                if (!keys_per_object.empty()) keys_per_object.pop_back();
                break;
            default:
                break;
        }
        return true;
    };
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false,
                                                 /*ignore_comments=*/false);
    if (value.is_discarded() || duplicate) return std::nullopt;
    return value;
}

}  // namespace kiv::console
