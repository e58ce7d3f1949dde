#include <kiv/console/strict_json.hpp>

#include <set>
#include <string>
#include <vector>

#include <kiv/console/environment.hpp>

namespace kiv::console {

namespace {

// nlohmann's messages begin "[json.exception.parse_error.101] "; the
// bracket is for programmers, the rest is for the file's reader.
std::string parser_reason(const nlohmann::json::exception& failure) {
    std::string_view text = failure.what();
    if (text.starts_with("[json.exception.")) {
        if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

}  // namespace

kiv::Result<nlohmann::json> read_strict_json(std::string_view text) {
    if (!is_valid_utf8(text)) return kiv::fail("the text is not valid UTF-8");
    // nlohmann keeps the last of two equal keys; the files written by hand
    // must not mean something different from what a second reader sees.
    std::vector<std::set<std::string>> keys_per_object;
    std::optional<std::string> duplicate;
    const nlohmann::json::parser_callback_t watch = [&](int, nlohmann::json::parse_event_t event,
                                                        nlohmann::json& parsed) {
        switch (event) {
            case nlohmann::json::parse_event_t::object_start:
                keys_per_object.emplace_back();
                break;
            case nlohmann::json::parse_event_t::key:
                if (!keys_per_object.empty() && !keys_per_object.back().insert(parsed.get<std::string>()).second &&
                    !duplicate) {
                    duplicate = parsed.get<std::string>();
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
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/true,
                                      /*ignore_comments=*/false);
    } catch (const nlohmann::json::parse_error& failure) {
        if (std::string_view(failure.what()).find("; expected end of input") != std::string_view::npos)
            return kiv::fail("text after the JSON value: " + parser_reason(failure));
        return kiv::fail(parser_reason(failure));
    } catch (const nlohmann::json::exception& failure) {
        // A number too large for a double is refused the same way.
        return kiv::fail(parser_reason(failure));
    }
    if (duplicate) return kiv::fail("member " + nlohmann::json(*duplicate).dump() + " given twice");
    return value;
}

std::optional<nlohmann::json> parse_strict_json(std::string_view text) {
    auto value = read_strict_json(text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace kiv::console
