/*
 * Tests the rules of the pairing window without a session or socket. The first tests work on plain
 * values: drawing a code, joining a window and counting how attempts end. The later ones use an
 * in-memory hub with a manual clock and read the events that its consoles receive. Each successful
 * join takes a place that must be given back once, by count_attempt_end or by a PairingAttempt
 * going out of scope. Consoles subscribe before the action under test, and each look at their
 * events drains the queue.
 */
#include <gtest/gtest.h>

#include "kiv/hub/agents/admit_pc.hpp"
#include "kiv/hub/core/hub.hpp"
#include "kiv/hub/pairing/pairing_requests.hpp"
#include "kiv/hub/pairing/pairing_state.hpp"
#include "kiv/hub/pairing/pairing_window.hpp"
#include "kiv/protocol/pairing.hpp"
#include "pc_key.hpp"

namespace kiv::hub {
namespace {

namespace refusal = protocol::pairing_refusal;

// The hub shares the clock with the caller, who keeps a pointer and moves the time through it. If
// the hub does not open, the result is null, which the tests assert against before going on.
std::shared_ptr<Hub> memory_hub(std::shared_ptr<ManualClock> clock) {
    HubConfig config;
    config.clock = std::move(clock);
    auto hub = open_hub(std::move(config));
    EXPECT_TRUE(hub) << (hub ? "" : hub.error().full_text());
    return hub ? *hub : nullptr;
}

PairingWindow open_window(std::string code, std::uint64_t expires_at, bool fixed = false) {
    return PairingWindow{std::move(code), expires_at, 0, fixed, 0};
}

// The pairing events the consoles received since the last call.
std::vector<protocol::PairingView> pairing_events(BroadcastReceiver<protocol::ConsoleEvent>& rx) {
    std::vector<protocol::PairingView> out;
    // Takes what has already arrived without waiting, so it belongs after the call that publishes.
    // Items that are not pairing events are consumed and dropped.
    while (auto item = rx.try_recv()) {
        if (auto* event = std::get_if<protocol::ConsoleEvent>(&*item)) {
            if (auto* p = std::get_if<protocol::ConsoleEvent::Pairing>(&event->value)) out.push_back(p->pairing);
        }
    }
    return out;
}

// A code is the draw modulo 1,000,000, padded with zeros to six digits. Draws from the incomplete
// last block of the 32-bit range are thrown away, as they would make low codes more likely.
TEST(HubPairingWindow, CodesAreSixDigitsFromFairDraws) {
    struct Case {
        std::vector<std::uint32_t> draws;
        std::string code;
        std::size_t used;
    };
    // 2^32 is 4,294,967,296, so the last full block of a million ends at 4,293,999,999, which
    // still counts and gives 999999. The next value, 4,294,000,000, is redrawn, and so is the
    // largest draw; the third draw then supplies the code. 1,000,007 leaves 7, shown as "000007".
    const std::vector<Case> cases = {
        {{42}, "000042", 1},
        {{0}, "000000", 1},
        {{4'293'999'999u}, "999999", 1},
        {{4'294'000'000u, 4'294'967'295u, 123'456}, "123456", 3},
        {{1'000'007}, "000007", 1},
    };
    for (const auto& c : cases) {
        std::size_t used = 0;
        // at() throws when more draws are asked for than the case lists, so an unexpected redraw
        // fails the test instead of reading past the end.
        const auto code = pairing_code_from([&] { return c.draws.at(used++); });
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(used, c.used) << c.code;
    }
    // The real source is random, so only the form of its code can be checked.
    const auto drawn = draw_pairing_code();
    ASSERT_EQ(drawn.size(), 6u);
    for (char ch : drawn) EXPECT_TRUE(ch >= '0' && ch <= '9');
}

TEST(HubPairingWindow, JoiningNeedsAnOpenWindowWithAFreePlace) {
    struct Case {
        std::string name;
        std::optional<PairingWindow> window;
        std::uint64_t now;
        std::optional<std::string_view> refused;
        bool window_kept;
    };
    auto full = open_window("123456", 1000);
    full.pairing = 10;
    auto nine = open_window("123456", 1000);
    nine.pairing = 9;
    // The expiry time itself is already too late: with 1000 as the limit, 999 joins and 1000 is
    // refused. Finding an expired window also removes it, whereas a full one stays, since places
    // come free again.
    const std::vector<Case> cases = {
        {"no window", std::nullopt, 10, refusal::closed, false},
        {"valid one ms before expiry", open_window("123456", 1000), 999, std::nullopt, true},
        {"gone at expiry", open_window("123456", 1000), 1000, refusal::closed, false},
        {"ten pairing", full, 10, refusal::too_many, true},
        {"nine pairing", nine, 10, std::nullopt, true},
        {"fixed never expires", open_window("654321", UINT64_MAX, true), UINT64_MAX - 1, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PairingState state;
        state.window = c.window;
        const auto before = c.window ? c.window->pairing : 0;
        // A successful join returns the window's code, which is what the key exchange needs; a
        // refusal returns its reason.
        const auto joined = join_pairing_window(state, c.now);
        if (c.refused) {
            ASSERT_FALSE(joined);
            EXPECT_EQ(joined.error(), *c.refused);
        } else {
            ASSERT_TRUE(joined);
            EXPECT_EQ(*joined, c.window->code);
        }
        EXPECT_EQ(state.window.has_value(), c.window_kept);
        // A join takes one place, so nine becomes ten, and a refused one leaves the count as it
        // was.
        if (state.window) EXPECT_EQ(state.window->pairing, before + (c.refused ? 0 : 1));
    }
}

TEST(HubPairingWindow, AttemptsEndWithTheirCounts) {
    // The eleventh joiner waits for a place.
    PairingState state;
    state.window = open_window("111111", 1000);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(join_pairing_window(state, 0));
    EXPECT_EQ(join_pairing_window(state, 0).error(), refusal::too_many);
    // Ending with `true` means the code was right: the place comes free and no failure is counted.
    count_attempt_end(state, true);
    EXPECT_TRUE(join_pairing_window(state, 0));

    // Four wrong codes keep the window, the fifth removes it.
    state.window = open_window("222222", 1000);
    for (std::uint32_t i = 1; i <= 4; ++i) {
        ASSERT_TRUE(join_pairing_window(state, 0));
        count_attempt_end(state, false);
        ASSERT_TRUE(state.window);
        EXPECT_EQ(state.window->failures, i);
        EXPECT_EQ(state.window->pairing, 0u);
    }
    // The fifth failure takes the whole window away, so there is no count left to read, only the
    // missing window.
    ASSERT_TRUE(join_pairing_window(state, 0));
    count_attempt_end(state, false);
    EXPECT_FALSE(state.window);
    // A wrong code against a window closed meanwhile changes nothing.
    count_attempt_end(state, false);
    EXPECT_FALSE(state.window);

    // Reopening mid-attempt: the old attempts' ends never go below zero, and
    // their wrong codes count against the new window.
    state.window = open_window("333333", 1000);
    ASSERT_TRUE(join_pairing_window(state, 0));
    ASSERT_TRUE(join_pairing_window(state, 0));
    // The new window starts with no attempts, while two from the old one are still to end. Their
    // ends find the count at 0 and must leave it there.
    state.window = open_window("444444", 2000);
    count_attempt_end(state, true);
    count_attempt_end(state, false);
    EXPECT_EQ(state.window->pairing, 0u);
    EXPECT_EQ(state.window->failures, 1u);

    // A fixed window counts no wrong code and never closes.
    state.window = open_window("555555", UINT64_MAX, true);
    // Eight wrong codes are more than the five that remove an ordinary window.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(join_pairing_window(state, 0));
        count_attempt_end(state, false);
    }
    ASSERT_TRUE(state.window);
    EXPECT_EQ(state.window->failures, 0u);
    EXPECT_EQ(state.window->pairing, 0u);
}

// PairingAttempt does not join by itself. The caller joins under the desk's lock first, and the
// guard then sees to the matching end.
TEST(HubPairingWindow, AnAttemptGuardEndsOnceAndTellsConsolesOfWrongCodes) {
    auto clock = std::make_shared<ManualClock>();
    auto hub = memory_hub(clock);
    ASSERT_TRUE(hub);
    auto consoles = hub->events->subscribe();
    handle_open_pairing(*hub);
    // This also drains the event from opening, so that later counts start from an empty queue.
    ASSERT_EQ(pairing_events(*consoles).size(), 1u);

    {
        pairing_desk(*hub).pairing.write([&](auto& pairing) {
            ASSERT_TRUE(join_pairing_window(pairing, hub->now_ms()));
        });
    }
    {
        // Only the first end() counts. Had the second one or the destructor counted as well, a
        // failure would show up below.
        PairingAttempt right(hub);
        right.end(true);
        right.end(false);
    }
    EXPECT_TRUE(pairing_events(*consoles).empty()) << "a right code tells nobody";
    const auto window = pairing_desk(*hub).pairing.read([](const PairingState& pairing) { return pairing.window; });
    EXPECT_EQ(window->failures, 0u);
    EXPECT_EQ(window->pairing, 0u);

    // A guard dropped without end() counts as a wrong code, so an attempt that is abandoned on any
    // path still costs a failure and gives its place back.
    for (std::uint32_t i = 1; i <= 5; ++i) {
        {
            pairing_desk(*hub).pairing.write([&](auto& pairing) {
                ASSERT_TRUE(join_pairing_window(pairing, hub->now_ms()));
            });
        }
        { PairingAttempt dropped(hub); }
        const auto events = pairing_events(*consoles);
        ASSERT_EQ(events.size(), 1u);
        if (i < 5) {
            EXPECT_TRUE(events[0].code);
            EXPECT_EQ(events[0].failures, i);
        } else {
            // The fifth failure has removed the window, so the event describes a closed one: no
            // code, no expiry and a count of 0 instead of 5.
            EXPECT_EQ(events[0].code, std::nullopt);
            EXPECT_EQ(events[0].expires_at, std::nullopt);
            EXPECT_EQ(events[0].failures, 0u);
        }
    }
}

// Follows what the consoles are told as they open, reopen and close the window, with the clock set
// by hand so that expiry times are exact.
TEST(HubPairingWindow, OpenAndCloseFromTheConsole) {
    auto clock = std::make_shared<ManualClock>();
    clock->set_ms(1'000'000);
    auto hub = memory_hub(clock);
    ASSERT_TRUE(hub);
    auto consoles = hub->events->subscribe();

    handle_open_pairing(*hub);
    auto events = pairing_events(*consoles);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].code);
    EXPECT_EQ(events[0].code->size(), 6u);
    // 1,000,000 plus ten minutes, 600,000 ms.
    EXPECT_EQ(events[0].expires_at, 1'600'000u);
    {
        pairing_desk(*hub).pairing.write([&](auto& pairing) {
            // Failures are planted so that the reopening below can be seen to clear them.
            pairing.window->failures = 3;
        });
    }
    clock->set_ms(1'100'000);
    // Opening again while a window is open replaces it: the expiry counts from the new time,
    // 1,100,000 plus 600,000, and the failures return to 0.
    handle_open_pairing(*hub);
    events = pairing_events(*consoles);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].expires_at, 1'700'000u);
    EXPECT_EQ(events[0].failures, 0u);

    handle_close_pairing(*hub);
    handle_close_pairing(*hub);
    events = pairing_events(*consoles);
    ASSERT_EQ(events.size(), 2u) << "closing with no window still tells the consoles";
    EXPECT_EQ(events[1].code, std::nullopt);

    {
        pairing_desk(*hub).pairing.write([&](auto& pairing) {
            // handle_open_pairing makes ordinary windows, so the fixed one is put in place
            // directly.
            pairing.window = open_window("246810", UINT64_MAX, true);
        });
    }
    handle_close_pairing(*hub);
    events = pairing_events(*consoles);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, "246810") << "the development window survives closing";
    // The event leaves the expiry out for a fixed window instead of sending its huge stored
    // number.
    EXPECT_EQ(events[0].expires_at, std::nullopt);
}

// Runs the console's decisions against waiting PCs whose sessions are played by the test, which
// holds the receiving end of each answer.
TEST(HubPairingWindow, ApproveAdmitsAndRejectDeclinesOnce) {
    auto clock = std::make_shared<ManualClock>();
    clock->set_ms(5'000);
    auto hub = memory_hub(clock);
    ASSERT_TRUE(hub);
    auto consoles = hub->events->subscribe();

    struct Waiter {
        std::string pairing_id;
        std::string device_id;
        OneshotReceiver<PairingDecision> answer;
    };
    // Does what a session does when it starts to wait: lists the PC under its pairing id with the
    // sending end of a one-shot channel. The csr has to be a real one, because approval issues a
    // certificate from it.
    auto add_waiting = [&](const std::string& pairing_id, const std::string& device_id) {
        auto [tx, rx] = make_oneshot<PairingDecision>();
        WaitingPc pc{protocol::PairingRequestView{pairing_id, device_id + "-host", "Linux", std::nullopt, std::nullopt,
                                                  hub->now_ms()},
                     protocol::DeviceInfo{}, testing::make_pc_key("whatever the PC says").csr_pem, std::move(tx)};
        pc.info.id = device_id;
        pc.info.hostname = device_id + "-host";
        pc.info.os = "Linux";
        pc.info.agent_version = "0.1.10";
        return pairing_desk(*hub).pairing.write([&](auto& pairing) {
            pairing.waiting.insert_or_assign(pairing_id, std::move(pc));
            return Waiter{pairing_id, device_id, std::move(rx)};
        });
    };
    auto approved = add_waiting("11111111-1111-4111-8111-111111111111", "pc-01");
    auto declined = add_waiting("22222222-2222-4222-8222-222222222222", "pc-02");
    // Dropping the receiver in the block below is what a session that has ended looks like to the
    // hub: the entry is still listed, but nobody can take the answer.
    auto gone = add_waiting("33333333-3333-4333-8333-333333333333", "pc-03");
    { auto drop = std::move(gone.answer); }

    struct Case {
        std::string name;
        bool approve;
        std::string pairing_id;
        std::optional<std::string> answer;
    };
    // The order of the rows matters. The second and fourth rely on an earlier decision having
    // removed the entry, since a PC is decided on once. The last finds its entry listed but must
    // refuse, as the certificate could not be delivered.
    const std::vector<Case> cases = {
        {"approve", true, approved.pairing_id, std::nullopt},
        {"approve again", true, approved.pairing_id, std::string(no_longer_waiting_text)},
        {"reject", false, declined.pairing_id, std::nullopt},
        {"approve the declined", true, declined.pairing_id, std::string(no_longer_waiting_text)},
        {"unknown", false, "nope", std::string(no_longer_waiting_text)},
        {"approve a PC that went", true, gone.pairing_id, std::string(no_longer_waiting_text)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = c.approve ? handle_approve_pairing(*hub, "root (admin)", c.pairing_id)
                                      : handle_reject_pairing(*hub, "root (admin)", c.pairing_id);
        EXPECT_EQ(answer, c.answer);
    }

    // The decision has been sent by the time the handler returns, so it can be taken without
    // waiting.
    auto first = approved.answer.try_recv();
    ASSERT_TRUE(first && *first);
    ASSERT_TRUE((*first)->cert_pem);
    EXPECT_FALSE((*first)->refused);
    auto second = declined.answer.try_recv();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->refused, std::string(declined_text));
    {
        const auto devices_now = hub->devices.read([](const DeviceMap& map) { return map; });
        EXPECT_TRUE(device_known(devices_now, "pc-01"));
        EXPECT_FALSE(device_known(devices_now, "pc-02"));
        EXPECT_FALSE(device_known(devices_now, "pc-03")) << "a PC whose session went is not admitted";
    }
    // Four approvals were tried, but only the one that admitted a PC leaves a row in the audit.
    auto pairs = read_audit(*hub->store, std::nullopt, std::string("pair"), 10, 0);
    ASSERT_TRUE(pairs);
    ASSERT_EQ(pairs->size(), 1u);
    EXPECT_EQ((*pairs)[0].targets, "pc-01-host");
    EXPECT_EQ((*pairs)[0].ok, 1u);
    auto rejects = read_audit(*hub->store, std::nullopt, std::string("pair_reject"), 10, 0);
    ASSERT_TRUE(rejects);
    ASSERT_EQ(rejects->size(), 1u);
    EXPECT_EQ((*rejects)[0].targets, "pc-02-host");
    // A rejection is recorded as one sent and none ok, while the approval above counts as ok.
    EXPECT_EQ((*rejects)[0].sent, 1u);
    EXPECT_EQ((*rejects)[0].ok, 0u);
    const auto events = pairing_events(*consoles);
    ASSERT_FALSE(events.empty());
    // The last event lists nobody, so the entry of the PC that went has been cleared along with
    // the two that were decided.
    EXPECT_TRUE(events.back().waiting.empty());
}

}  // namespace
}  // namespace kiv::hub
