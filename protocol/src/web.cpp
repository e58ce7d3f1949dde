/*
 * Decides whether the data inside an Action is acceptable, answering with an error sentence, or
 * nullopt when there is nothing to object to. check_action picks the check by the kind the variant
 * holds: lock and message text is measured in characters, a URL is tested for scheme and host, and
 * an update for size alone. normalize_site cuts a typed address down to a bare host name, and
 * check_sites uses it to accept only names already in that form. Nothing is stored between calls
 * and no input is changed.
 */
#include "kiv/protocol/web.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "kiv/common/utf8.hpp"

namespace kiv::protocol::web {
namespace {

// The sentence for a website name that is not already in its normal form.
constexpr std::string_view site_example_text = "Enter website names such as youtube.com.";

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through unchanged.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Bytes that do not decode count as one character each, never as space.
std::string_view trimmed(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto step = decode_utf8(text, begin);
        if (!step.valid || !is_white_space(step.scalar)) break;
        begin += step.length;
    }
    std::size_t end = begin;
    // Moves only past characters that are not white space, so inner spaces stay and the trailing
    // run is dropped: "  a b " gives begin 2, content_end 5 and the result "a b".
    std::size_t content_end = begin;
    while (end < text.size()) {
        const auto step = decode_utf8(text, end);
        end += step.length;
        if (!step.valid || !is_white_space(step.scalar)) content_end = end;
    }
    return text.substr(begin, content_end - begin);
}

bool holds_white_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto step = decode_utf8(text, i);
        if (step.valid && is_white_space(step.scalar)) return true;
        i += step.length;
    }
    return false;
}

std::size_t count_chars(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) i += decode_utf8(text, i).length;
    return count;
}

bool valid_label(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::optional<std::string> check_sites(const std::vector<std::string>& sites) {
    if (sites.size() > max_blocked_sites) return std::string("Block at most 50 websites at once.");
    std::set<std::string_view> seen;
    for (const auto& site : sites) {
        const auto normal = normalize_site(site);
        if (!normal || *normal != site || !seen.insert(site).second) return std::string(site_example_text);
    }
    return std::nullopt;
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;  // clang 14 lacks aggregate deduction

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::optional<std::string> check_text_length(std::string_view text) {
    if (count_chars(text) > max_text_chars) return "text is longer than " + std::to_string(max_text_chars) + " characters";
    return std::nullopt;
}

std::optional<std::string> check_url(std::string_view url) {
    if (url.size() > max_url_bytes) return "URL is longer than " + std::to_string(max_url_bytes) + " characters";
    const std::string copy = lowered(trimmed(url));
    std::string_view rest;
    if (copy.starts_with("https://")) {
        rest = std::string_view(copy).substr(8);
    } else if (copy.starts_with("http://")) {
        rest = std::string_view(copy).substr(7);
    } else {
        return std::string("only http:// and https:// websites can be opened");
    }
    if (rest.empty() || rest.front() == '/') return std::string("website address is not valid");
    // Looks at the untrimmed url, so spaces around the address are refused too. The trimming above
    // only lets the scheme be found behind them.
    if (holds_white_space(url)) return std::string("website address is not valid");
    return std::nullopt;
}

std::optional<std::string> normalize_site(std::string_view text) {
    std::string site = lowered(trimmed(text));
    if (site.starts_with("https://")) site.erase(0, 8);
    if (site.starts_with("http://")) site.erase(0, 7);
    if (const auto cut = site.find_first_of("/?#"); cut != std::string::npos) site.resize(cut);
    if (const auto at = site.rfind('@'); at != std::string::npos) site.erase(0, at + 1);
    if (const auto colon = site.find(':'); colon != std::string::npos) site.resize(colon);
    while (!site.empty() && site.back() == '.') site.pop_back();
    if (site.starts_with("*.")) site.erase(0, 2);
    if (site.starts_with("www.")) site.erase(0, 4);

    if (site.empty() || site.size() > 253) return std::nullopt;
    std::vector<std::string_view> labels;
    std::string_view rest(site);
    // Empty labels, as in a..b, are kept here and then fail valid_label. The views point into
    // site, which must not change while they are in use.
    while (true) {
        const auto dot = rest.find('.');
        labels.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (labels.size() < 2) return std::nullopt;
    if (!std::all_of(labels.begin(), labels.end(), valid_label)) return std::nullopt;
    const auto last = labels.back();
    if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return site;
}

std::optional<std::string> check_action(const Action& action) {
    // The generic last lambda takes the kinds without a rule, since an exact non-template match
    // wins over it. A new kind therefore passes unchecked until it gets a lambda of its own.
    return std::visit(
        Overloaded{
            [](const Action::Lock& a) -> std::optional<std::string> {
                if (!a.message) return std::nullopt;
                return check_text_length(*a.message);
            },
            [](const Action::Message& a) -> std::optional<std::string> {
                // White space alone counts as empty, but the length below is taken with the outer
                // spaces included.
                if (trimmed(a.text).empty()) return std::string("message is empty");
                return check_text_length(a.text);
            },
            [](const Action::OpenUrl& a) { return check_url(a.url); },
            [](const Action::BlockSites& a) { return check_sites(a.sites); },
            [](const Action::Update& a) -> std::optional<std::string> {
                if (a.manifest.size() > max_manifest_bytes || a.signature.size() > max_signature_bytes)
                    return std::string("update is too large to be a manifest");
                return std::nullopt;
            },
            [](const auto&) -> std::optional<std::string> { return std::nullopt; },
        },
        action.value);
}

}  // namespace kiv::protocol::web
