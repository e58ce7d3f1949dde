/*
 * Tests sign-in sessions and the limits on wrong PINs. All time comes from a ManualClock, so hours
 * and days pass at once and limits can be hit to the millisecond. The limits come in layers: a
 * lockout for each pair of name and address, a budget for each account across all addresses, and a
 * gate that lets one PIN check run at a time for an address. Addresses are first brought to a
 * common form, because spellings of one host must not count as different ones.
 */
#include "kiv/hub/core/auth.hpp"

#include <gtest/gtest.h>

namespace kiv::hub {
namespace {

namespace ip = boost::asio::ip;

// Turns a verdict into text, so that scenario tables can hold plain strings and failures are
// readable. The last line takes StillLocked for granted; std::get would throw if the variant held
// anything else.
std::string describe(const ThrottleVerdict& v) {
    if (std::holds_alternative<Counted>(v)) return "counted";
    if (auto* n = std::get_if<LockedNow>(&v)) return "locked now " + std::to_string(n->minutes);
    return "locked " + std::to_string(std::get<StillLocked>(v).minutes_left);
}

TEST(HubAuth, SessionsLastTwelveHours) {
    auto clock = std::make_shared<ManualClock>(1'000'000);
    Auth auth(clock);
    const auto token = auth.create_session("Ada", protocol::Role::admin);
    // 64 hex digits stand for 32 bytes.
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    struct Case {
        std::uint64_t at;
        bool found;
    };
    // Twelve hours are 43,200,000 ms. The session is found one millisecond before that and no
    // longer at exactly that age.
    for (const Case& c : std::vector<Case>{{0, true}, {43'199'999, true}, {43'200'000, false}, {43'200'001, false}}) {
        clock->set_ms(1'000'000 + c.at);
        EXPECT_EQ(auth.find_session(token).has_value(), c.found) << c.at;
    }
    // Expired sessions stay until the next creation purges them.
    EXPECT_EQ(auth.session_count(), 1u);
    auth.create_session("Bo", protocol::Role::teacher);
    // Still 1, because creating Bo's session removed Ada's expired one. Without the purge it would
    // be 2.
    EXPECT_EQ(auth.session_count(), 1u);
}

TEST(HubAuth, EndingSessionsAndCheckingConsoles) {
    auto clock = std::make_shared<ManualClock>();
    Auth auth(clock);
    const auto mine = auth.create_session("ada", protocol::Role::admin);
    const auto other = auth.create_session("ADA", protocol::Role::admin);
    const auto bo = auth.create_session("Bo", protocol::Role::teacher);
    // Ends the sessions of an account whatever the capitals, except the one given. So ADA's goes,
    // mine stays, and the result counts only the one ended.
    EXPECT_EQ(auth.end_sessions_of("Ada", std::string_view(mine)), 1u);
    EXPECT_TRUE(auth.find_session(mine));
    EXPECT_FALSE(auth.find_session(other));

    // The slot holds a console's user, and signed_in_user checks it against the live sessions each
    // time instead of trusting what it holds.
    UserSlot slot;
    EXPECT_TRUE(std::holds_alternative<NotSignedIn>(auth.signed_in_user(slot)));
    slot.user = ConsoleUser{bo, "Bo", protocol::Role::teacher};
    auto check = auth.signed_in_user(slot);
    ASSERT_TRUE(std::holds_alternative<SignedIn>(check));
    EXPECT_EQ(std::get<SignedIn>(check).user.name, "Bo");
    EXPECT_EQ(auth.end_sessions_of("bo", std::nullopt), 1u);  // a PIN reset elsewhere
    EXPECT_TRUE(std::holds_alternative<SessionEnded>(auth.signed_in_user(slot)));
    // The check that finds the session gone also empties the slot. The end is therefore reported
    // once, and the next check says NotSignedIn.
    EXPECT_FALSE(slot.user.has_value());
    EXPECT_TRUE(std::holds_alternative<NotSignedIn>(auth.signed_in_user(slot)));
}

TEST(HubAuth, AddressesAreNormalised) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases{
        {"127.0.0.1", "127.0.0.1"}, {"127.8.9.10", "127.0.0.1"}, {"::1", "127.0.0.1"},
        {"::ffff:127.0.0.1", "127.0.0.1"}, {"::ffff:192.0.2.7", "192.0.2.7"}, {"192.0.2.7", "192.0.2.7"},
        {"2001:db8::1", "2001:db8::1"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalise_address(ip::make_address(c.in)).to_string(), c.out) << c.in;
    // Loopback is worded as the lab computer, and the mapped form shows that the address is
    // normalised before the wording is chosen.
    EXPECT_EQ(lockout_detail(ip::make_address("::ffff:127.0.0.1"), 5),
              "5 wrong PINs on the lab computer; locked for 5 minutes");
    EXPECT_EQ(lockout_detail(ip::make_address("192.0.2.7"), 5), "5 wrong PINs from 192.0.2.7; locked for 5 minutes");
}

TEST(HubAuth, ThrottleScenario) {
    // One clock-driven scenario; each row is one event on one pair.
    struct Step {
        std::string what;
        std::uint64_t advance_ms;
        std::string name;
        std::string address;
        std::string expected;  // verdict; "forget" rows expect nothing
    };
    // One minute in milliseconds, the clock's unit.
    const std::uint64_t min = 60'000;
    std::vector<Step> steps;
    // Adds one wrong PIN to the table. The time given passes before the attempt, not after it.
    auto fail = [&](std::string what, std::uint64_t adv, std::string expected, std::string name = "Ada",
                    std::string addr = "192.0.2.7") {
        steps.push_back({std::move(what), adv, std::move(name), std::move(addr), std::move(expected)});
    };
    for (int i = 1; i <= 4; ++i) fail("wrong " + std::to_string(i), 1000, "counted");
    fail("fifth locks for 5 minutes", 1000, "locked now 5");
    // The lock has 300 - 59 = 241 s left. Minutes are rounded up, so a console is never told 0
    // while it is still locked.
    fail("4 min 1 s left rounds up to 5", 59'000, "locked 5");
    fail("a minute later: 4 left", 1000, "locked 4");
    fail("other address counts apart", 0, "counted", "Ada", "198.51.100.1");
    fail("capitals count together", 0, "locked 4", "ADA");
    // One millisecond is left, which still shows as 1 minute.
    fail("still locked just before the end", 4 * min - 1, "locked 1");
    // Attempts made during the lock did not count towards the next one: it again takes four that
    // are counted and a fifth.
    for (int i = 1; i <= 4; ++i) fail("after the lock, wrong " + std::to_string(i), 1000, "counted");
    fail("second lockout lasts 10 minutes", 1000, "locked now 10");
    // Exactly at its end the lock is over, and this attempt is already the first of the next five.
    fail("after 10 minutes", 10 * min, "counted");
    for (int i = 2; i <= 4; ++i) fail("wrong " + std::to_string(i), 1000, "counted");
    fail("third lockout lasts 20 minutes", 1000, "locked now 20");
    // Eight days of quiet exceed the seven after which a record is forgotten, so the next lockout
    // is back to 5 minutes instead of 40.
    fail("eight quiet days later", 8 * 1440 * min, "counted");
    for (int i = 2; i <= 4; ++i) fail("wrong " + std::to_string(i), 1000, "counted");
    fail("lockouts were reset: 5 minutes again", 1000, "locked now 5");
    // Four wrong, a pause of 301 s, one more: a new window.
    for (int i = 1; i <= 4; ++i) fail("loopback wrong " + std::to_string(i), 1000, "counted", "Bo", "127.0.0.1");
    fail("301 s later opens a new window", 301'000, "counted", "Bo", "::1");
    for (int i = 2; i <= 4; ++i) fail("::ffff:127.0.0.1 counts with 127.0.0.1", 1000, "counted", "Bo", "::ffff:127.0.0.1");
    fail("fifth in the new window", 1000, "locked now 5", "Bo", "127.0.0.2");
    // The pair's earlier lockouts are forgotten too, as the next one lasts 5 minutes and not 10.
    steps.push_back({"right PIN forgets the pair", 5 * min + 1, "Bo", "127.0.0.1", "forget"});
    for (int i = 1; i <= 4; ++i) fail("after forgetting, wrong " + std::to_string(i), 1000, "counted", "Bo", "127.0.0.1");
    fail("lockout is 5 minutes again", 1000, "locked now 5", "Bo", "127.0.0.1");
    fail("exactly 300 s after the window opened still counts", 0, "counted", "Cy", "192.0.2.9");
    for (int i = 2; i <= 4; ++i) fail("cy wrong", 0, "counted", "Cy", "192.0.2.9");
    // The window includes its last millisecond: at 300,000 ms the first four still count and this
    // fifth one locks, whereas the 301 s above started anew.
    fail("the window is open at exactly 300,000 ms", 300'000, "locked now 5", "Cy", "192.0.2.9");

    auto clock = std::make_shared<ManualClock>(10'000'000);
    Auth auth(clock);
    for (const auto& s : steps) {
        clock->advance_ms(s.advance_ms);
        // Such a row stands for a right PIN and has no verdict to compare.
        if (s.expected == "forget") {
            auth.forget_login_failure(s.name, ip::make_address(s.address));
            continue;
        }
        EXPECT_EQ(describe(auth.record_login_failure(s.name, ip::make_address(s.address))), s.expected) << s.what;
    }
}

TEST(HubAuth, LockoutsDoubleUpToADay) {
    auto clock = std::make_shared<ManualClock>(1);
    Auth auth(clock);
    const auto addr = ip::make_address("192.0.2.7");
    std::vector<std::string> got;
    for (int lockout = 0; lockout < 12; ++lockout) {
        std::string verdict;
        // Only the fifth verdict of each round is kept; the four before it are overwritten.
        for (int i = 0; i < 5; ++i) verdict = describe(auth.record_login_failure("ada", addr));
        got.push_back(verdict);
        // A day is as long as the longest lock, so the next round always starts unlocked, but it
        // is short of the seven days that would reset the doubling.
        clock->advance_ms(86'400'000);  // wait the lock out
    }
    // 5 minutes doubled eight times is 1280. The next step would be 2560, which is cut to the 1440
    // minutes of a day.
    const std::vector<std::string> expected{"locked now 5",   "locked now 10",   "locked now 20",   "locked now 40",
                                            "locked now 80",  "locked now 160",  "locked now 320",  "locked now 640",
                                            "locked now 1280", "locked now 1440", "locked now 1440", "locked now 1440"};
    EXPECT_EQ(got, expected);
    auth.clear_login_failures("ADA");
    // Clearing by name ignores capitals and leaves no record behind.
    EXPECT_EQ(auth.failure_count(), 0u);
}

// The map of failures is cleaned only when it holds 1024 records and a new key arrives, so the
// test fills it exactly to that point.
TEST(HubAuth, FullMapPurgesIdleRecordsForANewKey) {
    auto clock = std::make_shared<ManualClock>(1'000'000'000);
    Auth auth(clock);
    // 1023 idle records and one that is locked.
    for (int i = 0; i < 1023; ++i) {
        auth.record_login_failure("user" + std::to_string(i), ip::make_address("10.0.0.1"));
    }
    for (int i = 0; i < 5; ++i) auth.record_login_failure("locked", ip::make_address("10.0.0.2"));
    // The five wrong PINs for the last name share one record, so 1023 + 1 are in the map.
    EXPECT_EQ(auth.failure_count(), 1024u);
    clock->advance_ms(604'800'000);  // exactly 7 days: old enough
    auth.record_login_failure("user1", ip::make_address("10.0.0.1"));  // known key: no purge
    EXPECT_EQ(auth.failure_count(), 1024u);
    auth.record_login_failure("newcomer", ip::make_address("10.0.0.3"));
    // user1 was just touched; every other idle record went; the locked one
    // had ended its lock long ago and is idle as well.
    EXPECT_EQ(auth.failure_count(), 2u);
}

TEST(HubAuth, ThrottleAddressesGroupIpv6ByItsSlash64) {
    struct Case {
        std::string in, key;
    };
    const std::vector<Case> cases{
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"127.0.0.1", "127.0.0.1"},
        {"127.9.9.9", "127.0.0.1"},
        {"::1", "127.0.0.1"},
        {"::ffff:127.0.0.1", "127.0.0.1"},
        {"2001:db8:1::1", "2001:db8:1::/64"},
        {"2001:db8:1:0:ffff:ffff:ffff:ffff", "2001:db8:1::/64"},
        {"2001:db8:1:0:8a2e:370:7334:1", "2001:db8:1::/64"},
        {"2001:db8:1:1::1", "2001:db8:1:1::/64"},
        {"fe80::1234:5678:9abc:def0", "fe80::/64"},
    };
    for (const auto& c : cases) EXPECT_EQ(throttle_address(ip::make_address(c.in)), c.key) << c.in;
}

TEST(HubAuth, OneSlash64CountsAsOneAddressAndTheAuditKeepsTheAddressSeen) {
    auto clock = std::make_shared<ManualClock>(50'000'000);
    Auth auth(clock);
    // 20 addresses of one /64, five attempts each, taken in turns.
    std::vector<std::string> got;
    for (int round = 0; round < 5; ++round) {
        for (int host = 0; host < 20; ++host) {
            // 10 to 29 are read as hex digits in an address, which does not matter here: they are
            // 20 different hosts.
            const auto address = ip::make_address("2001:db8:1::" + std::to_string(10 + host));
            got.push_back(describe(auth.record_login_failure("Ada", address)));
            clock->advance_ms(100);
        }
    }
    // All 100 attempts fit into 10 seconds, so each one after the fifth finds more than 4 minutes
    // left and reads as 5. If hosts were counted apart, none would lock until the fifth round.
    std::vector<std::string> expected(100, "locked 5");
    for (int i = 0; i < 4; ++i) expected[i] = "counted";
    expected[4] = "locked now 5";
    EXPECT_EQ(got, expected);
    // The next /64 and an IPv4 address are other addresses.
    EXPECT_EQ(describe(auth.record_login_failure("Ada", ip::make_address("2001:db8:1:1::10"))), "counted");
    EXPECT_EQ(describe(auth.record_login_failure("Ada", ip::make_address("192.0.2.7"))), "counted");
    // A right PIN from any host of the /64 forgets the /64's record.
    auth.forget_login_failure("ada", ip::make_address("2001:db8:1::99"));
    // The lock had most of its 5 minutes to run, so this can only be counted because the record is
    // gone.
    EXPECT_EQ(describe(auth.record_login_failure("Ada", ip::make_address("2001:db8:1::10"))), "counted");
    // The /64 serves as the key only; the audit text names the full address.
    EXPECT_EQ(lockout_detail(ip::make_address("2001:db8:1::14"), 5),
              "5 wrong PINs from 2001:db8:1::14; locked for 5 minutes");
}

// The budget is kept by account name alone, so changing addresses does not get round it. Past it
// an attempt has to wait, but is not refused.
TEST(HubAuth, AnAccountsBudgetDelaysPastFiftyWrongPinsInFifteenMinutes) {
    struct Step {
        std::string what;
        std::uint64_t advance_ms;
        std::string name;
        int counts;      // attempts counted in this step
        int returns;     // right PINs that give their count back, after the counts
        bool last_waits;  // whether the last count of the step must wait
    };
    // The window is fixed, from the first count at 0 s to 900 s. Ada reaches 50 at 60 s and 56 at
    // 121 s; seven returns bring her back to 49, so one more runs at once and the next waits. The
    // step at 900 s exactly still belongs to the old window, and one millisecond later the count
    // starts again at 1.
    const std::vector<Step> steps{
        {"49 wrong from anywhere", 0, "Ada", 49, 0, false},
        {"the 50th still runs at once", 60'000, "ada", 1, 0, false},
        {"the 51st waits", 60'000, "ADA", 1, 0, true},
        {"and so does every further one", 1'000, "Ada", 5, 0, true},
        {"another account has its own budget", 0, "Bo", 1, 0, false},
        {"right PINs give their counts back", 0, "Ada", 0, 7, false},
        {"49 counted again: the next runs at once", 0, "Ada", 1, 0, false},
        {"50 counted: the next waits", 0, "Ada", 1, 0, true},
        {"exactly 15 minutes after the first still counts", 900'000 - 121'000, "Ada", 1, 0, true},
        {"past 15 minutes the budget starts again", 1, "Ada", 1, 0, false},
        {"and lasts 50 again", 1, "Ada", 49, 0, false},
        {"the 51st of the new window waits", 1, "Ada", 1, 0, true},
    };
    auto clock = std::make_shared<ManualClock>(90'000'000);
    Auth auth(clock);
    for (const auto& s : steps) {
        clock->advance_ms(s.advance_ms);
        bool waits = false;
        for (int i = 0; i < s.counts; ++i) {
            waits = auth.count_budget_attempt(s.name);
            // In a step that must end without waiting, the attempts before the last may not wait
            // either. In a step that ends waiting, only the last is checked.
            if (i + 1 < s.counts && !s.last_waits) {
                EXPECT_FALSE(waits) << s.what << " #" << i;
            }
        }
        // Returns come after the counts of the same step, so a step can do both.
        for (int i = 0; i < s.returns; ++i) auth.return_budget_attempt(s.name);
        if (s.counts > 0) {
            EXPECT_EQ(waits, s.last_waits) << s.what;
        }
    }
}

TEST(HubAuth, OnePinCheckGatePerThrottleAddress) {
    Auth auth(std::make_shared<ManualClock>());
    // Keeping this pointer matters for the end of the test: it is what keeps the gate alive.
    auto a = auth.pin_check_gate(ip::make_address("2001:db8:1::10"));
    // Compares pointers: two hosts of one /64 must get the very same gate, or each could run a
    // check at the same time.
    EXPECT_EQ(a, auth.pin_check_gate(ip::make_address("2001:db8:1::99")));
    EXPECT_NE(a, auth.pin_check_gate(ip::make_address("2001:db8:2::10")));
    auto v4 = auth.pin_check_gate(ip::make_address("192.0.2.7"));
    EXPECT_EQ(v4, auth.pin_check_gate(ip::make_address("::ffff:192.0.2.7")));
    EXPECT_NE(v4, auth.pin_check_gate(ip::make_address("192.0.2.8")));
    EXPECT_EQ(a->available(), 1u);
    auto held = a->try_acquire();
    ASSERT_TRUE(held);
    // A third host of the /64 finds the single permit taken. held keeps it until the end of the
    // test.
    EXPECT_FALSE(auth.pin_check_gate(ip::make_address("2001:db8:1::11"))->try_acquire());
    // The map keeps no gate alive that nobody holds, and a held one stays.
    std::weak_ptr<Semaphore> gone = auth.pin_check_gate(ip::make_address("198.51.100.1"));
    // Requests for 200 other addresses, each gate dropped at once. The weak pointer watches the
    // earlier gate without keeping it, so it can tell whether the map still does.
    for (int i = 0; i < 200; ++i) auth.pin_check_gate(ip::make_address("10.1.0." + std::to_string(i)));
    EXPECT_TRUE(gone.expired());
    // The gate in use has survived all those requests. A second one for the same /64 would let two
    // checks run side by side.
    EXPECT_EQ(a, auth.pin_check_gate(ip::make_address("2001:db8:1::10")));
}

}  // namespace
}  // namespace kiv::hub
