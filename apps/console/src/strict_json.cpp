#include <kiv/console/strict_json.hpp>

#include <string>

#include <kiv/common/utf8.hpp>
#include <kiv/protocol/json_document.hpp>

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
    if (!kiv::is_valid_utf8(text)) return kiv::fail("the text is not valid UTF-8");
    // The wire's reader decides what reads: a member given twice (nlohmann
    // would keep the last, so a file written by hand could mean something
    // else to a second reader), nesting too deep, a byte-order mark, text
    // after the value.
    if (auto checked = kiv::protocol::detail::parse_json_document(text); !checked) return kiv::fail(checked.error());
    try {
        return nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                                     /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception& failure) {
        // The document reads what nlohmann reads; this is a second safety net.
        return kiv::fail(parser_reason(failure));
    }
}

std::optional<nlohmann::json> parse_strict_json(std::string_view text) {
    auto value = read_strict_json(text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace kiv::console
