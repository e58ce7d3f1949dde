/*
 * Checks how a simulated PC deals with a command in two stages: plan_ack turns an ack behaviour
 * into an optional answer, a delay and a carry_out flag, and FollowedState turns the commands that
 * were carried out into a state report. The table test joins them in the order a caller needs:
 * plan first, then pass the command to the state if carry_out is set. Time goes in as plain
 * milliseconds, so nothing here sleeps, not even for a late ack or a power countdown.
 */
#include <gtest/gtest.h>

#include "kiv/sim_agent/ack_plan.hpp"
#include "kiv/sim_agent/followed_state.hpp"

namespace kiv::sim_agent {
namespace {

using protocol::Action;

// What the PC reports after it received each command and answered it by its
// ack behaviour (only an ok answer carries a command out).
struct Step {
    Action action;
    AckBehaviour ack;
};

// One row: the steps run in order, then the optional reconnection, and the later fields are what
// the single report at the end must show. Rows are filled by position, so a new field belongs at
// the end with a default, as abilities has; put anywhere else it shifts the values of every row.
struct FollowCase {
    std::string name;
    std::vector<Step> steps;
    std::optional<ComeBack> reconnect;  // after the steps
    bool locked;
    bool internet_off;
    std::vector<std::string> blocked;
    std::optional<protocol::PowerAction> power;
    Abilities abilities{};  // given at the start, reported unchanged
};

// The default value is an immediate ok: the plan table below expects an answer, no error, no delay
// and carry_out from it.
const AckBehaviour now{};
const AckBehaviour late{AckKind::late, 300, std::nullopt};
const AckBehaviour never{AckKind::never, 0, std::nullopt};
const AckBehaviour fail_text{AckKind::fail, 0, std::string("nope")};
const AckBehaviour fail_bare{AckKind::fail, 0, std::nullopt};

// The table does not compare the text or the blank flag; of a lock it sees just report.locked.
Action lock(bool blank = false) { return Action{Action::Lock{std::string("Eyes front"), blank}}; }
Action unlock() { return Action{Action::Unlock{}}; }
Action internet(bool on) { return Action{Action::Internet{on}}; }
// An empty list lifts the block, which the row with the internet back on relies on.
Action block(std::vector<std::string> sites) { return Action{Action::BlockSites{std::move(sites)}}; }

TEST(FollowedState, ReportsWhatItCarriedOut) {
    // The reconnection rows show that the two ComeBack flags work apart. After a lock and internet
    // off, {true, false} drops the lock and leaves the internet off; {false, true} turns the
    // internet on and clears the sites but keeps the lock.
    const std::vector<FollowCase> cases = {
        {"nothing yet", {}, std::nullopt, false, false, {}, std::nullopt},
        {"acked lock reports locked", {{lock(), now}}, std::nullopt, true, false, {}, std::nullopt},
        {"late ack still carries out", {{lock(true), late}}, std::nullopt, true, false, {}, std::nullopt},
        {"never answered is not carried out", {{lock(), never}}, std::nullopt, false, false, {}, std::nullopt},
        {"failed with a text is not carried out", {{lock(), fail_text}}, std::nullopt, false, false, {}, std::nullopt},
        {"failed without a text is not carried out", {{lock(), fail_bare}}, std::nullopt, false, false, {}, std::nullopt},
        {"lock then unlock", {{lock(), now}, {unlock(), now}}, std::nullopt, false, false, {}, std::nullopt},
        {"unlock never answered stays locked", {{lock(), now}, {unlock(), never}}, std::nullopt, true, false, {},
         std::nullopt},
        {"internet off then sites", {{internet(false), now}, {block({"x.com", "y.org"}), now}}, std::nullopt, false, true,
         {"x.com", "y.org"}, std::nullopt},
        {"internet back on, sites allowed", {{internet(false), now}, {block({"x.com"}), now}, {internet(true), now},
                                             {block({}), now}},
         std::nullopt, false, false, {}, std::nullopt},
        {"message and open_url change nothing",
         {{Action{Action::Message{"hi"}}, now}, {Action{Action::OpenUrl{"https://x.com"}}, now}}, std::nullopt, false,
         false, {}, std::nullopt},
        {"power counts down", {{Action{Action::Power{protocol::PowerAction::restart}}, now}}, std::nullopt, false, false,
         {}, protocol::PowerAction::restart},
        {"cancel_power ends it",
         {{Action{Action::Power{protocol::PowerAction::shutdown}}, now}, {Action{Action::CancelPower{}}, now}},
         std::nullopt, false, false, {}, std::nullopt},
        {"reconnect keeps the lock", {{lock(), now}}, ComeBack{false, false}, true, false, {}, std::nullopt},
        {"comes back unlocked", {{lock(), now}, {internet(false), now}}, ComeBack{true, false}, false, true, {},
         std::nullopt},
        {"comes back open", {{lock(), now}, {internet(false), now}, {block({"x.com"}), now}}, ComeBack{false, true},
         true, false, {}, std::nullopt},
        {"can be controlled, student app running", {{lock(), now}}, std::nullopt, true, false, {}, std::nullopt,
         Abilities{true, true, false}},
        {"user is the PC's admin, kept over a reconnection", {{lock(), now}}, ComeBack{true, true}, false, false, {},
         std::nullopt, Abilities{false, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new state for each row, so no lock, site list or countdown leaks into the next one.
        FollowedState state(3, c.abilities);
        std::uint64_t now_ms = 1'000'000;
        for (const auto& step : c.steps) {
            const AckPlan plan = plan_ack(step.ack, "c");
            // Skipping the call is how never and fail leave the state alone. With a lock acked and
            // then an unlock never answered, just the lock arrives here and the report still says
            // locked.
            if (plan.carry_out) state.carried_out(step.action, now_ms);
        }
        if (c.reconnect) state.reconnected(*c.reconnect);
        // Reporting one second after the steps makes a running countdown show exactly 1000 ms less
        // than its full length.
        const auto report = state.report(now_ms + 1000);
        EXPECT_EQ(report.locked, c.locked);
        EXPECT_EQ(report.internet_off, c.internet_off);
        EXPECT_EQ(report.blocked, c.blocked);
        // An ASSERT, because the lines below dereference report.power whenever the row expects
        // one.
        ASSERT_EQ(report.power.has_value(), c.power.has_value());
        if (c.power) {
            EXPECT_EQ(report.power->op, *c.power);
            EXPECT_EQ(report.power->ms_left, power_countdown_ms - 1000);
        }
        // The rows hold no memory figures, so this checks just the relation that must hold for any
        // report.
        EXPECT_LE(report.mem_used_mb, report.mem_total_mb);
        // The abilities are compared in every row, so no command and no reconnection may change
        // them.
        EXPECT_EQ(report.can_control, c.abilities.can_control);
        EXPECT_EQ(report.student_app, c.abilities.student_app);
        EXPECT_EQ(report.user_admin, c.abilities.user_admin);
    }
}

TEST(FollowedState, PowerCountdownEndsAtItsTime) {
    FollowedState state(1);
    state.carried_out(Action{Action::Power{protocol::PowerAction::log_out}}, 5000);
    // The countdown runs from the time given to carried_out, so a report at that same millisecond
    // shows the full length.
    EXPECT_EQ(state.report(5000).power->ms_left, power_countdown_ms);
    EXPECT_EQ(state.report(5000 + power_countdown_ms - 1).power->ms_left, 1u);
    // The end is exclusive: one millisecond earlier 1 is left, and at the end the power entry is
    // gone rather than present with 0.
    EXPECT_FALSE(state.report(5000 + power_countdown_ms).power);
}

TEST(AckPlan, EachBehaviourAnswersItsOwnWay) {
    struct Case {
        AckBehaviour behaviour;
        bool answers;
        bool ok;
        std::optional<std::string> error;
        std::chrono::milliseconds delay;
        bool carry_out;
    };
    // A failure keeps the difference between no text and an empty text: fail_bare gives no error,
    // while the last row gives an error that is an empty string. The late row puts its 300 in the
    // plan's delay and is carried out like now.
    const std::vector<Case> cases = {
        {now, true, true, std::nullopt, std::chrono::milliseconds(0), true},
        {late, true, true, std::nullopt, std::chrono::milliseconds(300), true},
        {never, false, false, std::nullopt, std::chrono::milliseconds(0), false},
        {fail_text, true, false, std::string("nope"), std::chrono::milliseconds(0), false},
        {fail_bare, true, false, std::nullopt, std::chrono::milliseconds(0), false},
        {AckBehaviour{AckKind::fail, 0, std::string()}, true, false, std::string(), std::chrono::milliseconds(0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ack_behaviour_text(c.behaviour));
        const AckPlan plan = plan_ack(c.behaviour, "0b1c7f52-6c3a-4c44-9d1e-2f2f2b8a9e01");
        // A never plan has no ack at all, so this must hold before the fields of the ack are read.
        ASSERT_EQ(plan.ack.has_value(), c.answers);
        if (plan.ack) {
            // The answer has to carry the id of the command it was planned for, also when it
            // reports a failure.
            EXPECT_EQ(plan.ack->command_id, "0b1c7f52-6c3a-4c44-9d1e-2f2f2b8a9e01");
            EXPECT_EQ(plan.ack->ok, c.ok);
            EXPECT_EQ(plan.ack->error, c.error);
        }
        EXPECT_EQ(plan.delay, c.delay);
        EXPECT_EQ(plan.carry_out, c.carry_out);
    }
}

}  // namespace
}  // namespace kiv::sim_agent
