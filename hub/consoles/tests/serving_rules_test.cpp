// Pure rules of the serving layer: the admin-only table, the actor text,
// origins, route matching, the sent-at reader and the order of PCs.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kiv/hub/consoles/console_route.hpp"
#include "kiv/hub/consoles/dispatcher.hpp"
#include "kiv/hub/net/http_server.hpp"
#include "kiv/hub/core/lab_views.hpp"
#include "kiv/hub/agents/update_status.hpp"
#include "kiv/hub/usage/usage_status.hpp"
#include "kiv/hub/pairing/pairing_state.hpp"

namespace kiv::hub {
namespace {

using protocol::ConsoleMessage;

// The loop compares `is_admin_only` with each row, and the total then guards the table itself. The
// five requests that sign a console in or out have no row here; the next test, built from the
// whole variant, covers those.
TEST(Dispatcher, SeventeenRequestsAreForAdminsOnly) {
    const std::vector<std::pair<ConsoleMessage, bool>> table = {
        {{ConsoleMessage::Audit{}}, true},          {{ConsoleMessage::AddUser{}}, true},
        {{ConsoleMessage::RemoveUser{}}, true},     {{ConsoleMessage::ResetPin{}}, true},
        {{ConsoleMessage::RenameLab{}}, true},      {{ConsoleMessage::OpenPairing{}}, true},
        {{ConsoleMessage::ClosePairing{}}, true},   {{ConsoleMessage::ApprovePairing{}}, true},
        {{ConsoleMessage::RejectPairing{}}, true},  {{ConsoleMessage::RenamePc{}}, true},
        {{ConsoleMessage::Unpair{}}, true},         {{ConsoleMessage::SetRoom{}}, true},
        {{ConsoleMessage::SetSeat{}}, true},        {{ConsoleMessage::CheckUpdate{}}, true},
        {{ConsoleMessage::UpdatePcs{}}, true},      {{ConsoleMessage::SetUsageReports{}}, true},
        {{ConsoleMessage::PreviewUsageReport{}}, true},
        {{ConsoleMessage::Command{}}, false},       {{ConsoleMessage::Wake{}}, false},
        {{ConsoleMessage::ChangePin{}}, false},     {{ConsoleMessage::Watch{}}, false},
        {{ConsoleMessage::LiveView{}}, false},      {{ConsoleMessage::Present{}}, false},
        {{ConsoleMessage::StopPresenting{}}, false}, {{ConsoleMessage::ShareFiles{}}, false},
        {{ConsoleMessage::StartClass{}}, false},    {{ConsoleMessage::EndClass{}}, false},
        {{ConsoleMessage::Control{}}, false},       {{ConsoleMessage::Input{}}, false},
    };
    // Counts the rows marked true in the table, not what `is_admin_only` returned, so the total
    // fails when a row is dropped or flipped even if the loop agrees with it.
    int admin_only = 0;
    for (const auto& [message, expected] : table) {
        // The number printed on failure is the position of the message's type in the variant,
        // which finds the row when several types fail at once.
        EXPECT_EQ(is_admin_only(message), expected) << message.value.index();
        admin_only += expected;
    }
    EXPECT_EQ(admin_only, 17);
    EXPECT_EQ(actor_text({"t", "Sok Dara", protocol::Role::teacher}), "Sok Dara (teacher)");
    EXPECT_EQ(actor_text({"t", "Ada", protocol::Role::admin}), "Ada (admin)");
}

// Every console message type has exactly one row, named as on the wire,
// with the role it needs, the form of its answer and a handler of its type.
TEST(Dispatcher, EveryRequestTypeHasItsRuleInTheTable) {
    using A = RequestAccess;
    using F = AnswerForm;
    // Keyed by wire name, so the order of rows here need not follow the variant. A new message
    // type fails the size check below until it gets a row with its access and answer form.
    const std::map<std::string, std::pair<A, F>> expected{
        {"hello", {A::anyone, F::sign_in}},
        {"setup", {A::anyone, F::sign_in}},
        {"login", {A::anyone, F::sign_in}},
        {"resume", {A::anyone, F::sign_in}},
        {"logout", {A::anyone, F::sign_in}},
        {"command", {A::signed_in, F::task}},
        {"wake", {A::signed_in, F::task}},
        {"change_pin", {A::signed_in, F::done}},
        {"watch", {A::signed_in, F::pictures}},
        {"live_view", {A::signed_in, F::pictures}},
        {"present", {A::signed_in, F::done}},
        {"stop_presenting", {A::signed_in, F::done}},
        {"share_files", {A::signed_in, F::done}},
        {"start_class", {A::signed_in, F::done}},
        {"end_class", {A::signed_in, F::done}},
        {"control", {A::signed_in, F::done}},
        {"input", {A::signed_in, F::none}},
        {"audit", {A::admin, F::event}},
        {"add_user", {A::admin, F::done}},
        {"remove_user", {A::admin, F::done}},
        {"reset_pin", {A::admin, F::done}},
        {"rename_lab", {A::admin, F::done}},
        {"open_pairing", {A::admin, F::done}},
        {"close_pairing", {A::admin, F::done}},
        {"approve_pairing", {A::admin, F::done}},
        {"reject_pairing", {A::admin, F::done}},
        {"rename_pc", {A::admin, F::done}},
        {"unpair", {A::admin, F::done}},
        {"set_room", {A::admin, F::done}},
        {"set_seat", {A::admin, F::done}},
        {"check_update", {A::admin, F::event}},
        {"update_pcs", {A::admin, F::task}},
        {"set_usage_reports", {A::admin, F::done}},
        {"preview_usage_report", {A::admin, F::event}},
    };
    // One message of each type, as the wire names it.
    const auto messages = []<std::size_t... I>(std::index_sequence<I...>) {
        // The index pack builds one default-constructed message per alternative, so element i
        // holds alternative i and a new type joins the test by itself. Each alternative must stay
        // default-constructible for this to compile.
        return std::vector<ConsoleMessage>{ConsoleMessage{ConsoleMessage::Variant(std::in_place_index<I>)}...};
    }(std::make_index_sequence<std::variant_size_v<ConsoleMessage::Variant>>());
    // Equal sizes matter together with the per-message checks below: if every message finds its
    // own distinct row and the counts match, no row is left over for a type that does not exist.
    ASSERT_EQ(request_rules().size(), messages.size());
    ASSERT_EQ(expected.size(), messages.size());
    std::set<std::string> seen;
    for (const auto& message : messages) {
        // The name comes from the serializer rather than from the rule, so a rule whose text
        // drifted from the wire format is caught.
        const auto wire_type = nlohmann::json::parse(protocol::serialize_console_message(message)).at("type");
        const auto& rule = request_rule(message);
        SCOPED_TRACE(wire_type.get<std::string>());
        EXPECT_EQ(rule.type, wire_type.get<std::string>());
        EXPECT_NE(rule.handle, nullptr);
        auto row = expected.find(std::string(rule.type));
        // Must stop the test here, since `row` is dereferenced in the next checks.
        ASSERT_NE(row, expected.end());
        EXPECT_EQ(rule.access, row->second.first);
        EXPECT_EQ(rule.answer, row->second.second);
        // Ties the yes-or-no answer to the access column, so the two cannot disagree for any
        // message type, the sign-in ones included.
        EXPECT_EQ(is_admin_only(message), rule.access == A::admin);
        EXPECT_TRUE(seen.insert(std::string(rule.type)).second) << "two rows for one type";
        // Exactly one row's handler takes this message's type.
        const auto index = message.value.index();
        // Looks the index up across the whole table instead of trusting `request_rule`, which
        // could return a first match and hide a second row for the same type.
        const auto rows = std::count_if(request_rules().begin(), request_rules().end(),
                                        [index](const RequestRule& r) { return r.message_index == index; });
        EXPECT_EQ(rows, 1);
        EXPECT_EQ(rule.message_index, index);
    }
}

// The events only admins' consoles are shown, against every other event.
TEST(Dispatcher, PairingUsersAndUsageEventsAreForAdminsOnly) {
    using protocol::ConsoleEvent;
    // Built from the variant, so a newly added event is expected to be visible to everyone until
    // it is named in the condition below.
    const auto events = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::vector<ConsoleEvent>{ConsoleEvent{ConsoleEvent::Variant(std::in_place_index<I>)}...};
    }(std::make_index_sequence<std::variant_size_v<ConsoleEvent::Variant>>());
    int admins_only = 0;
    for (const auto& event : events) {
        const bool expected = std::holds_alternative<ConsoleEvent::Pairing>(event.value) ||
                              std::holds_alternative<ConsoleEvent::Users>(event.value) ||
                              std::holds_alternative<ConsoleEvent::Usage>(event.value);
        EXPECT_EQ(event_for_admins_only(event), expected) << event.value.index();
        // Here the function's own results are summed, so exactly three event types must be held
        // back.
        admins_only += event_for_admins_only(event);
    }
    EXPECT_EQ(admins_only, 3);
}

TEST(ConsoleRoute, OnlyVisibleAsciiOriginsCanBeCompared) {
    // The accepted bytes run from 0x20 (space) to 0x7e (~); the rows with 0x1f and 0x7f sit just
    // outside each end. An empty origin passes because it has no byte to refuse. The explicit
    // length 22 is the 21 visible characters plus the trailing NUL, which a plain literal would
    // lose.
    const std::vector<std::pair<std::string, bool>> table = {
        {"http://localhost:5173", true}, {"null", true}, {"", true}, {" ~", true},
        {"a\tb", false}, {"http://caf\xc3\xa9", false}, {std::string("a\x01", 2), false}, {"\x7f", false},
        {"http://localhost:5173\xff", false}, {std::string("http://localhost:5173\0", 22), false}, {"\x1f", false},
        {"\x80", false},
    };
    for (const auto& [origin, comparable] : table) EXPECT_EQ(origin_is_comparable(origin), comparable) << origin;
}

TEST(Router, MatchesPathsAndParameters) {
    Router router;
    // One handler serves all three routes because only the matching is tested; it is not called
    // here.
    router.get("/health", health).get("/update/{sha256}", health).get("/share/{id}", health);
    struct Case {
        std::string path;
        bool found;
        PathParams params;
    };
    // A parameter takes exactly one non-empty segment: "/update/" leaves it empty and
    // "/update/a/b" has one segment too many. Fixed text must match the whole path, so "/healthz"
    // is not taken for "/health".
    const std::vector<Case> cases = {
        {"/health", true, {}},
        {"/update/abc", true, {{"sha256", "abc"}}},
        {"/share/0f", true, {{"id", "0f"}}},
        {"/update/", false, {}},
        {"/update/a/b", false, {}},
        {"/healthz", false, {}},
        {"/", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        auto match = router.match(c.path);
        EXPECT_EQ(match.has_value(), c.found) << c.path;
        if (match) EXPECT_EQ(match->params, c.params) << c.path;
    }
}

TEST(StatusViews, SentAtAcceptsAnOptionalPlus) {
    // The whole text must be digits after at most one plus, so a trailing space fails. The last
    // row is 2^64, one more than the type holds, and must give nothing instead of wrapping to 0.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> table = {
        {"1700000000000", 1'700'000'000'000}, {"+42", 42}, {"0", 0},
        {"-1", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
        {"++1", std::nullopt}, {"1 ", std::nullopt}, {"18446744073709551616", std::nullopt},
    };
    for (const auto& [text, expected] : table) EXPECT_EQ(parse_sent_at(text), expected) << text;
}

TEST(StatusViews, ExpiredWindowIsClearedAndTheDevelopmentOneStays) {
    PairingState pairing;
    // The end is exclusive: with 1000 as the limit the offer lives at 999 and is gone at 1000.
    pairing.window = PairingWindow{"123456", 1000, 2, false};
    EXPECT_TRUE(live_pairing_offer(pairing, 999));
    EXPECT_FALSE(live_pairing_offer(pairing, 1000));
    // Asking for the offer changes the state: the expired call above also emptied the window, so
    // callers need a mutable `PairingState`.
    EXPECT_FALSE(pairing.window);
    // With the last flag set the limit of 0 is ignored, and the offer is still there at 5,000,000.
    pairing.window = PairingWindow{"654321", 0, 0, true};
    EXPECT_TRUE(live_pairing_offer(pairing, 5'000'000));
}

TEST(LabViews, NamedPcsFirstThenLowercasedNameBytesThenId) {
    auto view = [](std::string id, std::string host, std::optional<std::string> name) {
        protocol::DeviceView v;
        v.id = std::move(id);
        v.hostname = std::move(host);
        v.name = std::move(name);
        return v;
    };
    // Hostnames order the PCs without a name. "aaa" would come before both desks if names did not
    // go first, and the two "PC-10" entries can be told apart by id alone.
    std::vector<protocol::DeviceView> views = {
        view("3", "aaa", std::nullopt), view("1", "h1", "Desk B"), view("2", "h2", "desk a"),
        view("5", "pc-9", std::nullopt), view("4", "PC-10", std::nullopt), view("0", "PC-10", std::nullopt),
    };
    sort_device_views(views);
    std::vector<std::string> ids;
    for (const auto& v : views) ids.push_back(v.id);
    // Lowercasing puts "desk a" (2) before "Desk B" (1), where raw bytes would reverse them. Among
    // the unnamed, "aaa" (3) leads, then "pc-10" twice by id (0, 4), then "pc-9" (5), because
    // bytes are compared and '1' is below '9'; digits are not read as numbers.
    EXPECT_EQ(ids, (std::vector<std::string>{"2", "1", "3", "0", "4", "5"}));
}

}  // namespace
}  // namespace kiv::hub
