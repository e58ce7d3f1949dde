/*
 * Turns an action into two strings: a short kind name and an optional detail such as a message, an
 * address or a list of sites. Both functions visit the action's variant. The name visitor lists
 * the alternatives one by one, so a new one fails to compile until it is named, while the detail
 * visitor falls back to none.
 */
#include "kiv/protocol/action.hpp"

#include "kiv/protocol/json_document.hpp"

namespace kiv::protocol {
namespace {

// Merges several lambdas into one visitor; without the using line a call would be ambiguous
// between the bases.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;  // clang 14 lacks aggregate deduction

// "version X" when the manifest is one JSON object whose member version is
// a text; anything else gives no detail rather than a failure.
std::optional<std::string> manifest_version(const std::string& manifest) {
    using detail::JsonDocument;
    using detail::JsonKind;
    // Only version is looked at, so a manifest lacking other members still gives its detail:
    // {"version":"1.2"} becomes "version 1.2".
    const auto document = detail::parse_json_document(manifest);
    if (!document || document->node(JsonDocument::root).kind != JsonKind::object) return std::nullopt;
    const std::uint32_t version = document->member(JsonDocument::root, "version");
    if (version == 0 || document->node(version).kind != JsonKind::string) return std::nullopt;
    return "version " + std::string(document->text(document->node(version)));
}

}  // namespace

// Lock, Power, Internet and BlockSites are named by a field's value, so one alternative can have
// several names.
std::string_view action_kind_name(const Action& action) {
    return std::visit(
        Overloaded{
            [](const Action::Lock& a) -> std::string_view { return a.blank ? "blank" : "lock"; },
            [](const Action::Unlock&) -> std::string_view { return "unlock"; },
            [](const Action::Message&) -> std::string_view { return "message"; },
            [](const Action::OpenUrl&) -> std::string_view { return "open_url"; },
            [](const Action::Power& a) -> std::string_view { return text_of(a.op); },
            [](const Action::CancelPower&) -> std::string_view { return "cancel_power"; },
            [](const Action::LowerHand&) -> std::string_view { return "lower_hand"; },
            [](const Action::Internet& a) -> std::string_view { return a.on ? "internet_on" : "internet_off"; },
            [](const Action::BlockSites& a) -> std::string_view {
                return a.sites.empty() ? "allow_sites" : "block_sites";
            },
            [](const Action::Update&) -> std::string_view { return "update"; },
        },
        action.value);
}

// A lambda taking the exact type wins over the generic one, which therefore catches just the
// alternatives listed nowhere else.
std::optional<std::string> action_detail(const Action& action) {
    return std::visit(
        Overloaded{
            [](const Action::Lock& a) -> std::optional<std::string> { return a.message; },
            [](const Action::Message& a) -> std::optional<std::string> { return a.text; },
            [](const Action::OpenUrl& a) -> std::optional<std::string> { return a.url; },
            [](const Action::BlockSites& a) -> std::optional<std::string> {
                // Without this an empty list would give an empty text instead of no detail.
                if (a.sites.empty()) return std::nullopt;
                std::string joined;
                for (std::size_t i = 0; i < a.sites.size(); ++i) {
                    if (i > 0) joined += ", ";
                    joined += a.sites[i];
                }
                return joined;
            },
            [](const Action::Update& a) -> std::optional<std::string> { return manifest_version(a.manifest); },
            [](const auto&) -> std::optional<std::string> { return std::nullopt; },
        },
        action.value);
}

}  // namespace kiv::protocol
